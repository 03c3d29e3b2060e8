#include "util/utf8.hpp"

#include <uuid/uuid.h>

#include <simdjson.h>

#include <cstdint>
#include <cstring>

namespace util {

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

bool decode_utf8(std::string_view s, std::u32string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    auto n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    out.push_back(cp);
    i += n;
  }
  return true;
}

std::size_t invalid_utf8_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  for (; n < len && i + n < s.size(); ++n) {
    unsigned char x = b(i + n);
    bool ok = n == 1 ? (x >= lo && x <= hi) : (x & 0xC0) == 0x80;
    if (!ok) break;
  }
  return n;
}

namespace {

// A table-driven recogniser of well-formed UTF-8: each byte's row holds, for
// every state (a multiple of 6), the next state at that bit offset, so a step
// is one shift with no branch. State 0 is "between characters", 6 the
// absorbing error; the rest count the continuation bytes still owed and the
// narrower ranges after E0, ED, F0 and F4.
enum : unsigned {
  kAccept = 0, kError = 6, kTail1 = 12, kTail2 = 18, kTail3 = 24, kAfterE0 = 30, kAfterED = 36, kAfterF0 = 42,
  kAfterF4 = 48
};

constexpr std::uint64_t dfa_row(unsigned b) {
  auto to = [](unsigned from, unsigned next) { return static_cast<std::uint64_t>(next) << from; };
  std::uint64_t row = 0;
  for (unsigned st = 0; st <= kAfterF4; st += 6) row |= to(st, kError);
  auto set = [&](unsigned from, unsigned next) {
    row &= ~(std::uint64_t{63} << from);
    row |= to(from, next);
  };
  if (b < 0x80) {
    set(kAccept, kAccept);
  } else if (b < 0xC0) {
    set(kTail1, kAccept);
    set(kTail2, kTail1);
    set(kTail3, kTail2);
    if (b < 0xA0) set(kAfterED, kTail1);
    if (b >= 0xA0) set(kAfterE0, kTail1);
    if (b >= 0x90) set(kAfterF0, kTail2);
    if (b < 0x90) set(kAfterF4, kTail2);
  } else if (b >= 0xC2 && b <= 0xDF) {
    set(kAccept, kTail1);
  } else if (b == 0xE0) {
    set(kAccept, kAfterE0);
  } else if (b == 0xED) {
    set(kAccept, kAfterED);
  } else if (b >= 0xE1 && b <= 0xEF) {
    set(kAccept, kTail2);
  } else if (b == 0xF0) {
    set(kAccept, kAfterF0);
  } else if (b >= 0xF1 && b <= 0xF3) {
    set(kAccept, kTail3);
  } else if (b == 0xF4) {
    set(kAccept, kAfterF4);
  }
  return row;
}

struct DfaRows {
  std::uint64_t row[256];
  constexpr DfaRows() : row() {
    for (unsigned b = 0; b < 256; ++b) row[b] = dfa_row(b);
  }
};
constexpr DfaRows kRows;

inline unsigned dfa_step(unsigned st, unsigned char b) { return static_cast<unsigned>(kRows.row[b] >> st) & 63; }

// The prefix found one character at a time, from a character boundary.
std::size_t decoded_prefix(std::string_view s, std::size_t i) {
  char32_t cp;
  while (i < s.size()) {
    auto n = decode_utf8(s, i, cp);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// The recogniser below places a fault; the library's vector check only tells
// whether there is one, several times faster.
std::size_t recognised_prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  constexpr std::size_t kStride = 64;
  std::size_t i = 0;  // always a character boundary
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == n) break;
    // Strides through the recogniser, then on to the end of a character cut
    // by one; only strides that fail are walked again to place the fault. Two
    // strides go side by side, as a step waits on the one before it: the
    // second begins at the first byte after the first's 64 that does not
    // continue a character (at most three do), and the first runs up to it.
    if (n - i >= 2 * kStride + 3) {
      std::size_t mid = i + kStride;
      while (mid < i + kStride + 3 && (p[mid] & 0xC0) == 0x80) ++mid;
      unsigned a = kAccept, b = kAccept;
      for (std::size_t k = 0; k < kStride; ++k) {
        a = dfa_step(a, p[i + k]);
        b = dfa_step(b, p[mid + k]);
      }
      for (std::size_t j = i + kStride; j < mid; ++j) a = dfa_step(a, p[j]);
      std::size_t j = mid + kStride;
      while (b > kError && j < n) b = dfa_step(b, p[j++]);
      if (a != kAccept || b != kAccept) return decoded_prefix(s, i);
      i = j;
      continue;
    }
    std::size_t j = i, end = n - i > kStride ? i + kStride : n;
    unsigned st = kAccept;
    for (; j < end; ++j) st = dfa_step(st, p[j]);
    while (st > kError && j < n) st = dfa_step(st, p[j++]);
    if (st != kAccept) return decoded_prefix(s, i);
    i = j;
  }
  return n;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view s) {
  // Blocks end where a character starts, so that each is checked whole; the
  // first that fails is walked by the recogniser, which places the fault.
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kVectorLeast = 64;
  // The short texts checked most (paths, names, keys) are mostly ASCII: their
  // lead is told a word at a time here. A path's whole check then never
  // reaches the vector library, whose first call in a process (it picks its
  // implementation then) costs more than many such checks.
  constexpr std::size_t kAsciiLead = 256;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;  // always a character boundary
  const std::size_t lead = n < kAsciiLead ? n : kAsciiLead;
  while (i + 8 <= lead) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < lead && p[i] < 0x80) ++i;
  if (i == n) return n;
  while (n - i > kBlock) {
    std::size_t end = i + kBlock;
    for (int k = 0; k < 3 && (p[end] & 0xC0) == 0x80; ++k) --end;
    if (!simdjson::validate_utf8(s.data() + i, end - i)) return i + recognised_prefix(s.substr(i));
    i = end;
  }
  if (n - i >= kVectorLeast && simdjson::validate_utf8(s.data() + i, n - i)) return n;
  return i + recognised_prefix(s.substr(i));
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto good = valid_utf8_prefix(s.substr(i));
    out.append(s.substr(i, good));
    i += good;
    if (i >= s.size()) break;
    out += "\xEF\xBF\xBD";
    i += invalid_utf8_length(s, i);
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {
// is_unicode_space of an ASCII code point.
bool is_ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }
}  // namespace

