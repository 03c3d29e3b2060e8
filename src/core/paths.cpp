/*
 * Works out where the application keeps its data, settings and resources. The app home is a folder
 * named by a portable file beside the executable or, failing that, a dot folder in the user's
 * home, and most other paths hang from it. The portable choice is made once per process, while the
 * home is looked up again on each call, except that the settings path is kept per thread until the
 * environment changes. Most functions only build paths; ensure_app_home creates the folder.
 */
#include "core/paths.hpp"

#include "util/path_inside.hpp"
#include "util/utf8.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/file_read.hpp"

namespace paths {

namespace {

constexpr const char* kDefaultHomeName = ".orvane-desk";

// Written once, inside call_once. A missing or refused portable file is remembered too, so one
// added later counts only after a restart.
std::optional<fs::path> g_override;
std::once_flag g_override_once;

}  // namespace

fs::path home_dir() { return platform::env::home_dir(); }

// Anything wrong with the file gives none, and the caller falls back to the default home. A value
// of " /srv/data " gives /srv/data, while "data" is refused as relative and a folder inside the
// home is refused as well.
std::optional<fs::path> portable_app_home_in(const fs::path& exe_dir, const fs::path& home) {
  auto read = platform::file_read::read_capped(exe_dir / "portable-data.json", platform::file_read::kMaxRecordBytes);
  if (!read || !util::valid_utf8(*read)) return std::nullopt;
  const std::string& text = *read;
  // The JSON reader would skip a byte-order mark; the file's rules do not.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;

  // With exceptions off, malformed text comes back as a discarded value, which the next check
  // catches.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("appHome");
  if (it == doc.end() || !it->is_string()) return std::nullopt;

  auto trimmed = util::trim_unicode_space(it->get_ref<const std::string&>());
  if (trimmed.empty() || trimmed[0] != '/') return std::nullopt;
  // Empty and "." names carry no meaning there; a home that is not absolute
  // holds no absolute path.
  if (home.is_absolute() && util::path_inside(trimmed, home, util::DotNames::Skipped)) return std::nullopt;
  return fs::path(trimmed);
}

std::optional<fs::path> portable_app_home() {
  auto dir = executable_dir();
  if (!dir) return std::nullopt;
  return portable_app_home_in(*dir, home_dir());
}

namespace {
fs::path app_home_in(fs::path home) {
  // The first call settles the override for the whole process, checked against home_dir() rather
  // than the home passed in, which matters only when there is no override.
  std::call_once(g_override_once, [] { g_override = portable_app_home(); });
  if (g_override) return *g_override;
  return home / kDefaultHomeName;
}
}  // namespace

fs::path app_home_dir() {
  return app_home_in(home_dir());
}

std::error_code ensure_app_home() {
  std::error_code ec;
  // A folder that already exists is no error, so this can be called repeatedly.
  fs::create_directories(app_home_dir(), ec);
  return ec;
}

util::Result<fs::path> executable_path() {
  std::error_code ec;
  // On Linux this link names the running binary, however it was started.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return util::fail(ec.message());
  return exe;
}

util::Result<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe) return util::fail("resolve current executable: " + exe.error());
  if (!exe->has_parent_path()) return util::fail("current executable has no parent directory");
  return exe->parent_path();
}

#ifndef ORVANE_INSTALL_PREFIX
#define ORVANE_INSTALL_PREFIX "/usr/local"
#endif

fs::path resource_dir() {
  if (auto dir = executable_dir()) {
    std::error_code ec;
    // The error_code form doesn't throw, so a folder that can't be examined counts as missing and
    // the install prefix is used.
    if (fs::is_directory(*dir / "resources", ec)) return *dir / "resources";
  }
  return fs::path(ORVANE_INSTALL_PREFIX) / "share" / "orvane-desk";
}

