/*
 * Reads loosely typed JSON values as numbers or text and builds percent-encoded GitHub addresses.
 * A member lookup hands on a pointer, null when the member is absent, and the number readers treat
 * that like a JSON null. Text must pass a strict literal check before it is converted, and what is
 * no number travels as NaN until a fallback, a JSON null or a zero takes its place. The address
 * builders take their base from services() and encode the path piece by piece.
 */
#include "skills_hub/values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "skills_hub/services.hpp"
#include "util/lowercase.hpp"
#include "util/pieces.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace skills_hub::core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, digits with an optional fraction (at least one digit in all),
// an optional exponent; nothing else.
bool is_decimal_literal(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  // Digits on either side of the point count together, so "5." and ".5" pass, while "+" and "."
  // stop here.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

double parse_decimal(std::string_view text) {
  auto t = util::trim_unicode_space_view(text);
  if (t.empty()) return 0;
  if (!is_decimal_literal(t)) return std::numeric_limits<double>::quiet_NaN();
  // from_chars accepts a leading minus but no plus. The literal check allowed one sign at most, so
  // a digit or a point comes next.
  if (t.front() == '+') t.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // Out of range: from_chars leaves the value alone; the literal still names
  // a number beyond every double, or one too small to tell from zero.
  if (ec == std::errc::result_out_of_range) {
    bool negative = t.front() == '-';
    auto exp = t.find_first_of("eE");
    // The minus is searched from the exponent mark on, so the number's own sign does not count:
    // "-1e400" is not tiny and gives negative infinity, "1e-400" gives 0.
    bool tiny = exp != std::string_view::npos && t.find('-', exp) != std::string_view::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc() || end != t.data() + t.size()) return std::numeric_limits<double>::quiet_NaN();
  return out;
}

}  // namespace

// The pointer refers into `value` and holds only while that object lives unchanged. A member that
// is present but null gives a non-null pointer to a JSON null.
const ojson* member(const ojson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string member_text(const ojson& value, std::string_view key) { return value_to_string(member(value, key)); }

double value_as_f64(const ojson* value) {
  if (!value || value->is_null()) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return parse_decimal(value->get_ref<const std::string&>());
  return std::numeric_limits<double>::quiet_NaN();
}

double number_or(const ojson* value, double fallback) {
  if (!value || value->is_null()) return fallback;
  double n = value_as_f64(value);
  // The text "0" and false also end in the fallback, since both read as 0; an infinity is returned
  // as it is.
  if (n == 0 || std::isnan(n)) return fallback;
  return n;
}

ojson json_number(double number) {
  if (!std::isfinite(number)) return nullptr;
  // 9e15 lies below 2^53, where a double still holds every whole number exactly, so the cast loses
  // nothing: 3.0 becomes 3.
  if (std::trunc(number) == number && std::fabs(number) <= 9e15) return static_cast<std::int64_t>(number);
  return number;
}

std::int64_t truncate_i64(double number) {
  if (std::isnan(number)) return 0;
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  // 2^63 is exact as a double but one more than the largest result, hence >= here. At the lower
  // end -2^63 itself fits and reaches the cast, which would be undefined outside the range.
  if (number >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (number < -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

bool eq_ignore_case(std::string_view a, std::string_view b) {
  return a == b || util::to_lower_full(a) == util::to_lower_full(b);
}

std::string form_encode(std::string_view text) {
  std::string out;
  util::url::form_encode(out, text);
  return out;
}

std::string component_encode(std::string_view text) {
  std::string out;
  util::url::percent_encode(out, text, "-_.!~*'()");
  return out;
}

std::string encode_repo_path(std::string_view path) {
  auto pieces = util::split_pieces(path, '/');
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '/';
    // Component encoding would turn "/" into %2F, so the separators are put back by hand: "a b/c"
    // becomes "a%20b/c".
    out += component_encode(pieces[i]);
  }
  return out;
}

std::string github_blob_url(std::string_view owner, std::string_view repo, std::string_view branch,
                            std::string_view path) {
  // Only the path is encoded; owner, repo and branch go in as given, so a branch "x/y" keeps its
  // slash.
  return fmt::format("{}/{}/{}/blob/{}/{}", services().github_web_base, owner, repo, branch, encode_repo_path(path));
}

std::string github_raw_url(std::string_view owner, std::string_view repo, std::string_view branch,
                           std::string_view path) {
  return fmt::format("{}/{}/{}/{}/{}", services().github_raw_base, owner, repo, branch, encode_repo_path(path));
}

}  // namespace skills_hub::core
