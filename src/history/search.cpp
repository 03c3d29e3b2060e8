#include "history/search.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "history/helpers.hpp"
#include "history/message_fanout.hpp"
#include "history/read_ahead.hpp"
#include "history/session_read.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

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
  diag::error(diag::Component::search, "indexing {}/{} failed: {}", p.engine.c_str(), p.session_id.c_str(),
              error.c_str());
}

// A transcript that could not be read: stamped as failed while its row still
// matches, so it is read again only once its file stat moves.
Status stamp_failed(db::Db& db, const PendingSession& p) {
  std::lock_guard writer(write_lock());
  auto locked = db.lock();
  if (TRY(stat_still_current(locked, p))) TRY(stamp_session(locked, p, failed_version));
  return {};
}

// A session read by the pass and waiting to be written: its messages, and
// the signature of the accepted frames they were read with.
struct ReadForIndex {
  bool write = false;  // false where the read failed (logged, and stamped when the transcript is bad)
  PendingSession session;
  std::string frames_signature;
  std::vector<Message> messages;
};

// Reads one pending session, on any thread.
void read_for_index(db::Db& db, ReadForIndex& out) {
  const PendingSession& p = out.session;
  auto frames = db.accepted_frame_hashes(p.engine, p.session_id);
  if (!frames) {
    log_failure(p, frames.error());
    return;
  }
  if (p.message_count > 0) {
    auto read = read_session(p.engine, p.file_path, frames->hashes);
    if (!read) {
      diag::error(diag::Component::search, "parse {} failed (stamped, retried on change): {}", p.file_path.c_str(),
                  read.error().c_str());
      if (auto r = stamp_failed(db, p); !r) log_failure(p, r.error());
      return;
    }
    out.messages = std::move(*read);
  }
  out.frames_signature = std::move(frames->signature);
  out.write = true;
}

// One session's old rows deleted, its messages staged and its stamp set,
// unless its row or its accepted frames moved since the read started. The
// caller holds the transaction.
Status stage_session(const db::Locked& locked, SQLite::Statement& stage, const ReadForIndex& r) {
  const PendingSession& p = r.session;
  if (!TRY(stat_still_current(locked, p))) return {};
  auto frames = TRY(db::query_accepted_frame_hashes(locked, p.engine, p.session_id));
  if (frames.signature != r.frames_signature) return {};
  return sql::guarded([&]() -> Status {
    {
      SQLite::Statement del(locked.conn(), "DELETE FROM session_messages WHERE engine=?1 AND session_id=?2");
      del.bind(1, p.engine);
      del.bind(2, p.session_id);
      del.exec();
    }
    stage.bindNoCopy(1, p.engine);
    stage.bindNoCopy(2, p.session_id);
    for (auto& m : r.messages) {
      if (util::trim_unicode_space_view(m.text).empty()) continue;
      stage.bind(3, static_cast<std::int64_t>(m.seq));
      stage.bindNoCopy(4, m.role);
      stage.bindNoCopy(5, m.text);
      if (auto ts = parse_ts_ms(m.ts))
        stage.bind(6, static_cast<std::int64_t>(*ts));
      else
        stage.bind(6);
      stage.exec();
      stage.reset();
    }
    stage.clearBindings();
    return stamp_session(locked, p, INDEX_VERSION);
  });
}

const char* const create_staging =
    "CREATE TEMP TABLE IF NOT EXISTS index_staging(engine TEXT, session_id TEXT, seq INTEGER, role TEXT, text TEXT, "
    "ts_ms INTEGER)";

