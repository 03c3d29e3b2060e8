#include "history/search.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "core/runtime.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "history/helpers.hpp"
#include "history/session_read.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace history::search {

namespace sql = db::sql;
using util::Result;
using util::Status;

const char* const PENDING_FILTER =
    "FROM sessions s\n"
    "LEFT JOIN fts_state f ON f.engine = s.engine AND f.session_id = s.session_id\n"
    "WHERE f.version IS NULL\n"
    "OR (f.version != ?1 AND f.version != ?2)\n"
    "OR f.file_size != s.file_size\n"
    "OR f.file_mtime_ms != s.file_mtime_ms";

namespace {

std::atomic<std::uint64_t> passes{0};

void bind_versions(SQLite::Statement& q) {
  q.bind(1, INDEX_VERSION);
  q.bind(2, failed_version);
}

Result<std::vector<PendingSession>> pending_sessions(db::Db& db) {
  auto locked = db.lock();
  return sql::guarded([&]() -> Result<std::vector<PendingSession>> {
    SQLite::Statement q(locked.conn(), std::string("SELECT s.engine, s.session_id, s.file_path, s.file_size, "
                                                   "s.file_mtime_ms, s.message_count ") +
                                           PENDING_FILTER);
    bind_versions(q);
    std::vector<PendingSession> out;
    while (q.executeStep()) {
      PendingSession p;
      p.engine = TRY(sql::text(q.getColumn(0)));
      p.session_id = TRY(sql::text(q.getColumn(1)));
      p.file_path = TRY(sql::text(q.getColumn(2)));
      p.file_size = TRY(sql::integer(q.getColumn(3)));
      p.file_mtime_ms = TRY(sql::integer(q.getColumn(4)));
      p.message_count = TRY(sql::integer(q.getColumn(5)));
      out.push_back(std::move(p));
    }
    return out;
  });
}

void log_failure(const PendingSession& p, const std::string& error) {
  std::fprintf(stderr, "[search] indexing %s/%s failed: %s\n", p.engine.c_str(), p.session_id.c_str(), error.c_str());
}

// A transcript that could not be read: stamped as failed while its row still
// matches, so it is read again only once its file stat moves.
Status stamp_failed(db::Db& db, const PendingSession& p) {
  std::lock_guard writer(write_lock());
  auto locked = db.lock();
  if (TRY(stat_still_current(locked, p))) TRY(stamp_session(locked, p, failed_version));
  return {};
}

// One session's messages in one transaction, unless its row or its accepted
// frames moved since the read started.
Status write_session(db::Db& db, const PendingSession& p, const std::vector<Message>& messages,
                     const std::string& frames_signature) {
  std::lock_guard writer(write_lock());
  auto locked = db.lock();
  return sql::guarded([&]() -> Status {
    auto tx = TRY(db::begin_transaction(locked));
    if (!TRY(stat_still_current(locked, p))) return {};
    auto frames = TRY(db::query_accepted_frame_hashes(locked, p.engine, p.session_id));
    if (frames.signature != frames_signature) return {};
    {
      SQLite::Statement del(locked.conn(), "DELETE FROM session_messages WHERE engine=?1 AND session_id=?2");
      del.bind(1, p.engine);
      del.bind(2, p.session_id);
      del.exec();
    }
    SQLite::Statement insert(locked.conn(),
                             "INSERT INTO session_messages(engine, session_id, seq, role, text, ts_ms) "
                             "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bindNoCopy(1, p.engine);
    insert.bindNoCopy(2, p.session_id);
    for (auto& m : messages) {
      if (util::trim_unicode_space_view(m.text).empty()) continue;
      insert.bind(3, static_cast<std::int64_t>(m.seq));
      insert.bindNoCopy(4, m.role);
      insert.bindNoCopy(5, m.text);
      if (auto ts = parse_ts_ms(m.ts))
        insert.bind(6, static_cast<std::int64_t>(*ts));
      else
        insert.bind(6);
      insert.exec();
      insert.reset();
    }
    TRY(stamp_session(locked, p, INDEX_VERSION));
    return db::commit_transaction(tx);
  });
}

}  // namespace

std::atomic<bool>& indexing() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& index_rerun() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::uint64_t index_passes() { return passes.load(); }

Result<bool> stat_still_current(const db::Locked& locked, const PendingSession& p) {
  return sql::guarded([&]() -> Result<bool> {
    SQLite::Statement q(locked.conn(), "SELECT file_size, file_mtime_ms FROM sessions WHERE engine=?1 AND session_id=?2");
    q.bind(1, p.engine);
    q.bind(2, p.session_id);
    if (!q.executeStep()) return false;
    return q.getColumn(0).getInt64() == p.file_size && q.getColumn(1).getInt64() == p.file_mtime_ms;
  });
}

Status stamp_session(const db::Locked& locked, const PendingSession& p, const std::string& version) {
  return sql::guarded([&]() -> Status {
    SQLite::Statement q(locked.conn(),
                        "INSERT INTO fts_state(engine, session_id, file_size, file_mtime_ms, version, indexed_at) "
                        "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(engine, session_id) DO UPDATE SET "
                        "file_size=excluded.file_size, file_mtime_ms=excluded.file_mtime_ms, "
                        "version=excluded.version, indexed_at=excluded.indexed_at");
    q.bind(1, p.engine);
    q.bind(2, p.session_id);
    q.bind(3, static_cast<std::int64_t>(p.file_size));
    q.bind(4, static_cast<std::int64_t>(p.file_mtime_ms));
    q.bind(5, version);
    q.bind(6, static_cast<std::int64_t>(util::now_ms()));
    q.exec();
    return {};
  });
}

Result<std::int64_t> count_pending(db::Db& db) { return count_pending(db.lock().conn()); }

Result<std::int64_t> count_pending(SQLite::Database& conn) {
  return sql::guarded([&]() -> Result<std::int64_t> {
    SQLite::Statement q(conn, std::string("SELECT COUNT(*) ") + PENDING_FILTER);
    bind_versions(q);
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

Status index_pending(db::Db& db) {
  auto pending = TRY(pending_sessions(db));
  for (auto& p : pending) {
    // What is not indexed yet stays pending for the next start.
    if (runtime::stopping()) return {};
    auto frames = db.accepted_frame_hashes(p.engine, p.session_id);
    if (!frames) {
      log_failure(p, frames.error());
      continue;
    }
    std::vector<Message> messages;
    if (p.message_count > 0) {
      auto read = read_session(p.engine, p.file_path, frames->hashes);
      if (!read) {
        std::fprintf(stderr, "[search] parse %s failed (stamped, retried on change): %s\n", p.file_path.c_str(),
                     read.error().c_str());
        if (auto r = stamp_failed(db, p); !r) log_failure(p, r.error());
        continue;
      }
      messages = std::move(*read);
    }
    if (auto r = write_session(db, p, messages, frames->signature); !r) log_failure(p, r.error());
  }
  return {};
}

void index_loop(std::shared_ptr<db::Db> db) {
  run_coalesced(indexing(), index_rerun(), [&] {
    Status result;
    try {
      result = index_pending(*db);
    } catch (const std::exception& e) {
      result = util::fail(e.what());
    }
    if (!result) std::fprintf(stderr, "[search] index pass failed: %s\n", result.error().c_str());
    release_kept_read_memory();
    runtime::give_back_free_memory();
    passes.fetch_add(1);
  });
}

void trigger_index(std::shared_ptr<db::Db> db) {
  if (!db) return;
  bool idle = false;
  if (!indexing().compare_exchange_strong(idle, true)) {
    index_rerun().store(true);
    return;
  }
  runtime::spawn_blocking([db = std::move(db)]() mutable { index_loop(std::move(db)); });
}

}  // namespace history::search
