// The host's address from the settings, and the scripted host's scenarios that
// the host manager's tests rely on.
#include <gtest/gtest.h>

#include "dsh_host/credentials.hpp"
#include "dsh_host/endpoint.hpp"
#include "dsh_host/output.hpp"
#include "dsh_host/rpc.hpp"
#include "fake_host.hpp"
#include "settings/app_settings.hpp"

namespace {

TEST(DshEndpoint, FromSettings) {
  struct Row {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string want_host, want_origin;
    std::uint16_t want_port;
  };
  Row rows[] = {
      {std::nullopt, std::nullopt, "127.0.0.1", "http://127.0.0.1:3080", 3080},
      {"  ", 0, "127.0.0.1", "http://127.0.0.1:3080", 3080},
      {" localhost\t", 4000, "localhost", "http://localhost:4000", 4000},
      {"::1", 9, "::1", "http://::1:9", 9},  // a bare IPv6 address goes in unbracketed
      {"192.168.1.5", 65535, "192.168.1.5", "http://192.168.1.5:65535", 65535},
  };
  for (auto& row : rows) {
    auto s = settings::default_app_settings();
    s.dsh_host = row.host;
    s.dsh_port = row.port;
    s.dsh_auto_start = true;
    auto ep = dsh_host::endpoint_from_settings(s);
    EXPECT_EQ(ep.host, row.want_host);
    EXPECT_EQ(ep.port, row.want_port);
    EXPECT_EQ(ep.origin, row.want_origin);
    EXPECT_TRUE(ep.auto_start);
    // base_url reaches the origin from the settings by a second route, so each row checks that
    // both agree.
    EXPECT_EQ(dsh_host::base_url(s), row.want_origin);
  }
  // Absent counts as on; only an explicit false is off.
  auto s = settings::default_app_settings();
  EXPECT_TRUE(dsh_host::endpoint_from_settings(s).auto_start);
  s.dsh_auto_start = false;
  EXPECT_FALSE(dsh_host::endpoint_from_settings(s).auto_start);
}

TEST(DshFakeHost, Scenarios) {
  namespace proc = platform::process;
  auto run = [](std::map<std::string, std::string> extra, std::vector<std::string> args) {
    proc::SpawnOptions o;
    o.program = testing_support::peer_program("fake_dsh");
    o.args = std::move(args);
    auto vars = platform::env::child_environment();
    for (auto& [k, v] : extra) vars[k] = v;
    o.env = vars;
    return proc::run_with_timeout(o, std::chrono::seconds(10)).value();
  };
  auto version = run({}, {"--version"});
  EXPECT_TRUE(version.status.success());
  EXPECT_EQ(version.stdout_text, "0.1.5-fake\n");

  // The arguments are those of a normal serving start, so the exit comes from the scenario and not
  // from a bad command line.
  auto exited = run({{"FAKE_DSH_SCENARIO", "exit-at-once"}}, {"web", "--host", "127.0.0.1", "--port", "0", "--no-open"});
  EXPECT_EQ(exited.status.code, 1);
  EXPECT_FALSE(exited.stdout_text.empty());
  EXPECT_FALSE(exited.stderr_text.empty());

  // Has to exist before the exchange below stores a cookie, so that the credentials land in the
  // scratch folder.
  dsh_test::ScratchHome home;
  // 401 forever, even with the cookie it handed out
  dsh_test::FakeHost locked(std::map<std::string, std::string>{{"FAKE_DSH_SCENARIO", "unauthorized"}});
  dsh_host::LaunchTokenState state(locked.origin(), {1, std::chrono::milliseconds(1)});
  // Token and flag are set by hand, so the exchange runs on this thread without any host output
  // being read. The cookie is looked up right after the call, which means it must be stored by the
  // time the call returns.
  state.token = dsh_test::kToken;
  state.exchanging = true;
  dsh_host::exchange_launch_token(state);
  ASSERT_EQ(dsh_host::cookie_for(locked.origin()), dsh_test::kCookiePair);
  auto d = dsh_host::describe_host(locked.origin());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, dsh_host::DescribeError::Kind::Unauthorized);

  // the token line comes late; the host answers before it
  auto t0 = std::chrono::steady_clock::now();
  // The constructor returns once it has read the whole token line, so timing it measures the
  // delay. Process start-up can only add to the 300 ms, hence a lower bound alone.
  dsh_test::FakeHost late(std::map<std::string, std::string>{{"FAKE_DSH_SCENARIO", "late-token"},
                                                             {"FAKE_DSH_TOKEN_DELAY_MS", "300"}});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

}  // namespace
