// The `minimax` engine's ACP session: one turn per message with the MiniMax
// CLI in `acp` mode, its model options, its permission questions, and the
// probe the model catalog runs.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/acp/agent_requests.hpp"
#include "engine/acp/session_model.hpp"
#include "engine/run/spawn.hpp"

namespace engine::minimax_acp {

using Json = acp::Json;

// Model option values "m:provider:model[:v:variant]".
struct ModelValue {
  std::string id;       // provider/model
  std::string variant;  // empty without one
};
std::optional<ModelValue> parse_model_value(std::string_view text);
std::vector<std::pair<std::string, std::string>> matching_model_values(const Json& options, std::string_view model_id);
std::optional<std::string> pick_model_value(const Json& session_result, std::string_view model,
                                            const std::optional<std::string>& effort);
// The catalog's entries: the display name up to " · " as the name.
std::vector<acp::AcpSessionModel> model_options(const Json& session_result);

std::optional<std::string> session_id_of(const Json& result);
std::string acp_mode_for_permission(std::string_view mode);
std::optional<std::string> find_mode_id(const Json& result, std::string_view mode);
// The message and code of a failed session/set_config_option.
std::pair<std::string, std::int64_t> set_config_option_error(std::string_view failure);
Json prompt_blocks(std::string_view prompt, const std::vector<std::string>& images,
                   const std::filesystem::path& workspace);
std::optional<Json> prompt_usage(const Json& result);

// The prompt's handler. `plan` sends file writes to the user first.
struct MessageContext {
  acp::AcpTurnState* state;
  std::string root;
  acp::RecordSink emit;
  bool plan = false;
};
std::optional<Json> handle_agent_message(MessageContext& context, const acp::AcpMessage& message);

std::shared_ptr<TaskHandle> run_session(SessionTaskInputs inputs);
// The prompt with the image references appended as paths for the agent's file tools.
std::string minimax_image_prompt(std::string_view prompt, const std::vector<std::string>& references,
                                 const std::filesystem::path& workspace);
void install();

}  // namespace engine::minimax_acp

namespace engine::acp {

// initialize and session/new under `folder`, all before `deadline`; the child
// ends either way. Answers the new session's model list.
util::Result<std::vector<AcpSessionModel>> minimax_handshake(const std::string& executable,
                                                             const std::filesystem::path& folder,
                                                             std::chrono::steady_clock::time_point deadline);

}  // namespace engine::acp
