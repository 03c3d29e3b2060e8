/*
 * Loads, changes and saves the plugin state file. Loading goes from bytes through the strict
 * parser and the record readers to a PluginsState; saving goes back through the to_json overloads
 * to an atomic write. Enabling and quarantining share change_record, which holds the lock from the
 * read to the save. upsert_installed_record changes only the state in memory, so locking and
 * saving are its caller's job.
 */
#include "plugins/state.hpp"

#include <atomic>

#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "platform/file_read.hpp"
#include "settings/atomic_write.hpp"
#include "util/arg_record.hpp"
#include "util/json_member.hpp"

namespace plugins {

namespace {

namespace fs = std::filesystem;
namespace sj = util::strict_json;
namespace obj = util::arg_record;
using ojson = nlohmann::ordered_json;

// Defaulted is used for plain members whose key may be missing, Optional for std::optional
// members.
constexpr auto kReq = obj::Presence::Required;
constexpr auto kDef = obj::Presence::Defaulted;
constexpr auto kOpt = obj::Presence::Optional;

auto state_text = [](const sj::Value& v) { return sj::read_string(v); };
auto state_flag = [](const sj::Value& v) { return sj::read_bool(v); };
auto state_i64 = [](const sj::Value& v) { return sj::read_i64(v); };


util::Status make_parent(const fs::path& file) {
  auto parent = file.parent_path();
  // A bare file name such as "plugins.json" has no parent, so there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return util::fail(fmt::format("mkdir {}: {}", parent.string(), ec.message()));
  return {};
}

// Gets or creates the id's record, as enabling and quarantining an unknown id do.
template <class Change>
util::Result<PluginRecord> change_record(const fs::path& state_path, const std::string& id, Change change) {
  // Held until the function returns, so it covers both the read and the save. Otherwise two
  // writers could start from the same state and the later save would undo the earlier one's
  // change.
  auto lock = TRY(lock_state(state_path));
  auto state = TRY(read_state(state_path));
  auto [it, fresh] = state.plugins.try_emplace(id);
  // try_emplace leaves an existing record untouched, so only a new one gets the default values and
  // the current time.
  if (fresh) it->second = default_record("builtin");
  change(it->second);
  TRY(save_state(state_path, state));
  return it->second;
}

}  // namespace

// Only lastError may be missing. The initial values in the struct do not stand in for other absent
// keys, so a record without installedAt fails, and the whole state with it.
sj::Read<PluginRecord> read_plugin_record(const sj::Value& value) {
  PluginRecord r;
  auto texts = [](const sj::Value& v) { return sj::read_list(v, sj::read_string); };
  auto read = obj::read_object(
      value, "PluginRecord",
      {obj::field("version", kReq, r.version, state_text), obj::field("enabled", kReq, r.enabled, state_flag),
       obj::field("source", kReq, r.source, state_text), obj::field("permissions", kReq, r.permissions, texts),
       obj::field("quarantined", kReq, r.quarantined, state_flag),
       obj::field("lastError", kOpt, r.last_error, state_text),
       obj::field("installedAt", kReq, r.installed_at, state_i64)});
  if (!read) return std::unexpected(std::move(read).error());
  return r;
}

sj::Read<AssetDirectoryGrant> read_asset_directory_grant(const sj::Value& value) {
  AssetDirectoryGrant g;
  auto read = obj::read_object(
      value, "AssetDirectoryGrant",
      {obj::field("grantId", kReq, g.grant_id, state_text), obj::field("path", kReq, g.path, state_text)});
  if (!read) return std::unexpected(std::move(read).error());
  return g;
}

// The kind is accepted as any string; its meaning is not checked here.
sj::Read<DocumentStorageSelection> read_document_storage_selection(const sj::Value& value) {
  DocumentStorageSelection d;
  auto read = obj::read_object(
      value, "DocumentStorageSelection",
      {obj::field("kind", kReq, d.kind, state_text), obj::field("customPath", kOpt, d.custom_path, state_text)});
  if (!read) return std::unexpected(std::move(read).error());
  return d;
}

sj::Read<PluginsState> read_plugins_state(const sj::Value& value) {
  PluginsState s;
  auto records = [](const sj::Value& v) { return sj::read_map(v, read_plugin_record); };
  auto tombstones = [](const sj::Value& v) { return sj::read_map(v, sj::read_i64); };
  auto selections = [](const sj::Value& v) { return sj::read_map(v, read_document_storage_selection); };
  // Two levels deep, a list of grants for each id: {"notes": [{"grantId": "g1", "path":
  // "/data"}]}.
  auto grants = [](const sj::Value& v) {
    return sj::read_map(v, [](const sj::Value& list) { return sj::read_list(list, read_asset_directory_grant); });
  };
  auto read = obj::read_object(
      value, "PluginsState",
      {obj::field("plugins", kDef, s.plugins, records), obj::field("kvTombstones", kDef, s.kv_tombstones, tombstones),
       obj::field("documentStorage", kDef, s.document_storage, selections),
       obj::field("assetDirectories", kDef, s.asset_directories, grants)});
  if (!read) return std::unexpected(std::move(read).error());
  return s;
}

// Keys keep the order of these assignments, and their spelling must match read_plugin_record or a
// saved file can no longer be loaded.
void to_json(ojson& out, const PluginRecord& r) {
  out = ojson::object();
  out["version"] = r.version;
  out["enabled"] = r.enabled;
  out["source"] = r.source;
  out["permissions"] = r.permissions;
  out["quarantined"] = r.quarantined;
  out["lastError"] = util::json_or_null<ojson>(r.last_error);
  out["installedAt"] = r.installed_at;
}

// The library builds an object from this list because every element is a pair that starts with a
// string.
void to_json(ojson& out, const AssetDirectoryGrant& g) { out = ojson{{"grantId", g.grant_id}, {"path", g.path}}; }

void to_json(ojson& out, const DocumentStorageSelection& d) {
  out = ojson{{"kind", d.kind}, {"customPath", util::json_or_null<ojson>(d.custom_path)}};
}

void to_json(ojson& out, const PluginsState& s) {
  out = ojson::object();
  // Starting from an empty object makes an empty map save as {} instead of null. Each section is
  // filled before the next key is added, because ordered_json stores its members in a vector and
  // adding one may invalidate references to earlier ones.
  auto& plugins = out["plugins"] = ojson::object();
  for (const auto& [id, r] : s.plugins) plugins[id] = r;
  auto& tombstones = out["kvTombstones"] = ojson::object();
  for (const auto& [id, t] : s.kv_tombstones) tombstones[id] = t;
  auto& storage = out["documentStorage"] = ojson::object();
  for (const auto& [id, d] : s.document_storage) storage[id] = d;
  auto& dirs = out["assetDirectories"] = ojson::object();
  for (const auto& [id, list] : s.asset_directories) {
    auto& entries = dirs[id] = ojson::array();
    for (const auto& g : list) entries.push_back(g);
  }
}

fs::path plugins_state_path() { return paths::app_home_dir() / "plugins.json"; }
fs::path plugins_root() { return paths::app_home_dir() / "plugins"; }

namespace {
// Atomic, so one thread may swap the clock while others read it.
std::atomic<SecsClock> replaced_clock{nullptr};
}  // namespace

SecsClock replace_clock(SecsClock clock) { return replaced_clock.exchange(clock); }

std::int64_t now_secs() {
  // The pointer is loaded once and then both tested and called, so a concurrent reset to null
  // cannot come between the two.
  if (auto clock = replaced_clock.load()) return clock();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : secs.count();
}

util::Result<StateLock> acquire_file_lock(const fs::path& lock_path) {
  return platform::lock_across_processes(lock_path);
}

util::Result<StateLock> lock_state(const fs::path& state_path) { return platform::lock_beside(state_path); }

util::Result<PluginsState> read_state(const fs::path& state_path) {
  const auto shown = state_path.string();
  auto bytes = platform::file_read::read_capped(state_path, platform::file_read::kMaxRecordBytes);
  if (!bytes) {
    // Only a file that does not exist counts as empty. Any other read error is returned, since
    // treating it as empty would let the next save overwrite the existing records.
    if (bytes.error().error == ENOENT) return PluginsState{};
    return util::fail(fmt::format("read {}: {}", shown, platform::file_read::reason(bytes.error())));
  }
  if (bytes->find_first_not_of(" \t\r\n") == std::string::npos) return PluginsState{};
  auto value = sj::parse(*bytes);
  if (!value) return util::fail(fmt::format("parse {}: {}", shown, value.error().render()));
  auto state = read_plugins_state(*value);
  if (!state) return util::fail(fmt::format("parse {}: {}", shown, state.error().render()));
  return std::move(*state);
}

// Takes no lock itself: a caller that read the state in order to change it must still hold the
// lock here.
util::Status save_state(const fs::path& state_path, const PluginsState& state) {
  TRY(make_parent(state_path));
  ojson out = state;
  return settings::write_json_atomic(state_path, out);
}

// The other members keep their initial values: enabled, not quarantined, no version and no
// permissions.
PluginRecord default_record(const std::string& source) {
  PluginRecord r;
  r.source = source;
  r.installed_at = now_secs();
  return r;
}

PluginRecord upsert_installed_record(PluginsState& state, const std::string& id, const std::string& source,
                                     const std::string& version, const std::vector<std::string>& permissions) {
  // Reinstalling 1.2.0 over a disabled, quarantined record installed at 100 leaves it disabled
  // with time 100, but replaces version, source and permissions and lifts the quarantine. The
  // result is a copy; later edits to it do not reach the state.
  auto [it, fresh] = state.plugins.try_emplace(id);
  if (fresh) it->second = default_record(source);
  auto& r = it->second;
  r.version = version;
  r.source = source;
  r.permissions = permissions;
  r.quarantined = false;
  r.last_error.reset();
  return r;
}

util::Result<PluginRecord> set_record_enabled(const fs::path& state_path, const std::string& id, bool enabled) {
  return change_record(state_path, id, [&](PluginRecord& r) {
    r.enabled = enabled;
    // Enabling also clears the quarantine and its error. Disabling leaves both, so the reason for
    // a quarantine survives it.
    if (enabled) {
      r.quarantined = false;
      r.last_error.reset();
    }
  });
}

util::Result<PluginRecord> quarantine_record(const fs::path& state_path, const std::string& id,
                                             const std::string& reason) {
  return change_record(state_path, id, [&](PluginRecord& r) {
    // The enabled flag is not touched, so a quarantined plugin can still read as enabled and
    // callers have to look at both flags.
    r.quarantined = true;
    r.last_error = reason;
  });
}

}  // namespace plugins
