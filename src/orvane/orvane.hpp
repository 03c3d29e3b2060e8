// The maker's model service: its account (orvane.json), the client of its
// HTTP API, the Codex configuration it writes into the private Codex home, and
// that home's preparation at start-up. The engine never includes this module;
// the application's wiring hands `codex_bin` to the engine core.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace orvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline constexpr std::string_view kDefaultModel = "gpt-6.1-sol";
inline constexpr std::string_view kBackupPrefix = "config.toml.bak-";
inline constexpr std::string_view kGeneratedMarker = "# 此文件由 Orvane Desk 客户端自动生成";
inline constexpr std::string_view kDecryptFailedText = "failed to decrypt stored api key; asking for it again";

// Where the module's files are. `current()` gives the real ones; tests build
// their own so one process can play several homes.
struct Locations {
  fs::path stored_key;  // orvane.json
  fs::path codex_home;  // the private Codex home
  fs::path key_file;    // the sealing key of platform::secret
  static Locations current();
  fs::path codex_config() const { return codex_home / "config.toml"; }
};

// ---- account (orvane.json) ----

struct StoredKey {
  std::string api_key;            // "apiKey": plain, only in files of earlier versions
  std::string api_key_protected;  // "apiKeyProtected": sealed, standard Base64
  std::string model;
  std::string base_url;           // as entered, before normalisation
};

struct OrvaneState {
  bool has_key = false;
  std::string model;
  std::string base_url;
  bool key_encrypted = false;
  std::optional<std::string> backup;
};
json to_json(const OrvaneState& state);

// The whole regular file of a configuration's size at most (16 MiB), or
// nothing when it cannot be read; a FIFO in its place is never waited on.
std::optional<std::string> read_text(const fs::path& file);

fs::path stored_key_path();
// Reads the file afresh; a missing or malformed file gives an empty record.
StoredKey load_stored_key(const fs::path& file);
// The record in the pretty form, only non-empty fields.
std::string render_stored_key(const StoredKey& key);
// Written through the atomic writer, readable by the owner alone.
util::Status write_stored_key(const fs::path& file, const StoredKey& key);

util::Result<std::string> protect_key(const fs::path& key_file, std::string_view key);
std::optional<std::string> resolve_api_key(const fs::path& key_file, const StoredKey& stored);
std::string normalize_base_url(std::string_view text);

std::optional<fs::path> newest_backup(const fs::path& folder);
OrvaneState current_state(const Locations& where);
// The restored backup's file name, or the message.
util::Result<std::string> restore_config(const Locations& where);

// ---- the service's HTTP API ----

struct Request {
  std::chrono::milliseconds timeout{8000};
  std::string base_url;  // normalised
  std::string path;      // "/models", "/usage"
  std::string key;
  std::string not_found_hint;
};
util::Result<json> request_json(const Request& request);
std::string auth_error_hint(long status);

struct OrvaneModel {
  std::string id;
  std::string name;
};
std::vector<OrvaneModel> parse_models(const json& value);
json to_json(const std::vector<OrvaneModel>& models);
util::Result<std::vector<OrvaneModel>> list_models(const Locations& where);

// ---- saving ----

struct SaveArgs {
  std::optional<std::string> key, model, base_url;
};
struct SaveOutcome {
  OrvaneState state;
  bool verified = false;
  std::optional<std::string> verify_error;
};
json to_json(const SaveOutcome& outcome);
std::string render_codex_config(std::string_view model, std::string_view base_url);
// Sets `ORVANE_API_KEY` in the environment overlay on success.
util::Result<SaveOutcome> save(const Locations& where, const SaveArgs& args);

// ---- usage ----

const json* json_at(const json& value, std::initializer_list<std::string_view> path);
std::optional<std::string> json_str_at(const json& value, std::initializer_list<std::string_view> path);
std::optional<double> json_f64_at(const json& value, std::initializer_list<std::string_view> path);
std::optional<std::uint64_t> json_u64_at(const json& value, std::initializer_list<std::string_view> path);
// The whole OrvaneUsage record, camelCase, in its key order.
json parse_usage(const json& value);
util::Result<json> fetch_usage(const Locations& where);

// ---- the private Codex home at start-up ----

struct StartupPlaces {
  Locations where;
  std::optional<fs::path> profile_dir;  // the user's home; none skips the migration
  fs::path resource_dir;
};
// Never fails; what goes wrong is logged or ignored.
void prepare_isolated_codex_home(const StartupPlaces& places);
// The Codex executable chosen at start-up (set once per process).
std::optional<std::string> codex_bin();
// The choice itself, without touching the slot.
std::optional<std::string> choose_codex_bin(const fs::path& resource_dir);
util::Status copy_dir_recursive(const fs::path& from, const fs::path& to);
std::uint64_t dir_size(const fs::path& folder);

}  // namespace orvane
