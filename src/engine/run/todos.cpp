#include "engine/run/todos.hpp"

#include <nlohmann/json.hpp>

namespace engine {

nlohmann::ordered_json serialize_todo_item(const TodoItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (item.id) out["id"] = *item.id;
  out["content"] = item.content;
  out["status"] = item.status;
  if (item.phase) out["phase"] = *item.phase;
  if (item.reason) out["reason"] = *item.reason;
  if (item.detail) out["detail"] = *item.detail;
  return out;
}

nlohmann::ordered_json todos_payload_json(const TodosPayload& payload) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (auto& item : payload.items) items.push_back(serialize_todo_item(item));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["items"] = std::move(items);
  out["replace"] = payload.replace;
  return out;
}

}  // namespace engine
