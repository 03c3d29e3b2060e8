/*
 * Decides from the text of an ignore file whether a path is ignored. Rules::parse turns each
 * usable line into a pattern and picks the cheapest test that fits it: plain comparison, suffix
 * test or full wildcard match. Rules::match then tries the patterns from last to first and answers
 * with the first that fits. Only the full match goes through wildmatch, whose recursive matcher
 * returns abort codes besides yes and no, so that nested stars give up early.
 */
#include "files/ignore.hpp"

#include <cctype>

namespace files::ignore {

namespace {

constexpr int kMatch = 0;
constexpr int kNoMatch = 1;
constexpr int kAbortAll = -1;         // the text ran out: no later start can match
constexpr int kAbortToStarStar = -2;  // a single `*` met "/": only an outer `**` may go on

// c is unsigned because the character tests are undefined for negative values other than EOF.
// known tells a misspelt class name from a byte that is simply not in the class; the caller aborts
// the match on the former.
bool class_member(std::string_view name, unsigned char c, bool& known) {
  known = true;
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  known = false;
  return false;
}

// The recursive matcher; text bytes beyond the end read as 0.
int dowild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t) {
  const std::size_t np = pat.size(), nt = text.size();
  for (; p < np; ++p, ++t) {
    // A star is let through at the end of the text because it can stand for nothing: "a*" matches
    // "a", while "ab" against "a" aborts here.
    if (t >= nt && pat[p] != '*') return kAbortAll;
    const unsigned char tc = t < nt ? static_cast<unsigned char>(text[t]) : 0;
    unsigned char pc = static_cast<unsigned char>(pat[p]);
    switch (pc) {
      case '\\':
        if (p + 1 >= np) return kNoMatch;
        pc = static_cast<unsigned char>(pat[++p]);
        if (tc != pc) return kNoMatch;
        continue;
      default:
        if (tc != pc) return kNoMatch;
        continue;
      case '?':
        if (tc == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash = false;
        const std::size_t first = p;
        if (p + 1 < np && pat[p + 1] == '*') {
          while (p + 1 < np && pat[p + 1] == '*') ++p;
          const std::size_t next = p + 1;
          // "**" spans folders only when it is a whole path part. In "a**b" starts is false, so
          // the run of stars acts as a single one.
          const bool starts = first == 0 || pat[first - 1] == '/';
          const bool ends = next >= np || pat[next] == '/' ||
                            (pat[next] == '\\' && next + 1 < np && pat[next + 1] == '/');
          if (starts && ends) {
            // "**/" may stand for no folder at all.
            if (next < np && pat[next] == '/' && dowild(pat, next + 1, text, t) == kMatch) return kMatch;
            match_slash = true;
          }
        }
        const std::size_t next = p + 1;
        if (next >= np) {
          // A trailing "**" takes the rest; a trailing "*" only within one name.
          if (!match_slash && text.find('/', t) != std::string_view::npos) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && pat[next] == '/') {
          // "*/" takes the rest of this name; the loop then steps over both slashes.
          auto slash = text.find('/', t);
          if (slash == std::string_view::npos) return kNoMatch;
          t = slash;
          p = next;
          continue;
        }
        // Tries the rest of the pattern at each later start: "*b" against "abb" fails at 0, has
        // text left over at 1 and matches at 2. A single star passes an inner abort straight up,
        // which saves hopeless retries. A spanning "**" goes on after kAbortToStarStar, since it
        // may cross the slash that stopped the inner star.
        for (; t < nt; ++t) {
          int m = dowild(pat, next, text, t);
          if (m != kNoMatch) {
            if (!match_slash || m != kAbortToStarStar) return m;
          } else if (!match_slash && text[t] == '/') {
            return kAbortToStarStar;
          }
        }
        return kAbortAll;
      }
      case '[': {
        std::size_t q = p + 1;
        if (q >= np) return kAbortAll;
        const bool negated = pat[q] == '!' || pat[q] == '^';
        if (negated && ++q >= np) return kAbortAll;
        bool matched = false;
        unsigned char prev = 0;
        unsigned char c = static_cast<unsigned char>(pat[q]);
        // The closing "]" is looked for only after one member has been read, so in "[]a]" the
        // first "]" is a member. A pattern that ends inside the brackets aborts.
        while (true) {
          if (c == '\\') {
            if (++q >= np) return kAbortAll;
            c = static_cast<unsigned char>(pat[q]);
            if (tc == c) matched = true;
          } else if (c == '-' && prev && q + 1 < np && pat[q + 1] != ']') {
            c = static_cast<unsigned char>(pat[++q]);
            if (c == '\\') {
              if (++q >= np) return kAbortAll;
              c = static_cast<unsigned char>(pat[q]);
            }
            if (tc <= c && tc >= prev) matched = true;
            c = 0;  // a range ends; a following "-" is literal
          } else if (c == '[' && q + 1 < np && pat[q + 1] == ':') {
            auto close = pat.find(":]", q + 2);
            if (close == std::string_view::npos) {
              if (tc == '[') matched = true;  // no class after all: a plain "["
            } else {
              bool known = false;
              if (class_member(pat.substr(q + 2, close - q - 2), tc, known)) matched = true;
              if (!known) return kAbortAll;
              // q stops on the "]" of ":]" and the step below moves past it. Clearing c keeps a
              // class from becoming the start of a range.
              q = close + 1;
              c = 0;
            }
          } else if (tc == c) {
            matched = true;
          }
          prev = c;
          if (++q >= np) return kAbortAll;
          c = static_cast<unsigned char>(pat[q]);
          if (c == ']') break;
        }
        p = q;
        // The slash is refused separately because a negated set such as "[!a]" would otherwise
        // match it.
        if (matched == negated || tc == '/') return kNoMatch;
        continue;
      }
    }
  }
  return t < nt ? kNoMatch : kMatch;
}

// The backslash counts because the literal and suffix tests compare bytes as written; "\#x" has to
// reach the matcher to match "#x".
bool has_wildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Trailing spaces go unless a backslash quotes them.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  // Start of the current run of unquoted spaces, or npos. For "a", a backslash and three spaces,
  // the first space is skipped as quoted, the run starts at index 3, and the quoted space
  // survives.
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (line[i] == '\\') {
      ++i;
      if (i >= line.size()) return line;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  if (last_space != std::string_view::npos) end = last_space;
  return line.substr(0, end);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) { return dowild(pattern, 0, text, 0) == kMatch; }

Rules Rules::parse(std::string_view text) {
  Rules rules;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);  // files written with CRLF line ends
    if (line.empty() || line[0] == '#') continue;
    line = trim_trailing_spaces(line);
    Pattern p;
    if (!line.empty() && line[0] == '!') {
      p.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // Tested after the trailing "/" is gone but before the leading one goes: "build/" still
    // matches at any depth, while "/build" is anchored and stored as "build".
    p.basename = line.find('/') == std::string_view::npos;
    if (!p.basename && line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    if (!has_wildcard(line)) {
      p.kind = Kind::Literal;
    } else if (p.basename && line[0] == '*' && !has_wildcard(line.substr(1))) {
      // "*.log" is kept as ".log". The star needs no slash check because the subject is a single
      // name; a lone "*" leaves an empty suffix, which fits every name.
      p.kind = Kind::Suffix;
      line.remove_prefix(1);
    }
    p.text = std::string(line);
    rules.patterns_.push_back(std::move(p));
  }
  return rules;
}

bool Rules::matches(const Pattern& p, std::string_view rel, std::string_view name) {
  std::string_view subject = p.basename ? name : rel;
  switch (p.kind) {
    case Kind::Literal:
      return subject == p.text;
    case Kind::Suffix:
      return subject.ends_with(p.text);
    case Kind::Glob:
      break;
  }
  return wildmatch(p.text, subject);
}

// Going backwards lets a later line override an earlier one: with "*.log" then "!keep.log",
// "keep.log" gives Keep and "a.log" gives Ignore.
Verdict Rules::match(std::string_view rel, std::string_view name, bool is_dir) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (matches(*it, rel, name)) return it->negated ? Verdict::Keep : Verdict::Ignore;
  }
  return Verdict::None;
}

}  // namespace files::ignore
