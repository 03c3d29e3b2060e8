/*
 * Builds the LIKE conditions as SQL text and reckons how large messages are without serializing
 * them. A condition carries only the number of its parameter, so the pattern has to be bound
 * separately under that number. The estimates add up string lengths and flat allowances, recursing
 * through nested JSON.
 */
#include "history/search_clauses.hpp"

#include <fmt/format.h>

namespace history {

namespace search {

std::string like_condition(int n) { return fmt::format("m2.text LIKE ?{} ESCAPE '\\'", n); }

// The lower bound is exclusive: a = 2 and b = 4 give conditions on ?3 and ?4, and b no greater
// than a gives none.
std::vector<std::string> like_conditions(int a, int b) {
  std::vector<std::string> out;
  for (int n = a + 1; n <= b; ++n) out.push_back(like_condition(n));
  return out;
}

}  // namespace search

// {"a":"xyz"} counts 1 + 3 + 32 = 36 and [1,2] counts 2 * (8 + 32) = 80. An empty container counts
// 0, and characters that need escaping are not counted extra.
std::uint64_t estimate_json_size(const dispatch::json& value) {
  if (value.is_object()) {
    std::uint64_t n = 0;
    for (auto& [k, v] : value.items()) n += k.size() + estimate_json_size(v) + 32;
    return n;
  }
  if (value.is_array()) {
    std::uint64_t n = 0;
    for (auto& v : value) n += estimate_json_size(v) + 32;
    return n;
  }
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  return 8;
}

std::uint64_t estimate_record_size(const Message& m) {
  std::uint64_t n = 128 + m.text.size();
  for (auto& image : m.images) n += image.size();
  for (auto* text : {&m.ts, &m.path, &m.model, &m.effort})
    if (*text) n += (*text)->size();
  for (auto* json : {&m.args, &m.result, &m.usage})
    if (*json) n += estimate_json_size(**json);
  if (m.todos) {
    // The wire form {items, replace}: each item's content, status and id.
    auto items = m.todos->is_object() ? m.todos->find("items") : m.todos->end();
    if (m.todos->is_object() && items != m.todos->end() && items->is_array())
      for (auto& item : *items) {
        n += 32;
        // An item that is not an object still costs its 32.
        if (!item.is_object()) continue;
        for (const char* key : {"content", "status", "id"})
          if (auto it = item.find(key); it != item.end() && it->is_string())
            n += it->get_ref<const std::string&>().size();
      }
  }
  return n;
}

std::uint64_t estimate_records_size(const std::vector<Message>& messages) {
  std::uint64_t n = 0;
  for (auto& m : messages) n += estimate_record_size(m);
  return n;
}

}  // namespace history
