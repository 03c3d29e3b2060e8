/*
 * Keeps the workspace registry in the database: it registers, lists, orders, groups and removes
 * workspaces, and tells a plugin about one of them. A registration goes through the checks of
 * add_workspace into upsert_workspace, which stores the meta as compact text and then starts a
 * session scan. Rows are read back through one shared column list and one row reader, and the
 * reader and the JSON output share a process-wide cache of parsed metas. Removing a workspace also
 * deletes its sessions, frames and plan reviews in the same transaction. Group ids come from a
 * replaceable loader behind its own mutex, or from the application settings when none is set.
 */
#include "util/utf8.hpp"
#include "workspaces/registry.hpp"
#include "settings/store.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "engine/run/plan_review.hpp"
#include "git/repo.hpp"
#include "history/discovery.hpp"
#include "history/scanner.hpp"
#include "plugins/access.hpp"
#include "util/json_member.hpp"
#include "util/message_json.hpp"
#include "util/time.hpp"

namespace history {

namespace sql = db::sql;
using util::Result;
using util::Status;

namespace {

// Guards `group_ids_loader` alone, and is held just long enough to copy or replace it.
std::mutex hooks_mutex;
GroupIdsLoader group_ids_loader;

// Copies the loader under the mutex and calls the copy after releasing it, so a slow loader blocks
// nobody and one that replaces the loader itself cannot deadlock.
Result<std::vector<std::string>> load_group_ids() {
  GroupIdsLoader loader;
  {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    loader = group_ids_loader;
  }
  if (loader) return loader();
  auto settings = settings::load_app_settings();
  if (!settings) return util::fail(settings.error());
  std::vector<std::string> ids;
  for (auto& g : settings->workspace_groups) ids.push_back(g.id);
  return ids;
}

// The display name: the last ordinary component, else the path without its
// trailing separators, else the path itself (so "/" is named "/").
std::string name_for(const std::string& path) {
  // For "/home/a/proj//" the stem is "/home/a/proj" and the name "proj". For "/work/.." the last
  // component is "..", which names nothing useful, so the whole path "/work/.." becomes the name.
  auto end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    auto stem = path.substr(0, end + 1);
    auto slash = stem.rfind('/');
    auto last = slash == std::string::npos ? stem : stem.substr(slash + 1);
    if (!last.empty() && last != "." && last != ".." && sql::valid_utf8(last)) return last;
  }
  auto cut = path.find_last_not_of("/\\");
  if (cut == std::string::npos) return path;
  return path.substr(0, cut + 1);
}

bool is_directory(const std::string& path) {
  // With the error_code form, a missing or unreadable path answers false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The order is a contract: workspace_rows_closure reads these columns by index, 0 to 8. Both the
// listing's SELECT and the upsert's RETURNING use this list, so a new column belongs at the end,
// together with a read there.
constexpr const char* kColumns = "id, path, name, last_opened_at, sort_order, group_id, kind, parent_id, meta";

// Whether a value's compact text certainly exceeds `cap`: counted from below
// (every value at least its shortest form) and given up on as soon as the
// count passes the cap, so a value of millions of names is refused at once.
bool certainly_larger(const nlohmann::ordered_json& value, std::size_t cap) {
  std::size_t count = 0;
  // An explicit stack instead of recursion, so deeply nested input cannot exhaust the call stack
  // here.
  std::vector<const nlohmann::ordered_json*> todo{&value};
  while (!todo.empty()) {
    const auto* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      // n members need two braces and n-1 commas, which is n+1 bytes. {"a":1} counts 2 here, 4 for
      // the key with its quotes and colon, and 1 for the value: 7, its exact length. An empty
      // object counts 1 instead of 2, still a lower bound.
      count += 1 + v->size();  // braces, separators
      for (auto it = v->begin(); it != v->end() && count <= cap; ++it) {
        count += it.key().size() + 3;  // quotes and colon
        todo.push_back(&it.value());
      }
    } else if (v->is_array()) {
      count += 1 + v->size();
      // The count does not change inside this loop, so the test decides once whether the elements
      // are pushed at all: an array with `cap` or more elements adds nothing to the stack.
      for (auto it = v->begin(); it != v->end() && count <= cap; ++it) todo.push_back(&*it);
    } else if (v->is_string()) {
      // Raw bytes plus two quotes; escaping can only make the written string longer.
      count += v->get_ref<const std::string&>().size() + 2;
    } else {
      // Numbers, booleans and null count as one byte, the length of a single digit.
      count += 1;
    }
    if (count > cap) return true;
  }
  return false;
}

// Metas as read, by their stored text. A listing sends every workspace's
// meta; reading a hundred of the largest again for each one would take tens
// of milliseconds. Kept up to a bound on the text held (a hundred of the
// largest fit, thousands of usual ones), and emptied when a new one does
// not fit; keyed by the text itself, so a changed row is simply another key.
class ParsedMetas {
 public:
  static constexpr std::size_t kHeldBytes = 2u << 20;
  // Returns null when the text does not parse; such failures are not remembered, so the text is
  // parsed again next time. The shared pointer keeps a value usable by its holder even after the
  // cache has been emptied.
  std::shared_ptr<const nlohmann::ordered_json> get(const std::string& text) {
    {
      std::lock_guard lock(mu_);
      if (auto it = parsed_.find(text); it != parsed_.end()) return it->second;
    }
    // Parsing happens without the lock, so one large meta does not hold up other readers. Two
    // threads may therefore parse the same text at the same time, and the insertion below has to
    // cope with that.
    auto read = util::message_json::read_ordered(text);
    if (!read) return nullptr;
    auto value = std::make_shared<const nlohmann::ordered_json>(std::move(*read));
    std::lock_guard lock(mu_);
    // With 2,000,000 bytes held, a text of 200,000 would pass the bound of 2,097,152, so
    // everything is dropped and the count restarts at 200,000. The bound counts the source text
    // alone, not the parsed trees.
    if (held_ + text.size() > kHeldBytes) {
      parsed_.clear();
      held_ = 0;
    }
    // The size is added only when the entry is new; if another thread stored the same text first,
    // counting it again would make `held_` drift upwards. A text larger than the whole bound is
    // returned without being kept.
    if (text.size() <= kHeldBytes && parsed_.emplace(text, value).second) held_ += text.size();
    return value;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const nlohmann::ordered_json>> parsed_;
  std::size_t held_ = 0;
};

// Never destroyed: a listing on the blocking pool may still run at exit.
ParsedMetas& parsed_metas() {
  static auto* metas = new ParsedMetas;
  return *metas;
}

}  // namespace

Result<std::string> compact_meta_text(const nlohmann::ordered_json& meta) {
  const auto too_large = [] { return util::fail(fmt::format("meta must be at most {} bytes as compact JSON", kMaxMetaBytes)); };
  // Refuses hopelessly large values before dump would build their whole text in memory. Passing
  // this test proves nothing yet, as it is a lower bound.
  if (certainly_larger(meta, kMaxMetaBytes)) return too_large();
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8; the caller gets that as a failed result.
    text = meta.dump();
  } catch (const nlohmann::json::exception& e) {
    return util::fail(e.what());
  }
  // The exact check: {"a":100} is estimated at 7 bytes but written as 9, so a value near the limit
  // can pass the estimate and still be too large.
  if (text.size() > kMaxMetaBytes) return too_large();
  return text;
}

