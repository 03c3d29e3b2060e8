/*
 * Checks the proxy setting and carries it into the process's proxy variables. apply_proxy_env
 * first has the URL validated, then takes a one-time record of the inherited variables, builds a
 * full new set from that record and assigns it in a single update. The URL parser below serves the
 * check alone: its scheme and host are examined and then dropped, and the variables receive the
 * trimmed text as the user wrote it. The shared state is the inherited record, guarded by its own
 * mutex.
 */
#include "app/proxy.hpp"

#include "util/utf8.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/env.hpp"

namespace settings {
namespace {

constexpr std::array<const char*, 8> kManaged = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                 "http_proxy", "https_proxy", "all_proxy", "no_proxy"};
// Positions of NO_PROXY and no_proxy in kManaged. Reordering that array without changing these
// would put the proxy URL into the exclusion lists.
constexpr std::size_t kUpperNoProxy = 3, kLowerNoProxy = 7;
constexpr std::string_view kDefaultNoProxy = "localhost,127.0.0.1,::1";
constexpr const char* kUrlRequired = "Proxy URL is required when network proxy is enabled.";

// ---- UTF-8 ----

bool decode_utf8(std::string_view s, std::u32string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    auto n = util::decode_utf8(s, i, cp);
    // On failure `out` still holds the part decoded so far, so callers must not use it.
    if (n == 0) return false;
    out.push_back(cp);
    i += n;
  }
  return true;
}


// The lead byte carries the length and the top bits, each following byte six more: U+20AC becomes
// E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string trim(std::string_view s) {
  std::u32string cps;
  if (!decode_utf8(s, cps)) {  // not text: trim what is plainly ASCII space
    auto b = s.find_first_not_of(" \t\n\v\f\r");
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t\n\v\f\r") - b + 1));
  }
  std::size_t b = 0, e = cps.size();
  while (b < e && util::is_unicode_space(cps[b])) ++b;
  while (e > b && util::is_unicode_space(cps[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) append_utf8(out, cps[i]);
  return out;
}

// Missing, empty and all-blank URLs all come back as nullopt, so callers have one case to test for
// "no URL given".
std::optional<std::string> trimmed_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string t = trim(*url);
  if (t.empty()) return std::nullopt;
  return t;
}

// ---- the URL parser (WHATWG URL Standard, absolute URLs, as far as the check needs) ----

struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;  // absent without an authority
};

util::Result<ParsedUrl> url_fault(const char* what) { return util::fail(what); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '%' is not in this set, so a host under a non-special scheme may keep its percent escapes;
// forbidden_domain adds it for hosts that have already been decoded.
bool forbidden_host(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain(char c) {
  return forbidden_host(c) || (static_cast<unsigned char>(c) <= 0x1F) || c == '%' || c == 0x7F;
}

// Takes the text between the brackets. `piece` counts the 16-bit groups and `compress` remembers
// that "::" was seen. For "::1" both start at 1, the group 1 raises `piece` to 2, and the address
// passes because of the compression; "1:2:3" ends at 3 without one and fails.
bool parse_ipv6(std::string_view in) {
  std::uint16_t address[8] = {};
  int piece = 0, compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  auto eof = [&] { return p >= in.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    // The "::" itself takes up one piece, so it can stand beside at most seven written groups.
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return false;
    // The colon after a group is consumed further down, so one found here is the second half of
    // "::". A second compression would make the address ambiguous.
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && !eof() && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !eof()) {
      if (length == 0) return false;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so step back and read
      // them again as decimal.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (!eof()) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return false;
        }
        if (eof() || !is_digit(at(p))) return false;
        while (!eof() && is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return false;
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return false;
          ++p;
        }
        // Two decimal numbers share one piece: 1 and 2 give 0x0102, and `piece` moves on after the
        // second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    } else if (!eof() && at(p) == ':') {
      ++p;
      // A single colon at the end is an error; "1::" gets past this because its second colon is
      // still unread.
      if (eof()) return false;
    } else if (!eof()) {
      // Reached by a character that is not hexadecimal and by a fifth digit, as in "12345".
      return false;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  return compress != -1 || piece == 8;
}

// An IPv4 part: decimal, 0x hexadecimal or 0 octal. nullopt when it is not a
// number; values too large for 64 bits count as numbers but as out of range.
std::optional<std::uint64_t> ipv4_number(std::string_view s, bool& overflow) {
  overflow = false;
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // Examples: "0x7f" is 127, "010" is 8, and "0x" with nothing after it is 0. A lone "0" stays
  // decimal, which gives the same value.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // The loop goes on after an overflow so that a later bad digit still yields nullopt. Once the
    // flag is set, the wrapped value means nothing.
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / radix) overflow = true;
    v = v * radix + static_cast<unsigned>(d);
  }
  return v;
}

