// The bridge from outside, as a hostile page or a careless caller meets it: the
// real application, channels with and without the token, deep and broken
// messages, values too deep to keep, and a burst of large messages.
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/engine_desk.hpp"
#include "shell/shell.hpp"
#include "support/sanitizer_allowance.hpp"

// Named: in a unity batch the names it takes in must not reach the files after it.
namespace hostile_channel_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using e2e::error_of;
using testing_support::BridgePage;


std::string nest(std::size_t n, const std::string& inner = "1") {
  return std::string(n, '[') + inner + std::string(n, ']');
}

// Every JSON and TOML file under `root`, by path.
std::map<std::string, std::string> kept_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".json" || ext == ".toml")) out[e.path().string()] = testing_support::read_file(e.path());
  }
  return out;
}

class HostileChannel : public e2e::EngineDesk {
 protected:
  HostileChannel() : EngineDesk("claude", {{"SHELL", "/bin/sh"}}) {}
  std::string host() const { return "localhost:" + std::to_string(info->port); }
  std::string origin(const std::string& name) const { return "http://" + name + ":" + std::to_string(info->port); }
  std::unique_ptr<BridgePage> page_with(const BridgePage::Headers& headers, bool token = false,
                                        const std::string& query = "") {
    return std::make_unique<BridgePage>(info->port, host(),
                                        "/ipc?label=main" + (token ? "&token=" + info->token : "") + query, headers);
  }
  // The query that shows a scheme host's page secret, as the address the desktop opens its page with gives it.
  std::string secret_of(const std::string& page_host) const {
    return "&orvane_page_secret=" +
           testing_support::page_secret_of(testing_support::page_address(info->port, info->token, page_host, "/"));
  }
  // Sends a raw message (none when empty) and reads up to the next response
  // frame; null when the channel ends first.
  static json answer_to(BridgePage& p, const std::string& text) {
    if (!text.empty()) p.send(text);
    try {
      for (;;) {
        auto f = p.read();
        if (f["type"] == "response") return f;
      }
    } catch (const std::exception&) {
      return nullptr;
    }
  }
};

