// The one vocabulary between the engines and the engine core: adapters and
// session drivers produce EngineRecords in order; only the normaliser turns
// them into run events.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/run/todos.hpp"

namespace engine {

// Values the engines hand over keep their key order on the way to the wire.
using RecordJson = nlohmann::ordered_json;

struct PlanReview;  // one revision of a plan review (the plan review store)

// A chat message or a tool call as the user interface shows it.
struct EngineMessage {
  std::string role;
  std::string text;  // for a tool call, the tool's name
  std::optional<std::string> path;
  std::optional<TodosPayload> todos;
  std::optional<std::string> tool_call_id;
  std::optional<RecordJson> args;
  std::optional<RecordJson> result;
  bool patch = false;  // patches the earlier message of the same tool call id
};

namespace record {
struct Delta { std::string text; };
struct Thinking { std::string text; };
struct ChatMessage { EngineMessage message; };
struct Session { std::string session_id; };
struct Usage { RecordJson usage; };
struct Generating { bool active = false; };
struct Error { std::string message; };
struct Warn { std::string message; };
struct PendingFailure { std::optional<std::string> message; };
struct Retry { std::string message; std::uint64_t attempt = 0; std::uint64_t max = 0; };
struct PermissionDenied { std::string message; std::optional<std::string> tool; std::optional<std::string> path; };
struct Question { std::string request_id; std::optional<std::string> tool_use_id; RecordJson input; };
struct QuestionSettled { std::string request_id; };
struct PlanDraft { std::string plan_id; std::string text; bool replace = false; };
struct PlanReviewRaised { RecordJson native_context; std::shared_ptr<PlanReview> review; };
struct PlanReviewSettled { std::string plan_id; std::string status; std::int64_t revision = 0; };
struct Compaction { std::optional<std::string> reason; bool active = false; };
struct TurnEnd {};
struct DenyToolPermission { std::string request_id; std::string tool_name; };
struct Done { std::optional<std::string> session_id; std::optional<RecordJson> usage; };
struct Model { std::string model; };
struct Effort { std::string effort; };
// The comparison model has three states: absent (nullopt), null (a nullopt
// inside) and a text.
struct Launch {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::optional<std::string>> comparison_model;
};
struct Served { std::optional<std::string> model; std::optional<std::string> effort; };
struct McpServer { std::string name; std::optional<std::string> status; };
struct McpRuntime { std::vector<McpServer> servers; std::vector<std::string> tool_names; };
struct FollowUps { std::uint64_t count = 0; };
}  // namespace record

// Alternatives in declaration order of the vocabulary.
using EngineRecordVariant =
    std::variant<record::Delta, record::Thinking, record::ChatMessage, record::Session, record::Usage,
                 record::Generating, record::Error, record::Warn, record::PendingFailure, record::Retry,
                 record::PermissionDenied, record::Question, record::QuestionSettled, record::PlanDraft,
                 record::PlanReviewRaised, record::PlanReviewSettled, record::Compaction, record::TurnEnd,
                 record::DenyToolPermission, record::Done, record::Model, record::Effort, record::Launch,
                 record::Served, record::McpRuntime, record::FollowUps>;

struct EngineRecord : EngineRecordVariant {
  using EngineRecordVariant::EngineRecordVariant;
  template <class T>
  bool is() const { return std::holds_alternative<T>(*this); }
  template <class T>
  const T* get() const { return std::get_if<T>(this); }
  template <class T>
  T* get() { return std::get_if<T>(this); }
};

}  // namespace engine
