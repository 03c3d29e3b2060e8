/*
 * Reads and changes the session index, the remembered per-session settings and the archive, all
 * through the Db held by the application state. Changes end in a sessions-changed event, sent only
 * after the write has succeeded: SQL written here goes through run_and_announce, while model,
 * effort and provider go through remember, which hands them to a Db method. Archiving leaves the
 * sessions row in place and adds a snapshot row; list_sessions hides the session while that row
 * exists, and restore_session deletes it.
 */
#include "history/sessions.hpp"

#include <algorithm>
#include <cstdio>

#include <SQLiteCpp/Statement.h>

#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace history {

namespace sql = db::sql;
using util::Result;
using util::Status;

namespace {

// Column order is a contract with session_row_to_meta, which reads by index 0 to 15; moving a
// column means changing both. The LEFT JOINs keep sessions without a remembered model, effort or
// provider and give NULL there. A NULL updated_at sorts as 0, behind sessions with a positive
// time.
constexpr const char* list_query =
    "SELECT s.engine, s.session_id, s.workspace_path, s.file_path, s.file_size, s.file_mtime_ms,\n"
    "       s.title, s.preview, s.created_at, s.updated_at, s.message_count, s.pinned,\n"
    "       s.custom_title, m.model, e.effort, p.provider_id\n"
    "FROM sessions s\n"
    "LEFT JOIN session_models m ON m.engine = s.engine AND m.session_id = s.session_id\n"
    "LEFT JOIN session_efforts e ON e.engine = s.engine AND e.session_id = s.session_id\n"
    "LEFT JOIN session_providers p ON p.engine = s.engine AND p.session_id = s.session_id\n"
    "WHERE NOT EXISTS (\n"
    "  SELECT 1 FROM session_archives a\n"
    "  WHERE a.engine = s.engine AND a.session_id = s.session_id\n"
    ")\n"
    "ORDER BY COALESCE(s.updated_at, 0) DESC";

// The pointer is borrowed: state.db keeps ownership, so it is valid only while the state holds the
// database. A missing database becomes a failure that callers pass on through TRY.
Result<db::Db*> database(app::AppState& state) {
  if (!state.db) return util::fail(app::kDatabaseNotOpen);
  return state.db.get();
}

// Called once the database lock is released.
void announce(app::AppState& state) {
  if (state.emitter) event_sink::emit_sessions_changed(*state.emitter);
}

bool is_blank(const std::string& text) { return util::trim_unicode_space_view(text).empty(); }

// The ranges are spelled out in ASCII, so spaces and the bytes of multi-byte characters are
// refused. An empty id would pass, since all_of holds for an empty range;
// remember_session_provider returns earlier for a blank one.
bool provider_id_ok(const std::string& id) {
  return id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
         });
}

using Remember = Status (db::Db::*)(const std::string&, const std::string&, const std::string&, std::int64_t);

// Stores the value exactly as given; a blank value stores and announces nothing.
Status remember(app::AppState& state, Remember store, const std::string& engine, const std::string& session_id,
                const std::string& value) {
  if (is_blank(value)) return {};
  db::Db* db = TRY(database(state));
  // The member pointer decides which Db method writes. A failed write returns from here, so no
  // event is sent for it.
  TRY(((*db).*store)(engine, session_id, value, util::now_ms()));
  announce(state);
  return {};
}

// Runs one writing statement under the database lock, after bind has filled its parameters, then
// sends the event. Success means the statement ran, not that a row matched: an UPDATE or DELETE
// that touches nothing still announces.
template <class Bind>
Status run_and_announce(app::AppState& state, const char* statement, Bind&& bind) {
  db::Db* db = TRY(database(state));
  {
    // The inner block releases the lock before announce, so a listener that calls list_sessions
    // does not meet it still held here. The statement lives inside the lambda and is finalized
    // under the lock.
    auto locked = db->lock();
    TRY(sql::guarded([&]() -> Status {
      SQLite::Statement q(locked.conn(), statement);
      bind(q);
      q.exec();
      return {};
    }));
  }
  announce(state);
  return {};
}

}  // namespace