// Setting an empty loader brings back reading the ids from the application settings.
void set_group_ids_loader(GroupIdsLoader loader) {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  group_ids_loader = std::move(loader);
}

Result<std::vector<std::string>> read_group_ids(const std::filesystem::path& settings_json) {
  // No text to read and blank text both mean that there are no groups; a failed read is passed on
  // as an error.
  auto read = TRY(sql::read_file_text(settings_json));
  if (!read) return std::vector<std::string>();
  const auto& text = *read;
  if (sql::is_blank(text)) return std::vector<std::string>();
  try {
    auto settings = nlohmann::json::parse(text);
    std::vector<std::string> ids;
    // Every level's type is checked before use, so settings of another shape yield fewer ids and
    // entries without a string id are skipped. Text that is not JSON at all ends in the catch
    // below.
    if (settings.is_object() && settings.contains("workspaceGroups") && settings["workspaceGroups"].is_array())
      for (const auto& group : settings["workspaceGroups"])
        if (group.is_object() && group.contains("id") && group["id"].is_string())
          ids.push_back(group["id"].get<std::string>());
    return ids;
  } catch (const nlohmann::json::exception& e) {
    return util::fail(fmt::format("parse {}: {}", settings_json.string(), e.what()));
  }
}

void to_json(nlohmann::ordered_json& j, const Workspace& w) {
  using oj = nlohmann::ordered_json;
  j = oj::object();
  j["id"] = w.id;
  j["path"] = w.path;
  j["name"] = w.name;
  // These three keys are always written, as null when empty, whereas `kind`, `parentId` and `meta`
  // are left out when there is nothing to say. Readers of the JSON can tell the two apart, so keep
  // each key in its group.
  j["lastOpenedAt"] = w.last_opened_at ? oj(*w.last_opened_at) : oj();
  j["sortOrder"] = w.sort_order ? oj(*w.sort_order) : oj();
  j["groupId"] = w.group_id ? oj(*w.group_id) : oj();
  util::set_if_present(j, "kind", w.kind);
  util::set_if_present(j, "parentId", w.parent_id);
  if (w.meta)
    if (auto meta = parsed_metas().get(*w.meta)) j["meta"] = *meta;
}

