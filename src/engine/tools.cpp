// The least of the tool-message builders the Antigravity adapter needs; the
// full set, with todo and plan items, belongs to the tool records.
#include "engine/tools.hpp"

#include "engine/adapter.hpp"

namespace engine {

std::optional<RecordJson> compact_json_value(const RecordJson& value) {
  // Null and empty containers count as no value; false and 0 are kept.
  if (value.is_null()) return std::nullopt;
  if ((value.is_array() || value.is_object()) && value.empty()) return std::nullopt;
  if (!value.is_string()) return value;
  auto text = trim(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  // Parsing without exceptions: text that is not JSON comes back as trimmed text.
  auto parsed = RecordJson::parse(text, nullptr, false);
  if (parsed.is_discarded()) return RecordJson(text);
  // JSON inside a string is unwrapped, repeatedly if nested: "42" in quotes becomes the number 42.
  // If nothing would remain, as with the text "[]", the text itself is kept.
  auto compacted = compact_json_value(parsed);
  if (!compacted) return RecordJson(text);
  return compacted;
}

std::optional<std::string> tool_input_path(const RecordJson& args) {
  if (!args.is_object()) return std::nullopt;
  for (auto key : {"path", "file_path", "filePath"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    auto text = trim(it->get_ref<const std::string&>());
    // A blank value does not end the search; the next key is tried.
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> opt_str_to_owned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

EngineMessage tool_message_owned_without_id(std::string_view tool, const std::optional<RecordJson>& input) {
  EngineMessage m;
  m.role = "tool";
  m.text = std::string(tool);
  if (input) m.args = compact_json_value(*input);
  // Looks in the compacted arguments, so a path is also found when the input was an object written
  // as JSON text.
  if (m.args) m.path = tool_input_path(*m.args);
  return m;
}

EngineMessage tool_plan_message_owned_without_id(std::string_view tool, const std::optional<RecordJson>& result) {
  EngineMessage m;
  m.role = "tool";
  m.text = std::string(tool);
  // Stored as given, without the compacting that inputs get.
  m.result = result;
  m.patch = true;
  return m;
}

}  // namespace engine

namespace engine {
std::string prompt_cli_argument(std::string_view prompt) {
  // The leading space keeps a command line from reading the prompt as an option or an "@"
  // reference: "-v" becomes " -v".
  if (prompt.starts_with('-') || prompt.starts_with('@')) return " " + std::string(prompt);
  return std::string(prompt);
}
}  // namespace engine
