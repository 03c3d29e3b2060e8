// The account file, the sealing of its key, and the backups of the private
// Codex configuration.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/context/config.hpp"
#include "core/paths.hpp"
#include "orvane/orvane.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_read.hpp"
#include "platform/secret.hpp"
#include "settings/atomic_write.hpp"
#include "util/json_member.hpp"
#include "util/strict_json.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace orvane {

namespace sj = util::strict_json;

// Reads and writes the account record, turns a sealed or plain key back into usable text, and
// finds or restores copies of the Codex configuration. Loading never reports an error: a missing
// or malformed account file simply becomes an empty StoredKey, and the callers fill in defaults
// from there. current_state combines these parts, loading the record, trying to resolve its key
// and looking up the newest backup. No state is cached here, so each call sees what is on disk at
// that moment.
Locations Locations::current() {
  return Locations{stored_key_path(), paths::codex_home_dir(), platform::secret::default_key_path()};
}

fs::path stored_key_path() { return paths::roaming_data_dir() / std::string(context::kIdentifier) / "orvane.json"; }

json to_json(const OrvaneState& s) {
  json out = json::object();
  out["has_key"] = s.has_key;
  out["model"] = s.model;
  out["base_url"] = s.base_url;
  out["key_encrypted"] = s.key_encrypted;
  out["backup"] = util::json_or_null<json>(s.backup);
  return out;
}

namespace {

// The order matters: load_stored_key uses a field's index in this table to pick the member it
// fills, so the names must stay in step with its slots array.
const sj::FieldTable& stored_fields() {
  static const sj::FieldTable t{"apiKey", "apiKeyProtected", "model", "base_url"};
  return t;
}

}  // namespace

std::optional<std::string> read_text(const fs::path& file) {
  auto text = platform::file_read::read_capped(file, platform::file_read::kMaxDocumentBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Absent, non-UTF-8 and unparsable files all give the same empty record, so a caller cannot tell
// them from an account that was never saved.
StoredKey load_stored_key(const fs::path& file) {
  auto text = read_text(file);
  if (!text || !util::valid_utf8(*text)) return {};
  auto value = sj::parse(*text);
  if (!value) return {};
  StoredKey out;
  // Slot i receives the field at index i of stored_fields, for example index 1 is apiKeyProtected
  // and lands in api_key_protected. Adding a field means extending both lists at the same
  // position.
  std::string* slots[] = {&out.api_key, &out.api_key_protected, &out.model, &out.base_url};
  auto read = sj::read_fields(*value, stored_fields(), "struct StoredKey",
                              [&](std::size_t index, const sj::Value& v) -> sj::Read<void> {
                                auto s = sj::read_string(v);
                                if (!s) return std::unexpected(s.error());
                                *slots[index] = std::move(*s);
                                return {};
                              });
  // A repeated key or a value of the wrong type makes the whole file unreadable.
  if (!read) return {};
  return out;
}

// Empty members are left out rather than written as empty strings. Loading gives the same record
// either way, because a member that is absent stays empty in StoredKey.
std::string render_stored_key(const StoredKey& key) {
  json out = json::object();
  if (!key.api_key.empty()) out["apiKey"] = key.api_key;
  if (!key.api_key_protected.empty()) out["apiKeyProtected"] = key.api_key_protected;
  if (!key.model.empty()) out["model"] = key.model;
  if (!key.base_url.empty()) out["base_url"] = key.base_url;
  return settings::pretty_json(out);
}

// The key file's folder is created first, the content is replaced atomically, and the permissions
// are narrowed last. Only the write decides the result; the error codes of the other two steps are
// not returned.
util::Status write_stored_key(const fs::path& file, const StoredKey& key) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);  // a failure shows in the write
  TRY(settings::write_bytes_atomic(file, render_stored_key(key), settings::AtomicWriteOptions{.owner_only = true}));
  // A file an earlier version left readable to others keeps no such bits once it holds our key.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  return {};
}

