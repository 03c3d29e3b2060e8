// Ignore files as git reads them: one file's patterns compiled once, and the
// wildcard matcher they use. The walker of the file index stacks these per folder.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace files::ignore {

enum class Verdict { None, Ignore, Keep };

// Git's wildcard match over paths: `*` and `?` never match "/", `[...]` takes
// ranges, `!`/`^` negation and [:class:] names, a backslash quotes the next
// character, and `**` between slashes (or at either end) spans folders.
bool wildmatch(std::string_view pattern, std::string_view text);

class Rules {
 public:
  // One ignore file's text: blank lines and `#` comments skipped, `\#` and `\!`
  // literal, trailing spaces dropped unless escaped, `!` negates, a trailing "/"
  // matches folders only, a "/" at the start or inside anchors to the file's folder.
  static Rules parse(std::string_view text);

  // The last pattern matching `rel` (the path relative to the file's folder,
  // "/"-separated; `name` is its last component), or None.
  Verdict match(std::string_view rel, std::string_view name, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  enum class Kind : std::uint8_t { Literal, Suffix, Glob };
  struct Pattern {
    std::string text;  // without "!", the leading "/" and the trailing "/"
    Kind kind = Kind::Glob;
    bool negated = false;
    bool dir_only = false;
    bool basename = false;  // no "/": matched against the last component at any depth
  };
  static bool matches(const Pattern& p, std::string_view rel, std::string_view name);
  std::vector<Pattern> patterns_;
};

}  // namespace files::ignore
