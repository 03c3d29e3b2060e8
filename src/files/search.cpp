#include "files/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/runtime.hpp"
#include "platform/cpu_places.hpp"
#include "files/guard.hpp"
#include "files/listed_name.hpp"
#include "util/ascii.hpp"
#include "util/lowercase.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"

// The AVX2 operations pass vectors only inside functions compiled for AVX2,
// whatever GCC says of their signatures when it meets them. It says so where
// it instantiates the scans, at the end of the unit, so the warning stays off
// from here on rather than between a push and a pop.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace files {

namespace {

constexpr std::size_t kBlock = 256 * 1024;

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c & 0x80) return false;
  return true;
}

// The scans below run on the widest vectors the processor has: sixteen bytes
// at a time with SSE2, thirty-two with AVX2 where it is there. Each scan is
// written once, over a set of vector operations, and run through
// on_widest_vectors, which compiles it for AVX2 as well and picks that set
// where the processor has it. Elsewhere the set is one byte wide.
struct ByteOps {
  using V = unsigned char;
  static constexpr std::size_t kWidth = 1;
  static V load(const char* p) { return static_cast<unsigned char>(*p); }
  static V splat(unsigned char c) { return c; }
  static V eq(V a, V b) { return a == b ? 0x80 : 0; }
  static V either(V a, V b) { return a | b; }
  static V both(V a, V b) { return a & b; }
  static std::uint32_t bits(V a) { return a >> 7; }  // the high bit of each byte
};

#if defined(__x86_64__)
struct Sse2Ops {
  using V = __m128i;
  static constexpr std::size_t kWidth = 16;
  [[gnu::always_inline]] static V load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  [[gnu::always_inline]] static V splat(unsigned char c) { return _mm_set1_epi8(static_cast<char>(c)); }
  [[gnu::always_inline]] static V eq(V a, V b) { return _mm_cmpeq_epi8(a, b); }
  [[gnu::always_inline]] static V either(V a, V b) { return _mm_or_si128(a, b); }
  [[gnu::always_inline]] static V both(V a, V b) { return _mm_and_si128(a, b); }
  [[gnu::always_inline]] static std::uint32_t bits(V a) { return static_cast<std::uint32_t>(_mm_movemask_epi8(a)); }
};

// Inlined only into code compiled for AVX2, which on_widest_vectors provides.
struct Avx2Ops {
  using V = __m256i;
  static constexpr std::size_t kWidth = 32;
  [[gnu::target("avx2")]] static V load(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  [[gnu::target("avx2")]] static V splat(unsigned char c) { return _mm256_set1_epi8(static_cast<char>(c)); }
  [[gnu::target("avx2")]] static V eq(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
  [[gnu::target("avx2")]] static V either(V a, V b) { return _mm256_or_si256(a, b); }
  [[gnu::target("avx2")]] static V both(V a, V b) { return _mm256_and_si256(a, b); }
  [[gnu::target("avx2")]] static std::uint32_t bits(V a) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(a));
  }
};

const bool search_has_avx2 = __builtin_cpu_supports("avx2");

template <typename Scan>
[[gnu::target("avx2")]] auto on_avx2(Scan& scan) {
  return scan.template operator()<Avx2Ops>();
}
#endif

// `scan` is a generic lambda over the set of operations, marked always_inline
// so that it is compiled into the caller of each set's own target.
template <typename Scan>
auto on_widest_vectors(Scan&& scan) {
#if defined(__x86_64__)
  if (search_has_avx2) return on_avx2(scan);
  return scan.template operator()<Sse2Ops>();
#else
  return scan.template operator()<ByteOps>();
#endif
}

// Where `x` holds any of the four bytes `v` holds. `x` by reference: a 32-byte
// vector by value is a parameter whose passing GCC's ABI changed, and it says so
// for every build without AVX, though this is always inlined.
template <typename Ops>
[[gnu::always_inline]] inline typename Ops::V any_of4(const typename Ops::V& x, const typename Ops::V* v) {
  return Ops::either(Ops::either(Ops::eq(x, v[0]), Ops::eq(x, v[1])), Ops::either(Ops::eq(x, v[2]), Ops::eq(x, v[3])));
}

// Index of the first byte at or after `from` with the high bit set, or `n`.
std::size_t first_non_ascii(const char* p, std::size_t from, std::size_t n) {
  return on_widest_vectors([&]<typename Ops>() __attribute__((always_inline)) {
    std::size_t i = from;
    for (; i + Ops::kWidth <= n; i += Ops::kWidth)
      if (std::uint32_t mask = Ops::bits(Ops::load(p + i))) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    for (; i < n; ++i)
      if (static_cast<unsigned char>(p[i]) & 0x80) return i;
    return n;
  });
}

