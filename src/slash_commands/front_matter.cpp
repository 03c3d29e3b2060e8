/*
 * Finds the block between two "---" lines at the top of a text and reads a few keys from it, and
 * loads the files such texts come from. A line cursor cuts the text into views, the block finder
 * gathers them, and the meta parser splits each at its colon and cleans the value. Those views
 * point into the caller's text, which must outlive them; the parsed fields are strings of their
 * own. Both file readers pass through one check that turns failures into messages and admits only
 * valid UTF-8.
 */
#include "slash_commands/front_matter.hpp"

#include <cstring>

#include "platform/beneath.hpp"
#include "platform/file_read.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace slash_commands {

namespace {

// Lines cut after every LF, one at a time: a front matter sits at the top, so
// the body is never cut.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  // The next line, and where the text after it starts.
  std::optional<TextLine> next() {
    // A text that ends in LF gives no extra empty line after it, while a blank line in the middle
    // is returned with an empty `raw`.
    if (at_ >= text_.size()) return std::nullopt;
    auto lf = text_.find('\n', at_);
    std::size_t end = lf == std::string_view::npos ? text_.size() : lf + 1;
    // The loop takes off a whole run of endings, so "a\r\n" and "a\r\r\n" both give "a". `end` was
    // fixed before this and still counts the removed bytes, which keeps offset() exact.
    std::string_view raw = text_.substr(at_, end - at_);
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    at_ = end;
    return TextLine{raw, util::trim_unicode_space_view(raw)};
  }
  std::size_t offset() const { return at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool is_block_indicator(std::string_view value) {
  return value == ">" || value == "|" || value == ">+" || value == ">-" || value == "|+" || value == "|-";
}

struct KeyValue {
  std::string key;  // trimmed, ASCII lower case
  // Untrimmed, and a view into the line that was split.
  std::string_view value;
};

std::optional<KeyValue> split_meta_line(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only the first colon splits, so "description: a: b" keeps " a: b" as its value.
  return KeyValue{util::ascii_lower(util::trim_unicode_space_view(line.substr(0, colon))), line.substr(colon + 1)};
}

}  // namespace

std::optional<FrontMatter> find_front_matter(std::string_view text) {
  LineCursor cursor(text);
  auto first = cursor.next();
  if (!first || first->trimmed != "---") return std::nullopt;
  FrontMatter block;
  while (auto line = cursor.next()) {
    if (line->trimmed == "---") {
      // The cursor has just passed the closing line, so its offset is where the body begins; it
      // equals the text's size when nothing follows.
      block.body_offset = cursor.offset();
      return block;
    }
    block.lines.push_back(*line);
  }
  return std::nullopt;
}

std::optional<std::string> parse_meta_value(std::string_view text) {
  auto value = util::trim_unicode_space_view(text);
  std::string out;
  // The size test keeps a lone quote character from serving as both the opening and the closing
  // one.
  const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                      value.back() == value.front();
  if (quoted && value.front() == '"') {
    // Undoes the prompt writer's escaping exactly: it writes `"` as `\"` and nothing else.
    auto inner = value.substr(1, value.size() - 2);
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // Only the backslash is skipped; the next round appends the quote. A backslash before any
      // other character stays, as in "a\b".
      if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') continue;
      out += inner[i];
    }
  } else {
    out = quoted ? value.substr(1, value.size() - 2) : value;
  }
  auto trimmed = util::trim_unicode_space(out);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void apply_meta_line(std::string_view line, MetaFields& fields) {
  auto kv = split_meta_line(line);
  if (!kv) return;
  std::optional<std::string>* field = nullptr;
  if (kv->key == "description")
    field = &fields.description;
  else if (kv->key == "argument-hint" || kv->key == "argument_hint" || kv->key == "argumenthint")
    field = &fields.argument_hint;
  if (!field) return;
  // An empty value gives none, so a later "description:" with nothing after it does not erase an
  // earlier one. Among several filled ones the last wins.
  if (auto value = parse_meta_value(kv->value)) *field = std::move(*value);
}

CommandMeta parse_command_meta(std::string_view text) {
  CommandMeta meta;
  auto block = find_front_matter(text);
  if (!block) return meta;
  MetaFields fields;
  const auto& lines = block->lines;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i].trimmed;
    if (line.empty() || line.front() == '#') continue;
    auto kv = split_meta_line(line);
    if (!kv) continue;
    if (kv->key == "name") {
      if (auto value = parse_meta_value(kv->value)) meta.name = std::move(*value);
      continue;
    }
    // This must come before the general key handling, which would store the indicator itself, such
    // as ">", as the description.
    if (kv->key == "description" && is_block_indicator(util::trim_unicode_space_view(kv->value))) {
      // Folded and literal blocks alike: the indented lines, trimmed, joined by
      // blanks. The first line that is not indented ends the block and is read
      // as a key line of its own; the end of the lines is the closing "---".
      std::string joined;
      bool collected = false;
      std::size_t j = i + 1;
      for (; j < lines.size(); ++j) {
        if (lines[j].trimmed.empty()) continue;
        // `raw` cannot be empty here, because its trimmed form is not. Only a blank or a tab
        // counts as indentation.
        char lead = lines[j].raw.front();
        if (lead != ' ' && lead != '\t') break;
        if (collected) joined += ' ';
        joined += lines[j].trimmed;
        collected = true;
      }
      if (collected) fields.description = std::move(joined);
      i = j - 1;
      continue;
    }
    apply_meta_line(line, fields);
  }
  meta.description = std::move(fields.description);
  meta.argument_hint = std::move(fields.argument_hint);
  return meta;
}

namespace {

util::Result<std::string> checked_text(platform::file_read::Result<std::string> bytes) {
  if (!bytes) {
    const auto& e = bytes.error();
    if (e.kind == platform::file_read::Error::Kind::TooLarge)
      return util::fail("larger than " + std::to_string(kMaxTextFile) + " bytes");
    // A zero error number means that no system call failed, so there is no system text to give.
    return util::fail(e.error != 0 ? platform::beneath::reason(e.error) : "not a regular file");
  }
  if (!util::valid_utf8(*bytes)) return util::fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

}  // namespace

util::Result<std::string> read_text_file(const std::filesystem::path& path) {
  return checked_text(platform::file_read::read_capped(path, kMaxTextFile));
}

util::Result<std::string> read_text_file(const platform::beneath::Folder& folder,
                                         const std::filesystem::path& relative) {
  return checked_text(folder.read_capped(relative, kMaxTextFile));
}

std::optional<std::string_view> md_stem(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // The length from the dot on must be 3, the dot and two letters: "a.b.md" gives the stem "a.b",
  // while "a.mdx" is refused.
  if (dot == std::string_view::npos || dot == 0 || file_name == ".." || file_name.size() - dot != 3)
    return std::nullopt;
  if (util::ascii_lower(file_name.substr(dot)) != ".md") return std::nullopt;
  return file_name.substr(0, dot);
}

// The stem views a temporary file name, so it is only tested within this expression and never
// kept.
bool has_md_extension(const std::filesystem::path& path) { return md_stem(path.filename().native()).has_value(); }

}  // namespace slash_commands
