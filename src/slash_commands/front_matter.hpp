// The front matter of Markdown command, skill and prompt files: a first line
// "---", key lines, a closing "---". Only a few keys are read, and a file whose
// front matter cannot be read is simply a file without one. The prompt library
// reads and writes its own files with the same line and value rules.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace platform::beneath { class Folder; }

namespace slash_commands {

// One line of the text: without its trailing CR and LF characters (`raw`), and
// that further trimmed of white space at both ends (`trimmed`), the form lines
// are compared in.
struct TextLine {
  std::string_view raw;
  std::string_view trimmed;
};

struct FrontMatter {
  std::vector<TextLine> lines;  // between the opening and the closing line
  std::size_t body_offset = 0;  // the byte after the closing line's LF
};

// The block when the first line is "---" and a later line is "---"; none
// otherwise (no opening line, or the text ends before a closing one).
std::optional<FrontMatter> find_front_matter(std::string_view text);

// A value as written after a key's colon: trimmed, one pair of matching
// enclosing quotes removed (inside double quotes, a backslash before a double
// quote dropped), trimmed again; none when nothing is left.
std::optional<std::string> parse_meta_value(std::string_view text);

struct MetaFields {
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
};

// A front-matter line split at its first colon: the key, trimmed and ASCII
// lower-cased, picks the field ("description"; "argument-hint", "argument_hint"
// or "argumenthint"); a present value replaces the field, an absent one leaves
// it. Lines without a colon and other keys change nothing.
void apply_meta_line(std::string_view line, MetaFields& fields);

struct CommandMeta {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
};

// What a command or skill file says of itself: the prompt rules plus the `name`
// key and a block description ("description: >" with indented lines after it).
CommandMeta parse_command_meta(std::string_view text);

// Command, skill and prompt files are a few kilobytes; a larger one is not read.
inline constexpr std::size_t kMaxTextFile = 16 * 1024 * 1024;

// The whole of a regular file (links followed) as UTF-8 text. Special files are
// refused before anything waits on them: a FIFO would hang the reader and a
// device such as /dev/zero never ends. The failure is the system's error text,
// "not a regular file", "larger than 16777216 bytes" or "stream did not contain
// valid UTF-8".
util::Result<std::string> read_text_file(const std::filesystem::path& path);
// The same for a file inside a folder that came from elsewhere, a link there
// followed only while it stays inside ("a link leads outside its folder").
util::Result<std::string> read_text_file(const platform::beneath::Folder& folder,
                                         const std::filesystem::path& relative);

// The stem of a file name whose last extension is "md" in any ASCII case, split
// as the path library splits names (a leading dot starts no extension, so
// ".md" has none); none for any other name.
std::optional<std::string_view> md_stem(std::string_view file_name);
// Whether the path's file name has that extension.
bool has_md_extension(const std::filesystem::path& path);

}  // namespace slash_commands
