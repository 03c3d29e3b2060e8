/*
 * Installs a plugin folder and builds the row that describes an installed plugin. The source is
 * listed and validated before anything is written, then copied to a staging folder beside the
 * target. Two renames swap it in, and the record is saved under the state lock before the backup
 * is removed. Failures in the copy, the renames or the save are answered by moving folders back,
 * so the order of these steps matters.
 */
#include "plugins/install.hpp"

#include <cstdio>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "plugins/files.hpp"
#include "plugins/manifest.hpp"
#include "util/json_member.hpp"
#include "util/diag.hpp"

namespace plugins {

namespace {

namespace fs = std::filesystem;


// The link itself is looked at, not its target, so a dangling link still counts as something in
// the way.
bool folder_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

util::Status rename_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return util::fail(fmt::format("rename {}: {}", from.string(), ec.message()));
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const PluginInfo& i) {
  out = nlohmann::ordered_json::object();
  out["id"] = i.id;
  out["name"] = i.name;
  out["version"] = i.version;
  out["description"] = i.description;
  out["author"] = i.author;
  out["tier"] = i.tier;
  out["source"] = i.source;
  out["enabled"] = i.enabled;
  out["quarantined"] = i.quarantined;
  // An empty optional still gets its key, so the set of keys is the same for every plugin.
  out["lastError"] = util::json_or_null<nlohmann::ordered_json>(i.last_error);
  out["permissions"] = i.permissions;
  out["installedAt"] = i.installed_at;
  out["minAppVersion"] = util::json_or_null<nlohmann::ordered_json>(i.min_app_version);
  out["icon"] = util::json_or_null<nlohmann::ordered_json>(i.icon);
  out["screenshots"] = i.screenshots;
}

// The record fills the row first and the manifest then overrides it. Without a readable manifest
// the name is the id, and description, author and tier stay empty.
PluginInfo plugin_info(const fs::path& root, const std::string& id, const PluginRecord& record) {
  PluginInfo info;
  info.id = id;
  info.name = id;
  info.version = record.version;
  info.source = record.source;
  info.enabled = record.enabled;
  info.quarantined = record.quarantined;
  info.last_error = record.last_error;
  info.permissions = record.permissions;
  info.installed_at = record.installed_at;
  auto path = manifest::find_manifest(root / id);
  if (!path) return info;
  auto m = manifest::load_manifest(*path);
  if (!m) return info;
  info.name = m->name;
  if (!m->version.empty()) info.version = m->version;
  info.description = m->description;
  info.author = m->author;
  info.tier = m->tier;
  info.min_app_version = m->min_app_version;
  // A reference that the artwork rule refuses leaves the icon unset; a refused screenshot is
  // dropped and the others keep their order.
  if (m->icon) info.icon = normalize_artwork_ref(*m->icon);
  for (const auto& shot : m->screenshots)
    if (auto ok = normalize_artwork_ref(shot)) info.screenshots.push_back(std::move(*ok));
  return info;
}

util::Result<PluginInfo> install_plugin(const InstallRequest& request) {
  const auto& source = request.source;
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return util::fail(fmt::format("{}: not a directory", source.string()));
  auto files = TRY(collect_plugin_files(source));
  auto m = TRY(manifest::validate_plugin_dir(source, files));

  const auto& root = request.root;
  fs::create_directories(root, ec);
  if (ec) return util::fail(fmt::format("mkdir {}: {}", root.string(), ec.message()));
  // The folder steps are outside the registry lock; this keeps two installs of
  // one id from interleaving their renames.
  auto install_lock = TRY(acquire_file_lock(root / fmt::format(".install-{}.lock", m.id)));
  // The three folders are siblings, so the swap is done by renames within one parent. A valid id
  // starts with a letter or digit, so no plugin folder can collide with these dotted names.
  const auto target = root / m.id;
  const auto staging = root / fmt::format(".staging-{}", m.id);
  const auto backup = root / fmt::format(".backup-{}", m.id);
  // This has to come before had_previous is read below: a backup put back here is the previous
  // version that this install must keep aside.
  TRY(recover_install_dirs(staging, backup, target));

  // The uint64_t start value sets the type of the sum; a plain 0 would add up in int. Files of 10
  // and 20 bytes give 30, and a total of 0 sends no opening or closing event.
  const std::uint64_t total = std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                                              [](std::uint64_t sum, const PluginFile& f) { return sum + f.size; });
  auto emit = [&](const InstallProgress& p) {
    if (request.emitter) emit_install_progress(*request.emitter, p);
  };
  install_progress_callback progress(total, emit);
  if (total > 0) emit(InstallProgress{0, total, false});
  // std::ref makes the copy count in this very object; a copied callback would leave
  // progress.done() at 0 for the closing event.
  if (auto copied = copy_plugin_files(source, staging, files, std::ref(progress)); !copied) {
    (void)remove_dir_if_exists(staging);
    return std::unexpected(copied.error());
  }
  // The finished flag marks the end of the copy only; the swap and the record can still fail after
  // it.
  if (total > 0) emit(InstallProgress{progress.done(), total, true});

  const bool had_previous = folder_exists(target);
  // The old folder must move away first, because a rename does not replace a folder that has files
  // in it.
  if (had_previous) {
    if (auto moved = rename_dir(target, backup); !moved) {
      (void)remove_dir_if_exists(staging);
      return std::unexpected(moved.error());
    }
  }
  if (auto moved = rename_dir(staging, target); !moved) {
    if (had_previous) (void)rename_dir(backup, target);
    (void)remove_dir_if_exists(staging);
    return std::unexpected(moved.error());
  }

  // The new code is live now, so the record follows before the backup goes:
  // a backup that cannot be removed is cleared by the next install's recovery.
  PluginRecord record;
  {
    auto lock = TRY(lock_state(request.state_path));
    auto state = TRY(read_state(request.state_path));
    record = upsert_installed_record(state, m.id, request.source_label, m.version, m.permissions);
    // A tombstone left by an earlier uninstall would let a later listing purge the key-value rows
    // of the plugin that is now installed again.
    state.kv_tombstones.erase(m.id);
    if (auto saved = save_state(request.state_path, state); !saved) {
      // The record cannot follow (a full disk): the folders go back as they
      // were, so no code is live that plugins.json does not name.
      if (rename_dir(target, staging)) (void)remove_dir_if_exists(staging);
      if (had_previous) (void)rename_dir(backup, target);
      return std::unexpected(saved.error());
    }
  }
  if (had_previous) {
    // The install already stands at this point, so a failed removal is logged and not returned.
    auto removed = request.remove_backup ? request.remove_backup(backup) : remove_dir_if_exists(backup);
    if (!removed) diag::warn(diag::Component::plugins, "{}", removed.error());
  }
  return plugin_info(root, m.id, record);
}

}  // namespace plugins
