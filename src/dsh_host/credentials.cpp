/*
 * Keeps a cookie and a launch token for each host origin in one JSON file under the app home,
 * sealed with a key from a separate file. Loading finds the origin's entry and unseals it when the
 * key is there. Persisting reads the whole file, seals the readable entries again, sets the one
 * for its origin and replaces the file, under a mutex. Both take their paths from shared
 * locations, which are filled on first use or by set_locations.
 */
#include "dsh_host/credentials.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "platform/file_read.hpp"
#include "platform/secret.hpp"
#include "settings/atomic_write.hpp"
#include "util/diag.hpp"

namespace dsh_host {

namespace {

using Json = nlohmann::json;

// Guards g_locations only; locations() hands out copies, so callers do not touch the shared value
// unlocked.
std::mutex g_locations_mutex;
std::optional<Locations> g_locations;

// One rewrite at a time: each reads, changes and replaces the whole file.
std::mutex g_persist_mutex;

// A file that cannot be read and one whose text is not JSON both give nothing; the parse is told
// not to throw.
std::optional<Json> read_file_json(const fs::path& path) {
  auto text = platform::file_read::read_capped(path, platform::file_read::kMaxRecordBytes);
  if (!text) return std::nullopt;
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The key only when its file exists: reading never creates one.
std::shared_ptr<const platform::secret::Key> existing_key(const fs::path& key_file) {
  std::error_code ec;
  if (!fs::exists(key_file, ec)) return nullptr;
  auto key = platform::secret::key_for(key_file);
  return key ? *key : nullptr;
}

std::string unprotect(const platform::secret::Key* key, const std::string& stored) {
  if (key) {
    if (auto clear = platform::secret::unseal_base64(*key, stored)) return std::move(*clear);
  }
  return stored;  // not base64, or not sealed under this key: plain text
}

std::optional<HostCredentials> read_entry(const Json& entry, const platform::secret::Key* key) {
  if (!entry.is_object()) return std::nullopt;
  auto cookie = entry.find("cookie");
  auto token = entry.find("launch_token");
  // Both fields must be present as strings; half an entry counts as none.
  if (cookie == entry.end() || token == entry.end() || !cookie->is_string() || !token->is_string())
    return std::nullopt;
  return HostCredentials{unprotect(key, cookie->get<std::string>()), unprotect(key, token->get<std::string>())};
}

Json sealed_entry(const platform::secret::Key& key, const HostCredentials& creds) {
  return Json{{"cookie", platform::secret::seal_base64(key, creds.cookie)},
              {"launch_token", platform::secret::seal_base64(key, creds.launch_token)}};
}

}  // namespace

Locations Locations::current() { return Locations{paths::app_home_dir(), platform::secret::default_key_path()}; }

Locations locations() {
  std::lock_guard lock(g_locations_mutex);
  // Filled on first use, so a set_locations call made earlier keeps its value.
  if (!g_locations) g_locations = Locations::current();
  return *g_locations;
}

void set_locations(Locations where) {
  std::lock_guard lock(g_locations_mutex);
  g_locations = std::move(where);
}

fs::path credentials_path() { return locations().app_home / "dsh-host-credentials.json"; }
fs::path log_dir() { return locations().app_home / "dsh-host-logs"; }

std::optional<HostCredentials> load_credentials(std::string_view base) {
  // One copy serves both the JSON path and the key path, so a set_locations in between cannot mix
  // two places.
  auto where = locations();
  auto root = read_file_json(where.app_home / "dsh-host-credentials.json");
  if (!root || !root->is_object()) return std::nullopt;
  // The base must match the origin given to persist_credentials character for character; nothing
  // is normalised here.
  auto it = root->find(std::string(base));
  if (it == root->end()) return std::nullopt;
  // key shares ownership of what the raw pointer refers to, so it must live through read_entry.
  auto key = existing_key(where.key_file);
  return read_entry(*it, key.get());
}

std::optional<std::string> cookie_for(std::string_view base) {
  auto creds = load_credentials(base);
  if (!creds) return std::nullopt;
  return std::move(creds->cookie);
}

void persist_credentials(std::string_view origin, const HostCredentials& creds) {
  auto where = locations();
  auto path = where.app_home / "dsh-host-credentials.json";
  // Held from the read to the replace: without it, two sign-ins at once could each write back a
  // file lacking the other's entry.
  std::lock_guard lock(g_persist_mutex);
  auto key = platform::secret::key_for(where.key_file);
  if (!key) {
    // never in clear: without a key there is nothing safe to write
    diag::error(diag::Component::dsh, "persisting host credentials failed: {}", key.error().c_str());
    return;
  }
  auto current = read_file_json(path);
  Json root = current && current->is_object() ? std::move(*current) : Json::object();
  for (auto& [name, entry] : root.items()) {
    // a good entry sealed again (a plain one thus becomes sealed); one that
    // cannot be read stays exactly as it was, so no origin loses its sign-in
    if (auto good = read_entry(entry, key->get())) entry = sealed_entry(**key, *good);
  }
  // Set after the loop, so the new entry replaces any old one for this origin and is sealed just
  // once.
  root[std::string(origin)] = sealed_entry(**key, creds);
  std::string bytes;
  try {
    // The file is untouched until the write below, so a failure here leaves the old one in place.
    bytes = settings::pretty_json(root);
  } catch (const std::exception& e) {
    diag::error(diag::Component::dsh, "serializing host credentials failed: {}", e.what());
    return;
  }
  std::error_code ec;
  fs::create_directories(where.app_home, ec);
  if (auto written = settings::write_bytes_atomic(path, bytes, {.owner_only = true}); !written) {
    diag::error(diag::Component::dsh, "persisting host credentials failed: {}", written.error().c_str());
    return;
  }
  // an older copy made readable by others is tightened too
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

}  // namespace dsh_host