fs::path config_json_path() { return app_home_dir() / "config.json"; }
// The reference is to this thread's own copy, which a later call on the same thread may rewrite;
// copy it to keep it or to pass it to another thread.
const fs::path& settings_json_path() {
  // Asked for on every read of the settings, answers from memory included,
  // thousands of times a second under a page's burst of calls: made again
  // only when the environment has changed, or on every call while HOME is
  // empty, when the home may be the current folder.
  thread_local std::uint64_t made_at = 0;
  thread_local bool kept = false;
  thread_local fs::path made;
  // Read before HOME, so if the number moves on while the path is being made, the older one is
  // stored and the next call makes it again.
  auto generation = platform::env::generation();
  if (kept && made_at == generation) return made;
  auto home = platform::env::get("HOME");
  kept = home && !home->empty();
  made = app_home_in(kept ? *home : platform::env::home_dir()) / "settings.json";
  made_at = generation;
  return made;
}
fs::path app_db_path() { return app_home_dir() / "app.db"; }
fs::path codex_home_dir() { return app_home_dir() / "codex-home"; }
fs::path codex_config_toml_path() { return codex_home_dir() / "config.toml"; }
fs::path skills_hub_home_dir() {
  // A variable set to nothing counts as unset.
  if (auto value = platform::env::get("PALLIX_SKILLS_HUB_HOME"); value && !value->empty()) return fs::path(*value);
  return app_home_dir() / "skills-hub";
}
fs::path pasted_images_dir() { return app_home_dir() / "pasted-images"; }

fs::path pallix_dot_dir() { return home_dir() / ".pallix"; }
fs::path legacy_agents_json_path() { return pallix_dot_dir() / "agent.json"; }
fs::path roaming_data_dir() {
  // A relative value is ignored, as the XDG base directory rules ask.
  if (auto x = platform::env::inherited("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return *x;
  return home_dir() / ".config";
}
fs::path legacy_identifier_dir() { return roaming_data_dir() / "com.lorbek.pallix"; }
fs::path legacy_settings_json_path() { return legacy_identifier_dir() / "settings.json"; }
fs::path legacy_workspaces_json_path() { return legacy_identifier_dir() / "workspaces.json"; }
fs::path codex_prompts_dir() {
  // CODEX_HOME moves only the prompts folder; codex_home_dir stays under the app home.
  if (auto c = platform::env::get("CODEX_HOME"); c && !c->empty()) return fs::path(*c) / "prompts";
  return home_dir() / ".codex" / "prompts";
}

util::Result<fs::path> expand_tilde(std::string_view text, const std::optional<fs::path>& home) {
  auto t = util::trim_ascii_space(text);
  if (t.empty()) return util::fail("Path is empty");
  // Only a bare tilde or one followed by a slash or backslash is expanded. "~bob/x" stays as
  // written, since other users' homes aren't looked up.
  bool tilde = t == "~" || t.starts_with("~/") || t.starts_with("~\\");
  if (!tilde) return fs::path(std::string(t));
  if (!home || home->empty()) return util::fail("Cannot determine home directory");
  if (t == "~") return *home;
  // Skips the tilde and its separator: "~/docs" leaves "docs" to join to the home.
  return *home / std::string(t.substr(2));
}

util::Result<fs::path> expand_tilde(std::string_view text) {
  // home_dir answers "." when no home can be found.
  auto home = home_dir();
  // Turned into none, so a tilde path fails with an error instead of silently landing in the
  // current folder.
  return expand_tilde(text, home == fs::path(".") ? std::nullopt : std::optional<fs::path>(home));
}

bool is_valid_pet_id(std::string_view id) {
  // The lower bound also makes id[0] valid below.
  if (id.size() < 2 || id.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  // A hyphen may stand anywhere but first: "a-1" and "a-" pass, "-a" doesn't. Capitals and
  // non-ASCII bytes fail.
  for (char c : id.substr(1))
    if (!alnum(c) && c != '-') return false;
  return true;
}

}  // namespace paths
