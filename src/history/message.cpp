#include "history/message.hpp"

#include <type_traits>
#include <utility>

namespace history {

namespace {

// One body for both: a message given up is moved into its answer (a page's
// image data is most of its bytes), one kept is copied.
template <class M>
void message_fields_json(dispatch::json& j, M&& m) {
  auto give = [](auto& member) -> decltype(auto) {
    if constexpr (std::is_const_v<std::remove_reference_t<M>>) return std::as_const(member);
    else return std::move(member);
  };
  j = dispatch::json::object();
  j["seq"] = m.seq;
  j["role"] = give(m.role);
  j["text"] = give(m.text);
  j["ts"] = m.ts ? dispatch::json(give(*m.ts)) : dispatch::json(nullptr);
  if (m.path) j["path"] = give(*m.path);
  if (m.args) j["args"] = give(*m.args);
  if (m.result) j["result"] = give(*m.result);
  if (m.todos) j["todos"] = give(*m.todos);
  if (m.usage) j["usage"] = give(*m.usage);
  if (m.model) j["model"] = give(*m.model);
  if (m.effort) j["effort"] = give(*m.effort);
  if (m.duration_ms) j["durationMs"] = *m.duration_ms;
  if (!m.images.empty()) {
    dispatch::json::array_t images;
    images.reserve(m.images.size());
    for (auto& image : m.images) images.emplace_back(give(image));
    j["images"] = std::move(images);
  }
}

}  // namespace

void to_json(dispatch::json& j, const Message& m) { message_fields_json(j, m); }

dispatch::json message_answer(Message&& m) {
  dispatch::json j;
  message_fields_json(j, std::move(m));
  return j;
}

}  // namespace history
