/*
 * Builds tool titles, finds the error text of an event and tests for plan mode. The error search
 * runs through member and text_member, which answer "absent" for a value of the wrong kind, so an
 * event of any JSON shape can be passed in.
 */
#include "engine/run/event_text.hpp"

#include <nlohmann/json.hpp>

#include "engine/run/adapter.hpp"
#include "engine/run/launch.hpp"
#include "util/utf8.hpp"

namespace engine {

std::string title_with_detail(std::string_view name, const std::optional<std::string>& detail) {
  if (!detail) return std::string(name);
  std::string d = util::trim_ascii_space_string(*detail);
  if (d.empty() || d == name) return std::string(name);
  std::string joined = std::string(name) + " \u00b7 " + d;
  // The cut counts the name and separator too, so a long name leaves less room for the detail; a
  // name returned alone is not cut.
  return std::string(util::prefix_chars(joined, 120));
}

namespace {

template <class J>
std::optional<std::string> text_member(const J& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string t = util::trim_ascii_space_string(it->template get_ref<const std::string&>());
  // A blank text counts as absent, which lets error_message go on to its next candidate.
  if (t.empty()) return std::nullopt;
  return t;
}

template <class J>
const J* member(const J& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// With nested {"data"}, the event {"errorMessage":"a","data":{"error":"b"}} gives "a"; had data
// its own errorMessage, that would win.
template <class J>
std::optional<std::string> error_message(const J& event, const std::vector<std::string>& nested) {
  for (auto& k : nested)
    if (auto* m = member(event, k))
      if (auto t = text_member(*m, "errorMessage")) return t;
  if (auto t = text_member(event, "errorMessage")) return t;
  if (auto* e = member(event, "error"))
    if (auto t = text_member(*e, "message")) return t;
  // A separate second pass, so that a nested error string ranks below the event's own fields.
  for (auto& k : nested)
    if (auto* m = member(event, k))
      if (auto t = text_member(*m, "error")) return t;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> error_message_of(const nlohmann::json& event, const std::vector<std::string>& nested) {
  return error_message(event, nested);
}
std::optional<std::string> error_message_of(const nlohmann::ordered_json& event,
                                            const std::vector<std::string>& nested) {
  return error_message(event, nested);
}

bool is_plan_mode(const std::optional<std::string>& permission_mode) { return permission_mode == "plan"; }
bool is_plan_mode(const LaunchRequest& request) { return is_plan_mode(request.permission_mode); }

}  // namespace engine
