// One compiled PCRE2 expression (never std::regex: slow and recursive), JIT-
// compiled where the platform allows it. PCRE2's header stays in the source file.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace util {

struct RegexOptions {
  bool caseless = false;
  // Pattern and subject are UTF-8 and a character is a code point (`.`,
  // counted repeats); a sequence that is not UTF-8 never takes part in a match.
  bool utf = false;
  // \s, \w, \b and the POSIX classes in their Unicode sense (with `utf`).
  bool ucp = false;
  // A line feed is the only line end (`.`, `$`, `(?m)^`), whatever the library's default.
  bool lf_newline = false;
};

struct RegexMatch {
  std::size_t begin = 0;  // byte offsets of the whole match
  std::size_t end = 0;
  // [0] is the whole match, then one per group of the pattern; a group that
  // took no part is an empty view.
  std::vector<std::string_view> groups;
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // False when the pattern did not compile; such an expression matches nothing.
  bool compiled() const { return code_ != nullptr; }
  // The leftmost match that begins at or after byte `start`.
  std::optional<RegexMatch> find(std::string_view text, std::size_t start = 0) const;
  bool search(std::string_view text) const { return find(text).has_value(); }

  // Calls fn(match) for every match, left to right, until it answers false.
  // After an empty match the next search starts one byte further.
  template <class F>
  void each(std::string_view text, F&& fn) const {
    std::size_t start = 0;
    while (start <= text.size()) {
      auto m = find(text, start);
      if (!m || !fn(*m)) return;
      start = m->end > m->begin ? m->end : m->begin + 1;
    }
  }

 private:
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace util
