/*
 * Merges workspace groups from older JSON files into the current settings file and moves group
 * assignments into the workspaces table. Groups are matched by name, which yields a map from older
 * ids to the ids in use; assignments are then resolved through that map and through the set of ids
 * that exist after the merge. The rows are committed first, the settings file is rewritten next,
 * and the marker that ends the import is written last, so a run that stops early is repeated by a
 * later call.
 */
#include "settings/legacy_groups_import.hpp"
#include "settings/store.hpp"

#include <cstdio>
#include <set>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "db/db.hpp"
#include "db/legacy_markers.hpp"
#include "db/sql.hpp"
#include "settings/atomic_write.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace settings {

namespace sql = db::sql;
using ojson = nlohmann::ordered_json;

namespace {

// An older file that is missing or unusable contributes nothing; one that
// cannot be read is named on standard error.
ojson read_optional_json(const std::filesystem::path& path) {
  if (!sql::is_legacy_file(path, diag::Component::settings)) return ojson();
  auto text = sql::read_file_text(path);
  if (!text) diag::warn(diag::Component::settings, "legacy import: skipping {}", text.error().c_str());
  if (!text || !*text) return ojson();
  // With exceptions off, text that does not parse gives a discarded value, which fails the
  // callers' is_object and is_array tests just as null does.
  return ojson::parse(**text, nullptr, false);
}

// Accepts a value of any JSON type, so callers can probe unchecked array elements: a non-object,
// an absent member and a non-string all give nullopt.
std::optional<std::string> string_at(const ojson& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

LegacyGroupsFiles default_legacy_groups_files() {
  return {paths::settings_json_path(), paths::legacy_settings_json_path(), paths::legacy_workspaces_json_path()};
}

util::Status import_legacy_workspace_groups(db::Db& db) {
  return import_legacy_workspace_groups(db, default_legacy_groups_files());
}

util::Status import_legacy_workspace_groups(db::Db& db, const LegacyGroupsFiles& files) {
  {
    // This lock ends with its block, because the settings lock is taken next and has to come
    // before the connection lock.
    auto locked = db.lock();
    if (db::marker_present(locked, db::kLegacyGroupsMarker)) return {};
  }
  {
    // The settings store's own write lock, so no settings save interleaves with
    // this rewrite; lock order: it before the connection lock.
    auto settings_lock = settings_write_lock();
    auto locked = db.lock();
    const auto shown = files.settings_json.string();

    // Stays an empty object when the file is absent or blank; a read or parse error returns
    // instead, before any row or file is touched.
    ojson current = ojson::object();
    auto text = TRY(sql::read_file_text(files.settings_json));
    if (text && !sql::is_blank(*text)) {
      // A file that is not UTF-8 is refused like one that does not parse, so
      // none of its other members can be lost by a rewrite.
      if (!sql::valid_utf8(*text)) return util::fail(fmt::format("parse {}: not valid UTF-8", shown));
      try {
        current = ojson::parse(*text);
      } catch (const nlohmann::json::exception& e) {
        return util::fail(fmt::format("parse {}: {}", shown, e.what()));
      }
      if (!current.is_object()) return util::fail(fmt::format("{}: not a JSON object", shown));
    }

    ojson older_groups = ojson::array();
    if (auto older = read_optional_json(files.legacy_settings_json);
        older.is_object() && older.contains("workspaceGroups") && older["workspaceGroups"].is_array())
      older_groups = older["workspaceGroups"];

    ojson merged = current.contains("workspaceGroups") && current["workspaceGroups"].is_array()
                       ? current["workspaceGroups"]
                       : ojson::array();
    // New groups are numbered after the highest sortOrder present: 0 and 4 give 5. The any_sort
    // flag lets a negative maximum count too, so a lone -3 gives -2 rather than 0.
    std::int64_t next_sort = 0;
    bool any_sort = false;
    for (const auto& g : merged) {
      if (!g.is_object() || !g.contains("sortOrder") || !g["sortOrder"].is_number_integer()) continue;
      auto s = g["sortOrder"].is_number_unsigned() ? static_cast<std::int64_t>(g["sortOrder"].get<std::uint64_t>())
                                                   : g["sortOrder"].get<std::int64_t>();
      if (!any_sort || s + 1 > next_sort) next_sort = s + 1;
      any_sort = true;
    }
    // From an older group's id to the id it has after the merge. An older group "a" named Work
    // maps to "b" if a group "b" named Work exists, otherwise to "a" itself.
    std::unordered_map<std::string, std::string> mapped;
    bool changed = false;

    for (const auto& older : older_groups) {
      auto name = string_at(older, "name");
      if (!name || sql::is_blank(*name)) continue;
      auto older_id = string_at(older, "id");
      if (older_id && older_id->empty()) older_id.reset();
      // Points into merged, which push_back below may reallocate, so the found case leaves the
      // iteration before that. As merged grows during the loop, a second older group of the same
      // name joins the first.
      const ojson* found = nullptr;
      for (const auto& g : merged)
        if (string_at(g, "name") == name) {
          found = &g;
          break;
        }
      if (found) {
        if (auto found_id = string_at(*found, "id"); older_id && found_id) mapped[*older_id] = *found_id;
        continue;
      }
      // A group without an id gets a fresh one and no entry in mapped, since no older assignment
      // can refer to it.
      std::string id = older_id ? *older_id : sql::new_uuid();
      if (older_id) mapped[*older_id] = *older_id;
      // The settings record takes only text or null here; any other value would
      // make every later load of the settings fail.
      ojson copies = older.contains("copiesFolder") && older["copiesFolder"].is_string() ? older["copiesFolder"]
                                                                                          : ojson();
      ojson group = ojson::object();
      group["id"] = id;
      group["name"] = *name;
      group["sortOrder"] = next_sort++;
      group["copiesFolder"] = std::move(copies);
      merged.push_back(std::move(group));
      changed = true;
    }

    // Collected after the merge, so ids added above count as existing too.
    std::set<std::string> known;
    for (const auto& g : merged)
      if (auto id = string_at(g, "id")) known.insert(*id);

    std::vector<std::pair<std::string, std::string>> by_id;
    // Assignments to unknown groups are dropped, and the member is removed whatever its type. The
    // pairs are copied out first because the erase destroys the strings they come from.
    if (auto it = current.find("workspaceGroupAssignments"); it != current.end()) {
      if (it->is_object())
        for (auto m = it->begin(); m != it->end(); ++m)
          if (m->is_string() && known.contains(m->get<std::string>()))
            by_id.emplace_back(m.key(), m->get<std::string>());
      current.erase("workspaceGroupAssignments");
      changed = true;
    }

    std::vector<std::pair<std::string, std::string>> by_path;
    if (auto list = read_optional_json(files.legacy_workspaces_json); list.is_array()) {
      for (const auto& e : list) {
        auto path = string_at(e, "path");
        auto gid = e.is_object() && e.contains("settings") ? string_at(e["settings"], "groupId") : std::nullopt;
        if (!path || !gid) continue;
        std::string group;
        // The map is asked before the known ids, so an older id whose group was joined to another
        // by name resolves to the surviving group.
        if (auto m = mapped.find(*gid); m != mapped.end())
          group = m->second;
        else if (known.contains(*gid))
          group = *gid;
        else
          continue;
        auto trimmed = util::trim_unicode_space(*path);
        if (trimmed.empty()) continue;
        by_path.emplace_back(std::move(trimmed), std::move(group));
      }
    }

    // An empty list is stored if the member was already there, but the member is not introduced
    // just to hold nothing.
    if (!merged.empty() || current.contains("workspaceGroups")) current["workspaceGroups"] = merged;

    // The rows are committed before the file is rewritten: when the commit fails
    // the assignments are still in the file for the next start to take.
    TRY(sql::guarded([&]() -> util::Status {
      auto tx = TRY(db::begin_transaction(locked));
      // The NULL condition keeps a group that a row already has, which also makes a repeated run
      // harmless to it. Since this statement runs before the one by path, an assignment from the
      // current settings wins over one from the older workspace list.
      SQLite::Statement g2(locked.conn(), "UPDATE workspaces SET group_id=?2 WHERE id=?1 AND group_id IS NULL");
      for (const auto& [id, group] : by_id) {
        g2.bind(1, id);
        g2.bind(2, group);
        g2.exec();
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        g2.reset();
      }
      SQLite::Statement g3(locked.conn(), "UPDATE workspaces SET group_id=?2 WHERE path=?1 AND group_id IS NULL");
      for (const auto& [path, group] : by_path) {
        g3.bind(1, path);
        g3.bind(2, group);
        g3.exec();
        g3.reset();
      }
      return db::commit_transaction(tx);
    }));

    // The whole parsed object is written back, so members this import does not handle survive the
    // rewrite.
    if (changed) TRY(write_json_atomic(files.settings_json, current, AtomicWriteOptions{.owner_only = true}));
  }
  // Reached once all earlier steps have succeeded. If this write fails, the next run finds the
  // merged groups by name and does not add them twice.
  auto locked = db.lock();
  return db::write_marker(locked, db::kLegacyGroupsMarker);
}

}  // namespace settings