// Expects the columns of kColumns in that order, on a statement that stands on a row. The first
// column that cannot be read fails the whole row.
Result<Workspace> workspace_rows_closure(SQLite::Statement& row) {
  Workspace w;
  w.id = TRY(sql::text(row.getColumn(0)));
  w.path = TRY(sql::text(row.getColumn(1)));
  w.name = TRY(sql::text(row.getColumn(2)));
  w.last_opened_at = TRY(sql::opt_integer(row.getColumn(3)));
  w.sort_order = TRY(sql::opt_integer(row.getColumn(4)));
  w.group_id = TRY(sql::opt_text(row.getColumn(5)));
  w.kind = TRY(sql::opt_text(row.getColumn(6)));
  w.parent_id = TRY(sql::opt_text(row.getColumn(7)));
  auto meta = TRY(sql::opt_text(row.getColumn(8)));
  // A stored meta that does not parse is dropped and the workspace still loads. The lookup also
  // leaves the parsed value in the cache, where to_json usually finds it again.
  if (meta && parsed_metas().get(*meta)) w.meta = std::move(meta);
  return w;
}

Result<std::vector<Workspace>> list_workspaces(db::Db& db) {
  auto locked = db.lock();
  return sql::guarded([&]() -> Result<std::vector<Workspace>> {
    // `sort_order IS NULL` is 0 for placed rows and 1 for the others, so placed rows come first by
    // their number, the rest by latest opening. Rows with order 1, with none opened at 50, and
    // with none opened at 90 come out as order 1, then 90, then 50.
    SQLite::Statement q(locked.conn(),
                        fmt::format("SELECT {} FROM workspaces\n"
                                    "ORDER BY sort_order IS NULL, sort_order, COALESCE(last_opened_at, 0) DESC",
                                    kColumns));
    // One undecodable row is reported and skipped, so it cannot hide all the other workspaces.
    return sql::tolerant_rows<Workspace>(q, diag::Lead{diag::Component::history, "skipping undecodable row: "},
                                         [](SQLite::Statement& row) -> Result<std::optional<Workspace>> {
                                           return TRY(workspace_rows_closure(row));
                                         });
  });
}

