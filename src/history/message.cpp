#include "history/message.hpp"

namespace history {

void to_json(dispatch::json& j, const Message& m) {
  j = dispatch::json::object();
  j["seq"] = m.seq;
  j["role"] = m.role;
  j["text"] = m.text;
  j["ts"] = m.ts ? dispatch::json(*m.ts) : dispatch::json(nullptr);
  if (m.path) j["path"] = *m.path;
  if (m.args) j["args"] = *m.args;
  if (m.result) j["result"] = *m.result;
  if (m.todos) j["todos"] = *m.todos;
  if (m.usage) j["usage"] = *m.usage;
  if (m.model) j["model"] = *m.model;
  if (m.effort) j["effort"] = *m.effort;
  if (m.duration_ms) j["durationMs"] = *m.duration_ms;
  if (!m.images.empty()) j["images"] = m.images;
}

}  // namespace history
