// The engine commands as the front end reaches them: the shell bridge, its
// command channel and the dispatcher.
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_desk.hpp"
#include "core/context/config.hpp"
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "engine/run/adapter.hpp"
#include "engine/run/registry.hpp"
#include "engine/run/resolve.hpp"
#include "engine/start_run.hpp"
#include "shell/shell.hpp"
#include "support/temp_home.hpp"

using engine_test::Channel;
using engine_test::Desk;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(EngineThroughTheBridge, ListEnginesAndInterruptSession) {
  testing_support::ScratchDir bin("fake-bin");
  // The engine list sees this search path, and no settings or provider file.
  engine::resolve::Resolver resolver({.env = [&](const std::string& n) -> std::optional<std::string> {
    if (n == "PATH") return bin.path().string();
    return std::nullopt;
  }});
  // This is a copy, while `svc` below refers to the shared object itself, so it has to be taken
  // before the first member is replaced.
  auto saved = engine::services();
  auto& svc = engine::services();
  svc.load_settings = [] { return engine::EngineSettings{}; };
  svc.current_provider = [](std::string_view) { return std::optional<std::string>(); };
  svc.isolated_executable = [](std::string_view) { return std::optional<std::string>(); };
  // The lookup searches the path at the time of the call, so a codex file added to `bin` after the
  // first listing can turn up in the second.
  svc.find_program = [&](std::string_view name) { return resolver.find_on_path(name, std::nullopt); };

  Desk desk;
  Channel channel(desk.bridge->port(), desk.bridge->token());
  // `bin` is still empty here, so the codex entry is listed but marked unavailable. An engine that
  // is not found is not dropped from the list.
  auto before = channel.call("list_engines", ordered_json::object());
  ASSERT_EQ(before["ok"], true) << before.dump();
  EXPECT_EQ(before["payload"][0]["available"], false);

  // The script is written first and then given its execute bits, so a search that accepts just
  // executable files can find it.
  testing_support::write_file(bin / "codex", "#!/bin/sh\nexit 0\n");
  ::chmod((bin / "codex").c_str(), 0755);
  auto listed = channel.call("list_engines", ordered_json::object());
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  // Comparing the dumped text fixes the order of the keys as well as their values, so a reordered
  // field fails here too.
  EXPECT_EQ(listed["payload"].dump(),
            R"([{"id":"codex","available":true,"enabled":true,"supportsImages":true,"supportsComputerUse":true,)"
            R"("supportsMemory":true,"supportsEffort":true,"supportsToolConstraints":false,)"
            R"("permissions":["auto","manual","bypass","plan"],"plan":{"kind":"typed","reviewKind":"next_turn",)"
            R"("evidence":"0.154.0 experimental schema TurnStartParams.collaborationMode + item/completed plan item",)"
            R"("limitations":"全部相关字段 EXPERIMENTAL；审批点=客户端仲裁；跨重启恢复需重取 plan item 比对"}}])");

  // Interrupting an id that has no run is a success with a null payload. Leaving out `sessionId`
  // altogether, as in the next call, is a failure.
  auto interrupted = channel.call("interrupt_session", {{"sessionId", "no-such-run"}});
  EXPECT_EQ(interrupted["ok"], true) << interrupted.dump();
  EXPECT_TRUE(interrupted["payload"].is_null());
  auto missing = channel.call("interrupt_session", ordered_json::object());
  EXPECT_EQ(missing["ok"], false);
  // Puts the shared services back. The replacements capture `resolver`, a local of this test, and
  // must not be called once it is gone.
  svc = saved;
}

TEST(EngineThroughTheBridge, PromptContributionsOfSendMessage) {
  Desk desk;
  desk.state->runs = std::make_shared<engine::Registries>();
  std::mutex mutex;
  std::vector<std::string> prompts;
  // Stands in for the engine start: it joins prompt and contributions as a real run would see
  // them, records the result and echoes the ids from the request. The lock is there because the
  // hook may run on a thread other than the test's.
  engine::set_spawn_for_tests([&](engine::SpawnRequest r) -> util::Result<engine::SendResult> {
    std::lock_guard lock(mutex);
    prompts.push_back(engine::append_prompt_contributions(r.prompt, r.prompt_contributions));
    return engine::SendResult{r.run_id, r.session_id};
  });
  Channel channel(desk.bridge->port(), desk.bridge->token());
  // Varies the three fields that decide whether and where a contribution is added. The id and
  // persistence stay fixed.
  auto item = [](const char* placement, const char* visibility, const char* content) {
    return ordered_json{{"id", "i"}, {"content", content}, {"placement", placement}, {"visibility", visibility},
                        {"persistence", "turn"}};
  };
  struct Case {
    const char* label;
    ordered_json contributions;
    std::string expected;  // the prompt the spawner gets, or the command's error
  };
  // Placement decides the order, not the position in the list: the first case sends R before S,
  // yet the system-tail block comes out first. Visible or blank items add nothing, not even a
  // heading, so the prompt stays "hi".
  const Case cases[] = {
      {"request before system", {item("request-tail", "internal", "R"), item("system-tail", "internal", "S")},
       "hi\n\n[PALLIX internal system-tail]\nS\n\n[PALLIX internal request-tail]\nR"},
      {"visible and blank left out", {item("system-tail", "visible", "V"), item("request-tail", "internal", " \t ")}, "hi"},
      {"content kept untrimmed", {item("request-tail", "internal", " R ")}, "hi\n\n[PALLIX internal request-tail]\n R "},
      {"none", ordered_json::array(), "hi"},
      {"middle refused", {item("middle", "internal", "M")},
       "invalid args `promptContributions` for command `send_message`: unknown variant `middle`, "
       "expected `system-tail` or `request-tail`"},
  };
  for (auto& c : cases) {
    // The count before the call shows whether the spawner ran: one more after a success, unchanged
    // after a refusal.
    const auto before = prompts.size();
    auto r = channel.call("send_message", {{"engine", "kimi"}, {"workspacePath", "/w"}, {"prompt", "hi"},
                                           {"promptContributions", c.contributions}, {"runId", nullptr}});
    if (r["ok"] == true) {
      std::lock_guard lock(mutex);
      ASSERT_EQ(prompts.size(), before + 1) << c.label;
      EXPECT_EQ(prompts.back(), c.expected) << c.label;
      // The call sent a null runId, yet the reply holds one of 36 characters, so the id is made on
      // the way. No session id was sent, and that one stays null.
      EXPECT_EQ(r["payload"]["runId"].get<std::string>().size(), 36u);
      EXPECT_TRUE(r["payload"]["sessionId"].is_null());
    } else {
      EXPECT_EQ(r["error"], c.expected) << c.label;
      EXPECT_EQ(prompts.size(), before) << c.label;
    }
  }
  // The hook captures `mutex` and `prompts` by reference, so it is removed before they go out of
  // scope.
  engine::set_spawn_for_tests(nullptr);
}