// How many line feeds lie in [from, to).
std::uint64_t count_line_feeds(const char* p, std::size_t from, std::size_t to) {
  return on_widest_vectors([&]<typename Ops>() __attribute__((always_inline)) {
    std::uint64_t count = 0;
    std::size_t i = from;
    const typename Ops::V nl = Ops::splat('\n');
    for (; i + Ops::kWidth <= to; i += Ops::kWidth)
      count += static_cast<std::uint64_t>(__builtin_popcount(Ops::bits(Ops::eq(Ops::load(p + i), nl))));
    return count + static_cast<std::uint64_t>(std::count(p + i, p + to, '\n'));
  });
}

// `needle` is lower-case ASCII: compares ignoring ASCII case.
bool equal_ci(const char* hay, const char* needle, std::size_t m) {
  for (std::size_t j = 0; j < m; ++j)
    if (util::ascii_lower(hay[j]) != needle[j]) return false;
  return true;
}

// Bytes of source text from the most to the least common, letters in lower
// case (counted over headers, Python, Perl, CMake and Vim files); a byte not
// listed is rarer than all of them.
constexpr std::string_view kCommonBytes =
    " etsanior_pcl\ndm,fu:yhb)(g/1v*x0k.2->;<=w'#354\t\"6987&{}\\zqj[]~+`|!@$%^?";

std::size_t byte_rarity(unsigned char c) {
  const std::size_t k = kCommonBytes.find(util::ascii_lower(static_cast<char>(c)));
  return k == std::string_view::npos ? kCommonBytes.size() : k;
}

// Finds a needle ignoring ASCII case (its letters given in lower case; other
// bytes, UTF-8 included, as they are). Two of its bytes are screened a vector
// of positions at a time, the two rarest in source text, so that few places
// pass the screen; only those are compared in full.
class CaselessFinder {
 public:
  explicit CaselessFinder(std::string needle) : needle_(std::move(needle)) {
    const std::size_t m = needle_.size();
    for (std::size_t j = 1; j < m; ++j)
      if (byte_rarity(static_cast<unsigned char>(needle_[j])) > byte_rarity(static_cast<unsigned char>(needle_[a_])))
        a_ = j;
    b_ = a_ == 0 ? (m > 1 ? m - 1 : 0) : 0;
    for (std::size_t j = 0; j < m; ++j) {
      if (j == a_ || needle_[j] == needle_[a_]) continue;
      if (needle_[b_] == needle_[a_] || byte_rarity(static_cast<unsigned char>(needle_[j])) >
                                            byte_rarity(static_cast<unsigned char>(needle_[b_])))
        b_ = j;
    }
  }

  const std::string& needle() const { return needle_; }
  bool empty() const { return needle_.empty(); }

  // First position at or after `from` where the needle ends by `n`, or npos.
  std::size_t find(const char* hay, std::size_t from, std::size_t n) const {
    const std::size_t m = needle_.size();
    if (m == 0) return from;
    return on_widest_vectors([&]<typename Ops>() __attribute__((always_inline)) {
      const auto ca = static_cast<unsigned char>(needle_[a_]), cb = static_cast<unsigned char>(needle_[b_]);
      const typename Ops::V a_lo = Ops::splat(ca), a_up = Ops::splat(static_cast<unsigned char>(util::ascii_upper(static_cast<char>(ca))));
      const typename Ops::V b_lo = Ops::splat(cb), b_up = Ops::splat(static_cast<unsigned char>(util::ascii_upper(static_cast<char>(cb))));
      for (std::size_t i = from; i + m - 1 + Ops::kWidth <= n; i += Ops::kWidth) {
        const typename Ops::V x = Ops::load(hay + i + a_), y = Ops::load(hay + i + b_);
        std::uint32_t mask = Ops::bits(Ops::both(Ops::either(Ops::eq(x, a_lo), Ops::eq(x, a_up)),
                                                 Ops::either(Ops::eq(y, b_lo), Ops::eq(y, b_up))));
        while (mask) {
          const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
          if (equal_ci(hay + at, needle_.data(), m)) return at;
          mask &= mask - 1;
        }
        from = i + Ops::kWidth;
      }
      for (std::size_t i = from; i + m <= n; ++i)
        if (equal_ci(hay + i, needle_.data(), m)) return i;
      return std::string_view::npos;
    });
  }