// Each index follows list_query. The first column that does not decode ends the function through
// TRY, so a caller gets a whole record or a failure. The opt_ readers serve columns that may be
// NULL, such as the joined ones.
Result<SessionMeta> session_row_to_meta(SQLite::Statement& row) {
  SessionMeta m;
  m.engine = TRY(sql::text(row.getColumn(0)));
  m.session_id = TRY(sql::text(row.getColumn(1)));
  m.workspace_path = TRY(sql::text(row.getColumn(2)));
  m.file_path = TRY(sql::text(row.getColumn(3)));
  m.file_size = TRY(sql::integer(row.getColumn(4)));
  m.file_mtime_ms = TRY(sql::integer(row.getColumn(5)));
  m.title = TRY(sql::text(row.getColumn(6)));
  m.preview = TRY(sql::text(row.getColumn(7)));
  m.created_at = TRY(sql::opt_integer(row.getColumn(8)));
  m.updated_at = TRY(sql::opt_integer(row.getColumn(9)));
  m.message_count = TRY(sql::integer(row.getColumn(10)));
  m.pinned = TRY(sql::integer(row.getColumn(11))) != 0;
  m.custom_title = TRY(sql::opt_text(row.getColumn(12)));
  m.model = TRY(sql::opt_text(row.getColumn(13)));
  m.effort = TRY(sql::opt_text(row.getColumn(14)));
  m.provider = TRY(sql::opt_text(row.getColumn(15)));
  return m;
}

Result<dispatch::json> list_sessions(app::AppState& state) {
  db::Db* db = TRY(database(state));
  // Held until the function returns, so the whole walk over the rows happens under one lock.
  auto locked = db->lock();
  return sql::guarded([&]() -> Result<dispatch::json> {
    SQLite::Statement q(locked.conn(), list_query);
    constexpr diag::Lead skipping{diag::Component::history, "skipping undecodable row: "};
    auto read = [](SQLite::Statement& row) -> Result<std::optional<dispatch::json>> {
      return std::optional<dispatch::json>(TRY(session_row_to_meta(row)));
    };
    dispatch::json out = dispatch::json::array();
    auto& rows = out.get_ref<dispatch::json::array_t&>();
    // A query that fails before its first row (a table gone, a broken file)
    // answers the database's text rather than an empty list; a failure later in
    // the walk keeps the rows read so far.
    if (!q.executeStep()) return out;
    // executeStep already stands on the first row, so that row is read here and tolerant_rows
    // carries on from the second. Without this step the most recent session would be missing from
    // the list.
    if (auto first = read(q); first)
      rows.push_back(std::move(**first));
    else
      diag::warn(skipping.component, "{}{}", skipping.text, first.error());
    for (auto& row : sql::tolerant_rows<dispatch::json>(q, skipping, read)) rows.push_back(std::move(row));
    return out;
  });
}

Status update_session_row(app::AppState& state, const std::string& engine, const std::string& session_id,
                          const std::optional<std::string>& value, const char* statement) {
  return run_and_announce(state, statement, [&](SQLite::Statement& q) {
    q.bind(1, engine);
    q.bind(2, session_id);
    sql::bind_opt(q, 3, value);
  });
}

Status update_session_row(app::AppState& state, const std::string& engine, const std::string& session_id,
                          std::int64_t value, const char* statement) {
  return run_and_announce(state, statement, [&](SQLite::Statement& q) {
    q.bind(1, engine);
    q.bind(2, session_id);
    q.bind(3, value);
  });
}

Status pin_session(app::AppState& state, const std::string& engine, const std::string& session_id, bool pinned) {
  // The int64 value selects the integer overload; session_row_to_meta reads any non-zero number
  // back as pinned.
  return update_session_row(state, engine, session_id, std::int64_t(pinned ? 1 : 0),
                            "UPDATE sessions SET pinned=?3 WHERE engine=?1 AND session_id=?2");
}

Status rename_session(app::AppState& state, const std::string& engine, const std::string& session_id,
                      const std::string& title) {
  std::string trimmed = util::trim_unicode_space(title);
  std::optional<std::string> value;
  // A title of nothing but white space leaves value empty, so bind_opt receives no text instead of
  // an empty string; "  Notes " is stored as "Notes".
  if (!trimmed.empty()) value = std::move(trimmed);
  return update_session_row(state, engine, session_id, value,
                            "UPDATE sessions SET custom_title=?3 WHERE engine=?1 AND session_id=?2");
}

