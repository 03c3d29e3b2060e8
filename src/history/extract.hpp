// Per-record parsers of the JSON-lines transcripts: one parsed record in, zero
// or more ExtractedMessage records out. They read simdjson elements as the
// reader parsed them; only the values a message keeps (usage, a tool's input,
// a result) are copied into dispatch::json. With `text_only` (the summary) they
// build only what a summary reads: no images and no copies of those values.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.hpp"
#include "history/message.hpp"

namespace simdjson::dom { class element; }

namespace history::extract {

using Element = simdjson::dom::element;

inline constexpr std::string_view kimi_image_marker = "\n\n<!-- pallix:kimi-image-attachments -->\n";
inline constexpr std::string_view minimax_image_marker = "\n\n<!-- pallix:minimax-image-attachments -->\n";

// A copy keeping member order and telling signed, unsigned and fractional numbers apart.
dispatch::json to_json_value(const Element& value);
// The `text` strings of the parts (only of "text" parts when asked), joined.
std::string join_part_texts(const Element& parts, bool text_parts_only, std::string_view separator);
// A tool message's `path`, `args` and `todos`, from the input as the
// transcript holds it.
void set_tool_details(ExtractedMessage& m, const Element& input);
// The quoted paths of every `<image path="...">` in the text, unescaped never.
std::vector<std::string> image_path_tags(std::string_view text);

// Without `image_data` an image is an empty string in `images`: the record
// says that it has images and holds none of their bytes.
std::vector<ExtractedMessage> extract_messages(std::string_view engine, const Element& record, bool text_only,
                                               bool image_data = true);
// extract_messages, appending to `out`.
void extract_messages_into(std::string_view engine, const Element& record, bool text_only, bool image_data,
                           std::vector<ExtractedMessage>& out);
std::vector<ExtractedMessage> extract_claude_record(const Element& record, bool text_only, bool image_data = true);
std::vector<ExtractedMessage> extract_dsh_record(const Element& record);

// Claude Code writes records around local slash commands that are not part of
// the conversation; the filter skips them, remembering a caveat across records.
struct ClaudeCommandState {
  bool text_only = false;
  bool after_caveat = false;
  bool image_data = true;
};
std::vector<ExtractedMessage> filter_claude_local_commands(ClaudeCommandState& state, const Element& record);
// filter_claude_local_commands, appending to `out`.
void filter_claude_local_commands_into(ClaudeCommandState& state, const Element& record,
                                       std::vector<ExtractedMessage>& out);

}  // namespace history::extract

namespace history {

// The parser of one read of one session (the Claude one keeps state).
class RecordParser {
 public:
  enum class Kind { none, dsh, claude, generic };
  RecordParser(Kind kind, std::string engine, bool text_only);
  ~RecordParser();
  RecordParser(RecordParser&&) noexcept;
  RecordParser& operator=(RecordParser&&) noexcept;
  // Whether the raw line (simdjson's padding readable after it) gives no
  // record under these rules, told from a few small members (the record's
  // type, its payload's type, its blocks' types) while the large values are
  // skipped unparsed. False when unsure: such a line is parsed whole.
  bool gives_nothing(std::string_view line);
  // The text to parse for a raw line (simdjson's padding readable after it):
  // once image bytes are left out, a long Claude line's image data strings
  // are cut to one character in a copy, so that the parse copies none of
  // them; the line itself when nothing is cut. A view valid until the next
  // call, with the padding readable after it.
  std::string_view without_image_data(std::string_view line);
  // Whether the record parsed from the last cut line is the line's own: every
  // string cut was image data, which the rules read only for being non-empty.
  // When not, the line itself is to be parsed.
  bool cuts_hold(const extract::Element& record) const;
  // Appends the records of one transcript record to `out`.
  void parse(const extract::Element& record, std::vector<extract::ExtractedMessage>& out);
  // The state one record leaves for the next (the Claude caveat), so that a
  // record can be parsed again alone as it was parsed in the whole read.
  bool carried() const { return claude_.after_caveat; }
  void carry(bool state) { claude_.after_caveat = state; }
  // From here on an image is an empty string (extract_messages' `image_data`).
  void leave_image_data() { claude_.image_data = false; }
  std::vector<extract::ExtractedMessage> operator()(const extract::Element& record) {
    std::vector<extract::ExtractedMessage> out;
    parse(record, out);
    return out;
  }

 private:
  struct Skim;
  Kind kind_;
  std::string engine_;
  extract::ClaudeCommandState claude_;
  bool text_only_;
  std::unique_ptr<Skim> skim_;
};

// `dsh`, `claude` (with a fresh command state), the generic parser for the
// other ids (nothing for ids it does not know).
RecordParser record_parser_for(std::string_view engine, bool text_only);

}  // namespace history