 private:
  std::string needle_;
  std::size_t a_ = 0, b_ = 0;  // the screened positions
};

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

// For a needle whose characters lower-case only from characters of their own
// byte length (most of Cyrillic, Greek and Armenian, and characters without
// case), or for its longest run of such characters: the forms each character
// of a match may take in the text, so spans can be screened without
// lower-casing them. Two bytes are screened
// sixteen positions at a time, the last of the first character and the last
// of the needle; their joint hits are compared character by character. A
// place found holds the needle's characters in some case; the line is still
// lower-cased whole to confirm it, so the screen need only never miss one.
class CaseForms {
 public:
  // `usable()` tells whether the lower-cased needle has such forms. Where
  // some of its characters have none (one lower-cases from a sign of another
  // length: the omega from the ohm sign), the longest run of characters that
  // have them is screened instead: a match holds that run in some case, and
  // the line is lower-cased whole to confirm it all the same.
  explicit CaseForms(std::string_view lowered) {
    std::vector<Char> run;
    std::size_t run_bytes = 0, best_bytes = 0;
    auto close_run = [&] {
      if (run_bytes > best_bytes) {
        chars_ = run;
        best_bytes = run_bytes;
      }
      run.clear();
      run_bytes = 0;
    };
    for (std::size_t i = 0; i < lowered.size();) {
      char32_t cp = 0;
      const std::size_t len = util::decode_utf8(lowered, i, cp);
      if (len == 0) return;
      i += len;
      std::optional<Char> c = forms_of(cp, len);
      if (!c) {
        close_run();
        continue;
      }
      run.push_back(*c);
      run_bytes += len;
    }
    close_run();
    // A run of one byte (an ASCII letter between two such characters)
    // screens out next to nothing.
    if (best_bytes < 2) return;
    size_ = best_bytes;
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
    return on_widest_vectors([&]<typename Ops>() __attribute__((always_inline)) {
      using V = typename Ops::V;
      const std::size_t last_at = size_ - 1;
      V fv[kMaxForms], lv[kMaxForms];
      for (std::size_t k = 0; k < kMaxForms; ++k) {
        fv[k] = Ops::splat(first_[k]);
        lv[k] = Ops::splat(last_[k]);
      }
      for (std::size_t i = from; i + last_at + Ops::kWidth <= to; i += Ops::kWidth) {
        const V a = Ops::load(p + i + first_at_), b = Ops::load(p + i + last_at);
        std::uint32_t mask = Ops::bits(Ops::both(any_of4<Ops>(a, fv), any_of4<Ops>(b, lv)));
        while (mask) {
          const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
          if (matches(p + at)) return at;
          mask &= mask - 1;
        }
        from = i + Ops::kWidth;
      }
      for (std::size_t i = from; i + size_ <= to; ++i)
        if (matches(p + i)) return i;
      return std::string_view::npos;
    });
  }

 private:
  static constexpr std::size_t kMaxForms = 4;
  struct Char {
    std::uint8_t width;
    std::uint8_t count;
    std::uint32_t forms[kMaxForms];  // the UTF-8 bytes, as loaded from the text
    std::array<unsigned char, kMaxForms> last;
  };

  // The forms of the character `cp`, `len` bytes long, if it has at most
  // kMaxForms, each of its own length.
  static std::optional<Char> forms_of(char32_t cp, std::size_t len) {
    const std::vector<char32_t> sources = util::lower_case_sources(cp);
    if (sources.empty() || sources.size() > kMaxForms) return std::nullopt;
    Char c{static_cast<std::uint8_t>(len), 0, {}, {}};
    for (char32_t s : sources) {
      std::string enc;
      util::append_utf8(enc, s);
      if (enc.size() != len) return std::nullopt;
      std::memcpy(&c.forms[c.count], enc.data(), len);
      c.last[c.count++] = static_cast<unsigned char>(enc.back());
    }
    return c;
  }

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

// Searches one file at a time for one worker of the walk; the needle's forms
// are its own, the hits those of the file last searched.
class Searcher {
 public:
  Searcher(std::string needle, const std::vector<fs::path>& roots)
      : needle_(std::move(needle)),
        needle_ascii_(is_ascii(needle_)),
        finder_(needle_ascii_ ? needle_ : std::string()),
        literal_(literal_run(needle_)),
        roots_(roots) {
    buf_.resize(kBlock);
    // Without a literal run every line with a non-ASCII character would be
    // lower-cased; the case forms spare that where they exist.
    if (!needle_ascii_ && literal_.empty()) forms_.emplace(needle_);
  }

