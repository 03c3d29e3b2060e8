/*
 * Parses, resolves and writes URLs, and converts percent-encoded and form text. Absolute text goes
 * through one parser: it strips stray controls, reads the scheme, separates credentials, host and
 * port, brings a special scheme's domain into ASCII or dotted form, and leaves path, query and
 * fragment to a shared splitter. A relative reference is cleaned the same way, then either parsed
 * as absolute text or joined to a copy of the base. Dot segments are applied only while resolving,
 * so a URL that was just parsed can still hold them. No mutable state is shared; failures come
 * back as a Result or an empty optional.
 */
#include "util/url.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace util::url {

namespace {

std::optional<int> port_default(std::string_view scheme);

// Path, query and fragment: what follows the authority.
void split_tail(Url& url, std::string_view tail, bool special) {
  // The fragment is cut first because a "?" after the first "#" belongs to it: "/a?b#c?d" gives
  // path "/a", query "b" and fragment "c?d". A bare "?" or "#" leaves an empty but present part,
  // which serialize writes back.
  if (auto h = tail.find('#'); h != std::string_view::npos) {
    url.fragment = std::string(tail.substr(h + 1));
    tail = tail.substr(0, h);
  }
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    url.query = std::string(tail.substr(q + 1));
    tail = tail.substr(0, q);
  }
  url.path = std::string(tail);
  if (special) {
    for (auto& c : url.path)
      if (c == '\\') c = '/';
    if (url.path.empty()) url.path = "/";
  }
}

// ---- the URL parser (WHATWG URL Standard, absolute URLs, as far as the check needs) ----

util::Result<Url> url_fault(const char* what) { return util::fail(what); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return util::ascii_lower(c); }
int hex_value(char c) { return util::hex_digit_value(c); }

bool forbidden_host(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// For hosts of special schemes, tested after decoding and mapping: a "%" left by then is no longer
// an escape and is refused. A non-special host keeps its escapes, so forbidden_host lets "%" pass.
bool forbidden_domain(char c) {
  return forbidden_host(c) || (static_cast<unsigned char>(c) <= 0x1F) || c == '%' || c == 0x7F;
}

// Checks the text between the brackets; only the verdict leaves the function. `piece` counts the
// 16-bit groups so far, and `compress` is -1 until a "::" is seen. The "::" itself counts as one
// group, so at most seven others can stand beside it.
bool parse_ipv6(std::string_view in) {
  std::uint16_t address[8] = {};
  int piece = 0, compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  auto eof = [&] { return p >= in.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return false;
    // The colon after a group is consumed together with that group, so one found here is the
    // second of a "::", which may occur only once.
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
          // -1 means no digit yet, so a 0 followed by another digit is a leading zero: "0" passes,
          // "01" does not.
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return false;
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return false;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    } else if (!eof() && at(p) == ':') {
      ++p;
      if (eof()) return false;
    } else if (!eof()) {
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
    // Tested before the multiplication, which would wrap. The loop goes on with `overflow` set, so
    // a wrong digit further along still makes the text no number at all.
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / radix) overflow = true;
    v = v * radix + static_cast<unsigned>(d);
  }
  return v;
}

