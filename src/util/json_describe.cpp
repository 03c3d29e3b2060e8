/*
 * Words the mismatch between a JSON value and the type a reader expected. check_integer picks
 * between the two messages: invalid_type when the value is no integer, invalid_value when it is
 * one outside the range. Both name the found value through describe_json_value, which leaves
 * floating point numbers to format_float_shortest.
 */
#include "util/json_describe.hpp"

#include "util/quoted.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace util {

std::string format_float_shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars yields the fewest digits that read back as the same double. The
  // code below only rearranges them.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // "-1.2345e+07"
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars rejects a leading "+", so it is stepped over; a "-" is left for it to read.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp10);
  const int length = int(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  // 1234.5 arrives as "1.2345e+03": digits 12345, k = 3 - 4 = -1, kk = 5 - 1 = 4, so the point
  // goes after the fourth digit.
  const int kk = length + k;           // position of the decimal point
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(std::size_t(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, std::size_t(kk));
    out += '.';
    out += digits.substr(std::size_t(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.001 has the digit 1 and kk = -2, so two zeros come before it. 1e-7 has kk = -6 and takes
    // the exponent form below.
    out += "0.";
    out.append(std::size_t(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string describe_json_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: return "null";
    case T::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case T::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case T::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case T::number_float: return fmt::format("floating point `{}`", format_float_shortest(value.get<double>()));
    case T::string: return "string " + util::quoted(value.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    case T::discarded: break;
  }
  return "unknown value";
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected);
}

std::optional<std::string> check_integer(const nlohmann::json& value, std::int64_t min,
                                         std::uint64_t max, std::string_view type_name) {
  // This test must come first, because is_number_integer() is also true for unsigned values, and
  // those above the signed maximum would not survive the read as int64.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > max) return invalid_value(value, type_name);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // The sign is tested before the cast, since -1 as uint64 would exceed any smaller max even
    // where min allows it.
    if (v < min || (v >= 0 && std::uint64_t(v) > max)) return invalid_value(value, type_name);
    return std::nullopt;
  }
  // Floating point numbers end here too, so 1.0 is refused as a wrong type, not converted.
  return invalid_type(value, type_name);
}

}  // namespace util
