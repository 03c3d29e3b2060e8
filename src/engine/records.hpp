// The normalised record vocabulary every engine's output becomes, and the
// shared builders of tool, plan and todo records.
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

namespace engine {

using Json = nlohmann::json;

// Equality is memberwise over all six fields, so two items with the same id but a different status
// or detail compare unequal. A test for "the same item" has to compare ids itself.
struct TodoItem {
  std::optional<std::string> id;
  std::string content;
  std::string status;  // "pending", "active", "complete", "blocked" or "dropped"
  std::optional<std::string> phase;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  bool operator==(const TodoItem&) const = default;
};

// Equality includes replace: the same items sent as a complete list and as an update are different
// payloads. An empty items list also depends on the flag, since with replace true it stands for a
// list that has become empty, and with replace false it changes nothing.
struct TodosPayload {
  std::vector<TodoItem> items;
  bool replace = false;  // true: the complete list; false: items to add or update
  bool operator==(const TodosPayload&) const = default;
};

// Owns all its strings and JSON, so a message may outlive the input it was built from. In args and
// result, nullopt means absent, which differs from an engaged optional holding JSON null.
struct EngineMessage {
  std::string role;
  std::string text;
  std::optional<std::string> path;
  std::optional<TodosPayload> todos;
  std::optional<std::string> tool_call_id;
  std::optional<Json> args;
  std::optional<Json> result;
  bool patch = false;
};

// A forward declaration is enough because PlanReviewRaised holds only a shared_ptr to it. Code
// that creates or reads a review needs the full definition.
struct PlanReview;  // the plan review store's record

namespace record {
// The type itself says what a record is. Delta and Thinking both hold a single text, and only the
// variant alternative tells them apart, so a handler must choose by type and not by shape.
struct Delta { std::string text; };
struct Thinking { std::string text; };
struct ChatMessage { EngineMessage message; };
struct Session { std::string session_id; };
struct Usage { Json usage; };
// Start and end share this one type and differ only in active, which is false by default:
// Generating{} reports the end. Compaction follows the same pattern.
struct Generating { bool active = false; };
struct Error { std::string message; };
struct Warn { std::string message; };
struct PendingFailure { std::optional<std::string> message; };
struct Retry { std::string message; std::uint64_t attempt = 0, max = 0; };
struct PermissionDenied { std::string message; std::optional<std::string> tool, path; };
struct Question { std::string request_id; std::optional<std::string> tool_use_id; Json input; };
// Carries nothing but request_id, so that is the only link back to the Question it settles.
struct QuestionSettled { std::string request_id; };
struct PlanDraft { std::string plan_id, text; bool replace = false; };
// Copying this record copies the pointer and not the review, so all copies see a change made
// through one of them.
struct PlanReviewRaised { Json native_context; std::shared_ptr<PlanReview> review; };
struct PlanReviewSettled { std::string plan_id, status; std::int64_t revision = 0; };
struct Compaction { std::optional<std::string> reason; bool active = false; };
struct TurnEnd {};
// Easily confused with PermissionDenied: this one names a request by its id, while that one
// carries a message and has no request id.
struct DenyToolPermission { std::string request_id, tool_name; };
struct Done { std::optional<std::string> session_id; std::optional<Json> usage; };
struct Model { std::string model; };
struct Effort { std::string effort; };
// comparison model: absent, null (nullopt inside) or a text.
struct Launch { std::optional<std::string> model, effort; std::optional<std::optional<std::string>> comparison_model; };
struct Served { std::optional<std::string> model, effort; };
struct McpServer { std::string name; std::optional<std::string> status; };
struct McpRuntime { std::vector<McpServer> servers; std::vector<std::string> tool_names; };
struct FollowUps { std::uint64_t count = 0; };
}  // namespace record

// One value of any record type, so that a std::vector<EngineRecord> can keep mixed output in
// order. A new record type must also be added to Variant before it can be stored.
struct EngineRecord {
  using Variant = std::variant<record::Delta, record::Thinking, record::ChatMessage, record::Session, record::Usage,
                               record::Generating, record::Error, record::Warn, record::PendingFailure,
                               record::Retry, record::PermissionDenied, record::Question, record::QuestionSettled,
                               record::PlanDraft, record::PlanReviewRaised, record::PlanReviewSettled,
                               record::Compaction, record::TurnEnd, record::DenyToolPermission, record::Done,
                               record::Model, record::Effort, record::Launch, record::Served, record::McpRuntime,
                               record::FollowUps>;
  Variant value;
  // Deliberately implicit, so a record::Delta can be pushed straight into a vector of
  // EngineRecord. Declaring it also removes the default constructor, so an EngineRecord always
  // starts from a given value. T is unconstrained: a type that Variant cannot hold fails inside
  // this initialiser, not at overload resolution.
  template <class T>
  EngineRecord(T v) : value(std::move(v)) {}
};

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

Json serialize_todo_item(const TodoItem& item);
Json serialize_todos_payload(const TodosPayload& payload);
Json todos_payload_json(const TodosPayload& payload);
std::string serialize_todos_payload_text(const TodosPayload& payload);

EngineMessage tool_message(std::string name, const std::optional<Json>& input, const std::optional<std::string>& id);
// Takes a view where tool_message takes a string to move in. The view need only last for the call,
// since the returned message owns its text.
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
bool is_qoder_executable(std::string_view path);

}  // namespace engine
