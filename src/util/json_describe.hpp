// Texts that describe why a JSON value does not fit the type a reader wanted,
// worded the way the front end has always received them:
//   "invalid type: null, expected a string"
//   "invalid value: integer `-1`, expected u32"
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace util {

// The found value as these texts name it: "null", "boolean `true`",
// "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// The shortest text that reads back as the same double, in the notation those
// texts use ("1.0", "1.5", "1e21", "1.8446744073709552e19", "1e-7").
std::string format_float_shortest(double value);

std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(const nlohmann::json& found, std::string_view expected);

// Integer readers of a fixed width. `type_name` is the expectation's name
// ("u16", "i32", "u32", "i64", "u64"); nullopt means the value fits.
std::optional<std::string> check_integer(const nlohmann::json& value, std::int64_t min,
                                         std::uint64_t max, std::string_view type_name);

}  // namespace util
