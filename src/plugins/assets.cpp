/*
 * Decides which folders a plugin may be granted and which paths may be revealed for it, keeping
 * the grants in the state file whose path the caller passes in. A path's text is checked first,
 * then its links are resolved, and only the canonical result is compared with guarded or granted
 * folders. Granting and revoking load, change and save the state under one lock; listing and
 * revealing only read it. A grant made here later serves as one of the roots a reveal is measured
 * against.
 */
#include "plugins/assets.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/context/config.hpp"
#include "core/paths.hpp"
#include "platform/env.hpp"
#include "plugins/access.hpp"
#include "plugins/storage.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"

namespace plugins::assets {

namespace {

// When the path cannot be resolved, its lexical form is used, so a guarded folder stays on the
// list instead of dropping out.
std::filesystem::path canonical_or_given(const std::filesystem::path& p) {
  auto r = storage::resolve_existing_prefix(p);
  return r ? *r : p.lexically_normal();
}

}  // namespace

bool is_sensitive_directory(const std::filesystem::path& canonical) {
  namespace fs = std::filesystem;
  const fs::path p = canonical.lexically_normal();
  if (p == p.root_path()) return true;

  std::vector<fs::path> guarded = {canonical_or_given(paths::app_home_dir())};
  const auto home_text = paths::home_dir();
  if (!home_text.empty()) {
    const fs::path home = canonical_or_given(home_text);
    if (p == home) return true;
    // An entry that is a link guards where it leads as well.
    for (auto name : context::credential_names()) {
      guarded.push_back(home / std::string(name));
      // The argument is computed before the vector grows, so back() still names the entry pushed
      // on the line above.
      guarded.push_back(canonical_or_given(guarded.back()));
    }
    guarded.push_back(canonical_or_given(home / ".local" / "share" / "keyrings"));
  }
  // An empty or relative value names no fixed folder, so it adds nothing to the list.
  if (auto codex = platform::env::get("CODEX_HOME"); codex && !codex->empty() && fs::path(*codex).is_absolute())
    guarded.push_back(canonical_or_given(*codex));
  for (const char* system : {"/proc", "/sys", "/dev"}) guarded.emplace_back(system);

  // Both directions count: for /home/u/.local the first test finds nothing, but the keyrings
  // folder lies inside it, so the second refuses it.
  for (const auto& g : guarded)
    if (util::path_inside(p, g) || util::path_inside(g, p)) return true;
  return false;
}

namespace {

namespace fs = std::filesystem;

// An id without a record holds no permission; that is false here, not an error, so a reveal can
// treat each permission as optional.
bool record_holds(const PluginsState& state, const std::string& id, std::string_view permission) {
  auto it = state.plugins.find(id);
  if (it == state.plugins.end()) return false;
  const auto& p = it->second.permissions;
  return std::find(p.begin(), p.end(), permission) != p.end();
}

util::Result<PluginsState> enabled_with_directories(const fs::path& state_path, const std::string& id) {
  auto state = TRY(load_enabled_plugin(state_path, id));
  TRY(require_plugin_permission(state, id, "assets:directory"));
  return state;
}

// fs::canonical needs the whole path to exist, so a missing file or folder fails here.
util::Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return util::fail(ec.message());
  return c;
}

}  // namespace

util::Status validate_absolute_path(std::string_view text) {
  if (!text.starts_with('/')) return util::fail("an absolute existing path is required");
  for (const auto& part : fs::path(std::string(text))) {
    const auto& name = part.native();
    // For "/srv/./art/" the parts are "/", "srv", ".", "art" and an empty last one; only "srv" and
    // "art" go on to the name checks.
    if (name.empty() || name == "/" || name == ".") continue;
    if (name == "..") return util::fail("parent traversal is forbidden");
    if (!util::valid_utf8(name)) return util::fail("path must be UTF-8");
    TRY(storage::safe_relative_path(name));
  }
  return {};
}

fs::path with_canonical_home(const fs::path& path) {
  const fs::path home = paths::home_dir();
  if (home.empty() || !util::path_inside(path, home)) return path;
  auto canonical_home = storage::resolve_existing_prefix(home);
  if (!canonical_home) return path;
  // With /home/u a link to /data/u, "/home/u/art" becomes "/data/u/art". Both sides are normalized
  // first so that the relative part holds no stray dots.
  return *canonical_home / path.lexically_normal().lexically_relative(home.lexically_normal());
}