Status remember_session_model(app::AppState& state, const std::string& engine, const std::string& session_id,
                              const std::string& model) {
  return remember(state, &db::Db::remember_session_model, engine, session_id, model);
}

Status remember_session_effort(app::AppState& state, const std::string& engine, const std::string& session_id,
                               const std::string& effort) {
  return remember(state, &db::Db::remember_session_effort, engine, session_id, effort);
}

Status remember_session_provider(app::AppState& state, const std::string& engine, const std::string& session_id,
                                 const std::string& provider_id) {
  // A blank id means there is nothing to remember and succeeds before the other arguments are
  // checked, even when engine is invalid.
  if (is_blank(provider_id)) return {};
  // Lengths in bytes, counted before trimming.
  if (is_blank(engine) || engine.size() > 64) return util::fail("invalid engine");
  if (is_blank(session_id) || session_id.size() > 256) return util::fail("invalid session id");
  if (!provider_id_ok(provider_id)) return util::fail("invalid provider id");
  return remember(state, &db::Db::remember_session_provider, engine, session_id, provider_id);
}

Status archive_session(app::AppState& state, const SessionMeta& session) {
  if (is_blank(session.engine) || is_blank(session.session_id) || is_blank(session.workspace_path))
    return util::fail("archive_session: engine, sessionId and workspacePath are required");
  // Serialized before the lock is taken; if this fails, nothing is written or announced.
  std::string snapshot = TRY(session_meta_text(session));
  std::int64_t now = util::now_ms();
  // Archiving the same engine and session id again overwrites the earlier row, archived_at
  // included, so the newer time decides its place in list_archived_sessions.
  return run_and_announce(
      state,
      "INSERT INTO session_archives(engine, session_id, workspace_path, snapshot_json, archived_at)\n"
      "VALUES(?1, ?2, ?3, ?4, ?5)\n"
      "ON CONFLICT(engine, session_id) DO UPDATE SET\n"
      "  workspace_path=excluded.workspace_path,\n"
      "  snapshot_json=excluded.snapshot_json,\n"
      "  archived_at=excluded.archived_at",
      [&](SQLite::Statement& q) {
        q.bind(1, session.engine);
        q.bind(2, session.session_id);
        q.bind(3, session.workspace_path);
        q.bind(4, snapshot);
        q.bind(5, now);
      });
}

// Deletes the snapshot only. The session appears in list_sessions again if its sessions row still
// exists, because the NOT EXISTS test no longer finds an archive row.
Status restore_session(app::AppState& state, const std::string& engine, const std::string& session_id) {
  return run_and_announce(state, "DELETE FROM session_archives WHERE engine=?1 AND session_id=?2",
                          [&](SQLite::Statement& q) {
                            q.bind(1, engine);
                            q.bind(2, session_id);
                          });
}

// Built from the stored snapshots alone, without a join to sessions, so an archived session whose
// index row has gone is still listed.
Result<std::vector<SessionMeta>> list_archived_sessions(app::AppState& state) {
  db::Db* db = TRY(database(state));
  auto locked = db->lock();
  return sql::guarded([&]() -> Result<std::vector<SessionMeta>> {
    SQLite::Statement q(locked.conn(), "SELECT snapshot_json FROM session_archives ORDER BY archived_at DESC");
    // A failing step answers the database's text; a bad row is only skipped.
    std::vector<SessionMeta> out;
    while (q.executeStep()) {
      auto text = sql::text(q.getColumn(0));
      if (!text) {
        diag::warn(diag::Component::history, "skipping unreadable archive row: {}", text.error().c_str());
        continue;
      }
      auto meta = session_meta_from_text(*text);
      if (!meta) {
        diag::warn(diag::Component::history, "skipping corrupt archive snapshot: {}", meta.error().c_str());
        continue;
      }
      out.push_back(std::move(*meta));
    }
    return out;
  });
}

}  // namespace history