// Views into `s`, at least one. A single trailing dot is dropped, so "1.2.3.4." has four parts;
// empty parts elsewhere stay and fail as numbers.
std::vector<std::string_view> ipv4_parts(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t b = 0;
  for (;;) {
    auto e = s.find('.', b);
    parts.push_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view s) {
  auto parts = ipv4_parts(s);
  auto last = parts.back();
  if (last.empty()) return false;
  bool overflow;
  return std::all_of(last.begin(), last.end(), is_digit) || ipv4_number(last, overflow).has_value();
}

// The address as one number, or none when the text is not an IPv4 address.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = ipv4_parts(s);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    bool overflow;
    auto n = ipv4_number(part, overflow);
    if (!n || overflow) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills the bytes the others leave, so with n parts it must be below 2^(8 * (5 -
  // n)). "10.1" has n = 2: 1 is below 2^24, and the sum 10 * 2^24 + 1 is 10.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Dotted decimal, so that "0x7f.1" and "2130706433" name the host the way
// "127.0.0.1" does wherever hosts are compared.
std::string dotted_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// RFC 3492.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                        kInitialN = 128;

// Sets the bias for the next number from the size of the last one; the first is damped much more
// strongly. Encoder and decoder must call it with the same values after each character, or their
// digit thresholds drift apart.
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

// Text before the last "-" is copied, the rest codes insertions; on false, `out` may be partly
// filled. For "bcher-kva" the digits 10, 21, 0 give i = 10 + 21 * 35 = 745. The result will have
// six characters: 745 / 6 = 124 raises n to 252 (ü), and 745 % 6 = 1 puts it at index 1, "bücher".
bool punycode_decode(std::string_view in, std::u32string& out) {
  out.clear();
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
      if (p >= in.size()) return false;
      char c = in[p++];
      std::uint32_t digit = is_digit(c) ? static_cast<std::uint32_t>(c - '0' + 26)
                            : is_alpha(c) ? static_cast<std::uint32_t>(lower(c) - 'a')
                                          : kBase;
      if (digit >= kBase) return false;
      i += digit * w;
      // This cap and the one on w below keep the 64-bit arithmetic from wrapping and i within the
      // 32 bits it is later cast to.
      if (i > 0x10FFFF * 64ull) return false;
      std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (digit < t) break;
      w *= kBase - t;
      if (w > 0x10FFFF * 64ull) return false;
    }
    auto len = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(static_cast<std::uint32_t>(i - old_i), len, old_i == 0);
    n += static_cast<std::uint32_t>(i / len);
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

// The inverse of punycode_decode; the caller adds "xn--". ASCII characters are written first, then
// the others in code point order. `h` counts the characters handled, `b` the ASCII ones, and
// `delta` the insertion states passed since the last character written.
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
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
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
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0xE000 && c <= 0xF8FF) ||
         (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE || (c >= 0xFFF9 && c <= 0xFFFD) || c == 0xE0001 ||
         (c >= 0xE0020 && c <= 0xE007F) || c >= 0xF0000;
}

// The common mappings before a domain turns into ASCII: letter case, the
// full-width forms, the ideographic full stops, spaces and ignored characters.
std::optional<char32_t> idna_map(char32_t c, bool& ignored) {
  ignored = false;
  // Full-width forms lie 0xFEE0 above their ASCII twins: U+FF21 becomes "A" here and "a" on the
  // next line.
  if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
  if (c < 0x80) return static_cast<char32_t>(lower(static_cast<char>(c)));
  if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) return U'.';
  // The plain space is on the forbidden list, so parse_host refuses a domain with any of these.
  if (c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000) return U' ';
  if (c == 0xAD || c == 0x200B || c == 0x2060 || c == 0xFEFF || (c >= 0xFE00 && c <= 0xFE0F) ||
      (c >= 0xE0100 && c <= 0xE01EF)) {
    ignored = true;
    return c;
  }
  if (idna_disallowed(c)) return std::nullopt;
  return c;
}

// Maps first and splits afterwards, since mapping can produce new dots. ASCII labels pass through
// and others become punycode; bad UTF-8, a refused character or a broken "xn--" label gives none.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::u32string cps;
  if (!util::decode_utf8(domain, cps)) return std::nullopt;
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
        // Only a test, as the label goes out undecoded. It must decode to something, and to no
        // character that would be refused or dropped if it stood there directly.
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

// Malformed escapes stay as they are. The result is raw bytes, so "%C3%BC" is joined into one
// character when the domain is decoded as UTF-8.
std::string percent_decode_bytes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Brackets mean IPv6, kept as written once checked. A non-special host is checked but not decoded,
// and may be empty. A special one is decoded and mapped before the address test, so escaped or
// full-width digits are recognised as an address too.
util::Result<std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']' || !parse_ipv6(in.substr(1, in.size() - 2)))
      return util::fail("invalid IPv6 address");
    return std::string(in);
  }
  if (!special) {
    for (char c : in)
      if (forbidden_host(c)) return util::fail("invalid domain character");
    return std::string(in);
  }
  auto ascii = domain_to_ascii(percent_decode_bytes(in));
  if (!ascii) return util::fail("invalid international domain name");
  if (ascii->empty()) return util::fail("empty host");
  for (char c : *ascii)
    if (forbidden_domain(c)) return util::fail("invalid domain character");
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return util::fail("invalid IPv4 address");
    return dotted_ipv4(*address);
  }
  return *ascii;
}

