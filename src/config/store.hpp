// Loading, saving and editing the provider configuration document, and the two
// questions the engine core asks before a launch (is the engine enabled, which
// provider does the run use). Every function has a form taking explicit
// Locations (tests) and a form using Locations::current().
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/cli_config.hpp"
#include "util/poison_lock.hpp"
#include "util/result.hpp"

namespace config {

// The process-wide write lock of config.json. Provider changes, official file
// writes and imports hold it from before the load until after the save; take it
// before the provider file migration lock, never after.
class ConfigStore {
 public:
  static ConfigStore& instance();
  util::Result<util::PoisonLock::Guard> lock() { return lock_.acquire(); }

 private:
  util::PoisonLock lock_;
};

// The provider file migration that every provider change and every launch
// resolution runs with the section it compares against. Its owner (the provider
// files) installs it when the program loads; until then nothing is migrated.
using EngineFilesSync =
    std::function<util::Status(const Locations&, std::string_view engine, const ProviderSection&)>;
void set_engine_files_sync(EngineFilesSync sync);

// Fresh from disk on every call (no cache); secrets come back clear.
util::Result<CliConfig> load_cli_config();
util::Result<CliConfig> load_cli_config(const Locations& where);
// Parses a document's text (secrets still sealed); `path` names it in errors.
util::Result<CliConfig> parse_cli_config(std::string_view text, const std::string& path);

// Seals the secrets and writes config.json owner-only and atomically.
util::Status save_cli_config(const CliConfig& doc);
util::Status save_cli_config(const Locations& where, const CliConfig& doc);

// The document as the front end sees it: the file's shape with clear secrets.
nlohmann::ordered_json to_json(const CliConfig& doc);

// Exact match against the twelve engine ids; nullptr for anything else.
ProviderSection* engine_section_mut(CliConfig& doc, std::string_view engine);
const ProviderSection* engine_section(const CliConfig& doc, std::string_view engine);

// Exact id first, then a unique "_"-suffix match either way; an ambiguity is an error.
util::Result<std::optional<std::pair<std::string, ProviderRecord>>> find_provider(const ProviderSection& section,
                                                                                  std::string_view id);

// The record a run uses, none for the agent's own configuration.
util::Result<std::optional<ProviderRecord>> resolve_launch_provider(std::string_view engine,
                                                                    const std::optional<std::string>& requested);
util::Result<std::optional<ProviderRecord>> resolve_launch_provider(const Locations& where, std::string_view engine,
                                                                    const std::optional<std::string>& requested);

util::Status ensure_engine_enabled(std::string_view engine);
util::Status ensure_engine_enabled(const Locations& where, std::string_view engine);

// One-time import of the older document at start-up; silent on every failure.
void migrate_legacy_config();
void migrate_legacy_config(const Locations& where);

// The mutating commands: load, change, migrate the engine's files, save, under ConfigStore.
util::Status upsert_provider(const Locations& where, std::string_view engine, const std::string& id,
                             ProviderRecord record);
util::Status delete_provider(const Locations& where, std::string_view engine, const std::string& id);
util::Status set_current_provider(const Locations& where, std::string_view engine, const std::string& id);
util::Status reorder_providers(const Locations& where, std::string_view engine, const std::vector<std::string>& ids);
util::Status set_engine_enabled(const Locations& where, std::string_view engine, bool enabled);

}  // namespace config
