// The relay's control side against a real web access server and settings
// file in a scratch home.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "core/state.hpp"
#include "relay/relay.hpp"
#include "settings/app_settings.hpp"
#include "support/temp_home.hpp"
#include "web/web_fixture.hpp"

namespace {

// What the relay state hands over when it starts a client. Keeping the receiver lets a test see
// later whether that client was told to stop.
struct StartedClient {
  relay::StopSignal::Receiver stop;
  std::uint64_t generation;
  std::uint16_t port;
  std::string url;
};

struct RelayControl : ::testing::Test {
  web_testing::Fixture f{true, "relay"};
  std::mutex mu;
  std::vector<StartedClient> clients;

  void SetUp() override {
    // Swaps the real client for a recorder, so no relay is contacted. The connected and error
    // states therefore change only when a test reports them itself.
    f.state->relay = relay::make_relay_state(relay::RelayOptions{
        f.settings_path, [this](app::AppState&, std::string url, relay::StopSignal::Receiver stop,
                                std::uint64_t generation, std::uint16_t port) {
          std::lock_guard lock(mu);
          clients.push_back(StartedClient{std::move(stop), generation, port, std::move(url)});
        }});
  }
  // Parsed anew from disk on each call, so it shows what was really saved.
  nlohmann::json settings() { return nlohmann::json::parse(f.settings_text()); }
  app::AppState& state() { return *f.state; }
};

TEST(RelayUrls, AgentAndPublicAddresses) {
  struct Case {
    std::string address, key, agent;
  } cases[] = {
      {"https://x/", "k", "wss://x/agent?key=k"},
      {"http://x", "k", "ws://x/agent?key=k"},
      {"ws://x", "k", "ws://x/agent?key=k"},
      {"wss://x", "k", "wss://x/agent?key=k"},
      {"x", "k", "wss://x/agent?key=k"},
      {"HTTPS://x", "k", "wss://HTTPS://x/agent?key=k"},
      {"  https://x///  ", "k", "wss://x/agent?key=k"},
      {"x", "a b+c/d\xC3\xA9-._~Z9", "wss://x/agent?key=a%20b%2Bc%2Fd%C3%A9-._~Z9"},
      {"x", "", "wss://x/agent?key="},
  };
  for (const auto& c : cases) {
    auto url = relay::agent_url(c.address, c.key);
    ASSERT_TRUE(url) << c.address;
    EXPECT_EQ(*url, c.agent) << c.address;
  }
  // The public form keeps the given scheme and ends in exactly one slash, however many were typed.
  EXPECT_EQ(relay::public_url("  https://x///  "), "https://x/");
  EXPECT_EQ(relay::public_url("HTTPS://x"), "HTTPS://x/");
  // Slashes and blanks are stripped before the check, so an address made only of them counts as
  // empty.
  for (auto empty : {"/", "   ", "", " /// "}) {
    auto url = relay::agent_url(empty, "k");
    ASSERT_FALSE(url) << empty;
    EXPECT_EQ(url.error(), "relay address is empty");
  }
}

TEST(RelayKeys, ThirtyTwoCharactersOfTheAlphabetOnly) {
  const std::string alphabet = "23456789BCDFGHJKLMNPQRSTVWXZ";
  std::set<char> seen;
  // 10,000 keys of 32 characters are 320,000 draws from 28 characters, so with an even choice a
  // missing character is practically impossible.
  for (int i = 0; i < 10'000; ++i) {
    auto key = relay::generate_relay_key();
    ASSERT_EQ(key.size(), 32u);
    for (char c : key) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << key;
      seen.insert(c);
    }
  }
  // Every character seen was already checked against the alphabet, so equal sizes mean that all of
  // it is in use.
  EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(RelayB64, CanonicalOnly) {
  // Missing padding and a foreign character are both refused, and the refusal is an empty string,
  // not an error value.
  EXPECT_EQ(relay::decode_b64("aGk="), "hi");
  EXPECT_EQ(relay::decode_b64("aGk"), "");
  EXPECT_EQ(relay::decode_b64("a!k="), "");
  EXPECT_EQ(relay::encode_b64("hi"), "aGk=");
}

TEST(RelayLaunch, UnattendedArgsNeedBothValues) {
  // The flag must be set and true, and both values must hold more than blanks. An unset flag
  // counts as off. The values come out trimmed.
  struct Case {
    std::optional<bool> unattended;
    std::optional<std::string> url, key;
    bool starts;
  } cases[] = {
      {true, " x ", " k ", true}, {true, "x", "  ", false}, {true, "x", std::nullopt, false},
      {false, "x", "k", false},   {std::nullopt, "x", "k", false}, {true, " ", "k", false},
  };
  for (const auto& c : cases) {
    settings::AppSettings s;
    s.web_relay_unattended = c.unattended;
    s.web_relay_url = c.url;
    s.web_relay_key = c.key;
    auto args = relay::unattended_relay_args(s);
    EXPECT_EQ(args.has_value(), c.starts);
    if (args) {
      EXPECT_EQ(args->url, "x");
      EXPECT_EQ(args->key, "k");
    }
  }
}

TEST_F(RelayControl, StartWritesTheTargetAndEmitsNothing) {
  f.write_settings(R"({"webRelayUnattended": true})");
  f.start();  // the web server's own token write announces itself
  f.events->clear();
  auto info = relay::web_relay_start(state(), "  https://relay.test//  ", "  KEY  ");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(relay::to_json(*info).dump(),
            R"({"url":"https://relay.test/","agentUrl":"wss://relay.test/agent?key=KEY","connected":false,"error":null})");
  auto s = settings();
  // The settings keep the address as typed, trimmed only of blanks, while the returned url has its
  // double slash reduced to one.
  EXPECT_EQ(s["webRelayUrl"], "https://relay.test//");
  EXPECT_EQ(s["webRelayKey"], "KEY");
  EXPECT_EQ(s["webRelayUnattended"], true);
  EXPECT_EQ(f.events->count("settings://changed"), 0u);
  EXPECT_EQ(f.events->count("web://relay"), 0u);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].url, "wss://relay.test/agent?key=KEY");
  // The client is given the port of the running web server, which is where it has to pass requests
  // on.
  EXPECT_EQ(clients[0].port, f.port());
  auto status = relay::web_relay_status(state());
  ASSERT_TRUE(status);
  EXPECT_EQ(relay::to_json(*status), relay::to_json(*info));
}

