#include "util/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/json_string_stops.hpp"
#include "util/utf8.hpp"

namespace util {

namespace {

// Whether any of the eight bytes is a control character, a quote or a
// backslash.
constexpr bool word_needs_escape(std::uint64_t w) { return json_string::stops(w) != 0; }

// The escape of one byte that needs one, written at `d`; its length.
std::size_t write_escape(char* d, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    default: break;
  }
  d[0] = '\\';
  if (short_form) {
    d[1] = short_form;
    return 2;
  }
  const char u[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  std::memcpy(d + 1, u, 5);
  return 6;
}

constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

#if defined(__SSE2__)
// The bytes of sixteen that need an escape, one bit each.
unsigned escape_mask(__m128i v) { return json_string::stops(v); }
#endif

// Bytes the escapes of `text` add to it: one for a two-byte escape, five for \u00XX.
std::size_t escape_growth(const char* p, std::size_t size) {
  std::size_t grow = 0;
  auto one = [&](unsigned char c) {
    if (!needs_escape(c)) return;
    bool short_form = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    grow += short_form ? 1 : 5;
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    unsigned m = escape_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    while (m) {
      one(static_cast<unsigned char>(p[i + static_cast<unsigned>(__builtin_ctz(m))]));
      m &= m - 1;
    }
  }
#endif
  for (; i < size; ++i) one(static_cast<unsigned char>(p[i]));
  return grow;
}

}  // namespace

// The output's exact size is counted first, so that it is written in place
// with no append per run: terminal output is mostly runs that need no
// escape, a line end every few dozen bytes.
void append_json_string(std::string& out, std::string_view text) {
  const char* p = text.data();
  const std::size_t size = text.size();
  const std::size_t at = out.size();
  const std::size_t total = size + escape_growth(p, size) + 2;
  out.resize_and_overwrite(at + total, [&](char* base, std::size_t) {
    char* d = base + at;
    *d++ = '"';
    std::size_t i = 0;
    // A block is stored whole even when an escape cuts it: the output has
    // room for the rest of the text at least, so the spare bytes land where
    // the next ones go.
#if defined(__SSE2__)
    while (i + 16 <= size) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      unsigned m = escape_mask(v);
      if (!m) {
        i += 16;
        d += 16;
        continue;
      }
      auto k = static_cast<unsigned>(__builtin_ctz(m));
      i += k;
      d += k;
      d += write_escape(d, static_cast<unsigned char>(p[i++]));
    }
#else
    while (i + 8 <= size) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      std::memcpy(d, &w, 8);
      if (!word_needs_escape(w)) {
        i += 8;
        d += 8;
        continue;
      }
      std::size_t k = 0;
      while (k < 8 && !needs_escape(static_cast<unsigned char>(p[i + k]))) ++k;
      i += k;
      d += k;
      if (k < 8) d += write_escape(d, static_cast<unsigned char>(p[i++]));
    }
#endif
    for (; i < size; ++i) {
      auto c = static_cast<unsigned char>(p[i]);
      if (needs_escape(c)) d += write_escape(d, c);
      else *d++ = static_cast<char>(c);
    }
    *d++ = '"';
    return static_cast<std::size_t>(d - base);
  });
}

