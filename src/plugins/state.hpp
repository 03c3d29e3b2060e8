// plugins.json, its lock and the record changes of install, enable and
// quarantine. Every writer locks, reads, changes, saves and releases; readers
// that do not write take no lock, since a save replaces the file whole.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/process_lock.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace plugins {

struct PluginRecord {
  std::string version;
  bool enabled = true;
  std::string source;
  std::vector<std::string> permissions;
  bool quarantined = false;
  std::optional<std::string> last_error;
  std::int64_t installed_at = 0;
};

struct AssetDirectoryGrant {
  std::string grant_id;
  std::string path;
};

struct DocumentStorageSelection {
  std::string kind;
  std::optional<std::string> custom_path;
};

struct PluginsState {
  std::map<std::string, PluginRecord> plugins;
  std::map<std::string, std::int64_t> kv_tombstones;
  std::map<std::string, DocumentStorageSelection> document_storage;
  std::map<std::string, std::vector<AssetDirectoryGrant>> asset_directories;
};

util::strict_json::Read<PluginRecord> read_plugin_record(const util::strict_json::Value& value);
util::strict_json::Read<AssetDirectoryGrant> read_asset_directory_grant(const util::strict_json::Value& value);
util::strict_json::Read<DocumentStorageSelection> read_document_storage_selection(const util::strict_json::Value& value);
// Every key optional, a key given twice refused, unknown keys ignored.
util::strict_json::Read<PluginsState> read_plugins_state(const util::strict_json::Value& value);

void to_json(nlohmann::ordered_json& out, const PluginRecord& record);
void to_json(nlohmann::ordered_json& out, const AssetDirectoryGrant& grant);
void to_json(nlohmann::ordered_json& out, const DocumentStorageSelection& selection);
// All four keys, in their order.
void to_json(nlohmann::ordered_json& out, const PluginsState& state);

std::filesystem::path plugins_state_path();
std::filesystem::path plugins_root();
// Whole seconds since the Unix epoch; 0 for a clock before 1970.
std::int64_t now_secs();
// Tests age tombstones without waiting: the clock now_secs reads, replaced for
// the whole process; null restores the system clock. Answers the previous one.
using SecsClock = std::int64_t (*)();
SecsClock replace_clock(SecsClock clock);

// An acquired lock file, honoured by every process of this program.
using StateLock = platform::ProcessLock;

// Threads of this process queue on the in-process table, other processes on
// flock(2) of the file, waiting as long as it takes. The file is opened without
// following a link and must be a regular file.
util::Result<StateLock> acquire_file_lock(const std::filesystem::path& lock_path);
// The lock of plugins.json: the state path with ".lock" appended.
util::Result<StateLock> lock_state(const std::filesystem::path& state_path);

// A missing, empty or blank file is the empty state.
util::Result<PluginsState> read_state(const std::filesystem::path& state_path);
util::Status save_state(const std::filesystem::path& state_path, const PluginsState& state);

PluginRecord default_record(const std::string& source);
// The record of a fresh install or reinstall; `enabled` and `installedAt` of an
// existing record stay.
PluginRecord upsert_installed_record(PluginsState& state, const std::string& id, const std::string& source,
                                     const std::string& version, const std::vector<std::string>& permissions);
util::Result<PluginRecord> set_record_enabled(const std::filesystem::path& state_path, const std::string& id,
                                              bool enabled);
util::Result<PluginRecord> quarantine_record(const std::filesystem::path& state_path, const std::string& id,
                                             const std::string& reason);

}  // namespace plugins