util::Result<std::string> protect_key(const fs::path& key_file, std::string_view key) {
  // Refused before key_for runs, so an empty key never gets as far as touching the key file.
  if (key.empty()) return util::fail("empty key");
  auto sealing = platform::secret::key_for(key_file);
  if (!sealing) return util::fail(sealing.error());
  return platform::secret::seal_base64(**sealing, key);
}

// The sealed key wins over the plain one. The plain apiKey is used when there is no sealed key,
// when it cannot be opened, or when it opens to nothing but white space; nullopt means neither
// gave a key.
std::optional<std::string> resolve_api_key(const fs::path& key_file, const StoredKey& stored) {
  if (!stored.api_key_protected.empty()) {
    std::optional<std::string> opened;
    // Only an existing key file can open it: a missing one is never created
    // just to fail the unsealing.
    std::error_code ec;
    if (fs::exists(key_file, ec)) {
      if (auto sealing = platform::secret::key_for(key_file)) {
        if (auto plain = platform::secret::unseal_base64(**sealing, stored.api_key_protected);
            plain && util::valid_utf8(*plain))
          opened = std::move(*plain);
      }
    }
    // One warning covers every way of failing: no key file, an unusable key file, a failed
    // unsealing or a result that is not UTF-8. The code then falls through to the plain key
    // instead of returning.
    if (!opened) {
      diag::warn(diag::Component::orvane, "{}", kDecryptFailedText);
    } else if (!util::trim_unicode_space_view(*opened).empty()) {
      return opened;
    }
  }
  auto plain = util::trim_unicode_space(stored.api_key);
  if (plain.empty()) return std::nullopt;
  return plain;
}

std::string normalize_base_url(std::string_view text) {
  std::string_view s = util::trim_unicode_space_view(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return std::string(context::kOrvaneDefaultBaseUrl);
  if (s.ends_with("/v1")) return std::string(s);
  return std::string(s) + "/v1";
}

// Goes by modification time, not by the number in the file name. A folder that cannot be opened
// counts as having no backups.
std::optional<fs::path> newest_backup(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  struct Entry {
    fs::path path;
    std::optional<fs::file_time_type> modified;
  };
  std::vector<Entry> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (!util::valid_utf8(name) || !name.starts_with(kBackupPrefix)) continue;
    std::error_code mec;
    auto t = fs::last_write_time(it->path(), mec);
    kept.push_back({it->path(), mec ? std::nullopt : std::optional(t)});
  }
  if (kept.empty()) return std::nullopt;
  // Unreadable times count as older than any other.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
    // An entry without a time sorts before one that has a time, and two without times compare as
    // equal. That keeps the ordering consistent, as the sort requires.
    if (!a.modified) return b.modified.has_value();
    if (!b.modified) return false;
    return *a.modified < *b.modified;
  });
  return kept.back().path;
}

OrvaneState current_state(const Locations& where) {
  auto stored = load_stored_key(where.stored_key);
  OrvaneState s;
  // This really tries to open the key, so has_key can be false while key_encrypted is true: a
  // sealed key is stored but cannot be opened here.
  s.has_key = resolve_api_key(where.key_file, stored).has_value();
  s.model = stored.model.empty() ? std::string(kDefaultModel) : stored.model;
  s.base_url = normalize_base_url(stored.base_url);
  s.key_encrypted = !stored.api_key_protected.empty();
  if (auto b = newest_backup(where.codex_home)) {
    auto name = b->filename().string();
    if (util::valid_utf8(name)) s.backup = name;
  }
  return s;
}

util::Result<std::string> restore_config(const Locations& where) {
  auto backup = newest_backup(where.codex_home);
  if (!backup) return util::fail("还没有可恢复的备份");
  std::error_code ec;
  // Takes the same lock as save, so the copy cannot interleave with a save rewriting the
  // configuration. The backup is copied, not moved, and remains available afterwards.
  auto held = platform::lock_file(where.codex_config());
  fs::copy_file(*backup, where.codex_config(), fs::copy_options::overwrite_existing, ec);
  if (ec) return util::fail("恢复失败：" + ec.message());
  auto name = backup->filename().string();
  if (!util::valid_utf8(name)) return std::string(kBackupPrefix);
  return name;
}

}  // namespace orvane
