#include "files/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "files/guard.hpp"
#include "files/listed_name.hpp"
#include "util/lowercase.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"

namespace files {

namespace {

constexpr std::size_t kBlock = 256 * 1024;

inline unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }
inline unsigned char ascii_upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c & ~0x20 : c; }

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c & 0x80) return false;
  return true;
}

// Index of the first byte at or after `from` with the high bit set, or `n`.
std::size_t first_non_ascii(const char* p, std::size_t from, std::size_t n) {
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) & 0x80) return i;
  return n;
}

// `needle` is lower-case ASCII: compares ignoring ASCII case.
bool equal_ci(const char* hay, const char* needle, std::size_t m) {
  for (std::size_t j = 0; j < m; ++j)
    if (ascii_lower(static_cast<unsigned char>(hay[j])) != static_cast<unsigned char>(needle[j])) return false;
  return true;
}

// First position at or after `from` where the lower-case ASCII needle occurs
// ignoring ASCII case, or npos. The first and last bytes are screened sixteen
// positions at a time; only their joint hits are compared in full.
std::size_t find_ascii_ci(const char* hay, std::size_t from, std::size_t n, std::string_view needle) {
  const std::size_t m = needle.size();
  if (m == 0) return from;
  if (n < m) return std::string_view::npos;
  const unsigned char f = static_cast<unsigned char>(needle[0]);
  const unsigned char l = static_cast<unsigned char>(needle[m - 1]);
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i f_lo = _mm_set1_epi8(static_cast<char>(f)), f_up = _mm_set1_epi8(static_cast<char>(ascii_upper(f)));
  const __m128i l_lo = _mm_set1_epi8(static_cast<char>(l)), l_up = _mm_set1_epi8(static_cast<char>(ascii_upper(l)));
  for (; i + m - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + m - 1));
    __m128i ea = _mm_or_si128(_mm_cmpeq_epi8(a, f_lo), _mm_cmpeq_epi8(a, f_up));
    __m128i eb = _mm_or_si128(_mm_cmpeq_epi8(b, l_lo), _mm_cmpeq_epi8(b, l_up));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(ea, eb)));
    while (mask) {
      std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (m <= 2 || equal_ci(hay + at + 1, needle.data() + 1, m - 2)) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + m <= n; ++i)
    if (ascii_lower(static_cast<unsigned char>(hay[i])) == f && equal_ci(hay + i, needle.data(), m)) return i;
  return std::string_view::npos;
}

// Trimmed and cut to its first kHitTextChars scalar values (the text is valid UTF-8).
std::string hit_text(std::string_view line) {
  std::string text = util::trim_unicode_space(line);
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++count > kHitTextChars) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// The longest run of the lower-cased needle whose characters a lowered line
// can only hold where the line itself holds them (an ASCII letter perhaps as
// its capital). A line without that run, compared ignoring ASCII case, cannot
// match, so the full lower-casing runs only on the lines that hold it.
std::string literal_run(std::string_view lowered) {
  std::string_view best;
  std::size_t from = 0;
  for (std::size_t i = 0; i < lowered.size();) {
    char32_t cp = 0;
    std::size_t len = util::decode_utf8(lowered, i, cp);
    if (len == 0) return {};
    if (!util::lowers_only_from_itself(cp)) {
      if (i - from > best.size()) best = lowered.substr(from, i - from);
      from = i + len;
    }
    i += len;
  }
  if (lowered.size() - from > best.size()) best = lowered.substr(from);
  return std::string(best);
}

// For a needle each of whose characters lower-cases only from characters of
// its own byte length (most of Cyrillic, Greek and Armenian, and characters
// without case): the forms each character of a match may take in the text, so
// spans can be screened without lower-casing them. Two bytes are screened
// sixteen positions at a time, the last of the first character and the last
// of the needle; their joint hits are compared character by character. A
// place found holds the needle's characters in some case; the line is still
// lower-cased whole to confirm it, so the screen need only never miss one.
class CaseForms {
 public:
  // `usable()` tells whether the lower-cased needle has such forms.
  explicit CaseForms(std::string_view lowered) {
    for (std::size_t i = 0; i < lowered.size();) {
      char32_t cp = 0;
      const std::size_t len = util::decode_utf8(lowered, i, cp);
      if (len == 0) return;
      const std::vector<char32_t> sources = util::lower_case_sources(cp);
      if (sources.empty() || sources.size() > kMaxForms) return;
      Char c{static_cast<std::uint8_t>(len), 0, {}, {}};
      for (char32_t s : sources) {
        std::string enc;
        util::append_utf8(enc, s);
        if (enc.size() != len) return;
        std::memcpy(&c.forms[c.count], enc.data(), len);
        c.last[c.count++] = static_cast<unsigned char>(enc.back());
      }
      chars_.push_back(c);
      i += len;
    }
    if (chars_.empty()) return;
    size_ = lowered.size();
    first_at_ = chars_[0].width - 1u;
    first_ = chars_.front().last;
    last_ = chars_.back().last;
    for (std::size_t k = chars_.front().count; k < kMaxForms; ++k) first_[k] = first_[0];
    for (std::size_t k = chars_.back().count; k < kMaxForms; ++k) last_[k] = last_[0];
    usable_ = true;
  }