// Sessions written in one transaction, and their messages inserted by one
// statement. The full-text table writes the terms it holds out as a new
// segment at the end of every statement of a transaction that changes a
// table (a savepoint's end too), and merges its segments as they pile up:
// with a statement a message, the pass wrote a segment a message and spent
// most of its time merging them, more the longer the history. The messages
// wait in a table of the connection's own until the batch's one insert, in
// the order they are read, so their ids run as they did.
Status write_batch(db::Db& db, std::span<ReadForIndex> batch) {
  std::lock_guard writer(write_lock());
  auto locked = db.lock();
  return sql::guarded([&]() -> Status {
    locked.conn().exec(create_staging);
    auto tx = TRY(db::begin_transaction(locked));
    locked.conn().exec("DELETE FROM temp.index_staging");
    {
      SQLite::Statement stage(locked.conn(), "INSERT INTO temp.index_staging VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
      for (auto& r : batch)
        if (r.write) TRY(stage_session(locked, stage, r));
    }
    locked.conn().exec(
        "INSERT INTO session_messages(engine, session_id, seq, role, text, ts_ms) "
        "SELECT engine, session_id, seq, role, text, ts_ms FROM temp.index_staging ORDER BY rowid");
    locked.conn().exec("DELETE FROM temp.index_staging");
    return db::commit_transaction(tx);
  });
}

// The full-text table merges its segments as they pile up: at its defaults,
// four of a size into one of the next size, each merge rewriting what it
// merges, so a message's terms were written again for each size the index
// went through, more often the longer the history (a pass over a million
// messages cost 1.7 times as much a message as one over a hundred thousand).
// While a pass that writes much runs, the segments wait instead, up to a
// bound where they are merged at once, and once it has written them they are
// merged in steps: most of a message's terms are written twice, whatever the
// history holds, and the index is left in fewer segments than the merges as
// they went left it. The settings live in the table; a pass that finds them
// left deferred (the program ended in such a pass) puts them back.
class DeferredMerges {
 public:
  static constexpr int default_automerge = 4, default_crisismerge = 16;
  static constexpr int deferred_bound = 256;

  DeferredMerges(db::Db& db, bool defer) : db_(db) {
    auto left = deferred();
    if (!left) diag::error(diag::Component::search, "reading the merge settings failed: {}", left.error().c_str());
    active_ = defer || (left && *left);
    if (defer) set(0, deferred_bound);
  }
  DeferredMerges(const DeferredMerges&) = delete;
  DeferredMerges& operator=(const DeferredMerges&) = delete;
  ~DeferredMerges() {
    if (active_) set(default_automerge, default_crisismerge);
  }

  // The table's defaults back, and what waited merged a step (a
  // transaction) at a time, unless the program is stopping.
  void merge_now() {
    if (!active_) return;
    set(default_automerge, default_crisismerge);
    active_ = false;
    for (;;) {
      if (runtime::stopping()) return;
      std::lock_guard writer(write_lock());
      auto locked = db_.lock();
      auto merged = sql::guarded([&]() -> Result<bool> {
        sqlite3* conn = locked.conn().getHandle();
        const auto before = sqlite3_total_changes64(conn);
        locked.conn().exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('merge', 2000)");
        // The table's own sign that a step found nothing left to merge.
        return sqlite3_total_changes64(conn) - before >= 2;
      });
      if (!merged) diag::error(diag::Component::search, "merging the index failed: {}", merged.error().c_str());
      if (!merged || !*merged) return;
    }
  }

 private:
  Result<bool> deferred() {
    auto locked = db_.lock();
    return sql::guarded([&]() -> Result<bool> {
      SQLite::Statement q(locked.conn(), "SELECT v FROM messages_fts_config WHERE k='automerge'");
      return q.executeStep() && q.getColumn(0).getInt() == 0;
    });
  }
  void set(int automerge, int crisismerge) {
    std::lock_guard writer(write_lock());
    auto locked = db_.lock();
    auto r = sql::guarded([&]() -> Status {
      SQLite::Statement q(locked.conn(), "INSERT INTO messages_fts(messages_fts, rank) VALUES(?1, ?2)");
      for (auto [key, value] : {std::pair{"automerge", automerge}, std::pair{"crisismerge", crisismerge}}) {
        q.bind(1, key);
        q.bind(2, value);
        q.exec();
        q.reset();
      }
      return {};
    });
    if (!r) diag::error(diag::Component::search, "setting the merges failed: {}", r.error().c_str());
  }

  db::Db& db_;
  bool active_ = false;
};

// The messages a transaction of the pass takes at most, their text, and the
// sessions read ahead of the writer at most: what the pass holds stays the
// same however long the history is.
constexpr std::size_t batch_messages = 20'000;
constexpr std::size_t batch_text_bytes = 16u << 20;
constexpr std::size_t batch_sessions = 256;
constexpr std::size_t sessions_ahead = 64;

// While the pass writes, the main connection's page cache holds the indexes
// it inserts into (the full-text segments, the tail indexes), which outgrow
// the default cache as the history grows, and the staging table holds a
// batch without writing it to a file; both shrink back after.
class PassCache {
 public:
  explicit PassCache(db::Db& db) : db_(db) {
    auto locked = db_.lock();
    try {
      // The staging table's pages live only in the temporary database's cache,
      // dirty, and a cache shrink cannot drop them: emptied, they stayed
      // resident (megabytes, the largest batch) for as long as the desktop
      // ran. Vacuumed on demand, the emptied pages go when the pass ends. It
      // takes only while the temporary database holds nothing yet.
      locked.conn().exec("PRAGMA temp.auto_vacuum=INCREMENTAL");
      // Made first, so that the temporary database it lies in takes the size.
      locked.conn().exec(create_staging);
      SQLite::Statement main(locked.conn(), "PRAGMA main.cache_size");
      SQLite::Statement temp(locked.conn(), "PRAGMA temp.cache_size");
      if (main.executeStep() && temp.executeStep())
        restore_ = fmt::format("PRAGMA temp.incremental_vacuum; PRAGMA main.cache_size={}; PRAGMA temp.cache_size={}; "
                               "PRAGMA shrink_memory",
                               main.getColumn(0).getInt64(), temp.getColumn(0).getInt64());
      locked.conn().exec("PRAGMA main.cache_size=-65536; PRAGMA temp.cache_size=-32768");
    } catch (const std::exception& e) {
      diag::error(diag::Component::search, "setting the pass's cache failed: {}", e.what());
    }
  }
  PassCache(const PassCache&) = delete;
  PassCache& operator=(const PassCache&) = delete;
  ~PassCache() {
    if (restore_.empty()) return;
    auto locked = db_.lock();
    try {
      locked.conn().exec(restore_);
    } catch (const std::exception& e) {
      diag::error(diag::Component::search, "restoring the cache after the pass failed: {}", e.what());
    }
  }

 private:
  db::Db& db_;
  std::string restore_;
};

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
  if (pending.empty()) return {};
  std::int64_t pending_messages = 0;
  for (auto& p : pending) pending_messages += p.message_count;
  DeferredMerges merges(db, pending_messages > static_cast<std::int64_t>(batch_messages));
  PassCache cache(db);
  // Readers parse the transcripts side by side, in order and a bounded way
  // ahead of this thread, which writes them in batches.
  const auto readers = static_cast<unsigned>(std::min(detail::search_connections(), pending.size()));
  OrderedReadAhead<ReadForIndex> ahead(pending.size(), readers, sessions_ahead, [&](std::size_t i) {
    ReadForIndex r;
    r.session = pending[i];
    try {
      read_for_index(db, r);
    } catch (const std::exception& e) {
      r.write = false;
      log_failure(r.session, e.what());
    }
    return r;
  });
  std::vector<ReadForIndex> batch;
  for (std::size_t next = 0; next < pending.size();) {
    // What is not indexed yet stays pending for the next start.
    if (runtime::stopping()) return {};
    // The batch: the next sessions in order, as their reads end, up to its bounds.
    batch.clear();
    std::size_t messages = 0, text_bytes = 0;
    do {
      batch.push_back(ahead.take(next++));
      messages += batch.back().messages.size();
      for (auto& m : batch.back().messages) text_bytes += m.text.size();
    } while (next < pending.size() && batch.size() < batch_sessions && messages < batch_messages &&
             text_bytes < batch_text_bytes);
    if (write_batch(db, batch)) continue;
    // A session that fails fails alone: the batch again, a session at a time.
    for (auto& read : batch)
      if (auto r = write_batch(db, std::span(&read, 1)); !r) log_failure(read.session, r.error());
  }
  merges.merge_now();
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
    if (!result) diag::error(diag::Component::search, "index pass failed: {}", result.error().c_str());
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
