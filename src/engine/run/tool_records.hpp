// The shared builders of tool, plan and todo records that every engine's
// adapter and session driver use.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/run/record.hpp"
#include "engine/run/todos.hpp"

namespace engine {

using Json = RecordJson;

// The five statuses from every engine's words (case-sensitive).
std::string normalize_todo_status(const std::optional<std::string>& status);
std::optional<TodosPayload> parse_plan_items(const Json& value);
std::optional<TodoItem> todo_item_from_task(const Json& task);
// Phases of a tool input's "list", each "items" string a pending item.
std::vector<TodoItem> todo_list_items(const Json& input);
// The todo list or task change a tool call's input carries.
std::optional<TodosPayload> tool_input_todos(const std::optional<Json>& input);
std::optional<Json> compact_json_value(const Json& value);
std::optional<std::string> tool_input_path(const Json& value);
std::optional<std::string> opt_str_to_owned(const std::optional<std::string>& text);

// serialize_todo_item and todos_payload_json live beside the types (todos.hpp).
Json serialize_todos_payload(const TodosPayload& payload);

EngineMessage tool_message(std::string name, const std::optional<Json>& input, const std::optional<std::string>& id);
EngineMessage tool_message_owned(std::string_view name, const std::optional<Json>& input,
                                 const std::optional<std::string>& id);
EngineMessage tool_message_without_id(std::string name, const std::optional<Json>& input);
EngineMessage tool_message_owned_without_id(std::string_view name, const std::optional<Json>& input);
EngineMessage tool_plan_message(std::string name, const std::optional<Json>& result,
                                const std::optional<std::string>& id);
EngineMessage tool_plan_message_owned(std::string_view name, const std::optional<Json>& result,
                                      const std::optional<std::string>& id);
EngineMessage tool_plan_message_without_id(std::string name, const std::optional<Json>& result);
EngineMessage tool_plan_message_owned_without_id(std::string_view name, const std::optional<Json>& result);
EngineMessage assistant_message(std::string text);

std::string message_content_text(const Json& message);
bool looks_like_permission_denial(std::string_view text);
void push_session_field(const Json& object, std::string_view key, std::vector<EngineRecord>& out);
// A prompt passed as an argument never reads as an option or a file reference.
std::string prompt_cli_argument(std::string_view text);

}  // namespace engine