  // The hits of the regular file or link `name` in the folder open as `dfd`,
  // `path` being its path for the answer.
  std::vector<SearchHit> search(int dfd, const char* name, unsigned char type, const std::string& path) {
    hits_.clear();
    if (type == DT_REG)
      search_fd(::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), path);
    else
      search_link(dfd, name, path);
    return std::move(hits_);
  }

 private:
  bool full() const { return hits_.size() >= kHitLimit; }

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
      search_stream(fd, static_cast<std::uint64_t>(st.st_size));
    }
    ::close(fd);
  }

  // Reads in blocks; each pass handles the complete lines held, keeping the
  // unfinished last one for the next read. Once the size the file had when
  // opened is read, that is its end: most files take one read, not two.
  // (A size of 0 says nothing: files of the kernel's own have it.)
  void search_stream(int fd, std::uint64_t size) {
    std::size_t filled = 0;
    std::uint64_t total = 0;
    line_no_ = 1;
    for (;;) {
      if (filled == buf_.size()) buf_.resize(buf_.size() * 2);
      ssize_t n = ::read(fd, buf_.data() + filled, buf_.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // a read error ends the file like a bad line
      total += static_cast<std::uint64_t>(n);
      const bool eof = n == 0 || (size > 0 && total == size);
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
    line_no_ += count_line_feeds(chunk.data(), counted_, at);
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
    counted_ = 0;
    if (!needle_ascii_) return scan_wide(chunk, eof);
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
          literal_.empty() || literal_.find(line.data(), 0, line.size()) != std::string_view::npos;
      if (may_match && util::to_lower_full(line).find(needle_) != std::string::npos) {
        add_hit(chunk, seg_end, line);
        if (full()) return false;
      }
      pos = le + 1;
    }
    if (!go_on) return false;
    // The next chunk's lines are numbered on from here; the last one has none.
    if (!eof) line_at(chunk, n);
    return true;
  }

  // A needle with a non-ASCII character. The chunk is checked as UTF-8 in one
  // pass (a line feed never sits inside a character, so the first fault lies
  // in the first line that is not UTF-8, and every line before it is whole
  // UTF-8), and the literal run (or, for a needle without one, its case
  // forms) is sought through the whole span before that line rather than line
  // by line: only the lines that hold it are found and lower-cased. An ASCII
  // line cannot match, as it lower-cases to ASCII.
  bool scan_wide(std::string_view chunk, bool eof) {
    const char* p = chunk.data();
    const std::size_t n = chunk.size();
    const std::size_t good = util::valid_utf8_prefix(chunk);
    std::size_t stop = n;  // start of the first line that is not UTF-8, or the end
    if (good < n) {
      const void* nl = good > 0 ? ::memrchr(p, '\n', good) : nullptr;
      stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1 : 0;
    }
    const std::size_t span = forms_ && forms_->usable() ? forms_->size() : literal_.needle().size();
    std::size_t at = 0;  // a line start
    while (at < stop) {
      std::size_t x;
      if (forms_ && forms_->usable()) {
        x = forms_->find(p, at, stop);
        if (x == std::string_view::npos) break;
      } else if (literal_.empty()) {
        x = first_non_ascii(p, at, stop);
      } else {
        x = literal_.find(p, at, stop);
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
    // The next chunk's lines are numbered on from here; the last one has none.
    if (!eof) line_at(chunk, n);
    return true;
  }

  bool scan_ascii(std::string_view chunk, std::size_t from, std::size_t to) {
    const char* p = chunk.data();
    std::size_t at = from;
    while (at < to) {
      std::size_t x = finder_.find(p, at, to);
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
  CaselessFinder finder_;   // of an ASCII needle
  CaselessFinder literal_;  // of the literal run
  std::optional<CaseForms> forms_;
  const std::vector<fs::path>& roots_;
  std::vector<char> buf_;
  std::vector<SearchHit> hits_;
  const std::string* path_ = nullptr;
  std::string path_text_;
  std::uint64_t line_no_ = 1;  // of the line starting at counted_
  std::size_t counted_ = 0;
};

// The walk's folders and files in the order a walk on one thread meets them:
// a folder's files in listing order, then its folders from the last listed to
// the first, each with all that lies below it. Workers take the next of them
// from a shared stack kept in that order, so the walk runs ahead roughly as
// one thread would; the hits are put together in that order at the end, and
// the walk stops once the hits of its first files fill the cap.
struct WalkDir;

struct WalkEntry {
  std::string name;
  unsigned char type = DT_REG;     // DT_REG or DT_LNK; a folder has `dir`
  std::unique_ptr<WalkDir> dir;
  std::vector<SearchHit> hits;     // written before `done`
  std::atomic<bool> done{false};
};

struct WalkDir {
  std::string path;
  DIR* handle = nullptr;  // kept open while its files are searched, for openat
  std::atomic<std::size_t> files_left{0};
  std::unique_ptr<WalkEntry[]> entries;  // written before `listed`
  std::size_t count = 0;
  std::atomic<bool> listed{false};

  explicit WalkDir(std::string p) : path(std::move(p)) {}
  ~WalkDir() { close(); }
  void close() {
    if (handle) ::closedir(handle);
    handle = nullptr;
  }
};

// A place in the walk's order, moving over entries already finished.
class WalkCursor {
 public:
  explicit WalkCursor(WalkDir* root) { path_.push_back({root, 0}); }

  // Moves over what is finished and hands each file's hits to `take`, until
  // something unfinished or `take` answers false; answers whether it reached the end.
  template <typename Take>
  bool advance(Take&& take) {
    while (!path_.empty()) {
      auto [dir, i] = path_.back();
      if (!dir->listed.load(std::memory_order_acquire)) return false;
      if (i == dir->count) {
        path_.pop_back();
        if (!path_.empty()) ++path_.back().second;
        continue;
      }
      WalkEntry& e = dir->entries[i];
      if (e.dir) {
        path_.push_back({e.dir.get(), 0});
        continue;
      }
      if (!e.done.load(std::memory_order_acquire)) return false;
      ++path_.back().second;
      if (!take(e)) return false;
    }
    return true;
  }

 private:
  std::vector<std::pair<WalkDir*, std::size_t>> path_;
};

class ParallelWalk {
 public:
  ParallelWalk(std::string needle, const std::vector<fs::path>& roots, const fs::path& root)
      : needle_(std::move(needle)), roots_(roots), root_(root.native()), frontier_(&root_) {}

  std::vector<SearchHit> run() {
    stack_.push_back({&root_, kList});
    cap_threads_ = std::max(1u, runtime::usable_cpus());
    work();
    std::vector<std::thread> helpers;
    {
      std::lock_guard lock(threads_mutex_);
      helpers.swap(threads_);
      joined_ = true;  // a worker still busy after a stop starts no more
    }
    for (auto& t : helpers) t.join();
    places_.reset();
    std::vector<SearchHit> out;
    WalkCursor(&root_).advance([&](WalkEntry& e) {
      for (auto& h : e.hits) {
        if (out.size() >= kHitLimit) return false;
        out.push_back(std::move(h));
      }
      return out.size() < kHitLimit;
    });
    return out;
  }

 private:
  static constexpr std::size_t kList = SIZE_MAX;
  struct Task {
    WalkDir* dir;
    std::size_t index;  // of the file to search, or kList to list the folder
  };

  void work() {
    Searcher searcher(needle_, roots_);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return stop_ || !stack_.empty() || busy_ == 0; });
      --idle_;
      if (stop_ || stack_.empty()) break;
      const Task task = stack_.back();
      stack_.pop_back();
      ++busy_;
      lock.unlock();
      if (task.index == kList)
        list(*task.dir);
      else
        search(searcher, *task.dir, task.index);
      if (hits_.load(std::memory_order_relaxed) >= kHitLimit) move_frontier();
      lock.lock();
      --busy_;
    }
    wake_.notify_all();
  }

  void search(Searcher& searcher, WalkDir& dir, std::size_t index) {
    WalkEntry& e = dir.entries[index];
    std::string path = dir.path;
    if (path.empty() || path.back() != '/') path += '/';
    path += e.name;
    e.hits = searcher.search(::dirfd(dir.handle), e.name.c_str(), e.type, path);
    if (!e.hits.empty()) hits_.fetch_add(e.hits.size(), std::memory_order_relaxed);
    e.done.store(true, std::memory_order_release);
    if (dir.files_left.fetch_sub(1, std::memory_order_acq_rel) == 1) dir.close();
  }

  void list(WalkDir& dir) {
    std::vector<std::pair<std::string, unsigned char>> files;
    std::vector<std::string> dirs;
    int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (fd >= 0 && !d) ::close(fd);
    if (d) {
      const int dfd = ::dirfd(d);
      while (const dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (name[0] == '.' || std::strcmp(name, "node_modules") == 0 || std::strcmp(name, "target") == 0) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
        }
        // Sockets, devices and FIFOs are never opened: a read of one may not end.
        if (type == DT_DIR)
          dirs.emplace_back(name);
        else if (type == DT_REG || type == DT_LNK)
          files.emplace_back(name, type);
      }
    }
    dir.count = files.size() + dirs.size();
    dir.entries = std::make_unique<WalkEntry[]>(dir.count);
    for (std::size_t i = 0; i < files.size(); ++i) {
      dir.entries[i].name = std::move(files[i].first);
      dir.entries[i].type = files[i].second;
    }
    std::string prefix = dir.path;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    for (std::size_t k = 0; k < dirs.size(); ++k)
      dir.entries[files.size() + k].dir = std::make_unique<WalkDir>(prefix + dirs[dirs.size() - 1 - k]);
    dir.files_left.store(files.size(), std::memory_order_relaxed);
    if (files.empty() && d) ::closedir(d);
    else dir.handle = d;
    dir.listed.store(true, std::memory_order_release);

    std::size_t waiting = 0, pushed = 0;
    {
      std::lock_guard lock(mutex_);
      // Reversed onto the stack, so that the next in the walk's order is on top.
      for (std::size_t k = dir.count; k > files.size(); --k) stack_.push_back({dir.entries[k - 1].dir.get(), kList});
      for (std::size_t i = files.size(); i > 0; --i) stack_.push_back({&dir, i - 1});
      waiting = idle_;
      pushed = dir.count;
    }
    if (waiting > 0) {
      if (pushed >= waiting) wake_.notify_all();
      else for (std::size_t i = 0; i < pushed; ++i) wake_.notify_one();
    }
    // The lister takes the next task itself.
    if (pushed > waiting + 1) add_threads(pushed - waiting - 1);
  }

  // More threads as the work grows, up to one for each CPU this process may
  // run on: a small folder is searched without starting any.
  void add_threads(std::size_t wanted) {
    std::lock_guard lock(threads_mutex_);
    while (!joined_ && wanted-- > 0 && threads_.size() + 1 < cap_threads_) {
      // The first helper is made by the caller, the only thread until then.
      if (threads_.empty() && !places_) places_.emplace();
      try {
        threads_.emplace_back([this] { work(); });
        if (places_->usable()) places_->pin_helper(threads_.back().native_handle());
      } catch (const std::system_error&) {
        return;  // fewer threads only take longer
      }
    }
  }

  void move_frontier() {
    std::lock_guard lock(frontier_mutex_);
    if (stop_.load(std::memory_order_relaxed)) return;
    frontier_.advance([&](WalkEntry& e) {
      frontier_hits_ += e.hits.size();
      return frontier_hits_ < kHitLimit;
    });
    if (frontier_hits_ >= kHitLimit) {
      {
        std::lock_guard stack_lock(mutex_);
        stop_.store(true, std::memory_order_relaxed);
      }
      wake_.notify_all();
    }
  }

  const std::string needle_;
  const std::vector<fs::path>& roots_;
  WalkDir root_;
  std::mutex mutex_;  // the stack and the counts of threads
  std::condition_variable wake_;
  std::vector<Task> stack_;
  std::size_t busy_ = 0, idle_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> hits_{0};  // found so far, in any order
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  bool joined_ = false;
  unsigned cap_threads_ = 1;
  std::optional<platform::CpuPlaces> places_;  // once the walk has a helper
  std::mutex frontier_mutex_;
  WalkCursor frontier_;
  std::size_t frontier_hits_ = 0;  // of the files before the frontier
};

}  // namespace

std::vector<SearchHit> search_files(const fs::path& root, std::string_view query, const std::vector<fs::path>& roots) {
  std::string trimmed = util::trim_unicode_space(query);
  if (trimmed.empty()) return {};
  return ParallelWalk(util::to_lower_full(trimmed), roots, root).run();
}

util::Result<std::vector<SearchHit>> search_text(db::Db& db, std::string_view path, std::string_view query) {
  // One read of the roots serves the guard and every link met on the way.
  const auto roots = allowed_roots(db);
  auto root = TRY(admit_listed(path, roots));
  return search_files(root, query, roots);
}

}  // namespace files