util::Result<Url> parse_absolute_url(std::string_view raw) {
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
  // The loop stopped at the first character a scheme cannot hold, which must be the colon:
  // "example.com/x" stops at the slash and counts as relative.
  if (i == s.size() || s[i] != ':') return url_fault("relative URL without a base");
  Url url;
  for (std::size_t k = 0; k < i; ++k) url.scheme += lower(s[k]);
  std::string_view rest = std::string_view(s).substr(i + 1);

  const std::string& sc = url.scheme;
  bool special = sc == "http" || sc == "https" || sc == "ws" || sc == "wss" || sc == "ftp" || sc == "file";
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (sc == "file") {
    // file URLs take neither credentials nor a port; a drive letter is a path
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) {
      split_tail(url, rest, true);
      return url;
    }
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/\\?#");
    auto host = rest.substr(0, end);
    bool drive = host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
    if (drive || host.empty()) {
      url.host = std::string();
      split_tail(url, drive ? rest : rest.substr(host.size()), true);
      return url;
    }
    auto parsed = TRY(parse_host(host, true));
    url.host = parsed == "localhost" ? std::string() : parsed;
    split_tail(url, rest.substr(host.size()), true);
    return url;
  }
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') {  // a path, no authority
      split_tail(url, rest, false);
      return url;
    }
    rest.remove_prefix(2);
  }

  auto authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  // The last "@" ends the credentials, so "u:a@b@host" gives user name "u", password "a@b" and
  // host "host".
  auto at = authority.rfind('@');
  auto host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && host_port.empty()) return url_fault("empty host");

  // Finds the colon before the port, passing over those of an IPv6 address: in "[::1]:8080" it is
  // the one at index 5.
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
  std::optional<std::uint32_t> port_value;
  if (colon != std::string_view::npos) {
    if (host.empty()) return url_fault("empty host");
    std::uint32_t port = 0;
    auto digits = host_port.substr(colon + 1);
    for (char c : digits) {
      if (!is_digit(c)) return url_fault("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the 32-bit number cannot wrap however long the text is.
      if (port > 65535) return url_fault("invalid port number");
    }
    if (!digits.empty()) port_value = port;
  } else if (special && host.empty()) {
    return url_fault("empty host");
  }
  url.host = TRY(parse_host(host, special));
  if (at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    auto c = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, c));
    if (c != std::string_view::npos) url.password = std::string(userinfo.substr(c + 1));
  }
  // a port that is the scheme's default is not kept
  if (port_value && port_default(url.scheme) != int(*port_value)) url.port = int(*port_value);
  split_tail(url, rest.substr(authority.size()), special);
  return url;
}

std::optional<int> port_default(std::string_view scheme) { return default_port(scheme); }

}  // namespace

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// None without a host. Unlike origin, it also answers for non-special schemes, and it leaves out a
// default port that the given Url still holds.
std::optional<std::string> origin_text(const Url& url) {
  if (url.host.empty()) return std::nullopt;
  std::string out = url.scheme + "://" + url.host;
  if (url.port && url.port != default_port(url.scheme)) out += ":" + std::to_string(*url.port);
  return out;
}