  bool usable() const { return usable_; }
  std::size_t size() const { return size_; }

  // First position at or after `from` where a match may start with the whole
  // match before `to`, or npos.
  std::size_t find(const char* p, std::size_t from, std::size_t to) const {
    if (to < size_) return std::string_view::npos;
    std::size_t i = from;
#if defined(__SSE2__)
    const std::size_t last_at = size_ - 1;
    __m128i fv[kMaxForms], lv[kMaxForms];
    for (std::size_t k = 0; k < kMaxForms; ++k) {
      fv[k] = _mm_set1_epi8(static_cast<char>(first_[k]));
      lv[k] = _mm_set1_epi8(static_cast<char>(last_[k]));
    }
    auto any_of = [](__m128i x, const __m128i* v) {
      return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, v[0]), _mm_cmpeq_epi8(x, v[1])),
                          _mm_or_si128(_mm_cmpeq_epi8(x, v[2]), _mm_cmpeq_epi8(x, v[3])));
    };
    for (; i + last_at + 16 <= to; i += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + first_at_));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + last_at));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(any_of(a, fv), any_of(b, lv))));
      while (mask) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (matches(p + at)) return at;
        mask &= mask - 1;
      }
    }
#endif
    for (; i + size_ <= to; ++i)
      if (matches(p + i)) return i;
    return std::string_view::npos;
  }

 private:
  static constexpr std::size_t kMaxForms = 4;
  struct Char {
    std::uint8_t width;
    std::uint8_t count;
    std::uint32_t forms[kMaxForms];  // the UTF-8 bytes, as loaded from the text
    std::array<unsigned char, kMaxForms> last;
  };

  bool matches(const char* at) const {
    for (const Char& c : chars_) {
      std::uint32_t v = 0;
      std::memcpy(&v, at, c.width);
      bool any = false;
      for (std::size_t k = 0; k < c.count; ++k) any |= v == c.forms[k];
      if (!any) return false;
      at += c.width;
    }
    return true;
  }

  std::vector<Char> chars_;
  std::size_t size_ = 0, first_at_ = 0;
  std::array<unsigned char, kMaxForms> first_{}, last_{};
  bool usable_ = false;
};

class Searcher {
 public:
  Searcher(std::string needle, const std::vector<fs::path>& roots)
      : needle_(std::move(needle)), needle_ascii_(is_ascii(needle_)), literal_(literal_run(needle_)), roots_(roots) {
    buf_.resize(kBlock);
    // Without a literal run every line with a non-ASCII character would be
    // lower-cased; the case forms spare that where they exist.
    if (!needle_ascii_ && literal_.empty()) forms_.emplace(needle_);
  }

  std::vector<SearchHit> run(const fs::path& root) {
    std::vector<std::string> stack{root.native()};
    while (!stack.empty() && !full()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      list_and_search(dir, stack);
    }
    return std::move(hits_);
  }

 private:
  bool full() const { return hits_.size() >= kHitLimit; }

