#include "history/message.hpp"
#include "util/json_member.hpp"

namespace history {

void to_json(dispatch::json& j, const Message& m) {
  j = dispatch::json::object();
  j["seq"] = m.seq;
  j["role"] = m.role;
  j["text"] = m.text;
  j["ts"] = util::json_or_null<dispatch::json>(m.ts);
  util::set_if_present(j, "path", m.path);
  util::set_if_present(j, "args", m.args);
  util::set_if_present(j, "result", m.result);
  util::set_if_present(j, "todos", m.todos);
  util::set_if_present(j, "usage", m.usage);
  util::set_if_present(j, "model", m.model);
  util::set_if_present(j, "effort", m.effort);
  util::set_if_present(j, "durationMs", m.duration_ms);
  if (!m.images.empty()) j["images"] = m.images;
}

}  // namespace history