// Each start gets a higher generation, and a report counts only if it carries the current one.
// This keeps a client that is still winding down from overwriting the state of its successor.
TEST_F(RelayControl, ASecondStartStopsTheFirstAndItsLateReportsChangeNothing) {
  ASSERT_TRUE(relay::web_relay_start(state(), "a.test", "k1"));
  ASSERT_TRUE(relay::web_relay_start(state(), "b.test", "k2"));
  ASSERT_EQ(clients.size(), 2u);
  auto& old = clients[0];
  EXPECT_LT(old.generation, clients[1].generation);
  // A zero wait only looks: true means that the stop signal has already changed.
  EXPECT_TRUE(old.stop.wait_changed(std::chrono::milliseconds(0)));
  // A client must take both as a stop: the value set to true, and the sender having gone away.
  EXPECT_TRUE(old.stop.value() || old.stop.sender_gone());
  EXPECT_FALSE(clients[1].stop.wait_changed(std::chrono::milliseconds(0)));

  relay::set_connected(state(), old.generation, true);
  relay::set_error(state(), old.generation, "late");
  auto status = relay::web_relay_status(state());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->url, "b.test/");
  EXPECT_FALSE(status->connected);
  EXPECT_FALSE(status->error);
  // Events were not cleared in this test, so the count spans both starts and both late reports.
  EXPECT_EQ(f.events->count("web://relay"), 2u);

  relay::set_error(state(), clients[1].generation, "down");
  EXPECT_EQ(relay::web_relay_status(state())->error, "down");
  // After an empty message and a connected report, the status holds no error, not an empty one.
  relay::set_error(state(), clients[1].generation, "");
  relay::set_connected(state(), clients[1].generation, true);
  status = relay::web_relay_status(state());
  EXPECT_FALSE(status->error);
  EXPECT_TRUE(status->connected);
}