// Only the channels that showed the token hear the application's events;
// previews, plugin pages and asset pages are answered, and refused, but hear none.
TEST_F(HostileChannel, ChannelsWithoutTheTokenHearNoEvent) {
  const std::string plugin_host = shell::Bridge::plugin_host_label("com.example.demo") + ".pluginasset.localhost";
  const std::string cookie = "orvane_bridge_" + std::to_string(info->port) + "=" + info->token;
  const std::string preview = "pallix-preview.localhost";
  struct Case {
    std::string what;
    BridgePage::Headers headers;
    int status;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"preview", {{"Origin", origin(preview)}}, 101, secret_of(preview)},
      {"preview with the app's cookie", {{"Origin", origin(preview)}, {"Cookie", cookie}}, 101, secret_of(preview)},
      {"plugin page", {{"Origin", origin(plugin_host)}}, 101, secret_of(plugin_host)},
      {"asset page", {{"Origin", origin("asset.localhost")}}, 101, secret_of("asset.localhost")},
      {"asset page without its secret", {{"Origin", origin("asset.localhost")}}, 403, ""},
      {"preview without its secret", {{"Origin", origin(preview)}}, 403, ""},
      {"plugin page with the preview's secret", {{"Origin", origin(plugin_host)}}, 403, secret_of(preview)},
      {"no origin", {}, 403, ""},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403, ""},
  };
  std::vector<std::unique_ptr<BridgePage>> pages;
  for (auto& c : cases) {
    pages.push_back(page_with(c.headers, false, c.query));
    EXPECT_EQ(pages.back()->status, c.status) << c.what;
  }

  // A chat turn, a terminal's output and a settings change while they listen.
  std::vector<json> steps = {{{"await", {{"type", "user"}}}}};
  for (auto& line : e2e::claude_cli_lines("tool_turn")) steps.push_back(e2e::out(json::parse(line)));
  steps.push_back({{"stdin_lines", "rest"}});
  conversation(steps);
  ASSERT_EQ(error_of(send({{"runId", "claude-1"}})), "<ok>");
  auto events = page->run_events("claude-1");
  EXPECT_EQ(events.back()["kind"], "done");
  ASSERT_EQ(error_of(page->call("terminal_open", {{"id", "t1"}, {"cwd", ws.string()}, {"cols", 80}, {"rows", 24}})), "<ok>");
  ASSERT_EQ(error_of(page->call("terminal_write", {{"id", "t1"}, {"data", "echo hi-there\n"}})), "<ok>");
  bool output = false;
  // Bounded by time, not by calls: answers can outrun a shell's start on a busy machine.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !output && std::chrono::steady_clock::now() < deadline;) {
    for (auto& e : page->events) output |= e["name"] == "terminal://output" && e["payload"].dump().find("hi-there") != std::string::npos;
    page->events.clear();
    if (!output) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      page->call("host_app_version");
    }
  }
  EXPECT_TRUE(output);
  auto settings = page->call("get_app_settings");
  ASSERT_EQ(error_of(settings), "<ok>");
  ASSERT_EQ(error_of(page->call("update_app_settings", {{"settings", settings["payload"]}})), "<ok>");

  // Frames reach a channel in order: a page that heard anything would read it before its answer.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!pages[i]->open()) continue;
    pages[i]->invoke(1, "get_app_settings");
    auto first = pages[i]->read();
    EXPECT_EQ(first["type"], "response") << cases[i].what << " heard " << first.dump().substr(0, 200);
    auto r = first["type"] == "response" ? first : answer_to(*pages[i], "");
    EXPECT_EQ(error_of(r), "Command get_app_settings not allowed by ACL") << cases[i].what;
  }
}

// However deep a message nests, in its arguments or its id, with or without the
// token: an answer or a refusal, and the next call is answered.
TEST_F(HostileChannel, DeepMessagesAreRefused) {
  const std::string limit = "invalid message: nesting deeper than 128 levels";
  for (bool token : {true, false}) {
    for (std::size_t n : {10u, 126u, 127u, 128u, 129u, 50'000u, 1'000'000u}) {
      auto p = token ? page_with({}, true)
                     : page_with({{"Origin", origin("pallix-preview.localhost")}}, false,
                                 secret_of("pallix-preview.localhost"));
      ASSERT_TRUE(p->open());
      // {"type":..,"args":{"x":<n>}}: the message nests n + 2 deep.
      auto r = answer_to(*p, R"({"type":"invoke","id":7,"cmd":"host_app_version","args":{"x":)" + nest(n) + "}}");
      ASSERT_FALSE(r.is_null()) << n;
      EXPECT_EQ(r["id"], 7);
      if (n + 2 > 128) {
        EXPECT_EQ(error_of(r).substr(0, limit.size()), limit) << n;
      } else {
        EXPECT_EQ(error_of(r), token ? "<ok>" : "Command host_app_version not allowed by ACL") << n;
      }
      // The id nests n + 1 deep in the message; read alone, up to 128 levels.
      // Deeper, there is no id to answer: the next answer is the next call's.
      p->send(R"({"type":"invoke","cmd":"host_app_version","id":)" + nest(n) + "}");
      if (n <= 128) {
        r = answer_to(*p, "");
        ASSERT_FALSE(r.is_null()) << n;
        EXPECT_EQ(r["id"].dump(), nest(n)) << n;
        if (n + 1 > 128) {
          EXPECT_EQ(error_of(r).substr(0, limit.size()), limit) << n;
        }
      }
      r = answer_to(*p, json{{"type", "invoke"}, {"id", 8}, {"cmd", "host_app_version"}}.dump());
      EXPECT_EQ(r["id"], 8) << n;
    }
  }
  EXPECT_EQ(error_of(page->call("host_app_version")), "<ok>");
}

// A message the reader refuses is still answered when its id can be read.
TEST_F(HostileChannel, BrokenCallsAreAnswered) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"invoke","id":1,"cmd":"host_app_version","args":{"n":1e400}})", "invalid message: a number out of range at byte 61"},
      {R"({"type":"invoke","id":1,"cmd":"host_app_version","args":{"n":NaN}})", "invalid message: a value expected at byte 61"},
      {R"({"type":"invoke","id":1,"cmd":"host_app_version","args":{"s":"\udc00"}})", "invalid message: a lone surrogate in a string at byte 61"},
      {std::string(R"({"type":"invoke","id":1,"cmd":"host_app_version","args":{"s":"a)") + '\0' + "\"}}",
       "invalid message: a control character in a string at byte 61"},
      {R"({"type":"invoke","id":1,"cmd":"host_app_version","cmd":"get_app_settings"})", "invalid message: duplicate field `cmd` at byte 55"},
      {R"({"type":"invoke","id":1,"args":{"a":1,"a":2},"cmd":"host_app_version"})", "invalid message: duplicate field `a` at byte 42"},
      {R"({"type":"invoke","id":1})", "invalid message: missing field `cmd`"},
      {R"({"type":"invoke","id":1,"cmd":7})", "invalid message: `cmd` is not a string"},
  };
  for (auto& c : cases) {
    auto r = answer_to(*page, c.text);
    ASSERT_FALSE(r.is_null()) << c.text;
    EXPECT_EQ(r["id"], 1) << c.text;
    EXPECT_EQ(error_of(r), c.error) << c.text;
  }
  EXPECT_EQ(error_of(page->call("host_app_version")), "<ok>");
}

