/*
 * Picks the first usable `env_key` in the caller's order. Null tables, non-string values and
 * invalid names are passed over, so a bad entry does not hide a later good one.
 */
#include "engine/agents/codex/key.hpp"

#include "engine/run/session_lookups.hpp"
#include "util/utf8.hpp"

namespace engine::lookups {

std::optional<std::string> codex_key_variable(std::span<const toml::table* const> provider_tables) {
  for (const auto* table : provider_tables) {
    if (!table) continue;
    const auto* item = table->get("env_key");
    if (!item || !item->is_string()) continue;
    auto name = util::trim_unicode_space(item->as_string()->get());
    if (is_valid_env_var_name(name)) return name;
  }
  return std::nullopt;
}

}  // namespace engine::lookups