util::Result<AssetDirectoryGrant> grant_directory(const fs::path& state_path, const std::string& id,
                                                  std::string_view text) {
  TRY(enabled_with_directories(state_path, id));
  TRY(validate_absolute_path(text));
  const fs::path given = with_canonical_home(fs::path(std::string(text)));
  TRY(storage::ensure_within_root(given, given));
  std::error_code ec;
  if (!fs::is_directory(given, ec)) return util::fail("asset directory must be an existing directory");
  const fs::path canonical = TRY(canonical_of(given));
  if (is_sensitive_directory(canonical))
    return util::fail(fmt::format("refusing to grant a sensitive directory: {}", canonical.string()));

  auto lock = TRY(lock_state(state_path));
  // Loaded again because the first load was made without the lock: the plugin may have been
  // disabled or the grants changed since, and saving the older copy would undo that.
  auto state = TRY(enabled_with_directories(state_path, id));
  auto& grants = state.asset_directories[id];
  // A folder already granted returns its existing grant, even when the limit is reached, and
  // nothing is saved.
  for (const auto& g : grants)
    if (fs::path(g.path) == canonical) return g;
  if (grants.size() >= kMaxAssetDirectories)
    return util::fail(fmt::format("{}: at most {} asset directories may be granted", id, kMaxAssetDirectories));
  // Following links can bring in names the text check never saw, so the encoding is checked again
  // before the path is stored.
  if (!util::valid_utf8(canonical.native())) return util::fail("path must be UTF-8");
  AssetDirectoryGrant grant{util::new_uuid(), canonical.string()};
  grants.push_back(grant);
  TRY(save_state(state_path, state));
  return grant;
}

util::Result<std::vector<AssetDirectoryGrant>> list_directories(const fs::path& state_path, const std::string& id) {
  auto state = TRY(enabled_with_directories(state_path, id));
  auto it = state.asset_directories.find(id);
  if (it == state.asset_directories.end()) return std::vector<AssetDirectoryGrant>{};
  return it->second;
}

util::Status revoke_directory(const fs::path& state_path, const std::string& id, const std::string& grant_id) {
  auto lock = TRY(lock_state(state_path));
  auto state = TRY(enabled_with_directories(state_path, id));
  if (auto it = state.asset_directories.find(id); it != state.asset_directories.end()) {
    // An unknown grant id removes nothing and still succeeds.
    std::erase_if(it->second, [&](const AssetDirectoryGrant& g) { return g.grant_id == grant_id; });
    if (it->second.empty()) state.asset_directories.erase(it);
  }
  return save_state(state_path, state);
}

util::Result<fs::path> validate_reveal_path(const fs::path& state_path, const storage::StorageRoots& roots,
                                            const std::string& id, std::string_view text) {
  auto state = TRY(load_enabled_plugin(state_path, id));
  TRY(validate_absolute_path(text));
  std::vector<fs::path> allowed;
  if (record_holds(state, id, "plugin.storage"))
    allowed.push_back(TRY(storage::resolve_document_dir(state_path, id, roots)));
  if (record_holds(state, id, "assets:directory"))
    if (auto it = state.asset_directories.find(id); it != state.asset_directories.end())
      for (const auto& g : it->second) allowed.emplace_back(g.path);

  // A missing path, a missing grant and a path elsewhere share one message, so the reply does not
  // tell them apart.
  auto outside = [&] {
    return util::fail(fmt::format("{}: path is outside plugin.storage and granted asset directories", id));
  };
  // One tree on Linux: the same-volume step keeps every root.
  if (allowed.empty()) return outside();
  const fs::path given = with_canonical_home(fs::path(std::string(text)));
  if (!storage::ensure_within_root(given, given)) return outside();
  auto canonical = canonical_of(given);
  if (!canonical) return outside();
  for (const auto& folder : allowed) {
    const fs::path root = with_canonical_home(folder);
    // A granted folder that is gone or fails its check is passed over, so the other roots can
    // still match.
    if (!storage::ensure_within_root(root, root)) continue;
    auto canonical_root = canonical_of(root);
    if (!canonical_root || !util::path_inside(*canonical, *canonical_root)) continue;
    // Once a root contains the path, a failed check here ends the search; later roots are not
    // tried.
    if (!storage::ensure_within_root(*canonical_root, *canonical)) return outside();
    return *canonical;
  }
  return outside();
}

}  // namespace plugins::assets
