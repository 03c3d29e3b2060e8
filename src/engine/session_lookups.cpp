/*
 * Read-only lookups in parsed TOML and JSON settings, holding no state between calls. A missing or
 * wrongly typed value is passed over or answers none, null or false, so one malformed entry does
 * not hide a good one after it.
 */
#include "engine/session_lookups.hpp"

#include "engine/codex_key.hpp"

#include "util/utf8.hpp"

namespace engine::lookups {

bool is_valid_env_var_name(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  // ASCII only: "_KEY1" passes, "1KEY" and the empty name fail.
  if (name.empty() || !letter(name.front())) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::optional<std::string> codex_key_variable(std::span<const toml::table* const> provider_tables) {
  for (const auto* table : provider_tables) {
    if (!table) continue;
    const auto* item = table->get("env_key");
    if (!item || !item->is_string()) continue;
    auto name = util::trim_unicode_space(item->as_string()->get());
    // The first valid name wins, so the order of the tables is their precedence; an invalid name
    // lets the search go on.
    if (is_valid_env_var_name(name)) return name;
  }
  return std::nullopt;
}

const nlohmann::json* dsh_provider_entry(const nlohmann::json& providers, std::string_view provider_id) {
  if (!providers.is_array()) return nullptr;
  for (const auto& entry : providers) {
    if (!entry.is_object()) continue;
    auto it = entry.find("provider");
    // The answer points into `providers` and lasts only as long as that value stays unchanged.
    if (it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == provider_id) return &entry;
  }
  return nullptr;
}

bool accepts_image_input(const nlohmann::json& input) {
  if (!input.is_array()) return false;
  for (const auto& v : input)
    if (v.is_string() && v.get_ref<const std::string&>() == "image") return true;
  return false;
}

}  // namespace engine::lookups