TEST_F(RelayControl, StopClearsTheFlagAndLeavesTheWebServerRunning) {
  // Without a client there is no status at all, which differs from a status that is not connected.
  EXPECT_FALSE(relay::web_relay_status(state()));
  ASSERT_TRUE(relay::web_relay_stop(state()));  // with no client
  // Stopping is announced even when there was nothing to stop.
  EXPECT_EQ(f.events->count("web://relay"), 1u);

  ASSERT_TRUE(relay::web_relay_start(state(), "a.test", "k"));
  ASSERT_TRUE(relay::set_unattended(state(), true));
  f.events->clear();
  ASSERT_TRUE(relay::web_relay_stop(state()));
  EXPECT_EQ(f.events->count("web://relay"), 1u);
  // The stop also writes the settings file, but unlike set_unattended it does not announce that.
  EXPECT_EQ(f.events->count("settings://changed"), 0u);
  EXPECT_EQ(settings()["webRelayUnattended"], false);
  EXPECT_FALSE(relay::web_relay_status(state()));
  EXPECT_TRUE(clients[0].stop.wait_changed(std::chrono::milliseconds(0)));
  EXPECT_TRUE(web::web_access_status(state()));
}

TEST_F(RelayControl, TheUnattendedSwitchAnnouncesSettingsAndLeavesTheClient) {
  ASSERT_TRUE(relay::web_relay_start(state(), "a.test", "k"));
  f.events->clear();
  ASSERT_TRUE(relay::set_unattended(state(), true));
  EXPECT_EQ(f.events->count("settings://changed"), 1u);
  EXPECT_EQ(f.events->count("web://relay"), 0u);
  EXPECT_EQ(settings()["webRelayUnattended"], true);
  // The switch only concerns later launches; the running client gets no signal.
  EXPECT_FALSE(clients[0].stop.wait_changed(std::chrono::milliseconds(0)));
  EXPECT_TRUE(relay::web_relay_status(state()));
}

TEST_F(RelayControl, FailedSettingsWritesChangeNothing) {
  // Root ignores permission bits; a folder where the file belongs fails the load.
  std::filesystem::remove(f.settings_path);
  std::filesystem::create_directories(f.settings_path);

  // The web server this start had to start is stopped again.
  EXPECT_FALSE(relay::web_relay_start(state(), "a.test", "k"));
  // The settings write failed after the web server was brought up, so the start has to take that
  // back and launch no client.
  EXPECT_FALSE(web::web_access_status(state()));
  EXPECT_TRUE(clients.empty());

  std::filesystem::remove(f.settings_path);
  ASSERT_TRUE(relay::web_relay_start(state(), "a.test", "k"));
  ASSERT_TRUE(relay::set_unattended(state(), true));
  auto before = f.settings_text();
  // The good file is set aside so that a folder can take its name and make loading fail again,
  // this time with a client running.
  std::filesystem::rename(f.settings_path, f.app_home / "kept.json");
  std::filesystem::create_directories(f.settings_path);
  f.events->clear();

  // A server that ran before stays running.
  EXPECT_FALSE(relay::web_relay_start(state(), "b.test", "k"));
  EXPECT_TRUE(web::web_access_status(state()));
  // The failed start must not have replaced the first client, so the old address is still
  // reported.
  EXPECT_EQ(relay::web_relay_status(state())->url, "a.test/");

  // The settings are written before the client is touched: when that fails, the client keeps
  // running and no event is sent.
  EXPECT_FALSE(relay::web_relay_stop(state()));
  EXPECT_FALSE(relay::set_unattended(state(), false));
  EXPECT_TRUE(relay::web_relay_status(state()));
  EXPECT_FALSE(clients[0].stop.wait_changed(std::chrono::milliseconds(0)));
  EXPECT_EQ(f.events->count("web://relay"), 0u);
  EXPECT_EQ(f.events->count("settings://changed"), 0u);
  // Removing a folder throws if it is not empty, so a stray file written into it by a failed call
  // would show up here.
  std::filesystem::remove(f.settings_path);
  std::filesystem::rename(f.app_home / "kept.json", f.settings_path);
  EXPECT_EQ(f.settings_text(), before);
}

}  // namespace