std::vector<std::string_view> ipv4_parts(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t b = 0;
  for (;;) {
    auto e = s.find('.', b);
    parts.push_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  // One trailing dot is allowed, so "1.2.3.4." has four parts. The size test keeps at least one
  // part even for empty text, which lets callers use back() freely.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Decides whether a host has to be an IPv4 address, by its last part alone. "example.09" counts
// because it is all digits, though 09 is not valid octal; parse_ipv4 then refuses it.
bool ends_in_number(std::string_view s) {
  auto parts = ipv4_parts(s);
  auto last = parts.back();
  if (last.empty()) return false;
  bool overflow;
  return std::all_of(last.begin(), last.end(), is_digit) || ipv4_number(last, overflow).has_value();
}

bool parse_ipv4(std::string_view s) {
  auto parts = ipv4_parts(s);
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    bool overflow;
    auto n = ipv4_number(part, overflow);
    if (!n || overflow) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

// RFC 3492.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                        kInitialN = 128;

// Sets the bias for the next number from the size of the last one. The first delta is damped by
// 700, later ones are halved; a first delta of 700 with one point gives 1 + 1 = 2, then 36 * 2 /
// 40 = 1. `points` must not be 0, which both callers ensure by adding one.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Takes a label without its "xn--". For "mnchen-3ya" the plain letters are "mnchen" and the digits
// 29, 24, 0 give 29 + 24 * 35 = 869. With seven possible positions, 869 / 7 = 124 leads to 128 +
// 124 = U+00FC, and the remainder 1 puts it after the m: "münchen".
bool punycode_decode(std::string_view in, std::u32string& out) {
  out.clear();
  // The last hyphen is the separator, since the plain part may contain hyphens of its own.
  auto delim = in.rfind('-');
  if (delim != std::string_view::npos) {
    for (char c : in.substr(0, delim)) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
      out.push_back(static_cast<unsigned char>(c));
    }
    in.remove_prefix(delim + 1);
  }
  std::uint32_t n = kInitialN, bias = kInitialBias;
  std::uint64_t i = 0;
  for (std::size_t p = 0; p < in.size();) {
    std::uint64_t old_i = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      // Input that ends in the middle of a number is malformed; a number is complete only at a
      // digit below its threshold.
      if (p >= in.size()) return false;
      char c = in[p++];
      std::uint32_t digit = is_digit(c) ? static_cast<std::uint32_t>(c - '0' + 26)
                            : is_alpha(c) ? static_cast<std::uint32_t>(lower(c) - 'a')
                                          : kBase;
      if (digit >= kBase) return false;
      i += digit * w;
      // This bound and the one on `w` keep the 64-bit arithmetic from wrapping and let the
      // difference below fit in 32 bits.
      if (i > 0x10FFFF * 64ull) return false;
      std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (digit < t) break;
      w *= kBase - t;
      if (w > 0x10FFFF * 64ull) return false;
    }
    auto len = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(static_cast<std::uint32_t>(i - old_i), len, old_i == 0);
    // `i` runs through every insertion position for one code point before moving to the next, so
    // the quotient advances the code point and the remainder is the position.
    n += static_cast<std::uint32_t>(i / len);
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    // The next insertion is counted from just after this character.
    ++i;
  }
  return true;
}

// The reverse of punycode_decode, also without the "xn--" prefix: ASCII characters come first in
// their order, then one number for each remaining character, taken by rising code point.
std::string punycode_encode(const std::u32string& in) {
  std::string out;
  for (char32_t c : in)
    if (c < 0x80) out += static_cast<char>(c);
  std::uint32_t h = static_cast<std::uint32_t>(out.size()), b = h;
  if (b > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  while (h < in.size()) {
    std::uint32_t m = 0x10FFFF;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    // Skips h + 1 positions for each code point passed over. For "münchen" that is (252 - 128) * 7
    // = 868; the m before the ü adds one more, giving the 869 that the decoder reads back.
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        // The threshold must be computed exactly as in the decoder, which recognises the last
        // digit of a number by its being below `t`.
        std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

// Code points the international domain name mapping refuses outright; a
// reduced table (controls, private use, non-characters, specials, tags).
bool idna_disallowed(char32_t c) {
  // The mask test catches the last two code points of each plane, such as U+FFFE and U+1FFFF.
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0xE000 && c <= 0xF8FF) ||
         (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE || (c >= 0xFFF9 && c <= 0xFFFD) || c == 0xE0001 ||
         (c >= 0xE0020 && c <= 0xE007F) || c >= 0xF0000;
}

// The common mappings before a domain turns into ASCII: letter case, the
// full-width forms, the ideographic full stops, spaces and ignored characters.
std::optional<char32_t> idna_map(char32_t c, bool& ignored) {
  ignored = false;
  // This shift must come before the ASCII test, so that a full-width capital is lowered too:
  // U+FF21 becomes 'A' and then 'a'.
  if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
  if (c < 0x80) return static_cast<char32_t>(lower(static_cast<char>(c)));
  if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) return U'.';
  if (c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000) return U' ';
  if (c == 0xAD || c == 0x200B || c == 0x2060 || c == 0xFEFF || (c >= 0xFE00 && c <= 0xFE0F) ||
      (c >= 0xE0100 && c <= 0xE01EF)) {
    // The returned character has no meaning here; callers must look at `ignored` and leave it out.
    ignored = true;
    return c;
  }
  if (idna_disallowed(c)) return std::nullopt;
  return c;
}

// Maps the whole domain before splitting it, since mapping can produce new dots, for example from
// U+3002. Each label is then kept if it is ASCII or written as "xn--" plus its Punycode form;
// nullopt means bad UTF-8, a refused character or a bad encoded label.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::u32string cps;
  if (!decode_utf8(domain, cps)) return std::nullopt;
  std::u32string mapped;
  for (char32_t c : cps) {
    bool ignored;
    auto m = idna_map(c, ignored);
    if (!m) return std::nullopt;
    if (!ignored) mapped.push_back(*m);
  }
  std::string out;
  std::size_t b = 0;
  for (;;) {
    auto e = mapped.find(U'.', b);
    std::u32string label = mapped.substr(b, e == std::u32string::npos ? std::u32string::npos : e - b);
    bool ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
    if (ascii) {
      std::string text(label.begin(), label.end());
      if (text.size() >= 4 && text.compare(0, 4, "xn--") == 0) {
        std::u32string decoded;
        // An already encoded label is decoded only to check it; the output keeps the text as
        // given.
        if (!punycode_decode(std::string_view(text).substr(4), decoded) || decoded.empty()) return std::nullopt;
        for (char32_t c : decoded) {
          bool ignored;
          if (!idna_map(c, ignored) || ignored) return std::nullopt;
        }
      }
      out += text;
    } else {
      out += "xn--" + punycode_encode(label);
    }
    if (e == std::u32string::npos) break;
    out += '.';
    b = e + 1;
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape that is incomplete or not hexadecimal stays as it is: "%41" becomes "A", but "%4"
    // is left alone, and forbidden_domain later refuses its '%'.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

util::Result<std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']' || !parse_ipv6(in.substr(1, in.size() - 2)))
      return util::fail("invalid IPv6 address");
    // The brackets stay in the result, so an IPv6 host keeps its literal form.
    return std::string(in);
  }
  // Other schemes, socks5 among them, get no decoding or mapping, and an empty host passes here;
  // validate_proxy_settings reports that one as missing.
  if (!special) {
    for (char c : in)
      if (forbidden_host(c)) return util::fail("invalid domain character");
    return std::string(in);
  }
  // Escapes are decoded before the character check, so "%2F" is refused as the slash it stands
  // for.
  auto ascii = domain_to_ascii(percent_decode(in));
  if (!ascii) return util::fail("invalid international domain name");
  if (ascii->empty()) return util::fail("empty host");
  for (char c : *ascii)
    if (forbidden_domain(c)) return util::fail("invalid domain character");
  if (ends_in_number(*ascii) && !parse_ipv4(*ascii)) return util::fail("invalid IPv4 address");
  return *ascii;
}

util::Result<ParsedUrl> parse_absolute_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
  std::string s;
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  std::size_t i = 0;
  if (s.empty() || !is_alpha(s[0])) return url_fault("relative URL without a base");
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i == s.size() || s[i] != ':') return url_fault("relative URL without a base");
  ParsedUrl url;
  for (std::size_t k = 0; k < i; ++k) url.scheme += lower(s[k]);
  std::string_view rest = std::string_view(s).substr(i + 1);

  const std::string& sc = url.scheme;
  // Special schemes also accept backslashes as slashes, must have a host (file excepted) and have
  // it treated as a domain.
  bool special = sc == "http" || sc == "https" || sc == "ws" || sc == "wss" || sc == "ftp" || sc == "file";
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (sc == "file") {
    // file URLs take neither credentials nor a port; a drive letter is a path
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return url;
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/\\?#");
    auto host = rest.substr(0, end);
    bool drive = host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
    if (drive || host.empty()) {
      url.host = std::string();
      return url;
    }
    auto parsed = TRY(parse_host(host, true));
    // For file URLs "localhost" means the same as no host, so both give an empty one.
    url.host = parsed == "localhost" ? std::string() : parsed;
    return url;
  }
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return url;  // a path, no authority
    rest.remove_prefix(2);
  }

  auto authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  auto at = authority.rfind('@');
  auto host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && host_port.empty()) return url_fault("empty host");

  // Colons inside brackets belong to the IPv6 address. In "[::1]:8080" the port separator is the
  // colon at index 5.
  bool brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t k = 0; k < host_port.size(); ++k) {
    char c = host_port[k];
    if (c == '[') brackets = true;
    if (c == ']') brackets = false;
    if (c == ':' && !brackets) {
      colon = k;
      break;
    }
  }
  auto host = host_port.substr(0, colon);
  if (colon != std::string_view::npos) {
    if (host.empty()) return url_fault("empty host");
    std::uint32_t port = 0;
    for (char c : host_port.substr(colon + 1)) {
      if (!is_digit(c)) return url_fault("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after every digit, so the sum cannot overflow however long the port is. An empty
      // port, as in "host:", is accepted.
      if (port > 65535) return url_fault("invalid port number");
    }
  } else if (special && host.empty()) {
    return url_fault("empty host");
  }
  url.host = TRY(parse_host(host, special));
  return url;
}

