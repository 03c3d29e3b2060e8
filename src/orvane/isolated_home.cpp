// The private Codex home at start-up: the Codex executable, CODEX_HOME, taking
// back a configuration earlier versions generated in the user's own folder, a
// one-time copy of the user's sessions, and the stored key for children.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "orvane/orvane.hpp"
#include "platform/env.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace orvane {

namespace {

// 2 × 1024 × 1024 × 1024 bytes, compared with the sessions folder alone; a folder of exactly this
// size is still copied.
constexpr std::uint64_t kSessionCopyLimit = 2147483648ull;
// Its presence in the private home is what counts; the file itself is empty.
constexpr const char* kCopiedMarker = ".orvane-isolated-from-user-home";

std::once_flag g_bin_once;
// Filled once by prepare_isolated_codex_home; until then codex_bin answers none.
std::optional<std::string> g_bin;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows a link to a file, as opening it would
}

// Looks at the entry itself, so a link to a directory is refused, in line with the copy, which
// passes over links.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Text that is not valid UTF-8 counts as unreadable, so such a configuration is never migrated.
std::optional<std::string> read_utf8_text(const fs::path& file) {
  auto text = read_text(file);
  if (text && !util::valid_utf8(*text)) return std::nullopt;
  return text;
}

bool write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test so that an error in the final flush, such as a full disk, shows in the
  // result.
  out.close();
  return bool(out);
}

}  // namespace

// The environment variable wins when it names an existing file; otherwise it is ignored and the
// shipped program is tried. A resource folder /opt/app is searched for /opt/app/codex/codex.
std::optional<std::string> choose_codex_bin(const fs::path& resource_dir) {
  if (auto named = platform::env::get("ORVANE_CODEX_BIN")) {
    auto trimmed = util::trim_unicode_space(*named);
    if (!trimmed.empty() && util::valid_utf8(trimmed) && is_file(trimmed)) return trimmed;
  }
  if (!resource_dir.empty()) {
    auto shipped = resource_dir / "codex" / "codex";
    if (is_file(shipped)) return shipped.string();
  }
  return std::nullopt;
}

std::optional<std::string> codex_bin() { return g_bin; }

// Adds up file lengths, not disk blocks. A folder that cannot be opened counts as 0 and an entry
// that cannot be examined is left out, so the sum can be lower than the real size.
std::uint64_t dir_size(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st{};
    // lstat: a link counts nothing and is never followed.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      total += dir_size(it->path());
    } else {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

// Stops at the first failed entry and leaves in place what was already copied. Links, sockets and
// FIFOs are passed over, and files already at the target are overwritten.
util::Status copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // An existing target folder is not an error, so copying into a partly filled one works.
  fs::create_directories(to, ec);
  if (ec) return util::fail("create " + to.string() + ": " + ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return util::fail("list " + from.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return util::fail("list " + from.string() + ": " + ec.message());
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0)
      return util::fail("stat " + it->path().string() + ": " + std::error_code(errno, std::generic_category()).message());
    const auto target = to / it->path().filename();
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (auto r = copy_dir_recursive(it->path(), target); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return util::fail("copy " + it->path().string() + ": " + ec.message());
    }
  }
  return {};
}

void prepare_isolated_codex_home(const StartupPlaces& places) {
  const auto& where = places.where;
  // A second call keeps the first choice even with another resource folder, while the remaining
  // steps run again.
  std::call_once(g_bin_once, [&] { g_bin = choose_codex_bin(places.resource_dir); });

  std::error_code ec;
  fs::create_directories(where.codex_home, ec);
  // The overlay, not environ: every child started from now on inherits it.
  platform::env::set("CODEX_HOME", where.codex_home.string());

  if (places.profile_dir) {
    const auto user_codex = *places.profile_dir / ".codex";
    // Compared as text after removing "." and ".." parts. When the private home is the user's own
    // .codex, source and target would be the same files, so there is nothing to move.
    if (user_codex.lexically_normal() != where.codex_home.lexically_normal()) {
      fs::create_directories(where.codex_home, ec);
      bool config_migrated = false, user_config_restored = false, sessions_copied = false, sessions_skipped = false;

      const auto private_config = where.codex_config();
      const auto user_config = user_codex / "config.toml";
      // A configuration already in the private home is never replaced.
      if (!fs::exists(private_config, ec)) {
        // The marker line tells a generated file from one the user wrote; without it the user's
        // file is left alone.
        if (auto text = read_utf8_text(user_config); text && text->find(kGeneratedMarker) != std::string::npos) {
          config_migrated = write_text(private_config, *text);
          std::error_code rec;
          if (auto backup = newest_backup(user_codex)) {
            fs::copy_file(*backup, user_config, fs::copy_options::overwrite_existing, rec);
            user_config_restored = !rec;
          } else {
            // Remove returns false when there was no file, so the flag reports only a real
            // deletion.
            user_config_restored = fs::remove(user_config, rec) && !rec;
          }
        }
      }

      const auto marker = where.codex_home / kCopiedMarker;
      // Limits the copy to one attempt per private home: the marker is written whether the
      // sessions were copied, skipped for their size or absent. Sessions deleted here later are
      // therefore not brought back.
      if (!fs::exists(marker, ec)) {
        // Also governs the archived sessions and the two history files: without a real sessions
        // folder none of them is copied. Exceeding the size limit holds back only the sessions
        // themselves.
        if (is_real_dir(user_codex / "sessions")) {
          if (dir_size(user_codex / "sessions") > kSessionCopyLimit) {
            sessions_skipped = true;
            diag::warn(diag::Component::orvane, "legacy codex sessions exceed 2 GiB; skipped copying");
          } else {
            sessions_copied = bool(copy_dir_recursive(user_codex / "sessions", where.codex_home / "sessions"));
          }
          if (is_real_dir(user_codex / "archived_sessions"))
            (void)copy_dir_recursive(user_codex / "archived_sessions", where.codex_home / "archived_sessions");
          for (const char* name : {"session_index.jsonl", "history.jsonl"}) {
            std::error_code cec;
            // The link itself is examined, so only real files are copied; a failure with one file
            // does not stop the other.
            if (fs::is_regular_file(fs::symlink_status(user_codex / name, cec)))
              fs::copy_file(user_codex / name, where.codex_home / name, fs::copy_options::overwrite_existing, cec);
          }
        }
        (void)write_text(marker, "");
      }

      // A skipped copy alone adds no line here, as it has already been logged as a warning.
      if (config_migrated || user_config_restored || sessions_copied)
        diag::info(diag::Component::orvane,
                   "isolated codex home: config_migrated={} user_config_restored={} sessions_copied={} "
                   "sessions_skipped={}",
                   config_migrated, user_config_restored, sessions_copied, sessions_skipped);
    }
  }

  auto stored = load_stored_key(where.stored_key);
  // Seals a key that an older file holds in plain text, and only when no sealed one exists yet.
  if (stored.api_key_protected.empty() && !util::trim_unicode_space(stored.api_key).empty()) {
    if (auto sealed = protect_key(where.key_file, util::trim_unicode_space(stored.api_key))) {
      // The plain field is left empty and empty fields are not rendered, so the plain key
      // disappears from the file. Model and base URL are carried over because the whole record is
      // rewritten.
      StoredKey record{"", *sealed, stored.model, stored.base_url};
      (void)write_stored_key(where.stored_key, record);
    }
  }
  // Uses the record as it was loaded, plain key included, so children can get the key even when
  // sealing or rewriting failed.
  if (auto key = resolve_api_key(where.key_file, stored)) platform::env::set("ORVANE_API_KEY", *key);
}

}  // namespace orvane
