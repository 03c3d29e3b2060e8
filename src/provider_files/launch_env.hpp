// How a provider record's fields are read and turned into what the agent gets:
// its launch environment (dangerous variable names refused), Grok's config.toml,
// and the short summary the plugin model catalog shows.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "config/cli_config.hpp"
#include "platform/env.hpp"
#include "util/result.hpp"

namespace provider_files {

struct EngineEnvKeys {
  std::string_view base_url;  // empty: the field has no variable for the engine
  std::string_view api_key;
  std::string_view model;
};
EngineEnvKeys engine_env_keys(std::string_view engine);

// A JSON string that is not blank, trimmed.
std::optional<std::string> value_nonempty_str(const config::ProviderRecord* value);

// field: "baseUrl", "apiKey" or "model".
std::optional<std::string> provider_field(std::string_view engine, const config::ProviderRecord& record,
                                          std::string_view field);
std::optional<std::string> codex_api_key(const config::ProviderRecord& record);

// ASCII case-insensitive; names that make a child run other code or reroute it.
bool is_blocked_env_key(std::string_view name);

// The variables a run with this provider adds to the agent's environment.
platform::env::Environment provider_env_vars(std::string_view engine, const config::ProviderRecord& record);

util::Result<std::string> write_grok_config(const std::string& toml_text, const config::ProviderRecord& record);

struct ProviderSummary {
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
};
ProviderSummary provider_summary(std::string_view engine, const config::ProviderRecord& record);

}  // namespace provider_files
