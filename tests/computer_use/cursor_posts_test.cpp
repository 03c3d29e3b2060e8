/*
 * Checks the HTTP posts that tell the desk where the pointer is and whether a session is active,
 * with local servers that record what they receive. The target address and the token come from two
 * environment variables, and the posts are made only when both are usable. The last test drives
 * real clicks and a chord on Xvfb, to show which actions post a position and that an unhelpful
 * desk doesn't fail them.
 */
#include "computer_use/cursor_posts.hpp"
#include "computer_use/input.hpp"
#include "support/http_server.hpp"
#include "support/loopback_port.hpp"
#include "x_peers.hpp"

namespace {

using cu_test::EnvVariable;

std::string answer_ok(const testing_support::HttpRequest&) { return testing_support::http_response(200, "OK", ""); }

// Sets both variables for its own lifetime; nullopt stands for an unset one. A server whose
// address it carries should be declared before it, so that it outlives the setting.
struct Channel {
  Channel(const std::optional<std::string>& url, const std::optional<std::string>& token)
      : url_("PALLIX_CU_CONTROL", url), token_("PALLIX_CU_TOKEN", token) {}
  EnvVariable url_, token_;
};

TEST(CursorPosts, HeaderBodiesAndPaths) {
  testing_support::HttpServer desk(answer_ok);
  Channel channel(desk.base_url(), "0f6c2a5e-token");
  computer_use::post_cursor(12, -7);
  computer_use::post_session_active(true);
  computer_use::post_session_active(false);
  // Nothing waits here, so each post must have reached the desk by the time its call returns.
  auto got = desk.requests();
  ASSERT_EQ(got.size(), 3u);
  const std::pair<std::string, std::string> want[] = {
      {"/cursor", R"({"x":12,"y":-7})"}, {"/session", R"({"active":true})"}, {"/session", R"({"active":false})"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].target, want[i].first);
    EXPECT_EQ(got[i].body, want[i].second);
    EXPECT_EQ(got[i].header("Authorization").value_or(""), "Bearer 0f6c2a5e-token");
    EXPECT_EQ(got[i].header("Content-Type").value_or(""), "application/json");
  }
}

TEST(CursorPosts, NoChannelWithoutBothVariables) {
  testing_support::HttpServer desk(answer_ok);
  // One row lacks the token and one the address. The last has both, but its token holds the byte
  // 0xff, which can't occur in UTF-8, and that counts as no channel too.
  const std::pair<std::optional<std::string>, std::optional<std::string>> rows[] = {
      {desk.base_url(), std::nullopt}, {std::nullopt, "token"}, {desk.base_url(), "tok\xff"}};
  for (auto& [url, token] : rows) {
    Channel channel(url, token);
    EXPECT_FALSE(computer_use::cursor_channel_config());
    computer_use::post_cursor(1, 2);
    computer_use::post_session_active(true);
  }
  EXPECT_TRUE(desk.requests().empty());
}

TEST(CursorPosts, TheTokenNeverReachesAProxy) {
  testing_support::HttpServer desk(answer_ok);
  testing_support::HttpServer proxy(answer_ok);
  Channel channel(desk.base_url(), "secret-token");
  EnvVariable http_proxy("http_proxy", proxy.base_url());
  EnvVariable all_proxy("ALL_PROXY", proxy.base_url());
  // An inherited no_proxy that covers loopback would bypass the proxy by itself and let the test
  // pass for the wrong reason.
  EnvVariable no_proxy("no_proxy", std::nullopt);
  computer_use::post_cursor(3, 4);
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(desk.requests().size(), 1u);
}

TEST(CursorPosts, ClicksGoOnWhateverTheDeskDoes) {
  computer_use::DisplayLink link;
  CU_REQUIRE_PROGRAMS("Xvfb");
  testing_support::Xvfb x("1280x800x24");
  if (x.display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
  cu_test::DisplayVariable display(x.display());
  using computer_use::MouseButton;
  {
    testing_support::HttpServer desk(answer_ok);
    Channel channel(desk.base_url(), "t");
    // in place: the overlay is not told
    ASSERT_TRUE(computer_use::click_at(link, MouseButton::Left, "Left", std::nullopt, std::nullopt, std::nullopt, 1));
    EXPECT_TRUE(desk.requests().empty());
    ASSERT_TRUE(computer_use::click_at(link, MouseButton::Left, "Left", 10.0, 20.0, std::nullopt, 1));
    auto got = desk.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/cursor");
    EXPECT_EQ(got[0].body, R"({"x":10,"y":20})");
    // typing and chords tell it where the pointer is
    ASSERT_TRUE(computer_use::press_chord(link, "shift"));
    got = desk.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].body, R"({"x":10,"y":20})");
  }
  testing_support::SilentListener silent;
  ASSERT_TRUE(silent.listening());
  // The first port was picked as free, the second belongs to the silent listener. The click must
  // report success for both, so the outcome of the post can't be part of its result.
  const int ports[] = {testing_support::free_loopback_port(), silent.port()};
  for (int port : ports) {
    Channel channel(fmt::format("http://127.0.0.1:{}", port), "t");
    auto done = computer_use::click_at(link, MouseButton::Left, "Left", 30.0, 40.0, std::nullopt, 1);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "Left click \u00d71 done.");
  }
}

}  // namespace
