// Opening app.db: connection settings, the schema of every subsystem and the
// additive column migrations; the lock and transaction types.
#include "db/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "db/sql.hpp"

namespace db {

namespace {

// Every statement carries IF NOT EXISTS, so the batch is safe to run at every
// open; no statement names a column that only a migration adds.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY,
  path TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL,
  last_opened_at INTEGER
);
CREATE TABLE IF NOT EXISTS sessions (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  file_path TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_mtime_ms INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  preview TEXT NOT NULL DEFAULT '',
  created_at INTEGER,
  updated_at INTEGER,
  message_count INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  custom_title TEXT,
  PRIMARY KEY (engine, session_id)
);
CREATE INDEX IF NOT EXISTS idx_sessions_workspace ON sessions(workspace_path);
CREATE TABLE IF NOT EXISTS session_archives (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  snapshot_json TEXT NOT NULL,
  archived_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id)
);
CREATE INDEX IF NOT EXISTS idx_session_archives_workspace ON session_archives(workspace_path);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT
);
CREATE TABLE IF NOT EXISTS granted_roots (
  path TEXT PRIMARY KEY,
  granted_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS web_devices (
  id TEXT PRIMARY KEY,
  user_agent TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  approved_at INTEGER,
  name TEXT
);
CREATE TABLE IF NOT EXISTS usage_ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  engine TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  session_id TEXT,
  workspace_path TEXT,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read INTEGER NOT NULL DEFAULT 0,
  cache_write INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER,
  reports INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_usage_ledger_ts ON usage_ledger(ts);
CREATE TABLE IF NOT EXISTS plugin_kv (
  plugin_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (plugin_id, key)
);
CREATE TABLE IF NOT EXISTS accepted_internal_frames (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  frame_hash TEXT NOT NULL,
  workspace_path TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (engine, session_id, frame_hash)
);
CREATE TABLE IF NOT EXISTS session_models (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  model TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id)
);
CREATE TABLE IF NOT EXISTS session_efforts (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  effort TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id)
);
CREATE TABLE IF NOT EXISTS session_providers (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id)
);
CREATE TABLE IF NOT EXISTS session_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  ts_ms INTEGER,
  UNIQUE (engine, session_id, seq),
  FOREIGN KEY (engine, session_id) REFERENCES sessions(engine, session_id) ON DELETE CASCADE
);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  text,
  content='session_messages',
  content_rowid='id',
  tokenize='trigram'
);
-- The last one and two characters of each text (up to a NUL, as LIKE reads
-- it): where a trigram cannot start, so that one- and two-character searches
-- find every candidate from the trigram index and these.
CREATE INDEX IF NOT EXISTS idx_session_messages_tail ON session_messages(substr(CAST(text AS TEXT), -2));
CREATE INDEX IF NOT EXISTS idx_session_messages_last ON session_messages(substr(CAST(text AS TEXT), -1));
CREATE TRIGGER IF NOT EXISTS session_messages_ai AFTER INSERT ON session_messages BEGIN
  INSERT INTO messages_fts(rowid, text) VALUES(new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS session_messages_ad AFTER DELETE ON session_messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) VALUES('delete', old.id, old.text);
END;
CREATE TRIGGER IF NOT EXISTS session_messages_au AFTER UPDATE ON session_messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) VALUES('delete', old.id, old.text);
  INSERT INTO messages_fts(rowid, text) VALUES(new.id, new.text);