// The web access server's /ws and the bridge read every message through the
// same reader: the same broken calls get the same answers, under the same ids.
TEST_F(HostileChannel, WebAccessAnswersBrokenCallsAsTheBridgeDoes) {
  auto web = testing_support::start_web_access(*page);
  ASSERT_EQ(web.error, "<ok>");
  auto session = web.session();
  BridgePage& remote = *session;
  ASSERT_TRUE(remote.open());
  const std::string head = R"({"type":"invoke","id":)";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {head + R"(1,"cmd":"host_app_version","args":{"x":)" + nest(127) + "}}",
       "invalid message: nesting deeper than 128 levels at byte 187"},
      {head + R"(2,"cmd":"host_app_version","args":{"n":1e400}})", "invalid message: a number out of range at byte 61"},
      {head + R"("three","cmd":"host_app_version","args":{"n":NaN}})", "invalid message: a value expected at byte 67"},
      {head + R"({"n":4},"cmd":"host_app_version","args":{"s":"\udc00"}})",
       "invalid message: a lone surrogate in a string at byte 67"},
      {head + R"(5,"cmd":"host_app_version","args":{"s":"a)" + std::string(1, '\0') + "\"}}",
       "invalid message: a control character in a string at byte 61"},
      {head + R"(6,"cmd":"host_app_version","cmd":"get_app_settings"})", "invalid message: duplicate field `cmd` at byte 55"},
      {head + R"(7,"args":{"a":1,"a":2},"cmd":"host_app_version"})", "invalid message: duplicate field `a` at byte 42"},
      {head + R"(8,"cmd":"host_app_version"} and more)", "invalid message: text after the value at byte 50"},
      {head + R"([9],"cmd":"host_app_version"}{})", "invalid message: text after the value at byte 51"},
      {head + "10}", "invalid message: missing field `cmd`"},
      {head + R"(11,"cmd":["host_app_version"]})", "invalid message: `cmd` is not a string"},
  };
  for (auto& c : cases) {
    auto desk_answer = answer_to(*page, c.text);
    auto web_answer = answer_to(remote, c.text);
    ASSERT_FALSE(desk_answer.is_null()) << c.text.substr(0, 80);
    ASSERT_FALSE(web_answer.is_null()) << c.text.substr(0, 80);
    EXPECT_EQ(error_of(desk_answer), c.error) << c.text.substr(0, 80);
    EXPECT_EQ(web_answer, desk_answer) << c.text.substr(0, 80);
  }
  // Both go on answering.
  EXPECT_EQ(error_of(page->call("host_app_version")), "<ok>");
  EXPECT_EQ(error_of(answer_to(remote, R"({"type":"invoke","id":12,"cmd":"clipboard_file_paths"})")), "<ok>");
}

