/*
 * Turns a scalar's tag and text into a typed JSON value. The tag decides first: a plain scalar, or
 * one tagged null, bool, int or float, goes through the schema matcher, and the rest stays text.
 * The matcher tries null, bool, decimal, octal, hex and float in that order, then falls back to
 * the string itself.
 */
#include "util/yaml_scalar.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include <yaml-cpp/yaml.h>

namespace util {

namespace {

bool yaml_one_of(const std::string& s, std::initializer_list<const char*> options) {
  return std::any_of(options.begin(), options.end(), [&](const char* o) { return s == o; });
}

bool yaml_all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// Gives the index just past the run; a result equal to i means no digit stood there, which is how
// yaml_is_float notices a missing part.
std::size_t yaml_digit_run(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// [-+]?[0-9]+
bool yaml_is_decimal(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  return i < s.size() && yaml_digit_run(s, i) == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool yaml_is_float(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i < s.size() && s[i] == '.') {
    auto end = yaml_digit_run(s, i + 1);
    if (end == i + 1) return false;
    i = end;
  } else {
    auto end = yaml_digit_run(s, i);
    if (end == i) return false;
    i = end;
    // Digits after this dot are optional, so "1." is a float, while a lone "." fails in the branch
    // above.
    if (i < s.size() && s[i] == '.') i = yaml_digit_run(s, i + 1);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    auto end = yaml_digit_run(s, i);
    if (end == i) return false;
    i = end;
  }
  return i == s.size();
}

// A plain scalar typed by the YAML 1.2 core schema.
nlohmann::ordered_json yaml_core_schema_scalar(const std::string& s) {
  if (s.empty() || yaml_one_of(s, {"~", "null", "Null", "NULL"})) return nullptr;
  if (yaml_one_of(s, {"true", "True", "TRUE"})) return true;
  if (yaml_one_of(s, {"false", "False", "FALSE"})) return false;
  auto integer = [&](std::string_view digits, int base, bool negative) -> nlohmann::ordered_json {
    // strtoll and strtoull set errno on overflow but do not clear it on success, so a stale ERANGE
    // would push a good number onto the double path.
    errno = 0;
    std::string d(digits);
    if (negative) {
      // The sign is put back before parsing so that -9223372036854775808 still fits; its magnitude
      // alone would overflow long long.
      long long v = std::strtoll(("-" + d).c_str(), nullptr, base);
      if (errno != ERANGE) return v;
    } else {
      unsigned long long v = std::strtoull(d.c_str(), nullptr, base);
      if (errno != ERANGE) return v;
    }
    return std::strtod((negative ? "-" + d : d).c_str(), nullptr);  // too wide for 64 bits
  };
  // Decimal comes before float because 12 matches both patterns. A leading zero changes nothing:
  // 010 is 10.
  if (yaml_is_decimal(s)) {
    bool negative = s[0] == '-';
    std::string_view digits(s);
    if (s[0] == '-' || s[0] == '+') digits.remove_prefix(1);
    return integer(digits, 10, negative);
  }
  // The prefixed forms take no sign: 0o17 is 15, but -0o17 ends as text.
  if (s.size() > 2 && s.starts_with("0o") && yaml_all_of(std::string_view(s).substr(2), "01234567"))
    return integer(std::string_view(s).substr(2), 8, false);
  if (s.size() > 2 && s.starts_with("0x") && yaml_all_of(std::string_view(s).substr(2), "0123456789abcdefABCDEF"))
    return integer(std::string_view(s).substr(2), 16, false);
  if (yaml_is_float(s)) return std::strtod(s.c_str(), nullptr);
  // Everything else, ".inf" and ".nan" included (JSON has neither), is text.
  return s;
}

}  // namespace

nlohmann::ordered_json yaml_scalar_value(const YAML::Node& node) {
  const auto& tag = node.Tag();
  const auto& text = node.Scalar();
  if (tag == "?") return yaml_core_schema_scalar(text);  // plain
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;  // quoted, or explicitly a string
  // The tag does not force its type: !!int on abc still yields the text "abc".
  if (tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:int" ||
      tag == "tag:yaml.org,2002:float")
    return yaml_core_schema_scalar(text);
  return text;
}

bool yaml_is_text(const YAML::Node& node) {
  return node.IsScalar() && yaml_scalar_value(node).is_string();
}

}  // namespace util
