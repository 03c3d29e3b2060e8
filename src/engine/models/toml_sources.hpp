// The catalog sources of the engines configured in TOML: Codex (built in
// locally, its listing and config.toml remotely), Kimi and Grok.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/models/catalog.hpp"
#include "engine/run/wsl_transport.hpp"
#include "util/result.hpp"

namespace engine::models {

// How a table of model tables names its fields.
struct TomlModelKeys {
  std::vector<std::string> name_keys;
  std::vector<std::string> context_window_keys;
  std::optional<std::string> provider_key;
};

// The entries of the table at `key` of a whole TOML document, sorted by id;
// empty when the text does not parse or `key` is not a table.
std::vector<EngineModel> toml_text_models(std::string_view toml_text, std::string_view key,
                                          std::string_view default_provider, const TomlModelKeys& keys);
// One top-level quoted string, found line by line without parsing: no escapes,
// never an unquoted value, nothing below a table header.
std::optional<std::string> toml_top_level_string(std::string_view text, std::string_view key);

}  // namespace engine::models

namespace engine::models::codex {
std::vector<EngineModel> builtin_models();
util::Result<std::vector<EngineModel>> parse_debug_models(std::string_view text);
// The remote catalog: `debug models`, then the config.toml model first.
std::vector<EngineModel> remote_models(const wsl_transport::RemoteTarget& target, const std::string& dir,
                                       const std::string& command);
}  // namespace engine::models::codex

namespace engine::models::wsl {
std::optional<EngineModel> remote_codex_default(const wsl_transport::RemoteTarget& target);
}  // namespace engine::models::wsl

namespace engine::models::kimi {
std::vector<EngineModel> parse_provider_list(std::string_view text);
std::optional<EngineModel> default_model();
std::vector<EngineModel> config_models();
std::vector<EngineModel> local_models();
std::vector<EngineModel> remote_models(const wsl_transport::RemoteTarget& target, const std::string& dir,
                                       const std::string& command);
}  // namespace engine::models::kimi

namespace engine::models::grok {
std::vector<EngineModel> grok_models();
}  // namespace engine::models::grok
