// Absolute URLs of the special schemes (http, https, ws, wss, ftp, file) and
// others, parsed the way web browsers do for the parts this application reads.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace util::url {

struct Url {
  std::string scheme;    // lower case
  std::string username;  // as written (percent-encoded)
  std::string password;
  std::string host;      // lower case; IPv6 in brackets; IPv4 in dotted decimal
  std::optional<int> port;  // absent when not written or the scheme's default
  std::string path;      // "/" at least for special schemes
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool special() const;
  std::string serialize() const;
};

// Fault descriptions: "empty host", "invalid international domain name",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "relative URL without a base".
util::Result<Url> parse(std::string_view text);

// A reference (absolute, scheme-relative, path-absolute, path-relative, query or
// fragment only) resolved against `base`, dot segments of the path applied.
util::Result<Url> resolve(const Url& base, std::string_view reference);

// The serialised origin: "scheme://host[:port]" for http, https, ws, wss and
// ftp (the port only when it is not the scheme's default), "null" for any other
// URL, whose origin is opaque.
std::string origin(const Url& url);

std::optional<int> default_port(std::string_view scheme);
// "scheme://host[:port]", the port only when it is not the scheme's default;
// none without a host.
std::optional<std::string> origin_text(const Url& url);

// application/x-www-form-urlencoded pairs, percent escapes and "+" decoded.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);
// The pairs serialised back as application/x-www-form-urlencoded text
// (alphanumerics and *-._ kept, space as "+", every other byte %XX).
std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);
// The byte serialiser behind it, appending one name or value to `out`.
void form_encode(std::string& out, std::string_view text);
// Appends the text with ASCII letters, digits and the bytes of `kept` as they
// are, every other byte as "%XX" (upper-case), a space as "+" when asked.
void percent_encode(std::string& out, std::string_view text, std::string_view kept, bool space_as_plus = false);
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// One query value: ASCII letters, digits and "-._~" kept, every other byte
// (a space included) as "%XX" in upper case.
std::string query_escape(std::string_view text);
// percent_decode, where the two characters after a "%" may also be "+" and one
// hexadecimal digit (read as a signed number: "%+A" is the byte 0x0A). Some
// agents name folders after paths encoded so, and read them back this way.
std::string percent_decode_signed(std::string_view text);
// Every "%" followed by two hexadecimal digits, else none ("+" stays).
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace util::url