// Checks all input before it touches the database. Unlike add_workspace it accepts a remote meta,
// whose path need not exist here, and it does not check `kind` or `parent_id`, which is left to
// the caller.
Result<Workspace> upsert_workspace(app::AppState& state, const std::string& raw_path,
                                   const nlohmann::ordered_json* meta, const std::optional<std::string>& kind,
                                   const std::optional<std::string>& parent_id) {
  if (meta && meta->is_null()) meta = nullptr;
  // The trimmed text is the key that the conflict on `path` compares. Nothing else is normalized,
  // so "/a" and "/a/" are two workspaces.
  auto path = util::trim_unicode_space(raw_path);
  if (path.empty()) return util::fail("empty path");
  std::optional<std::string> meta_text;
  if (meta) {
    if (!meta->is_object() || meta->empty()) return util::fail("meta must be a non-empty object when provided");
    meta_text = TRY(compact_meta_text(*meta));
  }
  // A remote workspace's path lies in another system; every other one must be a local folder.
  if (!db::is_remote_meta_text(meta_text) && !is_directory(path))
    return util::fail(fmt::format("not a directory: {}", path));
  if (!state.db) return util::fail(app::kDatabaseNotOpen);

  auto name = name_for(path);
  auto id = sql::new_uuid();
  auto now = util::now_ms();
  // The database lock lives inside this lambda and is released when it returns, before the scan is
  // triggered with the same database.
  auto stored = [&]() -> Result<Workspace> {
    auto locked = state.db->lock();
    return sql::guarded([&]() -> Result<Workspace> {
      // The upsert answers the stored row, so a path registered before keeps
      // and reports its own id, name, order and group.
      SQLite::Statement q(locked.conn(), fmt::format(
                                             "INSERT INTO workspaces(id, path, name, last_opened_at, kind, parent_id, meta)\n"
                                             "VALUES(?1,?2,?3,?4,?5,?6,?7)\n"
                                             "ON CONFLICT(path) DO UPDATE SET last_opened_at=excluded.last_opened_at,\n"
                                             "kind=COALESCE(excluded.kind, workspaces.kind),\n"
                                             "parent_id=COALESCE(excluded.parent_id, workspaces.parent_id),\n"
                                             "meta=COALESCE(excluded.meta, workspaces.meta)\n"
                                             "RETURNING {}",
                                             kColumns));
      q.bind(1, id);
      q.bind(2, path);
      q.bind(3, name);
      q.bind(4, static_cast<std::int64_t>(now));
      // An absent value is bound as NULL, and COALESCE then keeps what is stored. Registering a
      // worktree again without a kind moves its last opening to now and leaves it a worktree; a
      // registration can replace these three fields but never clear them.
      sql::bind_opt(q, 5, kind);
      sql::bind_opt(q, 6, parent_id);
      sql::bind_opt(q, 7, meta_text);
      if (!q.executeStep()) return util::fail("workspace upsert returned no row");
      auto w = TRY(workspace_rows_closure(q));
      // The row is read before this, as the next step takes its columns away. Stepping on to the
      // end lets the statement finish instead of being dropped halfway.
      while (q.executeStep()) {
      }
      return w;
    });
  }();
  if (!stored) return stored;
  scanner::trigger_scan(state.db, state.emitter);
  return stored;
}

Result<Workspace> add_workspace(app::AppState& state, const std::string& path, const nlohmann::ordered_json* meta,
                                const std::optional<std::string>& kind,
                                const std::optional<std::string>& parent_id) {
  // The mere presence of the key is enough, whatever its value, and the refusal comes before every
  // other check.
  if (meta && meta->is_object() && meta->contains("wsl"))
    return util::fail("wsl meta requires plugin_add_workspace (host:workspace:remote grant)");
  // A kind and a parent go together: "worktree" is the one kind accepted and needs a registered
  // parent, and a parent without a kind is refused below.
  if (kind) {
    if (*kind != "worktree") return util::fail(fmt::format("unknown workspace kind: {}", *kind));
    auto parent = parent_id ? util::trim_unicode_space(*parent_id) : std::string();
    if (parent.empty()) return util::fail("kind=\"worktree\" requires parent_id");
    if (!state.db) return util::fail(app::kDatabaseNotOpen);
    bool known = false;
    {
      // The lock covers this lookup alone, since upsert_workspace takes it again for the insert.
      auto locked = state.db->lock();
      try {
        SQLite::Statement q(locked.conn(), "SELECT 1 FROM workspaces WHERE id=?1");
        q.bind(1, parent);
        known = q.executeStep();
      } catch (const std::exception&) {
        // A failed query counts as an unknown parent, so nothing is registered under a parent that
        // could not be confirmed.
        known = false;
      }
    }
    if (!known) return util::fail(fmt::format("unknown parent workspace: {}", parent));
  } else if (parent_id) {
    return util::fail("parent_id requires kind=\"worktree\"");
  }
  // The user's own registrations are always local folders, whatever meta they
  // carry; an empty path or an unusable meta is answered by the registration itself.
  bool usable_meta = !meta || meta->is_null() || (meta->is_object() && !meta->empty());
  auto trimmed = util::trim_unicode_space(path);
  // An unusable meta skips this test so that its own error wins: with meta {} and a missing folder
  // the caller hears about the meta, not about the folder.
  if (usable_meta && !trimmed.empty() && !is_directory(trimmed))
    return util::fail(fmt::format("not a directory: {}", trimmed));
  return upsert_workspace(state, path, meta, kind, parent_id);
}