// Values the app keeps in its files: a provider record is an object, and
// nothing kept nests too deep; refused values leave the files as they were.
TEST_F(HostileChannel, KeptValuesAreCheckedBeforeTheyAreStored) {
  ASSERT_EQ(error_of(page->call("upsert_provider", {{"engine", "claude"}, {"id", "p1"}, {"json", {{"name", "one"}}}})), "<ok>");
  auto settings = page->call("get_app_settings")["payload"];
  auto before = kept_files(home.path());
  auto deep = json::parse(nest(65, "{}"));
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  auto with_extra = [&](const json& v) {
    json s = settings;
    s["someUnknownKey"] = v;
    return json{{"settings", s}};
  };
  const std::vector<Case> cases = {
      {"upsert_provider", {{"engine", "claude"}, {"id", "p2"}, {"json", "x"}}, "provider record must be a JSON object"},
      {"upsert_provider", {{"engine", "claude"}, {"id", "p2"}, {"json", 1}}, "provider record must be a JSON object"},
      {"upsert_provider", {{"engine", "claude"}, {"id", "p2"}, {"json", nullptr}}, "provider record must be a JSON object"},
      {"upsert_provider", {{"engine", "claude"}, {"id", "p2"}, {"json", json::array()}}, "provider record must be a JSON object"},
      {"upsert_provider", {{"engine", "claude"}, {"id", "p1"}, {"json", {{"deep", json::parse(nest(64, "{}"))}}}},
       "provider record nests deeper than 64 levels"},
      {"update_app_settings", with_extra(deep), "settings.someUnknownKey nests deeper than 64 levels"},
  };
  for (auto& c : cases) EXPECT_EQ(error_of(page->call(c.cmd, c.args)), c.error) << c.cmd << " " << c.args.dump().substr(0, 80);
  EXPECT_EQ(kept_files(home.path()), before);
  // Within the depth, kept as sent.
  EXPECT_EQ(error_of(page->call("update_app_settings", with_extra(json::parse(nest(63, "{}"))))), "<ok>");
}

// After a burst of large messages the memory goes back: each round ends within
// 10 MB of where the first ended (plus what the sanitizers keep of freed blocks).
TEST_F(HostileChannel, MemoryReturnsAfterLargeMessages) {
  constexpr int kChannels = 16;
  std::vector<std::unique_ptr<BridgePage>> pages;
  for (int i = 0; i < kChannels; ++i) pages.push_back(page_with({}, true));
  auto round = [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kChannels; ++i)
      threads.emplace_back([&, i] {
        std::size_t mib = 1 + (i * 2) % 31;
        std::string text = R"({"type":"invoke","id":1,"cmd":"host_app_version","args":{"pad":")" +
                           std::string(mib << 20, 'x') + "\"}}";
        auto r = answer_to(*pages[i], text);
        EXPECT_EQ(error_of(r), "<ok>");
      });
    for (auto& t : threads) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return testing_support::resident_bytes(desk.pid());
  };
  auto first = round();
  ASSERT_GT(first, 0u);
  const std::size_t bound = first + (10u << 20) + testing_support::sanitizer::resident_allowance();
  for (int r = 1; r < 6; ++r) {
    auto now = round();
    EXPECT_LT(now, bound) << "round " << r << ": " << (now >> 20) << " MiB after " << (first >> 20);
  }
}

}  // namespace hostile_channel_e2e
