// What every ACP session shares in answering the agent: its permission and
// file requests (paths confined to the workspace), the classification of
// `session/update` notifications into records, and the model state reader.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/acp/session_model.hpp"
#include "engine/acp/transport.hpp"
#include "engine/run/record.hpp"
#include "util/result.hpp"

namespace engine::acp {

// The most a file request reads or returns.
inline constexpr std::size_t kMaxReadBytes = 16 * 1024 * 1024;

struct AcpUpdate {
  enum class Kind { Text, Thought, ToolStarted, ToolFinished, Ignored };
  Kind kind = Kind::Ignored;
  std::string text;                  // text and thought
  std::string call_id;               // tool updates
  std::optional<std::string> name;   // always set for a started tool
  std::optional<Json> payload;       // input of a started tool, output of a finished one
};

// What a session keeps for one turn.
struct AcpTurnState {
  std::vector<std::string> withheld_errors;  // Qoder's "[Error]" chunks
  std::optional<Json> last_usage;
  std::map<std::string, std::string> tool_names;  // by tool call id
};

using RecordSink = std::function<void(EngineRecord)>;

// The response to one agent request: a result or an error response.
Json handle_agent_request(const std::string& root, const Json& id, std::string_view method, const Json& params);
util::Result<std::filesystem::path> resolve_workspace_path(const std::string& root, std::string_view path,
                                                           bool for_write);

AcpUpdate classify_session_update(const Json& params);
// Classifies the update and hands its records to `emit` in order. The Qoder
// session withholds text chunks that begin with "[Error]".
void emit_session_update(const RecordSink& emit, AcpTurnState& state, const Json& params, bool withhold_errors);

std::string content_text(const Json* value);
std::optional<std::string> tool_call_id(const Json& update);
std::optional<std::string> tool_name(const Json& update);
std::vector<acp::AcpSessionModel> parse_session_models(const Json& value);

// The Qoder session's handler: updates to `on_update` (when set), requests
// answered by handle_agent_request under the workspace root.
AcpMessageHandler qoder_message_handler(std::function<void(const Json&)> on_update, std::string root);

// A plan turn's `fs/write_text_file` goes to the user: the request's own
// faults are answered at once (the reply), otherwise one Question is emitted
// and nothing is answered until the user decides (answer_write).
std::optional<Json> write_question(std::string_view label, const std::string& root, const Json& id,
                                   const Json& params, const RecordSink& emit);
// The reply to the agent for the user's decision on a plan-turn write.
util::Result<Json> answer_write(const Json& context, const std::optional<Json>& answers);

// The request id of a question: numbers as digits, strings as they are,
// anything else as its JSON text.
std::string request_id_text(const Json& id);

}  // namespace engine::acp