namespace {

// What the library writes itself: a kind rarely met in an answer, or a
// string it is to refuse with its own error.
void append_as_library(std::string& out, const nlohmann::ordered_json& value) {
  nlohmann::detail::serializer<nlohmann::ordered_json> writer(nlohmann::detail::output_adapter<char>(out), ' ');
  writer.dump(value, false, false, 0);
}

// Short printable ASCII, the most common answer text (a name, a version, an
// id), needs neither the UTF-8 check nor a scan for escapes of its own.
bool plain_ascii(std::string_view text) {
  if (text.size() > 64) return false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_text(std::string& out, const std::string& text) {
  if (plain_ascii(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  if (!valid_utf8(text)) return append_as_library(out, nlohmann::ordered_json(text));
  append_json_string(out, text);
}

template <class Number>
void append_integer(std::string& out, Number n) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

using SmallJsonValue = nlohmann::ordered_json;
constexpr std::size_t kSmallMembers = 16;

std::size_t integer_size(std::uint64_t magnitude) {
  std::size_t n = 1;
  for (; magnitude >= 10; magnitude /= 10) ++n;
  return n;
}

// The size of a scalar of the small kinds; 0 for any other value.
std::size_t small_scalar_size(const SmallJsonValue& value) {
  using Kind = SmallJsonValue::value_t;
  switch (value.type()) {
    case Kind::string: {
      const auto& text = *value.get_ptr<const SmallJsonValue::string_t*>();
      return plain_ascii(text) ? text.size() + 2 : 0;
    }
    case Kind::boolean: return *value.get_ptr<const SmallJsonValue::boolean_t*>() ? 4 : 5;
    case Kind::null: return 4;
    case Kind::number_unsigned: return integer_size(*value.get_ptr<const SmallJsonValue::number_unsigned_t*>());
    case Kind::number_integer: {
      const auto n = *value.get_ptr<const SmallJsonValue::number_integer_t*>();
      // The magnitude taken unsigned, so that the least integer has one too.
      const auto magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
      return integer_size(magnitude) + (n < 0 ? 1 : 0);
    }
    default: return 0;
  }
}

char* write_small_scalar(char* d, const SmallJsonValue& value) {
  using Kind = SmallJsonValue::value_t;
  switch (value.type()) {
    case Kind::string: {
      const auto& text = *value.get_ptr<const SmallJsonValue::string_t*>();
      *d++ = '"';
      std::memcpy(d, text.data(), text.size());
      d += text.size();
      *d++ = '"';
      return d;
    }
    case Kind::boolean:
      if (*value.get_ptr<const SmallJsonValue::boolean_t*>()) return static_cast<char*>(std::memcpy(d, "true", 4)) + 4;
      return static_cast<char*>(std::memcpy(d, "false", 5)) + 5;
    case Kind::null: return static_cast<char*>(std::memcpy(d, "null", 4)) + 4;
    case Kind::number_unsigned:
      return std::to_chars(d, d + 24, *value.get_ptr<const SmallJsonValue::number_unsigned_t*>()).ptr;
    case Kind::number_integer: return std::to_chars(d, d + 24, *value.get_ptr<const SmallJsonValue::number_integer_t*>()).ptr;
    default: return d;
  }
}

}  // namespace

std::size_t small_json_size(const SmallJsonValue& value) {
  if (value.is_object()) {
    const auto& members = *value.get_ptr<const SmallJsonValue::object_t*>();
    if (members.size() > kSmallMembers) return 0;
    std::size_t n = 2 + (members.empty() ? 0 : members.size() - 1);
    for (const auto& [key, member] : members) {
      const std::size_t m = small_scalar_size(member);
      if (!m || !plain_ascii(key)) return 0;
      n += key.size() + 3 + m;
    }
    return n;
  }
  if (value.is_array()) {
    const auto& items = *value.get_ptr<const SmallJsonValue::array_t*>();
    if (items.size() > kSmallMembers) return 0;
    std::size_t n = 2 + (items.empty() ? 0 : items.size() - 1);
    for (const auto& item : items) {
      const std::size_t m = small_scalar_size(item);
      if (!m) return 0;
      n += m;
    }
    return n;
  }
  return small_scalar_size(value);
}

char* write_small_json(char* d, const SmallJsonValue& value) {
  if (value.is_object()) {
    *d++ = '{';
    bool first = true;
    for (const auto& [key, member] : *value.get_ptr<const SmallJsonValue::object_t*>()) {
      if (!std::exchange(first, false)) *d++ = ',';
      *d++ = '"';
      std::memcpy(d, key.data(), key.size());
      d += key.size();
      *d++ = '"';
      *d++ = ':';
      d = write_small_scalar(d, member);
    }
    *d++ = '}';
    return d;
  }
  if (value.is_array()) {
    *d++ = '[';
    bool first = true;
    for (const auto& item : *value.get_ptr<const SmallJsonValue::array_t*>()) {
      if (!std::exchange(first, false)) *d++ = ',';
      d = write_small_scalar(d, item);
    }
    *d++ = ']';
    return d;
  }
  return write_small_scalar(d, value);
}

void append_json(std::string& out, const nlohmann::ordered_json& value) {
  using Kind = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Kind::object: {
      const auto& members = value.get_ref<const nlohmann::ordered_json::object_t&>();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!std::exchange(first, false)) out.push_back(',');
        append_text(out, key);
        out.push_back(':');
        append_json(out, member);
      }
      out.push_back('}');
      return;
    }
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!std::exchange(first, false)) out.push_back(',');
        append_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::string: return append_text(out, value.get_ref<const std::string&>());
    case Kind::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case Kind::number_integer: return append_integer(out, value.get<std::int64_t>());
    case Kind::number_unsigned: return append_integer(out, value.get<std::uint64_t>());
    case Kind::number_float: {
      const double x = value.get<double>();
      if (!std::isfinite(x)) return void(out.append("null"));
      char digits[64];
      char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, x);
      out.append(digits, end);
      return;
    }
    case Kind::null: out.append("null"); return;
    default: return append_as_library(out, value);
  }
}

}  // namespace util
