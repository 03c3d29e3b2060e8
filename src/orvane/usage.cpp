// The usage document of the maker's service, read leniently: every member is
// optional, numbers may come as numeric strings, a wrong shape gives defaults.
#include <charconv>
#include <cmath>
#include <limits>

#include "orvane/orvane.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace orvane {

// Turns a loosely shaped usage document into a fixed set of members that a reader can rely on. The
// json_*_at readers walk a path and give nullopt for anything absent or unusable; the small
// builders above parse_usage turn those results into JSON nulls, totals, windows and lists.
// parse_usage only assembles them and has no failure path. fetch_usage is the entry that needs the
// network: it resolves the stored key, requests the document and hands it to parse_usage. Pointers
// returned by json_at point into the document, which must outlive them.
const json* json_at(const json& value, std::initializer_list<std::string_view> path) {
  const json* at = &value;
  for (auto name : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Text that is blank after trimming counts as absent, so callers can chain a fallback on nullopt
// alone.
std::optional<std::string> json_str_at(const json& value, std::initializer_list<std::string_view> path) {
  auto at = json_at(value, path);
  if (!at || !at->is_string()) return std::nullopt;
  auto text = util::trim_unicode_space(at->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<double> json_f64_at(const json& value, std::initializer_list<std::string_view> path) {
  auto at = json_at(value, path);
  if (!at) return std::nullopt;
  if (at->is_number()) return at->get<double>();
  if (!at->is_string()) return std::nullopt;
  auto text = util::trim_unicode_space_view(at->get_ref<const std::string&>());
  // from_chars does not accept a leading plus sign, so it is removed first: "+1.5" reads as 1.5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed, so "12 USD" is rejected instead of read as 12. Words such as
  // "inf" and "nan" do parse as doubles; number() later turns them into null.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> json_u64_at(const json& value, std::initializer_list<std::string_view> path) {
  auto at = json_at(value, path);
  if (!at) return std::nullopt;
  // Must come before the next test, because is_number_integer is also true for unsigned values.
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  if (at->is_number_integer()) return std::nullopt;  // negative
  if (at->is_number_float()) {
    double d = at->get<double>();
    if (std::isnan(d) || d < 0) return std::nullopt;
    // The constant is 2 to the 64th, the first double too large for the type. Converting such a
    // value would be undefined, so it is capped at the maximum; below it the fraction is dropped,
    // and 2.9 gives 2.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  if (!at->is_string()) return std::nullopt;
  auto text = util::trim_unicode_space_view(at->get_ref<const std::string&>());
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Strings are stricter than JSON numbers: "2.9" leaves ".9" unread and gives nullopt, and so
  // does a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

namespace {

json number(std::optional<double> d) {
  // JSON has no form for NaN or infinity, so these become null just like a missing value.
  if (!d || !std::isfinite(*d)) return nullptr;
  return *d;
}
json text(std::optional<std::string> s) { return s ? json(std::move(*s)) : json(nullptr); }

std::optional<double> cost_of(const json& v) {
  // An actual_cost of 0 is still a value and wins; cost is consulted only when actual_cost is
  // absent or unreadable.
  if (auto actual = json_f64_at(v, {"actual_cost"})) return actual;
  return json_f64_at(v, {"cost"});
}

json usage_totals(const json& doc, std::string_view period) {
  const json* p = json_at(doc, {"usage", period});
  // Stands in for a missing period, so the result keeps its three members with null in each
  // instead of disappearing.
  static const json empty = json::object();
  const json& v = p ? *p : empty;
  return json{{"cost", number(cost_of(v))},
              {"requests", util::json_or_null<json>(json_u64_at(v, {"requests"}))},
              {"totalTokens", util::json_or_null<json>(json_u64_at(v, {"total_tokens"}))}};
}

json usage_window(const json& doc, std::string_view limit, std::string_view used, bool weekly) {
  auto l = json_f64_at(doc, {"subscription", limit});
  auto u = json_f64_at(doc, {"subscription", used});
  // The window is null as a whole only when both numbers are missing. With one of them present,
  // the object is built and the other is null.
  if (!l && !u) return nullptr;
  return json{{"limit", number(l)},
              {"used", number(u)},
              {"remaining", nullptr},
              {"resetAt", weekly ? text(json_str_at(doc, {"subscription", "weekly_window_start"})) : json(nullptr)}};
}

// The window name is required: an entry without one gives nullopt and list_of drops it, while
// unreadable numbers merely become null.
std::optional<json> parse_rate_limit(const json& v) {
  auto window = json_str_at(v, {"window"});
  if (!window) return std::nullopt;
  return json{{"window", *window},
              {"limit", number(json_f64_at(v, {"limit"}))},
              {"used", number(json_f64_at(v, {"used"}))},
              {"remaining", number(json_f64_at(v, {"remaining"}))},
              {"resetAt", text(json_str_at(v, {"reset_at"}))}};
}

// The label is both the member looked up and the member written, so "date" serves the daily list
// and "model" the model list. An entry lacking it is dropped.
std::optional<json> parse_counted(const json& v, const char* label) {
  auto name = json_str_at(v, {label});
  if (!name) return std::nullopt;
  return json{{label, *name},
              {"cost", number(cost_of(v))},
              {"requests", util::json_or_null<json>(json_u64_at(v, {"requests"}))},
              {"totalTokens", util::json_or_null<json>(json_u64_at(v, {"total_tokens"}))}};
}

// A missing member, or one that is not an array, gives an empty array, never null. Entries for
// which read returns nullopt are skipped and the rest keep their order.
template <class F>
json list_of(const json& doc, std::string_view member, F&& read) {
  json out = json::array();
  auto at = json_at(doc, {member});
  if (!at || !at->is_array()) return out;
  for (const auto& item : *at)
    if (auto r = read(item)) out.push_back(std::move(*r));
  return out;
}

}  // namespace

json parse_usage(const json& doc) {
  json out = json::object();
  auto valid = json_at(doc, {"isValid"});
  // Only a literal false makes the account invalid. A missing isValid, or the string "false",
  // counts as valid.
  out["valid"] = !(valid && valid->is_boolean() && !valid->get<bool>());
  out["mode"] = json_str_at(doc, {"mode"}).value_or("unrestricted");
  auto plan = json_str_at(doc, {"planName"});
  if (!plan) plan = json_str_at(doc, {"plan_name"});
  out["planName"] = text(plan);
  out["unit"] = json_str_at(doc, {"unit"}).value_or("USD");
  out["remaining"] = number(json_f64_at(doc, {"remaining"}));
  auto expires = json_str_at(doc, {"expires_at"});
  // The top-level date takes precedence over the one inside the subscription.
  if (!expires) expires = json_str_at(doc, {"subscription", "expires_at"});
  out["expiresAt"] = text(expires);
  out["today"] = usage_totals(doc, "today");
  out["total"] = usage_totals(doc, "total");
  out["weekly"] = usage_window(doc, "weekly_limit_usd", "weekly_usage_usd", true);
  out["monthly"] = usage_window(doc, "monthly_limit_usd", "monthly_usage_usd", false);
  out["daily"] = usage_window(doc, "daily_limit_usd", "daily_usage_usd", false);
  out["rateLimits"] = list_of(doc, "rate_limits", parse_rate_limit);
  out["dailyUsage"] = list_of(doc, "daily_usage", [](const json& v) { return parse_counted(v, "date"); });
  out["modelStats"] = list_of(doc, "model_stats", [](const json& v) { return parse_counted(v, "model"); });
  return out;
}

util::Result<json> fetch_usage(const Locations& where) {
  auto stored = load_stored_key(where.stored_key);
  auto key = resolve_api_key(where.key_file, stored);
  if (!key) return util::fail("还没有保存密钥");
  Request req;
  req.timeout = std::chrono::seconds(15);
  req.base_url = normalize_base_url(stored.base_url);
  req.path = "/usage";
  req.key = *key;
  req.not_found_hint = "上游没有开放用量查询接口";
  auto value = request_json(req);
  if (!value) return util::fail(value.error());
  return parse_usage(*value);
}

}  // namespace orvane
