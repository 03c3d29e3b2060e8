/*
 * Finds a skill's manifest file and reads its name and description. read_skill_meta limits the
 * search to the front matter block, or takes the whole text when there is none, and
 * front_matter_value then looks for a key line by line; it is a small reader of its own, not a
 * YAML parser. A key that is not found gives an empty value, not an error, and the name then falls
 * back to the caller's text or "Skill".
 */
#include "skills_hub/scan.hpp"

#include <array>
#include <vector>

#include "platform/beneath.hpp"

#include "util/pieces.hpp"
#include "util/utf8.hpp"

namespace skills_hub::scan {

namespace {

// The count of bytes of leading Unicode white space, and of white space characters.
struct Indent {
  std::size_t bytes = 0;
  std::size_t chars = 0;
};

Indent leading_space(std::string_view line) {
  Indent in;
  while (in.bytes < line.size()) {
    char32_t cp = 0;
    std::size_t n = util::decode_utf8(line, in.bytes, cp);
    // A decoded length of 0 ends the indent too, which also keeps the loop from standing still.
    if (n == 0 || !util::is_unicode_space(cp)) break;
    in.bytes += n;
    ++in.chars;
  }
  return in;
}

bool all_space(std::string_view line) { return leading_space(line).bytes == line.size(); }


bool is_block_indicator(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kIndicators{">", "|", ">+", ">-", "|+", "|-"};
  for (auto i : kIndicators)
    if (v == i) return true;
  return false;
}

// The block between the opening "---" line and the first line after it that
// begins with "---"; none when the text has no such block.
std::optional<std::string_view> front_matter_block(std::string_view text) {
  if (!text.starts_with("---")) return std::nullopt;
  std::string_view rest = text.substr(3);
  auto lead = leading_space(rest).bytes;
  // White space with a line feed must follow the dashes directly, so "---name" opens no block. For
  // "---\nname: x\n---\nBody", rest starts with the line feed, start is 1, close is 8 and the
  // block is "name: x".
  if (rest.substr(0, lead).find('\n') == std::string_view::npos) return std::nullopt;
  std::size_t start = rest.find('\n') + 1;
  auto close = rest.find("\n---", start);
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(start, close - start);
}

std::string words_joined(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto rest = util::trim_start_unicode_space(text.substr(i));
    if (rest.empty()) break;
    i = text.size() - rest.size();
    std::size_t end = i;
    while (end < text.size()) {
      char32_t cp = 0;
      std::size_t n = util::decode_utf8(text, end, cp);
      if (n != 0 && util::is_unicode_space(cp)) break;
      // A byte that does not decode is stepped over singly and kept in the word, so the loop
      // always advances.
      end += n == 0 ? 1 : n;
    }
    if (!out.empty()) out += ' ';
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> find_skill_manifest(const std::filesystem::path& folder) {
  for (const char* name : {"SKILL.md", "skill.md"}) {
    auto candidate = folder / name;
    std::error_code ec;
    // With the error code form, a file that cannot be examined counts as absent instead of
    // throwing.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_skill_manifest(const platform::beneath::Folder& root,
                                                         const std::filesystem::path& relative) {
  return root.first_regular(relative, {"SKILL.md", "skill.md"});
}

std::string front_matter_value(std::string_view text, std::string_view key) {
  auto lines = util::split_pieces(text, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto indent = leading_space(lines[i]);
    auto body = lines[i].substr(indent.bytes);
    // The colon must follow the key at once: for name, "names: x" and "name : x" do not match.
    // Indentation is ignored, so a nested key matches too, and the first match wins.
    if (!body.starts_with(key) || body.substr(key.size()).substr(0, 1) != ":") continue;
    std::string value = util::trim_unicode_space(body.substr(key.size() + 1));
    if (is_block_indicator(value)) {
      std::string out;
      bool first = true;
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        std::string piece;
        if (!all_space(lines[j])) {
          // The block ends at the first line that is not blank and no deeper than the key. Blank
          // lines add only a space, and both | and > join lines with spaces.
          if (leading_space(lines[j]).chars <= indent.chars) break;
          piece = util::trim_unicode_space(lines[j]);
        }
        if (!first) out += ' ';
        out += piece;
        first = false;
      }
      return out;
    }
    std::string_view v = value;
    // One quote is taken from each end, without asking that the two match.
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    if (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

SkillMeta read_skill_meta(std::string_view text, std::string_view fallback_name) {
  std::string_view scope = front_matter_block(text).value_or(text);
  std::string name = front_matter_value(scope, "name");
  if (name.empty()) name = fallback_name.empty() ? std::string("Skill") : std::string(fallback_name);
  return {util::trim_unicode_space(name), words_joined(front_matter_value(scope, "description"))};
}

}  // namespace skills_hub::scan