// ---- the no-proxy list ----

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Appends the comma-separated entries of `text`, dropping blanks and repeats. The spelling and
// position met first win, so the order of the calls decides the order of the list.
void feed_no_proxy(std::vector<std::string>& list, std::string_view text) {
  std::size_t b = 0;
  for (;;) {
    auto e = text.find(',', b);
    std::string piece = trim(text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (!piece.empty() &&
        std::none_of(list.begin(), list.end(), [&](auto& have) { return equal_ignoring_ascii_case(have, piece); }))
      list.push_back(std::move(piece));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
}

// What the eight variables held when the proxy was first applied, once for
// the life of the process.
struct InheritedProxyEnv {
  std::mutex mutex;
  bool filled = false;
  std::array<std::optional<std::string>, kManaged.size()> values;
};

// The function-local static is initialised once even when threads race to it; its contents are
// filled later, under its mutex.
InheritedProxyEnv& inherited_proxy_env() {
  static InheritedProxyEnv e;
  return e;
}

}  // namespace

util::Status validate_proxy_settings(bool enabled, const std::optional<std::string>& url) {
  // With the proxy off the URL is not looked at, so an unfinished one can be stored.
  if (!enabled) return {};
  auto text = trimmed_url(url);
  if (!text) return util::fail(kUrlRequired);
  auto parsed = parse_absolute_url(*text);
  if (!parsed) return util::fail("Invalid proxy URL: " + parsed.error());
  const auto& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return util::fail("Invalid proxy URL: unsupported scheme \"" + scheme + "\" (expected http, https or socks5).");
  // Reached for instance by "socks5:proxy:1080", which has no "//" and therefore no authority.
  if (!parsed->host || parsed->host->empty()) return util::fail("Invalid proxy URL: missing host.");
  return {};
}

util::Status apply_proxy_env(bool enabled, const std::optional<std::string>& url) {
  // A failed check returns before the record or the variables are touched, so the previous
  // settings stay in force.
  TRY(validate_proxy_settings(enabled, url));

  std::array<std::optional<std::string>, kManaged.size()> inherited;
  {
    auto& rec = inherited_proxy_env();
    std::lock_guard lock(rec.mutex);
    // The record has to be taken before the first assign below; a later reading could pick up
    // values set here instead of the inherited ones.
    if (!rec.filled) {
      for (std::size_t i = 0; i < kManaged.size(); ++i) {
        auto v = platform::env::get(kManaged[i]);
        // A value that is not valid UTF-8 is recorded as absent.
        if (v && util::valid_utf8(*v)) rec.values[i] = std::move(v);
      }
      rec.filled = true;
    }
    // Working on a copy lets the lock go before the new set is built and assigned.
    inherited = rec.values;
  }

  // The variables start again from their inherited values every time, so on,
  // off and a changed URL never accumulate anything.
  auto next = inherited;
  if (enabled) {
    auto text = trimmed_url(url);
    if (!text) return util::fail(kUrlRequired);
    for (std::size_t i = 0; i < kManaged.size(); ++i)
      if (i != kUpperNoProxy && i != kLowerNoProxy) next[i] = *text;
    std::vector<std::string> list;
    if (inherited[kUpperNoProxy]) feed_no_proxy(list, *inherited[kUpperNoProxy]);
    if (inherited[kLowerNoProxy]) feed_no_proxy(list, *inherited[kLowerNoProxy]);
    feed_no_proxy(list, kDefaultNoProxy);
    std::string joined;
    for (auto& entry : list) joined += (joined.empty() ? "" : ",") + entry;
    // Both spellings get the same merged list, because programs differ in which one they read.
    next[kUpperNoProxy] = joined;
    next[kLowerNoProxy] = joined;
  }
  // One overlay update: a child started meanwhile never sees half of it.
  std::vector<platform::env::Assignment> changes;
  // All eight are passed each time, those without a value included, so that switching the proxy
  // off also reverts variables that were absent at first.
  for (std::size_t i = 0; i < kManaged.size(); ++i) changes.emplace_back(kManaged[i], next[i]);
  platform::env::assign(changes);
  return {};
}

}  // namespace settings