  void list_and_search(const std::string& dir, std::vector<std::string>& stack) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    const int dfd = ::dirfd(d);
    while (!full()) {
      const dirent* e = ::readdir(d);
      if (!e) break;
      const char* name = e->d_name;
      if (name[0] == '.' || std::strcmp(name, "node_modules") == 0 || std::strcmp(name, "target") == 0) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
      }
      std::string path = dir;
      if (path.empty() || path.back() != '/') path += '/';
      path += name;
      if (type == DT_DIR) {
        stack.push_back(std::move(path));
      } else if (type == DT_REG) {
        search_fd(::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), path);
      } else if (type == DT_LNK) {
        search_link(dfd, name, path);
      }
      // Sockets, devices and FIFOs are never opened: a read of one may not end.
    }
    ::closedir(d);
  }

  // A link is searched through its target only when that is a regular file of
  // the admitted size inside the roots; the hit keeps the link's own path.
  void search_link(int dfd, const char* name, const std::string& path) {
    struct stat st {};
    if (::fstatat(dfd, name, &st, 0) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kSearchFileLimit)
      return;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return;
    fs::path target(real);
    std::free(real);
    bool inside = std::any_of(roots_.begin(), roots_.end(), [&](const fs::path& r) { return util::path_inside(target, r); });
    if (!inside) return;
    search_fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), path);
  }

  void search_fd(int fd, const std::string& path) {
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kSearchFileLimit) {
      path_ = &path;
      path_text_.clear();
      search_stream(fd);
    }
    ::close(fd);
  }

  // Reads in blocks; each pass handles the complete lines held, keeping the
  // unfinished last one for the next read.
  void search_stream(int fd) {
    std::size_t filled = 0;
    line_no_ = 1;
    for (;;) {
      if (filled == buf_.size()) buf_.resize(buf_.size() * 2);
      ssize_t n = ::read(fd, buf_.data() + filled, buf_.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // a read error ends the file like a bad line
      const bool eof = n == 0;
      const std::size_t start = filled;
      filled += static_cast<std::size_t>(n);
      std::size_t complete = filled;
      if (!eof) {
        const void* nl = ::memrchr(buf_.data() + start, '\n', filled - start);
        if (!nl) {
          // No new line end arrived: the held part has none before `start` either.
          continue;
        }
        complete = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      }
      if (!scan(std::string_view(buf_.data(), complete), eof)) return;
      if (eof) return;
      std::memmove(buf_.data(), buf_.data() + complete, filled - complete);
      filled -= complete;
    }
  }

  // Line number of the line that starts at `at`, counting forward from the last asked.
  std::uint64_t line_at(std::string_view chunk, std::size_t at) {
    line_no_ += static_cast<std::uint64_t>(std::count(chunk.data() + counted_, chunk.data() + at, '\n'));
    counted_ = at;
    return line_no_;
  }

  void add_hit(std::string_view chunk, std::size_t line_start, std::string_view line) {
    if (path_text_.empty()) path_text_ = util::lossy_utf8(*path_);
    hits_.push_back(SearchHit{path_text_, line_at(chunk, line_start), hit_text(line)});
  }

  // The content end of the line ending at `le` (a line feed, or the chunk's end):
  // a carriage return before the line feed is not part of the line.
  static std::size_t content_end(std::string_view chunk, std::size_t ls, std::size_t le) {
    if (le < chunk.size() && le > ls && chunk[le - 1] == '\r') return le - 1;
    return le;
  }

  // Whole lines (the last may lack its line feed at the end of the file).
  // Answers false when the file ends here: a line that is not UTF-8, or the hit cap.
  bool scan(std::string_view chunk, bool eof) {
    (void)eof;
    counted_ = 0;
    if (!needle_ascii_) return scan_wide(chunk);
    const char* p = chunk.data();
    const std::size_t n = chunk.size();
    std::size_t pos = 0;
    bool go_on = true;
    while (pos < n && go_on) {
      // A run of ASCII lines is searched as one span.
      std::size_t bad = first_non_ascii(p, pos, n);
      std::size_t seg_end = n;
      if (bad < n) {
        const void* nl = bad > pos ? ::memrchr(p + pos, '\n', bad - pos) : nullptr;
        seg_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1 : pos;
      }
      if (seg_end > pos) go_on = scan_ascii(chunk, pos, seg_end);
      if (!go_on || seg_end >= n) break;
      const void* nl = ::memchr(p + seg_end, '\n', n - seg_end);
      const std::size_t le = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) : n;
      std::string_view line = chunk.substr(seg_end, content_end(chunk, seg_end, le) - seg_end);
      if (!util::valid_utf8(line)) return false;
      const bool may_match =
          literal_.empty() || find_ascii_ci(line.data(), 0, line.size(), literal_) != std::string_view::npos;
      if (may_match && util::to_lower_full(line).find(needle_) != std::string::npos) {
        add_hit(chunk, seg_end, line);
        if (full()) return false;
      }
      pos = le + 1;
    }
    if (!go_on) return false;
    line_at(chunk, n);
    return true;
  }

  // A needle with a non-ASCII character. The chunk is checked as UTF-8 in one
  // pass (a line feed never sits inside a character, so the first fault lies
  // in the first line that is not UTF-8, and every line before it is whole
  // UTF-8), and the literal run (or, for a needle without one, its case
  // forms) is sought through the whole span before that line rather than line
  // by line: only the lines that hold it are found and lower-cased. An ASCII
  // line cannot match, as it lower-cases to ASCII.
  bool scan_wide(std::string_view chunk) {
    const char* p = chunk.data();
    const std::size_t n = chunk.size();
    const std::size_t good = util::valid_utf8_prefix(chunk);
    std::size_t stop = n;  // start of the first line that is not UTF-8, or the end
    if (good < n) {
      const void* nl = good > 0 ? ::memrchr(p, '\n', good) : nullptr;
      stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1 : 0;
    }
    const std::size_t span = forms_ && forms_->usable() ? forms_->size() : literal_.size();
    std::size_t at = 0;  // a line start
    while (at < stop) {
      std::size_t x;
      if (forms_ && forms_->usable()) {
        x = forms_->find(p, at, stop);
        if (x == std::string_view::npos) break;
      } else if (literal_.empty()) {
        x = first_non_ascii(p, at, stop);
      } else {
        x = find_ascii_ci(p, at, stop, literal_);
        if (x == std::string_view::npos) break;
      }
      if (x >= stop) break;
      const void* before = x > at ? ::memrchr(p + at, '\n', x - at) : nullptr;
      const std::size_t ls = before ? static_cast<std::size_t>(static_cast<const char*>(before) - p) + 1 : at;
      const void* after = ::memchr(p + x, '\n', n - x);
      const std::size_t le = after ? static_cast<std::size_t>(static_cast<const char*>(after) - p) : n;
      const std::size_t ce = content_end(chunk, ls, le);
      // A find that goes over the line's end holds no match in this line, nor
      // does any later one starting in it.
      if (x + span <= ce) {
        std::string_view line = chunk.substr(ls, ce - ls);
        if (first_non_ascii(line.data(), 0, line.size()) < line.size() &&
            util::to_lower_full(line).find(needle_) != std::string::npos) {
          add_hit(chunk, ls, line);
          if (full()) return false;
        }
      }
      at = le + 1;
    }
    if (stop < n) return false;
    line_at(chunk, n);
    return true;
  }

  bool scan_ascii(std::string_view chunk, std::size_t from, std::size_t to) {
    const char* p = chunk.data();
    std::size_t at = from;
    while (at < to) {
      std::size_t x = find_ascii_ci(p, at, to, needle_);
      if (x == std::string_view::npos) return true;
      const void* before = x > from ? ::memrchr(p + from, '\n', x - from) : nullptr;
      const std::size_t ls = before ? static_cast<std::size_t>(static_cast<const char*>(before) - p) + 1 : from;
      const void* after = ::memchr(p + x, '\n', chunk.size() - x);
      const std::size_t le = after ? static_cast<std::size_t>(static_cast<const char*>(after) - p) : chunk.size();
      const std::size_t ce = content_end(chunk, ls, le);
      if (x + needle_.size() > ce) {  // runs over the line's end: not a match in this line
        at = x + 1;
        continue;
      }
      add_hit(chunk, ls, chunk.substr(ls, ce - ls));
      if (full()) return false;
      at = le + 1;
    }
    return true;
  }

  std::string needle_;
  bool needle_ascii_;
  std::string literal_;
  std::optional<CaseForms> forms_;
  const std::vector<fs::path>& roots_;
  std::vector<char> buf_;
  std::vector<SearchHit> hits_;
  const std::string* path_ = nullptr;
  std::string path_text_;
  std::uint64_t line_no_ = 1;  // of the line starting at counted_
  std::size_t counted_ = 0;
};

}  // namespace

std::vector<SearchHit> search_files(const fs::path& root, std::string_view query, const std::vector<fs::path>& roots) {
  std::string trimmed = util::trim_unicode_space(query);
  if (trimmed.empty()) return {};
  return Searcher(util::to_lower_full(trimmed), roots).run(root);
}

util::Result<std::vector<SearchHit>> search_text(db::Db& db, std::string_view path, std::string_view query) {
  // One read of the roots serves the guard and every link met on the way.
  const auto roots = allowed_roots(db);
  auto root = TRY(admit_listed(path, roots));
  return search_files(root, query, roots);
}

}  // namespace files
