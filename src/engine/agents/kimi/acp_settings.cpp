/*
 * Turns a user's model, effort and permission choices into the values a Kimi ACP session
 * understands. The thinking level is the involved part: the wanted effort is matched against the
 * options the agent listed in its session result, from a plain on/off switch through an exact
 * match to the nearest known level. The functions keep no state, and malformed JSON leads to a
 * fallback value rather than an error.
 */
#include "engine/agents/kimi/acp_settings.hpp"

namespace engine::kimi_acp {

using Json = nlohmann::ordered_json;

// The key's presence in the command's environment wins even when a model was requested, because
// the provider then supplies the model.
std::optional<std::string> session_model(const std::optional<std::string>& model, const ProcessCommand& command) {
  // A variable only marked for removal sets nothing.
  if (command.env && command.env->contains("KIMI_MODEL_API_KEY")) return std::string(kEnvModelSentinel);
  return model;
}

std::optional<std::string> option_value(const Json& option) {
  if (!option.is_object()) return std::nullopt;
  auto it = option.find("value");
  if (it == option.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_option_value(const Json& options, std::string_view text) {
  for (const auto& o : options)
    if (auto v = option_value(o); v && *v == text) return true;
  return false;
}

std::optional<std::size_t> level_index(std::string_view text) {
  for (std::size_t i = 0; i < kThinkingLevels.size(); ++i)
    if (kThinkingLevels[i] == text) return i;
  return std::nullopt;
}

bool is_known_level(std::string_view text) { return level_index(text).has_value(); }

// Text outside kThinkingLevels counts as index 4, "medium". The smaller index is taken from the
// larger because the type is unsigned and would wrap.
std::size_t level_distance(std::string_view value, std::string_view effort) {
  auto v = level_index(value).value_or(4);
  auto e = level_index(effort).value_or(4);
  return v > e ? v - e : e - v;
}

std::string thinking_value(std::string_view effort, const Json& result) {
  const std::string e(effort);
  if (!result.is_object()) return e;
  auto list = result.find("configOptions");
  if (list == result.end() || !list->is_array()) return e;
  const Json* thinking = nullptr;
  for (const auto& entry : *list)
    if (entry.is_object() && entry.contains("id") && entry["id"] == "thinking") {
      thinking = &entry;
      break;
    }
  if (!thinking) return e;
  auto options_it = thinking->find("options");
  if (options_it == thinking->end() || !options_it->is_array()) return e;
  const Json& options = *options_it;
  const bool disables = e == "off" || e == "none";

  // Looks past leading "off" entries at the first other option. If that is "on", the list is
  // treated as a switch, so "high" becomes "on" even if "high" is listed later.
  for (const auto& o : options) {
    auto v = option_value(o);
    if (v && *v == "off") continue;
    if (v && *v == "on" && !disables) return "on";
    break;
  }
  if (has_option_value(options, e)) return e;
  if (e == "none" && has_option_value(options, "off")) return "off";
  if (!disables && has_option_value(options, "on")) return "on";

  // Nearest level by index; a tie keeps the earlier option. With "low" (3) and "high" (5) offered,
  // "max" (7) has distances 4 and 2 and gives "high".
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const auto& o : options) {
    auto v = option_value(o);
    if (!v || !is_known_level(*v)) continue;
    auto d = level_distance(*v, e);
    if (!best || d < best_distance) {
      best = *v;
      best_distance = d;
    }
  }
  if (best) return *best;
  for (const auto& o : options)
    if (auto v = option_value(o)) return *v;
  return e;
}

std::string mode_id(const std::optional<std::string>& permission_mode) {
  // The Kimi adapter's modes: "auto", "plan", "bypass" (else "auto").
  return permission_mode && *permission_mode == "plan" ? "plan" : "yolo";
}

}  // namespace engine::kimi_acp