bool Url::special() const {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

util::Result<Url> parse(std::string_view text) { return parse_absolute_url(text); }

namespace {

bool is_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }
bool is_double_dot(std::string_view segment) {
  if (segment.size() < 2 || segment.size() > 6) return false;
  std::string lowered = util::ascii_lower(segment);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// "." and ".." segments applied, so that a reference cannot name a path the
// server would read differently from the one checked here.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t b = path.empty() || path[0] != '/' ? 0 : 1;
  for (;;) {
    auto e = path.find('/', b);
    bool last = e == std::string_view::npos;
    auto segment = path.substr(b, last ? std::string_view::npos : e - b);
    // A ".." takes back the segment before it, or nothing at the root. In last place it leaves an
    // empty segment, which keeps the closing slash: "/a/b/.." gives "/a/", and "/a/../../c" gives
    // "/c".
    if (is_double_dot(segment)) {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.push_back({});
    } else if (is_dot(segment)) {
      if (last) kept.push_back({});
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    b = e + 1;
  }
  std::string out;
  for (auto segment : kept) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// The reference as the parser reads text: outer controls and spaces gone, tabs
// and line breaks dropped wherever they are.
std::string clean_reference(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool has_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  return i < s.size() && s[i] == ':';
}

}  // namespace

// Tries the forms of a reference in turn: own scheme, own host, empty, fragment only, query only,
// path. The order matters: "//host" has to be caught before the test for a single leading slash.
util::Result<Url> resolve(const Url& base, std::string_view reference) {
  std::string ref = clean_reference(reference);
  const bool special = base.special();
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (has_scheme(ref)) {
    Url url = TRY(parse(ref));
    if (url.special() && url.scheme != "file") url.path = remove_dot_segments(url.path);
    return url;
  }
  if (!special && (base.path.empty() || base.path[0] != '/')) return util::fail("relative URL without a base");
  if (ref.size() >= 2 && is_slash(ref[0]) && is_slash(ref[1])) {
    Url url = TRY(parse(base.scheme + ":" + ref));
    if (url.special() && url.scheme != "file") url.path = remove_dot_segments(url.path);
    return url;
  }
  // Credentials, host and port carry over from the base, but its fragment does not.
  Url url = base;
  url.fragment.reset();
  if (ref.empty()) return url;
  if (ref[0] == '#') {
    url.fragment = ref.substr(1);
    return url;
  }
  url.query.reset();
  if (ref[0] == '?') {
    // The joined text is a temporary that lasts until the call returns, so split_tail can
    // overwrite url.path while reading it.
    split_tail(url, url.path + ref, special);
    return url;
  }
  std::string tail;
  if (is_slash(ref[0])) {
    tail = ref;
  } else {
    // The reference replaces what follows the last slash: "/a/b/c" with "../x" gives "/a/b/../x",
    // which dot removal turns into "/a/x".
    auto cut = base.path.rfind('/');
    tail = (cut == std::string::npos ? std::string("/") : base.path.substr(0, cut + 1)) + ref;
  }
  split_tail(url, tail, special);
  // Done after the split, so dots and slashes in the query or fragment are left alone.
  url.path = remove_dot_segments(url.path);
  return url;
}

// "null" for file, for schemes outside these five and for an empty host. A port is written
// whenever it is set; parse has already left out default ones.
std::string origin(const Url& url) {
  bool tuple = url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" || url.scheme == "wss" ||
               url.scheme == "ftp";
  if (!tuple || url.host.empty()) return "null";
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (!host.empty() || special()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

namespace {

// `byte_of` answers the byte the two characters after a "%" stand for, or -1.
template <class ByteOf>
std::string decode_escapes(std::string_view text, bool plus_as_space, ByteOf byte_of) {
  // One pass: what an escape yields is not read again, so "%2541" gives "%41", and "%2B" stays a
  // plus even with `plus_as_space`. A malformed or cut-off escape is copied unchanged.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int byte = -1;
    if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && (byte = byte_of(text[i + 1], text[i + 2])) >= 0) {
      out.push_back(char(byte));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  return decode_escapes(text, plus_as_space, [](char a, char b) {
    return hex_value(a) >= 0 && hex_value(b) >= 0 ? hex_value(a) * 16 + hex_value(b) : -1;
  });
}

// As percent_decode, but a "+" in place of the first hex digit reads as 0: "%+a" gives byte 10.
// Other plus signs stay.
std::string percent_decode_signed(std::string_view text) {
  return decode_escapes(text, false, [](char a, char b) {
    int hi = a == '+' ? 0 : hex_value(a), lo = hex_value(b);
    return hi >= 0 && lo >= 0 ? hi * 16 + lo : -1;
  });
}

// None at the first malformed or cut-off escape, as in "100%", which percent_decode would keep.
// Plus signs stay.
std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return std::nullopt;
    out.push_back(char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
    i += 2;
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its name or value. Empty pieces
// are skipped, and a missing "=" means an empty value: "a=1&&b" gives a with "1" and b with
// nothing. Order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      auto k = eq == std::string_view::npos ? piece : piece.substr(0, eq);
      auto v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(percent_decode(k, true), percent_decode(v, true));
    }
    start = amp + 1;
  }
  return out;
}

// Appends to `out`. Letters, digits and bytes in `kept` pass; the rest become upper-case %XX, so a
// UTF-8 "é" gives "%C3%A9". `kept` is tested before the plus rule, so a space listed there stays a
// space.
void percent_encode(std::string& out, std::string_view text, std::string_view kept, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c != 0 && kept.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

void form_encode(std::string& out, std::string_view text) { percent_encode(out, text, "*-._", true); }

std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its "=", so `out` is empty only before the first pair, even when
    // names are empty.
    if (!out.empty()) out += '&';
    form_encode(out, name);
    out += '=';
    form_encode(out, value);
  }
  return out;
}

std::string query_escape(std::string_view text) {
  std::string out;
  percent_encode(out, text, "-._~");
  return out;
}

}  // namespace util::url
