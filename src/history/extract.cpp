/*
 * Turns parsed transcript records into messages by looking up the agent's registered rules and
 * handing each record to them. Two paths lead there: extract_messages applies the record rule
 * once, with no memory between records, while record_parser_for wraps either the agent's own
 * reader or its record rule in a parser that serves a whole read. The remaining functions convert
 * JSON, join text parts and pick image paths out of prompt text.
 */
#include "history/extract.hpp"

#include <simdjson.h>

#include "engine/run/tool_primary_arg.hpp"
#include "engine/run/tool_records.hpp"
#include "history/record_members.hpp"

namespace history::extract {

dispatch::json to_json_value(const Element& v) {
  using T = simdjson::dom::element_type;
  // The unchecked getters are valid only because each case has already established the element's
  // type; a getter moved under another case would read the wrong kind of value.
  switch (v.type()) {
    case T::ARRAY: {
      dispatch::json out = dispatch::json::array();
      for (Element e : elements_of(v)) out.push_back(to_json_value(e));
      return out;
    }
    case T::OBJECT: {
      dispatch::json out = dispatch::json::object();
      for (auto field : fields_of(v)) out[std::string(field.key)] = to_json_value(field.value);
      return out;
    }
    case T::INT64: return dispatch::json(v.get_int64().value_unsafe());
    case T::UINT64: return dispatch::json(v.get_uint64().value_unsafe());
    case T::DOUBLE: return dispatch::json(v.get_double().value_unsafe());
    case T::STRING: return dispatch::json(std::string(v.get_string().value_unsafe()));
    case T::BOOL: return dispatch::json(v.get_bool().value_unsafe());
    case T::NULL_VALUE: return dispatch::json(nullptr);
  }
  return dispatch::json(nullptr);
}

void set_tool_details(ExtractedMessage& m, const Element& input) {
  std::optional<dispatch::json> value = to_json_value(input);
  m.path = engine::opt_tool_primary_arg(value);
  m.args = engine::compact_json_value(*value);
  if (auto todos = engine::tool_input_todos(value)) m.todos = engine::serialize_todos_payload(*todos);
}

std::string join_part_texts(const Element& parts, bool text_parts_only, std::string_view separator) {
  std::string out;
  simdjson::dom::array array;
  if (parts.get_array().get(array) != simdjson::SUCCESS) return out;
  bool first = true;
  for (Element part : array) {
    if (text_parts_only && str_member(part, "type") != std::optional<std::string_view>("text")) continue;
    auto text = str_member(part, "text");
    // A part without a text string is skipped before the separator is written, so it leaves no
    // gap.
    if (!text) continue;
    // A flag is used rather than testing `out` for emptiness, because an empty first text still
    // counts: "" and "b" joined with "," give ",b".
    if (!first) out.append(separator);
    out.append(*text);
    first = false;
  }
  return out;
}

std::vector<std::string> image_path_tags(std::string_view text) {
  static constexpr std::string_view open = "<image path=\"";
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    auto p = text.find(open, at);
    if (p == std::string_view::npos) break;
    auto start = p + open.size();
    auto q = text.find('"', start);
    // An unclosed quote ends the search, keeping the paths found so far.
    if (q == std::string_view::npos) break;
    out.emplace_back(text.substr(start, q - start));
    at = q + 1;
  }
  return out;
}

std::vector<std::string> split_image_attachments(std::string& text, std::string_view marker) {
  auto p = text.find(marker);
  if (p == std::string::npos) return {};
  // The paths must be read before the resize below cuts away the text that holds them. Without a
  // marker the text is left exactly as it was, trailing blanks included.
  std::vector<std::string> images = image_path_tags(std::string_view(text).substr(p));
  text.resize(p);
  // Trailing white space only: the prompt's own leading blanks stay.
  auto trimmed = util::trim_unicode_space_view(text);
  // The new length is the trimmed view's offset plus its size: "  hi " trims to "hi" at offset 2,
  // so 4 characters stay, "  hi". An all-blank text is handled apart, so no offset is taken from
  // an empty view.
  text.resize(trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
  return images;
}

std::vector<ExtractedMessage> extract_messages(std::string_view engine, const Element& record, bool text_only,
                                               bool image_data) {
  Out out;
  // Only the record rule is consulted here, so an agent that registered just a reader gives no
  // messages by this path.
  if (auto* rules = agent_rules(engine); rules && rules->record)
    rules->record(record, RecordOptions{text_only, image_data}, out);
  return out;
}

}  // namespace history::extract

namespace history {

namespace {

// The reader of an agent whose records stand alone.
class RuleReader final : public RecordReader {
 public:
  RuleReader(RecordRule rule, bool text_only) : RecordReader(text_only), rule_(rule) {}
  void parse(const extract::Element& record, std::vector<extract::ExtractedMessage>& out) override {
    rule_(record, options_, out);
  }

 private:
  RecordRule rule_;
};

}  // namespace

RecordParser::RecordParser() = default;
RecordParser::RecordParser(std::unique_ptr<RecordReader> reader) : reader_(std::move(reader)) {}
RecordParser::~RecordParser() = default;
RecordParser::RecordParser(RecordParser&&) noexcept = default;
RecordParser& RecordParser::operator=(RecordParser&&) noexcept = default;

RecordParser record_parser_for(std::string_view engine, bool text_only) {
  auto* rules = agent_rules(engine);
  if (!rules) return RecordParser();
  // The agent's own reader is preferred over its record rule, since only it can carry state from
  // one record to the next; swapping the two checks would lose that state for an agent that
  // registers both.
  if (rules->reader) return RecordParser(rules->reader(text_only));
  if (rules->record) return RecordParser(std::make_unique<RuleReader>(rules->record, text_only));
  return RecordParser();
}

}  // namespace history
