// One-time import of the older build's workspace list into the registry.
#include <climits>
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
#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace db {

using json = nlohmann::json;

namespace {

// The type must match exactly, so a null or a number where text is expected reads the same as a
// missing member. The pointer goes into `element` and lasts only as long as it does.
const json* member(const json& element, const char* name, json::value_t type) {
  if (!element.is_object()) return nullptr;
  auto it = element.find(name);
  if (it == element.end() || it->type() != type) return nullptr;
  return &*it;
}

std::optional<std::string> string_member(const json& element, const char* name) {
  const json* v = member(element, name, json::value_t::string);
  if (!v) return std::nullopt;
  return v->get<std::string>();
}

// May come back empty or blank; the callers decide what counts as no group.
std::optional<std::string> settings_group(const json& element) {
  const json* settings = member(element, "settings", json::value_t::object);
  if (!settings) return std::nullopt;
  return string_member(*settings, "groupId");
}

std::optional<std::int64_t> settings_sort_order(const json& element) {
  const json* settings = member(element, "settings", json::value_t::object);
  if (!settings) return std::nullopt;
  auto it = settings->find("sortOrder");
  if (it == settings->end()) return std::nullopt;
  // is_number_integer() is also true for unsigned values, and the parser stores non-negative
  // integers as unsigned. So -2 is taken here, 3 by the next branch, and 1.5 or anything above
  // INT64_MAX counts as no order.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return std::nullopt;
}

std::string trimmed_path(const json& element) {
  auto path = string_member(element, "path");
  return path ? util::trim_unicode_space(*path) : std::string();
}

// A usable name is kept untrimmed; a missing or blank one gives way to the last path component, so
// "/home/u/app" is named "app".
std::string legacy_name(const json& element, const std::string& path) {
  if (auto name = string_member(element, "name"); name && !sql::is_blank(*name)) return *name;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The older id, unless a row of another path already holds it: that row would
// fail the insert on its primary key at every start, so the element gets a new id.
std::string row_id(SQLite::Database& conn, const json& element, const std::string& path) {
  auto id = string_member(element, "id");
  if (!id || id->empty()) return sql::new_uuid();
  SQLite::Statement q(conn, "SELECT path FROM workspaces WHERE id=?1");
  q.bind(1, *id);
  if (q.executeStep()) {
    auto holder = q.getColumn(0);
    if (!holder.isText() || holder.getString() != path) return sql::new_uuid();
  }
  return *id;
}

}  // namespace

bool marker_present(const Locked& locked, const char* key) {
  try {
    SQLite::Statement q(locked.conn(), fmt::format("SELECT value FROM meta WHERE key='{}'", key));
    return q.executeStep() && q.getColumn(0).isText();
  } catch (const std::exception&) {
    // Answering false makes the caller run its job rather than skip it.
    return false;
  }
}

util::Status write_marker(const Locked& locked, const char* key) {
  return sql::guarded([&]() -> util::Status {
    locked.conn().exec(fmt::format(
        "INSERT INTO meta(key, value) VALUES('{}', '1') ON CONFLICT(key) DO UPDATE SET value=excluded.value", key));
    return {};
  });
}

util::Status import_legacy_workspaces(Db& db) { return import_legacy_workspaces(db, paths::legacy_workspaces_json_path()); }

// The lock is held from the marker check to the marker's writing, so two callers cannot both
// import. Everything called in between must take `locked`, since a second db.lock() here would
// deadlock. A failure returns before the marker is written, so the next call tries again.
util::Status import_legacy_workspaces(Db& db, const std::filesystem::path& file) {
  auto locked = db.lock();
  if (marker_present(locked, kLegacyWorkspacesMarker)) return {};

  if (sql::is_legacy_file(file, diag::Component::db)) {
    auto read = TRY(sql::read_file_text(file));
    // Missing text becomes an empty string, which the parser rejects, so it ends in the failure
    // below and not in an empty import.
    const std::string text = read.value_or("");
    json list;
    try {
      list = json::parse(text);
    } catch (const json::exception& e) {
      return util::fail(fmt::format("parse {}: {}", file.string(), e.what()));
    }
    if (!list.is_array()) return util::fail(fmt::format("parse {}: top level is not an array", file.string()));

    struct Top {
      std::size_t index;
      bool grouped;
      std::string group;
      // INT64_MAX when the element has no usable order, which puts it last within its group.
      std::int64_t sort;
    };
    std::vector<Top> tops;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& e = list[i];
      // Any text in parentId, even an empty one, makes the element a child for the later pass.
      if (string_member(e, "parentId") || trimmed_path(e).empty()) continue;
      auto group = settings_group(e).value_or("");
      tops.push_back({i, !group.empty(), group, settings_sort_order(e).value_or(INT64_MAX)});
    }
    // Ungrouped elements come first, then groups by id, then by sort order, with the place in the
    // file settling ties. For example, group "a" without an order, group "a" with 1 and an
    // ungrouped one with 5 come out as 5, 1, none.
    std::stable_sort(tops.begin(), tops.end(), [](const Top& a, const Top& b) {
      return std::tie(a.grouped, a.group, a.sort, a.index) < std::tie(b.grouped, b.group, b.sort, b.index);
    });

    TRY(sql::guarded([&]() -> util::Status {
      auto tx = TRY(begin_transaction(locked));
      auto& conn = locked.conn();
      // One counter runs through all three passes: with two top-level elements, one new child and
      // two other rows, they get 0 and 1, then 2, then 3 and 4.
      std::int64_t position = 0;
      std::set<std::string> imported;

      for (const auto& top : tops) {
        const auto& e = list[top.index];
        auto path = trimmed_path(e);
        auto group = settings_group(e);
        // A path already registered keeps its id and name and takes the new position; its group is
        // filled in only where it had none.
        SQLite::Statement w2(conn,
                             "INSERT INTO workspaces(id, path, name, sort_order, group_id) VALUES(?1,?2,?3,?4,?5)\n"
                             "ON CONFLICT(path) DO UPDATE SET sort_order=excluded.sort_order,\n"
                             "group_id=COALESCE(workspaces.group_id, excluded.group_id)");
        w2.bind(1, row_id(conn, e, path));
        w2.bind(2, path);
        w2.bind(3, legacy_name(e, path));
        w2.bind(4, position);
        sql::bind_opt(w2, 5, group && !sql::is_blank(*group) ? group : std::nullopt);
        w2.exec();
        imported.insert(path);
        ++position;
      }

      // Read back from the table because a row's id can differ from the one in the list: an
      // existing row keeps its own, and row_id may have made a new one.
      std::unordered_map<std::string, std::string> id_by_path;
      {
        SQLite::Statement w3(conn, "SELECT id, path FROM workspaces");
        while (w3.executeStep()) {
          auto id = w3.getColumn(0), path = w3.getColumn(1);
          if (id.isText() && path.isText()) id_by_path[path.getString()] = id.getString();
        }
      }

      for (const auto& e : list) {
        auto parent_ref = string_member(e, "parentId");
        if (!parent_ref) continue;
        auto path = trimmed_path(e);
        if (path.empty()) continue;
        const std::string* parent_row = nullptr;
        // The parent is resolved in steps: parentId "p1" finds the list element with id "p1", its
        // path finds the row, and that row's id is stored. The first element with the id decides,
        // even when it leads to no row.
        for (const auto& candidate : list) {
          if (string_member(candidate, "id") != parent_ref) continue;
          if (string_member(candidate, "path")) {
            auto it = id_by_path.find(trimmed_path(candidate));
            if (it != id_by_path.end()) parent_row = &it->second;
          }
          break;
        }
        if (!parent_row) {
          diag::warn(diag::Component::db, "legacy import: worktree child {} skipped (parent {} not imported)",
                     path.c_str(), parent_ref->c_str());
          continue;
        }
        // With the error code a failed check does not throw; it counts as a missing directory.
        std::error_code dir_ec;
        if (!std::filesystem::is_directory(path, dir_ec)) {
          diag::warn(diag::Component::db, "legacy import: worktree child {} skipped (directory gone)", path.c_str());
          continue;
        }
        // An existing row keeps whatever kind and parent it already has; only null ones are
        // filled.
        SQLite::Statement w4(conn,
                             "INSERT INTO workspaces(id, path, name, sort_order, kind, parent_id)\n"
                             "VALUES(?1,?2,?3,?4,'worktree',?5)\n"
                             "ON CONFLICT(path) DO UPDATE SET\n"
                             "kind=COALESCE(workspaces.kind, excluded.kind),\n"
                             "parent_id=COALESCE(workspaces.parent_id, excluded.parent_id)");
        w4.bind(1, row_id(conn, e, path));
        w4.bind(2, path);
        w4.bind(3, legacy_name(e, path));
        w4.bind(4, position);
        w4.bind(5, *parent_row);
        w4.exec();
        imported.insert(path);
        ++position;
      }

      // Rows the list did not name follow the imported ones in their previous order, those without
      // a position last and, on ties, the most recently opened first. The ids are collected before
      // any update, so the query does not read the table while its sort key changes.
      std::vector<std::string> others;
      {
        SQLite::Statement w5(conn,
                             "SELECT id, path FROM workspaces\n"
                             "ORDER BY sort_order IS NULL, sort_order, COALESCE(last_opened_at, 0) DESC");
        while (w5.executeStep()) {
          auto id = TRY(sql::text(w5.getColumn(0)));
          auto path = TRY(sql::text(w5.getColumn(1)));
          if (!imported.contains(path)) others.push_back(std::move(id));
        }
      }
      SQLite::Statement w6(conn, "UPDATE workspaces SET sort_order=?2 WHERE id=?1");
      for (const auto& id : others) {
        w6.bind(1, id);
        w6.bind(2, position++);
        w6.exec();
        // A stepped statement must be reset before it can be bound again for the next id.
        w6.reset();
      }
      return commit_transaction(tx);
    }));
  }
  // Also reached when there was no older file to import, so later starts stop at the marker check.
  return write_marker(locked, kLegacyWorkspacesMarker);
}

}  // namespace db
