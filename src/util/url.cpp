#include "util/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace util::url {

namespace {

bool is_special(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
         c == '|' || c == '%' || c < 0x20 || c == 0x7f;
}

// IPv4 in the forms browsers accept: decimal, with "0x" hex or leading-zero octal parts.
std::optional<std::optional<std::string>> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!parts.empty() && parts.back().empty() && parts.size() > 1) parts.pop_back();
  // only a host whose last part is numeric is an IPv4 address at all
  auto last = parts.back();
  auto numeric = [](std::string_view p) {
    if (p.empty()) return false;
    if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
      return std::all_of(p.begin() + 2, p.end(), [](char c) { return std::isxdigit((unsigned char)c); });
    return std::all_of(p.begin(), p.end(), [](char c) { return std::isdigit((unsigned char)c); });
  };
  if (!numeric(last)) return std::optional<std::string>{};  // not an address: a domain
  if (parts.size() > 4) return std::nullopt;
  std::vector<unsigned long long> nums;
  for (auto p : parts) {
    if (!numeric(p)) return std::nullopt;
    int base = 10;
    std::string_view digits = p;
    if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      digits = p.substr(2);
    } else if (p.size() > 1 && p[0] == '0') {
      base = 8;
      digits = p.substr(1);
    }
    unsigned long long v = 0;
    if (!digits.empty()) {
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    }
    nums.push_back(v);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  unsigned long long limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  unsigned long long ip = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) ip += nums[i] << (8 * (3 - i));
  return std::optional<std::string>{std::to_string((ip >> 24) & 255) + "." + std::to_string((ip >> 16) & 255) +
                                    "." + std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255)};
}

bool valid_ipv6(std::string_view s) {
  // hex groups separated by ":", one "::" at most, optionally an IPv4 tail
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  if (s.rfind("::", 0) == 0) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && std::isxdigit((unsigned char)s[j]) && j - i < 5) ++j;
    if (j < s.size() && s[j] == '.') {
      // IPv4 tail
      auto tail = parse_ipv4(s.substr(i));
      if (!tail || !*tail || std::count(s.begin() + long(i), s.end(), '.') != 3) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    if (j == s.size()) {
      i = j;
      break;
    }
    if (s[j] != ':') return false;
    if (j + 1 < s.size() && s[j + 1] == ':') {
      if (compressed) return false;
      compressed = true;
      i = j + 2;
      if (i == s.size()) break;
    } else {
      i = j + 1;
      if (i == s.size()) return false;
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

}  // namespace

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special(scheme); }

util::Result<Url> parse(std::string_view input) {
  // leading and trailing C0 controls and spaces are ignored; tabs and newlines inside are removed
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

  Url url;
  size_t colon = text.find(':');
  bool scheme_ok = colon != std::string::npos && colon > 0 && std::isalpha((unsigned char)text[0]);
  if (scheme_ok) {
    for (size_t i = 0; i < colon; ++i) {
      char c = text[i];
      if (!(std::isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.')) scheme_ok = false;
    }
  }
  if (!scheme_ok) return util::fail("relative URL without a base");
  url.scheme = lower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  bool special = is_special(url.scheme);

  auto take_tail = [&](std::string_view& s) {
    if (auto h = s.find('#'); h != std::string_view::npos) {
      url.fragment = std::string(s.substr(h + 1));
      s = s.substr(0, h);
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
      url.query = std::string(s.substr(q + 1));
      s = s.substr(0, q);
    }
  };

  bool has_authority = false;
  if (special) {
    // special schemes take any number of slashes (or backslashes) before the authority
    size_t n = 0;
    while (n < rest.size() && (rest[n] == '/' || rest[n] == '\\')) ++n;
    if (n == 0 && url.scheme != "file") {
      // "http:host" still has an authority for special schemes
    }
    rest = rest.substr(n);
    has_authority = true;
  } else if (rest.rfind("//", 0) == 0) {
    rest = rest.substr(2);
    has_authority = true;
  }

  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
           !(special && rest[end] == '\\'))
      ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (auto c = userinfo.find(':'); c != std::string_view::npos) {
        url.username = std::string(userinfo.substr(0, c));
        url.password = std::string(userinfo.substr(c + 1));
      } else {
        url.username = std::string(userinfo);
      }
    }
    std::string_view host = authority;
    std::optional<std::string_view> port_text;
    if (!host.empty() && host.front() == '[') {
      auto close = host.find(']');
      if (close == std::string_view::npos) return util::fail("invalid IPv6 address");
      auto inner = host.substr(1, close - 1);
      if (!valid_ipv6(inner)) return util::fail("invalid IPv6 address");
      url.host = "[" + lower(inner) + "]";
      auto after = host.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return util::fail("invalid IPv6 address");
        port_text = after.substr(1);
      }
    } else {
      if (auto c = host.rfind(':'); c != std::string_view::npos) {
        port_text = host.substr(c + 1);
        host = host.substr(0, c);
      }
      std::string decoded = percent_decode(host);
      if (decoded.empty()) {
        if (special && url.scheme != "file") return util::fail("empty host");
      }
      for (unsigned char c : decoded) {
        if (c >= 0x80) return util::fail("invalid international domain name");
        if (forbidden_host_char(c)) return util::fail("invalid domain character");
      }
      std::string lowered = lower(decoded);
      if (special && !lowered.empty()) {
        auto v4 = parse_ipv4(lowered);
        if (!v4) return util::fail("invalid IPv4 address");
        url.host = *v4 ? **v4 : lowered;
      } else {
        url.host = special ? lowered : std::string(host);
      }
    }
    if (port_text && !port_text->empty()) {
      int port = 0;
      auto [p, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
      if (ec != std::errc() || p != port_text->data() + port_text->size() || port > 65535 || port < 0)
        return util::fail("invalid port number");
      if (default_port(url.scheme) != port) url.port = port;
    }
  }

  take_tail(rest);
  std::string path(rest);
  if (special) {
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty()) path = "/";
  }
  url.path = path;
  return url;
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

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit((unsigned char)text[i + 1]) &&
               std::isxdigit((unsigned char)text[i + 2])) {
      out.push_back(char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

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

}  // namespace util::url
