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
#include "history/agent_rules.hpp"
#include "history/message.hpp"

namespace simdjson::dom { class element; }

namespace history::extract {

using Element = simdjson::dom::element;

// A copy keeping member order and telling signed, unsigned and fractional numbers apart.
dispatch::json to_json_value(const Element& value);
// The `text` strings of the parts (only of "text" parts when asked), joined.
std::string join_part_texts(const Element& parts, bool text_parts_only, std::string_view separator);
// A tool message's `path`, `args` and `todos`, from the input as the
// transcript holds it.
void set_tool_details(ExtractedMessage& m, const Element& input);
// The quoted paths of every `<image path="...">` in the text, unescaped never.
std::vector<std::string> image_path_tags(std::string_view text);

// One record under the rules the agent registered (none for an id no agent
// registered), without the state a whole read keeps (RecordParser). Without
// `image_data` an image is an empty string in `images`: the record says that
// it has images and holds none of their bytes.
std::vector<ExtractedMessage> extract_messages(std::string_view engine, const Element& record, bool text_only,
                                               bool image_data = true);

}  // namespace history::extract

namespace history {

// The parser of one read of one session, under the rules the agent
// registered (some keep state across the records of a read).
class RecordParser {
 public:
  // Gives nothing for any record.
  RecordParser();
  explicit RecordParser(std::unique_ptr<RecordReader> reader);
  ~RecordParser();
  RecordParser(RecordParser&&) noexcept;
  RecordParser& operator=(RecordParser&&) noexcept;
  // Whether the raw line (simdjson's padding readable after it) gives no
  // record under these rules, told from a few small members (the record's
  // type, its payload's type, its blocks' types) while the large values are
  // skipped unparsed. False when unsure: such a line is parsed whole.
  bool gives_nothing(std::string_view line) { return reader_ && reader_->gives_nothing(line); }
  // The text to parse for a raw line (simdjson's padding readable after it):
  // once image bytes are left out, a long line's image data strings may be
  // cut to one character in a copy, so that the parse copies none of them;
  // the line itself when nothing is cut. A view valid until the next call,
  // with the padding readable after it.
  std::string_view without_image_data(std::string_view line) {
    return reader_ ? reader_->without_image_data(line) : line;
  }
  // Whether the record parsed from the last cut line is the line's own: every
  // string cut was image data, which the rules read only for being non-empty.
  // When not, the line itself is to be parsed.
  bool cuts_hold(const extract::Element& record) const { return !reader_ || reader_->cuts_hold(record); }
  // Appends the records of one transcript record to `out`.
  void parse(const extract::Element& record, std::vector<extract::ExtractedMessage>& out) {
    if (reader_) reader_->parse(record, out);
  }
  // The state one record leaves for the next, so that a record can be parsed
  // again alone as it was parsed in the whole read.
  bool carried() const { return reader_ && reader_->carried(); }
  void carry(bool state) {
    if (reader_) reader_->carry(state);
  }
  // From here on an image is an empty string (extract_messages' `image_data`).
  void leave_image_data() {
    if (reader_) reader_->leave_image_data();
  }
  std::vector<extract::ExtractedMessage> operator()(const extract::Element& record) {
    std::vector<extract::ExtractedMessage> out;
    parse(record, out);
    return out;
  }

 private:
  std::unique_ptr<RecordReader> reader_;
};

// The reader the agent registered for a read (a fresh one), or one applying
// its record rule; one giving nothing for an id without record rules.
RecordParser record_parser_for(std::string_view engine, bool text_only);

}  // namespace history
