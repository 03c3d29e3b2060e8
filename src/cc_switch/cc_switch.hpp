// Taking providers over from cc-switch, the outside tool that keeps several
// provider settings for Claude Code, Codex and Grok: whether it is present and
// changed since the user last imported or dismissed it, the import for one
// engine or all three, and the state the user has seen (cc-switch-sync.json).
// cc-switch's own files are only ever read.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/cli_config.hpp"
#include "util/result.hpp"

namespace SQLite { class Database; }

namespace cc_switch {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// Where cc-switch's folder, the application home and the provider files are.
struct Places {
  fs::path cc_dir;
  fs::path app_home;
  config::Locations config;
};
// The real places; tests install their own.
Places current_places();
std::function<Places()>& places_override();
Places places();

fs::path cc_switch_dir();
std::optional<fs::path> find_source();
std::optional<fs::path> find_source_in(const fs::path& cc_dir);

struct SourceFingerprint {
  std::uint64_t modified_ms = 0;
  std::string hash;  // "<modified_ms>:<size>"
};
std::optional<SourceFingerprint> source_fingerprint(const fs::path& path);

bool is_json_source(const fs::path& path);
std::vector<std::string> engines_for(std::string_view engine);
std::optional<std::string> app_type_for(std::string_view engine);

struct CcSwitchProvider {
  std::string id;
  ordered_json provider;
};
struct EngineProviders {
  std::string engine;
  std::optional<std::vector<CcSwitchProvider>> providers;  // none: nothing to merge for it
};

util::Result<std::vector<EngineProviders>> read_db_providers(const fs::path& path,
                                                            const std::vector<std::string>& engines);
util::Result<std::vector<EngineProviders>> read_json_providers(const fs::path& path,
                                                              const std::vector<std::string>& engines);
std::uint64_t count_db_providers(SQLite::Database& db, const std::vector<std::string>& engines);
std::uint64_t count_json_providers(const ordered_json& doc, const std::vector<std::string>& engines);

// The record an imported provider is stored as.
ordered_json provider_record(std::string_view engine, const CcSwitchProvider& provider);

struct Counters {
  std::uint64_t added = 0, updated = 0, skipped = 0, removed = 0;
};
ordered_json to_json(const Counters& counters);

// The caller holds the provider configuration's lock.
util::Status import_into_engine(const config::Locations& where, std::string_view engine,
                                const std::vector<CcSwitchProvider>& providers, bool remove, Counters& counters);

struct SyncState {
  std::string seen_hash;
  std::string dismissed_hash;
};
fs::path sync_state_path();
SyncState load_sync_state();
util::Status save_sync_state(const SyncState& state);

struct CcSwitchStatus {
  bool installed = false;
  bool changed = false;
  std::uint64_t providers = 0;
  std::string hash;
  std::uint64_t modified_ms = 0;
};
ordered_json to_json(const CcSwitchStatus& status);

CcSwitchStatus check_status();
// check_status as one task on the blocking pool.
util::Result<CcSwitchStatus> check_cc_switch();
util::Result<Counters> import_cc_switch(std::string_view engine);
util::Result<Counters> import_cc_switch_from_path(const std::string& path, std::string_view engine);
util::Status dismiss_cc_switch(const std::string& hash);

}  // namespace cc_switch
