// Tool-call and tool-result messages as the engines' adapters build them.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "engine/record.hpp"

namespace engine {

// Null, empty arrays and objects, and blank texts are absent; a text holding
// JSON becomes that value (compacted again).
std::optional<RecordJson> compact_json_value(const RecordJson& value);
// The first non-blank text of "path", "file_path", "filePath", trimmed.
std::optional<std::string> tool_input_path(const RecordJson& args);
// Trimmed; blank gives none.
std::optional<std::string> opt_str_to_owned(const std::optional<std::string>& text);

EngineMessage tool_message_owned_without_id(std::string_view tool, const std::optional<RecordJson>& input);
EngineMessage tool_plan_message_owned_without_id(std::string_view tool, const std::optional<RecordJson>& result);

}  // namespace engine

namespace engine {
// A prompt passed as a command-line argument: one leading space when it begins
// with "-" or "@", so the agent never reads it as an option.
std::string prompt_cli_argument(std::string_view prompt);
}  // namespace engine
