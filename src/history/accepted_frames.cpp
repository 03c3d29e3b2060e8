/*
 * Stores which internal frames of a session were accepted, as hashes in the database, and removes
 * them again for a whole session. The command entry trims and checks the key, hashes the frame and
 * passes both to the database step. That step answers whether a listed session gained a new row,
 * and this answer alone decides if a scan is started. Both database functions take the database
 * lock themselves and run their SQL inside the guard.
 */
#include "history/accepted_frames.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/state.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "history/frames.hpp"
#include "history/helpers.hpp"
#include "history/scanner.hpp"
#include "util/utf8.hpp"

namespace history {

namespace {

constexpr std::size_t max_session_id_bytes = 128;

}  // namespace

// The engine is tested before the id, so when both are bad the engine is the one reported. Length
// is counted in bytes after trimming: an id of 128 bytes passes, one of 129 fails. Callers should
// use the returned pair as the key, since it holds the trimmed texts.
util::Result<std::pair<std::string, std::string>> validate_session_key(std::string_view engine,
                                                                       std::string_view session_id) {
  std::string e = util::trim_unicode_space(engine);
  std::string id = util::trim_unicode_space(session_id);
  if (!is_engine_id(e)) return util::fail("unknown engine: " + e);
  if (id.empty() || id.size() > max_session_id_bytes)
    return util::fail("session id is empty or longer than a native id");
  return std::pair{std::move(e), std::move(id)};
}

namespace reader {

util::Result<bool> store_accepted_frame(db::Db& db, const std::string& engine, const std::string& session_id,
                                        const std::string& frame_hash, const std::string& workspace_path) {
  return db::sql::guarded([&]() -> util::Result<bool> {
    // One hold of the lock from the capacity test through the final count, so
    // no other writer slips in between the test and the insert.
    auto locked = db.lock();
    auto& conn = locked.conn();
    SQLite::Statement counts(conn,
                             "SELECT\n"
                             "                    (SELECT COUNT(*) FROM accepted_internal_frames\n"
                             "                      WHERE engine=?1 AND session_id=?2),\n"
                             "                    (SELECT COUNT(*) FROM accepted_internal_frames)");
    counts.bind(1, engine);
    counts.bind(2, session_id);
    counts.executeStep();
    // Tested before the insert, so at the limit even a frame already stored is refused. With 4,999
    // rows for the session one more goes in; at 5,000 the call fails.
    if (counts.getColumn(0).getInt64() >= max_frames_per_session ||
        counts.getColumn(1).getInt64() >= max_frames_in_all)
      return util::fail(fmt::format("accepted-frame table is at capacity for {}/{}", engine, session_id));
    SQLite::Statement insert(conn,
                             "INSERT OR IGNORE INTO accepted_internal_frames(engine, session_id, frame_hash, "
                             "workspace_path)\n                 VALUES(?1, ?2, ?3, ?4)");
    insert.bind(1, engine);
    insert.bind(2, session_id);
    insert.bind(3, frame_hash);
    insert.bind(4, workspace_path);
    // An ignored insert changes no rows, so a duplicate leaves here with the index state
    // untouched.
    if (insert.exec() == 0) return false;
    SQLite::Statement drop_state(conn, "DELETE FROM fts_state WHERE engine=?1 AND session_id=?2");
    drop_state.bind(1, engine);
    drop_state.bind(2, session_id);
    drop_state.exec();
    // A frame may be accepted for a session that has no `sessions` row yet. The frame stays
    // stored, and false tells the caller there is nothing to scan again.
    SQLite::Statement rows(conn, "SELECT COUNT(*) FROM sessions WHERE engine=?1 AND session_id=?2");
    rows.bind(1, engine);
    rows.bind(2, session_id);
    rows.executeStep();
    return rows.getColumn(0).getInt64() > 0;
  });
}

// Matches the engine and id exactly as given, without trimming. Having no rows to delete is a
// success.
util::Status forget_accepted_frames(db::Db& db, const std::string& engine, const std::string& session_id) {
  return db::sql::guarded([&]() -> util::Status {
    auto locked = db.lock();
    SQLite::Statement q(locked.conn(), "DELETE FROM accepted_internal_frames WHERE engine=?1 AND session_id=?2");
    q.bind(1, engine);
    q.bind(2, session_id);
    q.exec();
    return {};
  });
}

util::Status record_accepted_internal_frame(app::AppState& state, std::string_view engine,
                                            std::string_view session_id, std::string_view workspace_path,
                                            std::string_view frame) {
  auto key = validate_session_key(engine, session_id);
  if (!key) return util::fail(key.error());
  std::string workspace = util::trim_unicode_space(workspace_path);
  auto hash = extract::accepted_frame_hash(frame);
  if (!hash) return util::fail("frame is not one complete internal frame with a JSON payload");
  if (!state.db) return util::fail(app::kDatabaseNotOpen);
  // False is not a failure here: a duplicate and an unlisted session both end in success without a
  // scan.
  auto indexed = store_accepted_frame(*state.db, key->first, key->second, *hash, workspace);
  if (!indexed) return util::fail(indexed.error());
  // The changed signature makes the scan re-derive the title and preview.
  if (*indexed) scanner::trigger_scan(state.db, state.emitter);
  return {};
}

}  // namespace reader
}  // namespace history