END;
CREATE TABLE IF NOT EXISTS fts_state (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_mtime_ms INTEGER NOT NULL,
  version TEXT NOT NULL,
  indexed_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id),
  FOREIGN KEY (engine, session_id) REFERENCES sessions(engine, session_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS plan_reviews (
  plan_id TEXT NOT NULL,
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  run_id TEXT,
  revision INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  complete INTEGER NOT NULL DEFAULT 0,
  review_kind TEXT NOT NULL,
  native_plan_id TEXT,
  exec_permission TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  execution TEXT NOT NULL DEFAULT 'not_started',
  decision TEXT,
  decision_intent_at INTEGER,
  applied_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  superseded_by INTEGER,
  PRIMARY KEY (plan_id, revision)
);
CREATE INDEX IF NOT EXISTS idx_plan_reviews_session ON plan_reviews(engine, session_id);
CREATE TABLE IF NOT EXISTS memory_entries (
  id TEXT PRIMARY KEY,
  target TEXT NOT NULL,
  bot_id TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'user',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_scope ON memory_entries(target, bot_id);
CREATE TABLE IF NOT EXISTS pending_memory_writes (
  id TEXT PRIMARY KEY,
  target TEXT NOT NULL,
  bot_id TEXT NOT NULL DEFAULT '',
  op TEXT NOT NULL,
  content TEXT,
  old_text TEXT,
  target_entry_id TEXT,
  target_snapshot TEXT,
  origin TEXT NOT NULL DEFAULT 'agent',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pending_memory_scope ON pending_memory_writes(target, bot_id);
)sql";

struct Migration {
  const char* table;
  const char* column;
  const char* statement;
};

constexpr Migration kMigrations[] = {
    {"usage_ledger", "reports", "ALTER TABLE usage_ledger ADD COLUMN reports INTEGER NOT NULL DEFAULT 1"},
    {"web_devices", "name", "ALTER TABLE web_devices ADD COLUMN name TEXT"},
    {"workspaces", "sort_order", "ALTER TABLE workspaces ADD COLUMN sort_order INTEGER"},
    {"workspaces", "group_id", "ALTER TABLE workspaces ADD COLUMN group_id TEXT"},
    {"sessions", "accepted_frames_signature",
     "ALTER TABLE sessions ADD COLUMN accepted_frames_signature TEXT NOT NULL DEFAULT ''"},
    {"workspaces", "meta", "ALTER TABLE workspaces ADD COLUMN meta TEXT"},
    {"accepted_internal_frames", "workspace_path",
     "ALTER TABLE accepted_internal_frames ADD COLUMN workspace_path TEXT NOT NULL DEFAULT ''"},
    {"workspaces", "kind", "ALTER TABLE workspaces ADD COLUMN kind TEXT"},
    {"workspaces", "parent_id", "ALTER TABLE workspaces ADD COLUMN parent_id TEXT"},
};

bool has_column(SQLite::Database& conn, const char* table, const char* column) {
  SQLite::Statement probe(conn, std::string("PRAGMA table_info(") + table + ")");
  while (probe.executeStep()) {
    auto name = probe.getColumn(1);
    if (!name.isText()) continue;
    if (name.getString() == column) return true;
  }
  return false;
}

// SQLite counts every allocation under one process-wide mutex unless told not
// to before it starts; searches reading on several connections at once would
// spend their time waiting there. The application opens app.db before any other
// SQLite file, so this is in time; later it fails harmlessly.
void stop_allocation_counting() {
  static const bool once = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)once;
}

constexpr int kBusyTimeoutMs = 5000;

// Two connections that both read a file still in rollback mode and then both
// want it exclusive to switch it to WAL would wait for each other forever, so
// SQLite answers one of them "database is locked" at once, without its busy
// timeout. A new file opened by several processes together meets exactly
// that: the loser tries again, for as long as the busy timeout would wait.
void switch_to_wal(SQLite::Database& conn) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    try {
      conn.exec("PRAGMA journal_mode=WAL");
      return;
    } catch (const SQLite::Exception& e) {
      if ((e.getErrorCode() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The schema and the migrations, inside the caller's transaction.
void apply_schema(SQLite::Database& conn) {
  conn.exec(kSchema);
  for (const auto& m : kMigrations) {
    if (!has_column(conn, m.table, m.column)) conn.exec(m.statement);
  }
}

bool sync_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void remove_database_files(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path.string() + suffix).c_str());
}

// A new database file got its schema written in place with four syncs (the
// journal, its folder, the journal again, the file) before its first WAL
// write: most of a first start's time. Built whole under a name of its own
// with no syncs, then synced once and given its name, it costs one, and a crash
// still never leaves a half-built file under the real name: it is either
// absent (and built again) or complete. Another process building the same file
// at once keeps the one named first. Whatever goes wrong here leaves the file
// absent, and the caller's usual opening goes on as before. True when the file
// now under the name is the one built here, schema and migrations whole.
bool create_whole(const std::filesystem::path& path) {
  const auto& name = path.native();
  if (name.empty() || name == ":memory:" || name.starts_with("file:")) return false;
  struct stat existing {};
  if (::lstat(name.c_str(), &existing) == 0 || errno != ENOENT) return false;
  static std::atomic<unsigned> counter{0};
  auto building = path;
  building += "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".new";
  // One a crash left behind under the same name would not be new.
  remove_database_files(building);
  bool built = false;
  try {
    SQLite::Database conn(building.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
    // Written straight into the file: no journal, no syncs. WAL is the mode
    // it is opened in from then on, recorded in the file's header.
    conn.exec("PRAGMA synchronous=OFF");
    conn.exec("PRAGMA journal_mode=OFF");
    conn.exec("BEGIN IMMEDIATE");
    apply_schema(conn);
    conn.exec("COMMIT");
    SQLite::Statement wal(conn, "PRAGMA journal_mode=WAL");
    built = wal.executeStep() && wal.getColumn(0).getString() == "wal";
  } catch (const std::exception&) {
    // The usual opening meets the same fault and reports it.
  }
  if (!built || !sync_file(building)) {
    remove_database_files(building);
    return false;
  }
  // The folder is not synced here: SQLite syncs it with the first sync of the
  // WAL, so nothing written to the database durably can outlive its name, and
  // a name that did not reach the disk only means the file is built again.
  bool named = ::renameat2(AT_FDCWD, building.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
  if (!named && errno == EINVAL) {
    // A filesystem without the no-replace rename: a hard link refuses an
    // existing name the same way.
    named = ::link(building.c_str(), path.c_str()) == 0;
  }
  remove_database_files(building);
  return named;
}

}  // namespace

Transaction::Transaction(Transaction&& other) noexcept : locked_(other.locked_), open_(other.open_) {
  other.open_ = false;
}

Transaction::~Transaction() {
  if (!open_) return;
  // SQLite has rolled back by itself after some failures (a full disk, say,
  // or a failed COMMIT): there is nothing left to take back.
  if (sqlite3_get_autocommit(locked_->conn().getHandle())) return;
  try {
    locked_->conn().exec("ROLLBACK");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[db] rollback failed: %s\n", e.what());
  }
}

util::Result<Transaction> begin_transaction(const Locked& locked) {
  return sql::guarded([&]() -> util::Result<Transaction> {
    locked.conn().exec("BEGIN IMMEDIATE");
    return Transaction(locked);
  });
}

util::Status commit_transaction(Transaction& tx) {
  if (!tx.open_) return util::fail("transaction is not open");
  return sql::guarded([&]() -> util::Status {
    tx.conn().exec("COMMIT");
    tx.open_ = false;
    return {};
  });
}

Db::Db(std::unique_ptr<SQLite::Database> conn) : conn_(std::move(conn)) {}
Db::~Db() = default;

void Db::wait_open() {
  if (!opening_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(open_mutex_);
  if (std::this_thread::get_id() == opener_) return;
  opened_.wait(lock, [this] { return !opening_.load(std::memory_order_relaxed); });
}

Locked Db::lock() {
  wait_open();
  return Locked(mutex_, *conn_);
}

util::Result<ReadConnections> Db::read_connections(std::size_t count) {
  wait_open();
  ReadConnections out(reader_mutex_);
  return sql::guarded([&]() -> util::Result<ReadConnections> {
    while (readers_.size() < std::max<std::size_t>(count, 1)) {
      // The main connection made the WAL files this one needs. Mapping the
      // file spares a copy per page read, which is most of a scan's time.
      auto reader = std::make_unique<SQLite::Database>(
          conn_->getFilename(), SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX);
      reader->setBusyTimeout(5000);
      reader->exec("PRAGMA mmap_size=1073741824");
      readers_.push_back(std::move(reader));
    }
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) out.conns_.push_back(readers_[i].get());
    return std::move(out);
  });
}

util::Result<std::shared_ptr<Db>> Db::open_app_db() { return open_with_schema(paths::app_db_path()); }

util::Result<std::shared_ptr<Db>> Db::open_with_schema(const std::filesystem::path& path) {
  auto conn = TRY(open_connection_with_schema(path));
  return std::shared_ptr<Db>(new Db(std::move(conn)));
}

std::shared_ptr<Db> Db::open_in_background(const std::filesystem::path& path, std::function<void(Db&)> then,
                                           std::function<void(const std::string&)> failed) {
  // Before any other SQLite work this process may start meanwhile.
  stop_allocation_counting();
  std::shared_ptr<Db> db(new Db(nullptr));
  db->opening_.store(true);
  runtime::spawn_thread([db, path, then = std::move(then), failed = std::move(failed)] {
    {
      std::lock_guard lock(db->open_mutex_);
      db->opener_ = std::this_thread::get_id();
    }
    auto conn = open_connection_with_schema(path);
    std::string error = conn ? std::string() : conn.error();
    if (conn) {
      db->conn_ = std::move(*conn);
    } else {
      db->conn_ = std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_MEMORY);
    }
    if (conn && then) {
      // Those waiting must be let go whatever `then` does.
      try {
        then(*db);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[db] start-up work failed: %s\n", e.what());
      }
    }
    // Before those waiting go on: a caller that waits for the opening and then
    // looks at what `failed` recorded finds the failure there.
    if (!error.empty() && failed) failed(error);
    {
      std::lock_guard lock(db->open_mutex_);
      db->opening_.store(false, std::memory_order_release);
      db->opener_ = {};
    }
    db->opened_.notify_all();
  });
  return db;
}

util::Result<std::unique_ptr<SQLite::Database>> Db::open_connection_with_schema(const std::filesystem::path& path) {
  stop_allocation_counting();
  const bool built_here = create_whole(path);
  return sql::guarded([&]() -> util::Result<std::unique_ptr<SQLite::Database>> {
    // No serialisation inside the library: the connection lock serialises.
    auto conn = std::make_unique<SQLite::Database>(
        path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX);
    // Before the first statement: switching to WAL takes the file's lock too.
    conn->setBusyTimeout(kBusyTimeoutMs);
    switch_to_wal(*conn);
    conn->exec("PRAGMA synchronous=NORMAL");
    conn->exec("PRAGMA foreign_keys=ON");
    // A file this opening has just built holds the schema and every migration:
    // going over them again would find nothing to write. One another opener
    // named first may come from another version, and is brought up to date.
    if (built_here) return conn;
    // The desktop and every memory server open this file at once. One write
    // transaction holds the schema and the migrations, with the columns read
    // inside it, so a second opener waits for the first and then finds the
    // columns there instead of adding them again.
    conn->exec("BEGIN IMMEDIATE");
    try {
      apply_schema(*conn);
      conn->exec("COMMIT");
    } catch (...) {
      try {
        conn->exec("ROLLBACK");
      } catch (const std::exception&) {
        // The failure that got here is the one to report.
      }
      throw;
    }
    return conn;
  });
}

}  // namespace db