namespace {

// A Codex, pi, omp or DSH row stores the session's own working folder, which
// may be a sub-folder of the workspace: removed with the workspace unless
// another registered workspace still holds it (the workspace row is gone by now).
Status remove_orphaned_global_sessions(const db::Locked& locked, const std::string& removed) {
  std::vector<std::string> others;
  {
    SQLite::Statement q(locked.conn(), "SELECT path FROM workspaces");
    while (q.executeStep())
      if (auto p = sql::text(q.getColumn(0))) others.push_back(std::move(*p));
  }
  // Orphans are collected first and deleted once the query has ended, because deleting from
  // `sessions` while stepping through it leaves open which rows the query still returns.
  std::vector<std::pair<std::string, std::string>> orphans;
  {
    SQLite::Statement q(locked.conn(),
                        "SELECT engine, session_id, workspace_path FROM sessions "
                        "WHERE engine IN ('codex', 'pi', 'omp', 'dsh')");
    while (q.executeStep()) {
      auto engine = sql::text(q.getColumn(0)), id = sql::text(q.getColumn(1)), where = sql::text(q.getColumn(2));
      // A row whose columns cannot be read is left alone, as is a session outside the removed
      // folder.
      if (!engine || !id || !where || !discovery::path_within(*where, removed)) continue;
      // With /a removed and /a/b still registered, a session in /a/b/c stays and one in /a/d goes.
      bool kept = std::any_of(others.begin(), others.end(),
                              [&](const std::string& w) { return discovery::path_within(*where, w); });
      if (!kept) orphans.emplace_back(std::move(*engine), std::move(*id));
    }
  }
  SQLite::Statement frames(locked.conn(), "DELETE FROM accepted_internal_frames WHERE engine=?1 AND session_id=?2");
  SQLite::Statement rows(locked.conn(), "DELETE FROM sessions WHERE engine=?1 AND session_id=?2");
  for (auto& [engine, id] : orphans) {
    for (auto* q : {&frames, &rows}) {
      q->bind(1, engine);
      q->bind(2, id);
      q->exec();
      // A statement that has run must be reset before it accepts the next bindings.
      q->reset();
    }
    TRY(engine::plan_review::delete_session_reviews(locked, engine, id));
  }
  return {};
}

}  // namespace

// An unknown id is no error: no path is found, nothing is deleted, and the change event is still
// sent.
Status remove_workspace(app::AppState& state, const std::string& id) {
  if (!state.db) return util::fail(app::kDatabaseNotOpen);
  {
    auto locked = state.db->lock();
    TRY(sql::guarded([&]() -> Status {
      // Everything below is one transaction, and a step that fails returns before the commit, so a
      // workspace does not disappear while half of its sessions remain.
      auto tx = TRY(db::begin_transaction(locked));
      std::optional<std::string> path;
      {
        // The path has to be read before the row goes, because sessions, frames and reviews are
        // found by path and not by workspace id.
        SQLite::Statement q(locked.conn(), "SELECT path FROM workspaces WHERE id=?1");
        q.bind(1, id);
        if (q.executeStep()) path = TRY(sql::text(q.getColumn(0)));
      }
      {
        // Must come before the orphan search: were the row still there, the removed workspace
        // would count as another one holding its sessions, and none would be orphaned.
        SQLite::Statement q(locked.conn(), "DELETE FROM workspaces WHERE id=?1");
        q.bind(1, id);
        q.exec();
      }
      if (path) {
        // Frames first, while the session rows the second condition reaches still exist.
        const char* statements[] = {
            "DELETE FROM accepted_internal_frames\n"
            "WHERE workspace_path=?1\n"
            "OR (engine, session_id) IN\n"
            "(SELECT engine, session_id FROM sessions WHERE workspace_path=?1)",
            "DELETE FROM sessions WHERE workspace_path=?1",
            "DELETE FROM plan_reviews WHERE workspace_path=?1",
        };
        for (const char* statement : statements) {
          SQLite::Statement q(locked.conn(), statement);
          q.bind(1, *path);
          q.exec();
        }
        TRY(remove_orphaned_global_sessions(locked, *path));
      }
      return db::commit_transaction(tx);
    }));
  }
  // Sent after the lock is released and the commit has succeeded, so listeners that query the
  // database at once see the new state.
  if (state.emitter) event_sink::emit_sessions_changed(*state.emitter);
  return {};
}

