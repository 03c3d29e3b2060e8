// What a local Codex run makes of every message of its app-server that is not
// the answer it waits for: notifications become engine records, server
// requests get their reply or become a parked question, and responses with a
// text id acknowledge an answer the user gave.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agents/codex/app_channel.hpp"

namespace engine::reader {
class RunEventContext;
struct RunReaderContext;
}  // namespace engine::reader

namespace engine::codex_app {

// The running turn's state, owned by the session and updated by the handler.
struct CodexTurnState {
  std::string workspace_path;
  std::optional<std::string> agent_item_id;
  std::optional<std::string> reasoning_item_id;
  std::optional<std::string> turn_id;
  std::optional<std::filesystem::path> planning_home;
  std::optional<Json> last_usage;
  bool app_server_running = false;
  bool plan_mode = false;
};

// A new object with each listed member of `source` that is present and not null, in list order.
Json pick_item_fields(const Json& source, const std::vector<std::string_view>& keys);

IncomingOutcome handle_server_request(const reader::RunReaderContext& run, reader::RunEventContext& ctx,
                                      CodexTurnState& state, const Json& message);
IncomingOutcome handle_notification(const reader::RunReaderContext& run, reader::RunEventContext& ctx,
                                    CodexTurnState& state, std::string_view method, const Json& params);

// The title of a plan text: its first Markdown heading (80 characters), else "Codex plan".
std::string plan_title(std::string_view text);

}  // namespace engine::codex_app
