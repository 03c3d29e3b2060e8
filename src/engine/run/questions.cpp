/*
 * Builds question forms from loosely typed JSON: the readers check types first and give a fallback
 * for a missing or mistyped member.
 */
#include "engine/run/questions.hpp"

#include <fmt/format.h>

#include "engine/run/json_access.hpp"

namespace engine::question_forms {

std::string str_or(const json& item, const char* key, std::string fallback) {
  if (item.is_object())
    if (auto it = item.find(key); it != item.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

bool bool_or(const json& item, const char* key) {
  if (item.is_object())
    if (auto it = item.find(key); it != item.end() && it->is_boolean()) return it->get<bool>();
  return false;
}

json form(std::string question, std::string header, bool multi, json options) {
  json f = json::object();
  f["question"] = std::move(question);
  f["header"] = std::move(header);
  f["multiSelect"] = multi;
  f["options"] = std::move(options);
  return f;
}

// The value is copied unchecked, so a caller that needs an array must test for it.
json passed_options(const json& item) {
  auto* o = json_access::member(item, "options");
  return o ? *o : json::array();
}

// An empty array passes, since no element fails the test.
bool all_strings(const json& v) {
  if (v.is_string()) return true;
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_string()) return false;
  return true;
}

// JSON string output does the escaping; dump throws on text that is not valid UTF-8.
std::string quoted(const std::string& text) { return json(text).dump(); }

// "a\r\nb\n" gives "a" and "b", and an empty message gives no lines.
std::vector<std::string> message_lines(std::string_view message) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < message.size()) {
    auto nl = message.find('\n', start);
    auto end = nl == std::string_view::npos ? message.size() : nl;
    auto line = message.substr(start, end - start);
    // Without a line feed after it, a final CR belongs to the text and stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace engine::question_forms