// ["b", "a"] gives b order 0 and a order 1. Workspaces not in the list keep their old number,
// unknown ids change nothing, and for an id listed twice the later place wins.
Status reorder_workspaces(db::Db& db, const std::vector<std::string>& ids) {
  auto locked = db.lock();
  return sql::guarded([&]() -> Status {
    // One transaction for the whole list, so no reader sees a half-applied order.
    auto tx = TRY(db::begin_transaction(locked));
    SQLite::Statement q(locked.conn(), "UPDATE workspaces SET sort_order=?2 WHERE id=?1");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      q.bind(1, ids[i]);
      q.bind(2, static_cast<std::int64_t>(i));
      q.exec();
      q.reset();
    }
    return db::commit_transaction(tx);
  });
}

Status set_workspace_group(db::Db& db, const std::string& id, const std::optional<std::string>& group_id) {
  if (group_id) {
    // Loaded before the database lock is taken, as this may read the settings or run a foreign
    // loader. Clearing a group needs no check and skips it.
    auto known = TRY(load_group_ids());
    if (std::find(known.begin(), known.end(), *group_id) == known.end())
      return util::fail(fmt::format("unknown group: {}", *group_id));
  }
  auto locked = db.lock();
  return sql::guarded([&]() -> Status {
    SQLite::Statement q(locked.conn(), "UPDATE workspaces SET group_id=?2 WHERE id=?1");
    q.bind(1, id);
    sql::bind_opt(q, 2, group_id);
    // An id that matches no row updates nothing and still counts as success.
    q.exec();
    return {};
  });
}

// An empty optional means that the path is not registered, while an error means that the lookup
// failed. A folder for which git gives no information is still answered, with branch, head and
// dirty left unset.
util::Result<std::optional<WorkspaceMetadata>> workspace_by_path(db::Db& db, const std::string& path) {
  auto row = TRY(db.workspace_row_by_path(path));
  if (!row) return std::optional<WorkspaceMetadata>();
  WorkspaceMetadata found;
  found.id = std::move(row->id);
  found.path = std::move(row->path);
  found.name = std::move(row->name);
  // git runs without the connection lock: a slow repository never blocks the database.
  if (auto info = git::head_info(found.path)) {
    found.git_branch = info->branch;
    found.git_head = info->head;
    found.dirty = info->dirty;
  }
  return found;
}

// Absent values are left out here, not written as null, so a missing `dirty` means unknown and not
// clean.
void to_json(nlohmann::ordered_json& j, const WorkspaceMetadata& m) {
  j = nlohmann::ordered_json::object();
  j["id"] = m.id;
  j["path"] = m.path;
  util::set_if_present(j, "name", m.name);
  util::set_if_present(j, "gitBranch", m.git_branch);
  util::set_if_present(j, "gitHead", m.git_head);
  util::set_if_present(j, "dirty", m.dirty);
}

// The plugin's state and permission are checked before the lookup, so a plugin without the right
// cannot find out which paths are registered.
util::Result<WorkspaceMetadata> workspace_metadata(db::Db& db, const std::filesystem::path& plugins_json,
                                                   const std::string& plugin_id,
                                                   const std::string& workspace_path) {
  auto access = TRY(plugins::storage::load_plugin_access(plugins_json, plugin_id));
  if (!access.enabled) return util::fail(fmt::format("{}: plugin is disabled", plugin_id));
  if (access.quarantined) return util::fail(fmt::format("{}: plugin is quarantined", plugin_id));
  if (std::find(access.permissions.begin(), access.permissions.end(), "workspace.metadata.read") ==
      access.permissions.end())
    return util::fail(fmt::format("{}: missing workspace.metadata.read permission", plugin_id));
  // Trimmed in the same way as at registration, so both sides compare the same key.
  auto path = util::trim_unicode_space(workspace_path);
  auto found = TRY(workspace_by_path(db, path));
  if (!found) return util::fail(fmt::format("workspace is not registered: {}", path));
  return *found;
}

util::Result<WorkspaceMetadata> workspace_metadata(db::Db& db, const std::string& plugin_id,
                                                   const std::string& workspace_path) {
  // Supplies the application's own plugin state file; the overload above takes the path as a
  // parameter and can work with any other file.
  return workspace_metadata(db, plugins::plugins_state_path(), plugin_id, workspace_path);
}

}  // namespace history
