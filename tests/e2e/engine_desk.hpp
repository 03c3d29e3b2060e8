// A chat engine end to end: the real application with a fresh HOME, the
// scripted agent installed under the engine's name in that HOME's tool folder,
// and the main window's command channel.
#pragma once
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/scripted_agent.hpp"
#include "support/temp_home.hpp"

namespace e2e {

inline nlohmann::json out(const nlohmann::json& event) { return {{"out", event.dump()}}; }

// The lines of one conversation the real Claude Code CLI printed (tests/fixtures/claude_cli), in order.
inline std::vector<std::string> claude_cli_lines(const std::string& name) {
  std::ifstream f(std::filesystem::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "claude_cli" / (name + ".jsonl"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

inline std::string error_of(const nlohmann::json& r) {
  return r["ok"] == false ? r["error"].get<std::string>() : "<ok>";
}

// A process that has ended (or is only a zombie).
using testing_support::process_gone;
using testing_support::wait_gone;

class EngineDesk : public ::testing::Test {
 protected:
  EngineDesk(std::string engine, std::map<std::string, std::string> env = {})
      : engine_(std::move(engine)), desk(home.path(), std::move(env)) {}
  void SetUp() override {
    std::filesystem::create_directories(ws);
    info = desk.wait_ready();
    ASSERT_TRUE(info) << desk.stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
    // The bridge answers while app.db still opens: a command that reads it
    // waits for the opening, so tests may then use the file directly.
    auto listed = page->call("list_workspaces");
    ASSERT_EQ(listed.value("ok", false), true) << listed.dump();
  }
  void conversation(const std::vector<nlohmann::json>& steps) { agent.conversation(steps); }
  std::vector<nlohmann::json> records() { return agent.records(); }
  // send_message for this engine in the workspace, with `extra` over the defaults.
  nlohmann::json send(const nlohmann::json& extra) {
    nlohmann::json args = {{"engine", engine_}, {"workspacePath", ws.string()}, {"prompt", "hi"},
                           {"promptContributions", nlohmann::json::array()}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return page->call("send_message", args);
  }
  std::vector<nlohmann::json> run_events(const std::string& run_id) { return page->run_events(run_id); }

  std::string engine_;
  testing_support::ScratchDir home{"engine-desk"};
  std::filesystem::path ws = home / "ws";
  testing_support::ScriptedAgent agent{home / ".local" / "bin" / engine_};
  testing_support::DeskProcess desk;
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<testing_support::BridgePage> page;
};

}  // namespace e2e
