#include "engine/run/todos.hpp"
#include "util/json_member.hpp"

#include <nlohmann/json.hpp>

namespace engine {

nlohmann::ordered_json serialize_todo_item(const TodoItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  util::set_if_present(out, "id", item.id);
  out["content"] = item.content;
  out["status"] = item.status;
  util::set_if_present(out, "phase", item.phase);
  util::set_if_present(out, "reason", item.reason);
  util::set_if_present(out, "detail", item.detail);
  return out;
}

nlohmann::ordered_json todos_payload_json(const TodosPayload& payload) {
  // Made an array up front, so an empty list becomes [] and not null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (auto& item : payload.items) items.push_back(serialize_todo_item(item));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["items"] = std::move(items);
  out["replace"] = payload.replace;
  return out;
}

}  // namespace engine
