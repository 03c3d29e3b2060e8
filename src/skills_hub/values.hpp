// Lenient reading of the hub's generic JSON values, the two percent-encodings
// and the shapes of GitHub addresses.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "skills_hub/record_keys.hpp"

namespace skills_hub::core {

using ojson = nlohmann::ordered_json;

// The member `key` of an object, or null when absent (or not an object).
const ojson* member(const ojson& value, std::string_view key);
// value_to_string of that member.
std::string member_text(const ojson& value, std::string_view key);

// null 0, false 0, true 1, a number its value, a text trimmed (empty 0, else a
// decimal literal: optional sign, "+" included, digits with an optional
// fraction and exponent; anything else, "inf" and "nan" included, NaN);
// arrays and objects NaN. Absent reads as null.
double value_as_f64(const ojson* value);
// value_as_f64 of a present, non-null value unless that is 0 or NaN; else `fallback`.
double number_or(const ojson* value, double fallback);
// A whole number of magnitude at most 9e15 as a JSON integer, other finite
// numbers as floating point, NaN and the infinities as null.
ojson json_number(double number);
// The number truncated toward zero into a signed 64-bit integer, saturated at
// the range's ends, NaN as 0.
std::int64_t truncate_i64(double number);
bool eq_ignore_case(std::string_view a, std::string_view b);

// application/x-www-form-urlencoded bytes (space "+").
std::string form_encode(std::string_view text);
// What encodeURIComponent keeps (A-Z a-z 0-9 - _ . ! ~ * ' ( )), the rest %XX.
std::string component_encode(std::string_view text);
// Each "/"-piece component-encoded.
std::string encode_repo_path(std::string_view path);
std::string github_blob_url(std::string_view owner, std::string_view repo, std::string_view branch,
                            std::string_view path);
std::string github_raw_url(std::string_view owner, std::string_view repo, std::string_view branch,
                           std::string_view path);

}  // namespace skills_hub::core
