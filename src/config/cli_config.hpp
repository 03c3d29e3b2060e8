// The provider configuration document (config.json in the application home):
// per engine its providers in display order, the current choice and the value
// saved while the engine is disabled. Records are kept exactly as the front end
// sent them; API keys are sealed in the file and clear in memory.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace config {

// One provider: the JSON value the front end sent, unknown keys kept, key order kept.
using ProviderRecord = nlohmann::ordered_json;

inline constexpr std::array<std::string_view, 12> kEngineIds = {
    "claude", "kimi", "grok", "codex", "pi", "omp", "dsh", "agy", "opencode", "qoder", "qoder-cn", "minimax"};

inline constexpr std::string_view kDisabled = "__disabled__";
inline constexpr std::string_view kLocalSettingsJson = "__local_settings_json__";
inline constexpr std::string_view kLocalConfigToml = "__local_config_toml__";

struct ProviderSection {
  // Insertion-ordered; ids compare exactly.
  std::vector<std::pair<std::string, ProviderRecord>> providers;
  std::optional<std::string> current;
  std::optional<std::string> disabled_from;

  ProviderRecord* find(std::string_view id);
  const ProviderRecord* find(std::string_view id) const;
  bool operator==(const ProviderSection&) const = default;
};

struct CliConfig {
  std::array<ProviderSection, kEngineIds.size()> sections;  // in kEngineIds order
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // other top-level keys, written back
};

// Where the store and the agents' files live. Core functions take this so
// tests can point everything at a scratch folder; `current()` is the real one.
struct Locations {
  std::filesystem::path app_home;    // config.json, provider-backups, codex-home
  std::filesystem::path legacy_dir;  // the older per-user folder with its own config.json
  std::filesystem::path key_file;    // sealing key of stored secrets
  // Folders of the agents' official configuration files.
  std::filesystem::path claude_dir;
  std::filesystem::path codex_dir;
  std::filesystem::path kimi_dir;
  std::filesystem::path grok_dir;
  std::filesystem::path agy_dir;

  std::filesystem::path config_json() const { return app_home / "config.json"; }

  // From the application paths and the environment (CLAUDE_CONFIG_DIR, KIMI_CODE_HOME,
  // GROK_HOME, ANTIGRAVITY_HOME).
  static Locations current();
  // Everything below one folder: app home <root>/app, user home <root>/home.
  static Locations under(const std::filesystem::path& root);
};

}  // namespace config
