// Todo and plan items as every engine's tool calls carry them, in one shape the
// live chat and the session history share.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace engine {

struct TodoItem {
  std::optional<std::string> id;
  std::string content;
  std::string status;  // "pending", "active", "complete", "blocked" or "dropped"
  std::optional<std::string> phase;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
};

struct TodosPayload {
  std::vector<TodoItem> items;
  bool replace = false;  // the items are the complete list
};

nlohmann::ordered_json serialize_todo_item(const TodoItem& item);
nlohmann::ordered_json todos_payload_json(const TodosPayload& payload);

}  // namespace engine