std::string_view trim_unicode_space_view(std::string_view s) {
  // Only the ends are decoded, so long texts (an image as a data URL) cost
  // what their surrounding white space costs.
  std::size_t first = 0;
  while (first < s.size()) {
    // An ASCII byte is its own code point: most ends are told without decoding.
    if (auto c = static_cast<unsigned char>(s[first]); c < 0x80) {
      if (!is_ascii_space(c)) break;
      ++first;
      continue;
    }
    char32_t cp = 0;
    const auto n = decode_utf8(s, first, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    first += n;
  }
  std::size_t last = s.size();
  while (last > first) {
    if (auto c = static_cast<unsigned char>(s[last - 1]); c < 0x80) {
      if (!is_ascii_space(c)) break;
      --last;
      continue;
    }
    // The code point ending here starts at the nearest byte that is not a
    // continuation byte; anything that does not decode to exactly `last` is
    // text (an invalid byte counts as one character).
    std::size_t start = last - 1;
    while (start > first && last - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const auto n = decode_utf8(s, start, cp);
    if (n == 0 || start + n != last || !is_unicode_space(cp)) break;
    last = start;
  }
  return s.substr(first, last - first);
}

std::string_view trim_start_unicode_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto c = static_cast<unsigned char>(s[i]); c < 0x80) {
      if (!is_ascii_space(c)) break;
      ++i;
      continue;
    }
    char32_t cp = 0;
    auto n = decode_utf8(s, i, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string trim_unicode_space(std::string_view s) { return std::string(trim_unicode_space_view(s)); }

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = trim_unicode_space_view(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string new_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  char out[37];
  uuid_unparse_lower(raw, out);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

std::string_view trim_ascii_space(std::string_view text) { return trim_chars(text, " \t\n\r\f\v"); }

std::string trim_ascii_space_string(std::string_view text) { return std::string(trim_ascii_space(text)); }

std::string_view trim_chars(std::string_view text, std::string_view chars) {
  return trim_end_chars(trim_start_chars(text, chars), chars);
}

std::string_view trim_start_chars(std::string_view text, std::string_view chars) {
  auto b = text.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : text.substr(b);
}

std::string_view trim_end_chars(std::string_view text, std::string_view chars) {
  auto e = text.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view() : text.substr(0, e + 1);
}

std::string_view prefix_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // A well-formed run holds one character per byte that does not continue
    // one; only a fault is stepped over a character at a time.
    const auto good = valid_utf8_prefix(text.substr(i));
    for (const auto c : text.substr(i, good)) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    i += good;
    if (i >= text.size()) break;
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    i += len == 0 ? 1 : len;
    ++count;
  }
  return count;
}

}  // namespace util
