// The API-key variable that Codex's configured provider tables name.
#pragma once
#include <optional>
#include <span>
#include <string>

#include <toml++/toml.h>

namespace engine::lookups {

// The first provider table (in the caller's order) whose `env_key` is a string
// that, trimmed, is a valid variable name; that name.
std::optional<std::string> codex_key_variable(std::span<const toml::table* const> provider_tables);

}  // namespace engine::lookups
