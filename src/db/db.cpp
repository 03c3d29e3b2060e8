// Opening app.db: connection settings, a new file written whole, the schema
// (db/schema.cpp) brought to older files; the lock and transaction types; the
// damaged files the desktop's opening moves aside or rebuilds.
#include "db/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "db/damage.hpp"
#include "db/schema.hpp"
#include "db/sql.hpp"
#include "platform/quarantine.hpp"
#include "platform/write_target.hpp"
#include "util/time.hpp"
#include "util/diag.hpp"

namespace db {

namespace {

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

// The file the schema's statements build, written out whole and synced. The
// build made it by running them with this SQLite (schema::write_whole), which
// here took longer than anything else between exec and the first answer; the
// bytes are the same.
bool write_new_file_image(const std::filesystem::path& path) {
  const auto& image = schema::kNewFileImage;
  std::string bytes(image.size, '\0');
  const char* from = image.bytes;
  for (std::uint32_t i = 0; i < image.piece_count; ++i) {
    const auto& piece = image.pieces[i];
    if (std::size_t(piece.offset) + piece.length > bytes.size()) return false;
    std::memcpy(bytes.data() + piece.offset, from, piece.length);
    from += piece.length;
  }
  // The mode SQLite gives a database file it creates.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  bool ok = done == bytes.size() && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// A new database file got its schema written in place with four syncs (the
// journal, its folder, the journal again, the file) before its first WAL
// write: most of a first start's time. Written whole under a name of its own,
// then synced once and given its name, it costs one, and a crash still never
// leaves a half-built file under the real name: it is either absent (and
// built again) or complete. Another process building the same file at once
// keeps the one named first. Whatever goes wrong here leaves the file absent,
// and the caller's usual opening goes on as before. True when the file now
// under the name is the one written here, schema and migrations whole.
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
  if (!write_new_file_image(building)) {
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

// The pragmas, then the schema and the migrations unless the file was just built whole.
void open_steps(SQLite::Database& conn, bool built_here) {
  // Before the first statement: switching to WAL takes the file's lock too.
  conn.setBusyTimeout(kBusyTimeoutMs);
  switch_to_wal(conn);
  conn.exec("PRAGMA synchronous=NORMAL");
  conn.exec("PRAGMA foreign_keys=ON");
  // A file this opening has just built holds the schema and every migration:
  // going over them again would find nothing to write. One another opener
  // named first may come from another version, and is brought up to date.
  if (built_here) return;
  // The desktop and every memory server open this file at once. One write
  // transaction holds the schema and the migrations, with the columns read
  // inside it, so a second opener waits for the first and then finds the
  // columns there instead of adding them again.
  conn.exec("BEGIN IMMEDIATE");
  try {
    schema::apply(conn);
    conn.exec("COMMIT");
  } catch (...) {
    try {
      conn.exec("ROLLBACK");
    } catch (const std::exception&) {
      // The failure that got here is the one to report.
    }
    throw;
  }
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
    diag::error(diag::Component::db, "rollback failed: {}", e.what());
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

void Db::wait_cleared(const std::atomic<bool>& flag) {
  if (!flag.load(std::memory_order_acquire)) return;
  std::unique_lock lock(open_mutex_);
  if (std::this_thread::get_id() == opener_) return;
  opened_.wait(lock, [&flag] { return !flag.load(std::memory_order_relaxed); });
}

void Db::wait_open() { wait_cleared(opening_); }

void Db::wait_for_connection() { wait_cleared(connecting_); }

Locked Db::lock() {
  wait_open();
  return Locked(mutex_, *conn_);
}

util::Result<ReadConnections> Db::read_connections(std::size_t count) {
  wait_open();
  ReadConnections out(reader_mutex_);
  return sql::guarded([&]() -> util::Result<ReadConnections> {
    while (readers_.size() < std::max<std::size_t>(count, 1)) {
      // The main connection made the WAL files this one needs. The file is
      // read, not mapped: every page a mapping has touched counts in the
      // process's resident memory for as long as it stays mapped, some 300 MB
      // once searches of every kind have run over a million messages, where a
      // page read comes from the kernel's page cache just as fast (searches
      // took no longer) into a small cache of the connection's own.
      auto reader = std::make_unique<SQLite::Database>(
          conn_->getFilename(), SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX);
      reader->setBusyTimeout(5000);
      reader->exec("PRAGMA mmap_size=0; PRAGMA cache_size=-512");
      readers_.push_back(std::move(reader));
    }
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) out.conns_.push_back(readers_[i].get());
    return std::move(out);
  });
}

bool Db::close_read_connections() {
  std::unique_lock lock(reader_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  readers_.clear();
  return true;
}

void Db::release_cached_pages() {
  auto locked = lock();
  if (auto* handle = locked.conn().getHandle()) sqlite3_db_release_memory(handle);
}

util::Result<std::shared_ptr<Db>> Db::open_app_db() { return open_with_schema(paths::app_db_path()); }

util::Result<std::shared_ptr<Db>> Db::open_with_schema(const std::filesystem::path& path) {
  auto conn = TRY(open_connection_with_schema(path));
  return std::shared_ptr<Db>(new Db(std::move(conn)));
}

std::shared_ptr<Db> Db::open_in_background(const std::filesystem::path& path, std::function<void(Db&)> then,
                                           std::function<void(const std::string&)> failed,
                                           std::function<void()> after, std::shared_future<void> held) {
  // Before any other SQLite work this process may start meanwhile.
  stop_allocation_counting();
  std::shared_ptr<Db> db(new Db(nullptr));
  db->opening_.store(true);
  db->connecting_.store(true);
  runtime::spawn_thread("db-open", [db, path, then = std::move(then), failed = std::move(failed), after = std::move(after),
                                    held = std::move(held)] {
    {
      std::lock_guard lock(db->open_mutex_);
      db->opener_ = std::this_thread::get_id();
    }
    auto conn = open_connection_with_schema(path);
    if (held.valid()) held.wait();
    std::string error = conn ? std::string() : conn.error();
    if (conn) {
      db->conn_ = std::move(*conn);
    } else {
      db->conn_ = std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_MEMORY);
    }
    // Before those waiting go on: a caller that waits for the opening and then
    // looks at what `failed` recorded finds the failure there. The work below
    // runs only on a connection that opened.
    if (!error.empty() && failed) failed(error);
    {
      std::lock_guard lock(db->open_mutex_);
      db->connecting_.store(false, std::memory_order_release);
    }
    db->opened_.notify_all();
    if (conn && then) {
      // Those waiting must be let go whatever `then` does.
      try {
        then(*db);
      } catch (const std::exception& e) {
        diag::error(diag::Component::db, "start-up work failed: {}", e.what());
      }
    }
    {
      std::lock_guard lock(db->open_mutex_);
      db->opening_.store(false, std::memory_order_release);
      db->opener_ = {};
    }
    db->opened_.notify_all();
    if (error.empty() && after) {
      try {
        after();
      } catch (const std::exception& e) {
        diag::error(diag::Component::db, "start-up work failed: {}", e.what());
      }
    }
  });
  return db;
}

util::Result<std::unique_ptr<SQLite::Database>> Db::open_connection_with_schema(const std::filesystem::path& path) {
  stop_allocation_counting();
  // SQLite would delete the log, and what it holds with it.
  if (log_without_database(path))
    return util::fail("the database file is empty or missing beside a write-ahead log that holds data");
  const bool built_here = create_whole(path);
  return sql::guarded([&]() -> util::Result<std::unique_ptr<SQLite::Database>> {
    // No serialisation inside the library: the connection lock serialises.
    auto conn = std::make_unique<SQLite::Database>(
        path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX);
    // Until the opening has succeeded, closing writes nothing back: a file
    // that fails half-way is left with its log as they were, not checkpointed
    // into each other and the log deleted.
    sqlite3_db_config(conn->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    open_steps(*conn, built_here);
    sqlite3_db_config(conn->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    return conn;
  });
}


}  // namespace db

// Damaged files of app.db (db/damage.hpp).
namespace db {

namespace fs = std::filesystem;

namespace {

// A log's header; a log no longer than that holds no frame.
constexpr off_t kDbLogHeaderBytes = 32;

std::mutex& startup_notices_mutex() {
  static std::mutex m;
  return m;
}
std::vector<StartupNotice>& startup_notices_list() {
  static std::vector<StartupNotice> list;
  return list;
}

fs::path db_companion(const fs::path& path, const char* suffix) {
  auto out = path;
  out += suffix;
  return out;
}

// Size of a regular file; none when there is none (or something else stands there).
std::optional<off_t> db_regular_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_size;
}

bool db_exists_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void remove_db_set(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink(db_companion(path, suffix).c_str());
}

// The log and shared-memory file first, the file last: a set cut short by a
// crash leaves the file where the next start finds it again.
util::Result<fs::path> move_db_set_aside(const fs::path& path) {
  return platform::quarantine::move_aside(path, {"-wal", "-shm", ""}, util::now_ms());
}

void report_damage(const std::string& kind, const std::string& message, const std::string& kept_as) {
  diag::warn(diag::Component::db, "{}", message);
  add_startup_notice({kind, message, kept_as, util::now_ms()});
}

// The set this start moved aside, until its opening has succeeded or failed.
struct SetAside {
  fs::path path;
  fs::path kept;
};
std::mutex g_set_aside_mutex;
std::optional<SetAside> g_set_aside;

void report_set_aside(const fs::path& path, const fs::path& kept, const std::string& kind, const std::string& message) {
  report_damage(kind, message, kept.string());
  std::lock_guard lock(g_set_aside_mutex);
  g_set_aside = SetAside{path, kept};
}

// Closes without a checkpoint: a checkpoint on close would write the log into
// the file and delete the log, changing the very files being looked at.
struct ProbeConnection {
  sqlite3* handle = nullptr;
  ProbeConnection(const fs::path& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK)
      sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  ~ProbeConnection() { sqlite3_close_v2(handle); }
  ProbeConnection(const ProbeConnection&) = delete;
  ProbeConnection& operator=(const ProbeConnection&) = delete;
  int exec(const char* sql) { return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr); }
  std::string error() const { return handle ? sqlite3_errmsg(handle) : "out of memory"; }
};

// The first answer of a statement of one text column, or the failure.
std::pair<int, std::string> probe_first_text(ProbeConnection& conn, const char* sql) {
  if (!conn.handle) return {SQLITE_NOMEM, conn.error()};
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn.handle, sql, -1, &stmt, nullptr);
  std::string text;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      auto* value = sqlite3_column_text(stmt, 0);
      text = value ? reinterpret_cast<const char*>(value) : "";
      rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK) text = conn.error();
  sqlite3_finalize(stmt);
  return {rc, text};
}

// Whether the file reads as a database, looked at without changing it: the
// connection keeps its log index in its own memory (exclusive locking from
// the first read, so the shared-memory file is not touched), only reads, and
// closes without a checkpoint. The log SQLite creates where there was none
// is empty and goes again. The library's message when the content is damaged;
// none otherwise, also when the look could not be made (a file in use by
// another process, one that cannot be reached): the opening meets those.
std::optional<std::string> db_damage_of(const fs::path& path) {
  const auto log = db_companion(path, "-wal");
  const bool had_log = db_exists_at(log);
  std::optional<std::string> damage;
  {
    ProbeConnection conn(path, SQLITE_OPEN_READWRITE);
    if (!conn.handle) return std::nullopt;
    sqlite3_extended_result_codes(conn.handle, 1);
    int rc = conn.exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA query_only=1");
    if (rc == SQLITE_OK) {
      auto [read, text] = probe_first_text(conn, "SELECT count(*) FROM sqlite_master");
      if (is_damage_code(read)) damage = text;
    }
  }
  if (!had_log && db_regular_size(log) == off_t{0}) ::unlink(log.c_str());
  return damage;
}


// The page size a log's header names; none for a header that is not a log's.
std::optional<std::uint32_t> db_log_page_size(const fs::path& log) {
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::array<unsigned char, 12> head{};
  bool read_whole = ::read(fd, head.data(), head.size()) == ssize_t(head.size());
  ::close(fd);
  if (!read_whole) return std::nullopt;
  auto be32 = [&head](std::size_t at) {
    return std::uint32_t(head[at]) << 24 | std::uint32_t(head[at + 1]) << 16 | std::uint32_t(head[at + 2]) << 8 |
           std::uint32_t(head[at + 3]);
  };
  const auto magic = be32(0);
  if (magic != 0x377f0682 && magic != 0x377f0683) return std::nullopt;
  return be32(8);
}

// SQLite's checksum of a log: pairs of 32-bit words, in the byte order the
// log's magic names, summed into a running pair.
void db_log_checksum(bool big_endian, const unsigned char* p, std::size_t n, std::uint32_t& s0, std::uint32_t& s1) {
  auto word = [big_endian](const unsigned char* w) {
    return big_endian ? std::uint32_t(w[0]) << 24 | std::uint32_t(w[1]) << 16 | std::uint32_t(w[2]) << 8 | w[3]
                      : std::uint32_t(w[3]) << 24 | std::uint32_t(w[2]) << 16 | std::uint32_t(w[1]) << 8 | w[0];
  };
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    s0 += word(p + i) + s1;
    s1 += word(p + i + 4) + s0;
  }
}

std::uint32_t db_be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

// A full read at `at`; false at the end of the file or on a failure.
bool db_read_at(int fd, unsigned char* into, std::size_t n, off_t at) {
  std::size_t done = 0;
  while (done < n) {
    auto got = ::pread(fd, into + done, n - done, at + off_t(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += std::size_t(got);
  }
  return true;
}

// The log's committed pages laid over a new file of the whole schema, built
// under a name of its own from a copy of the log: SQLite reads the log's
// pages first and the new file's for the rest (the tables' pages as every
// new file has them). Kept only when the result passes quick_check; the log
// itself is only read. The rebuilt file, or why there is none.
util::Result<fs::path> rebuild_from_log(const fs::path& path) {
  const auto log = db_companion(path, "-wal");
  auto page_size = db_log_page_size(log);
  if (!page_size) return util::fail("the write-ahead log has no valid header");
  auto rebuilt = db_companion(path, ".rebuilding");
  remove_db_set(rebuilt);
  if (!create_whole(rebuilt)) return util::fail("a new database file could not be built");
  auto give_up = [&rebuilt](std::string why) -> util::Result<fs::path> {
    remove_db_set(rebuilt);
    return util::fail(std::move(why));
  };
  {
    ProbeConnection conn(rebuilt, SQLITE_OPEN_READWRITE);
    auto [size_rc, size] = probe_first_text(conn, "PRAGMA page_size");
    if (size_rc != SQLITE_OK) return give_up(size);
    if (size != std::to_string(*page_size)) return give_up("the write-ahead log's page size differs");
  }
  std::error_code ec;
  fs::copy_file(log, db_companion(rebuilt, "-wal"), fs::copy_options::overwrite_existing, ec);
  if (ec) return give_up("copy the write-ahead log: " + ec.message());
  {
    ProbeConnection conn(rebuilt, SQLITE_OPEN_READWRITE);
    auto [check_rc, check] = probe_first_text(conn, "PRAGMA quick_check");
    if (check_rc != SQLITE_OK) return give_up(check);
    if (check != "ok") return give_up("the log does not hold a whole database: " + check);
    if (conn.exec("PRAGMA wal_checkpoint(TRUNCATE)") != SQLITE_OK) return give_up(conn.error());
  }
  if (!sync_file(rebuilt)) return give_up("sync the rebuilt database");
  ::unlink(db_companion(rebuilt, "-wal").c_str());
  ::unlink(db_companion(rebuilt, "-shm").c_str());
  return rebuilt;
}

// Replaces the empty file and its log by the database rebuilt from them,
// keeping the set as found. False when the set was left as it was.
util::Status put_rebuilt_in_place(const fs::path& path, const fs::path& rebuilt, const std::string& log_note) {
  auto kept = move_db_set_aside(path);
  if (!kept) {
    remove_db_set(rebuilt);
    return util::fail("move the files aside: " + kept.error());
  }
  if (::renameat2(AT_FDCWD, rebuilt.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    remove_db_set(rebuilt);
    // Nothing stands under the name now: the opening starts a new database.
    report_set_aside(path, *kept, "movedAside",
           "app.db was empty beside its write-ahead log; the rebuilt database could not be put in place, the files "
           "as found were moved aside as " + kept->filename().string() + " and a new database was started" + log_note);
    return {};
  }
  report_set_aside(path, *kept, "rebuiltFromLog",
         "app.db was empty beside its write-ahead log; the database was rebuilt from the log and the files as found "
         "were kept as " + kept->filename().string() + log_note);
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const StartupNotice& n) {
  j = nlohmann::ordered_json{{"kind", n.kind}, {"message", n.message}, {"keptAs", n.kept_as}, {"at", n.at}};
}

void add_startup_notice(StartupNotice notice) {
  std::lock_guard lock(startup_notices_mutex());
  startup_notices_list().push_back(std::move(notice));
}

std::vector<StartupNotice> startup_notices() {
  std::lock_guard lock(startup_notices_mutex());
  return startup_notices_list();
}

bool log_without_database(const fs::path& path) {
  auto log = db_regular_size(db_companion(path, "-wal"));
  if (!log || *log <= kDbLogHeaderBytes) return false;
  if (!db_exists_at(path)) return true;
  auto main = db_regular_size(path);
  return main && *main == 0;
}

bool is_damage_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

LogWalk walk_log(const fs::path& log) {
  LogWalk walk;
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return walk;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return walk;
  walk.bytes = std::uint64_t(st.st_size);
  std::array<unsigned char, 32> head{};
  if (!db_read_at(fd, head.data(), head.size(), 0)) return walk;
  const auto magic = db_be32(head.data());
  const auto page_size = db_be32(head.data() + 8);
  if ((magic != 0x377f0682 && magic != 0x377f0683) || db_be32(head.data() + 4) != 3007000 || page_size < 512 ||
      page_size > 65536 || (page_size & (page_size - 1)) != 0)
    return walk;
  const bool big_endian = (magic & 1) != 0;
  std::uint32_t s0 = 0, s1 = 0;
  db_log_checksum(big_endian, head.data(), 24, s0, s1);
  if (s0 != db_be32(head.data() + 24) || s1 != db_be32(head.data() + 28)) return walk;
  walk.header_whole = true;
  const std::size_t frame_size = 24 + std::size_t(page_size);
  walk.frames = (walk.bytes - head.size()) / frame_size;
  std::vector<unsigned char> frame(frame_size);
  // As SQLite's recovery reads it: frames in order while each carries the
  // header's salts and continues the checksum; what it replays ends at the
  // last commit frame among them.
  std::optional<std::uint64_t> broken;
  // The last commit frame of this log (its salts) from the break on.
  std::optional<std::uint64_t> last_commit;
  for (std::uint64_t i = 0; i < walk.frames; ++i) {
    if (!db_read_at(fd, frame.data(), frame_size, off_t(head.size() + i * frame_size))) {
      walk.frames = i;
      break;
    }
    const bool of_this_log = std::memcmp(frame.data() + 8, head.data() + 16, 8) == 0;
    const bool commit = db_be32(frame.data() + 4) != 0;
    if (broken) {
      if (of_this_log && commit) last_commit = i;
      continue;
    }
    bool whole = of_this_log && db_be32(frame.data()) != 0;
    if (whole) {
      std::uint32_t f0 = s0, f1 = s1;
      db_log_checksum(big_endian, frame.data(), 8, f0, f1);
      db_log_checksum(big_endian, frame.data() + 24, page_size, f0, f1);
      whole = f0 == db_be32(frame.data() + 16) && f1 == db_be32(frame.data() + 20);
      if (whole) {
        s0 = f0;
        s1 = f1;
      }
    }
    if (whole) {
      if (commit) walk.replayed = i + 1;
      continue;
    }
    broken = i;
    if (of_this_log && commit) last_commit = i;
  }
  if (!broken) return walk;
  walk.broken_at = head.size() + *broken * frame_size;
  // Only a transaction that closed is lost. Frames of this log with no commit
  // after them are the torn end of one that never did, or what a rolled-back
  // one spilled; frames with other salts are an earlier round of the log,
  // which SQLite leaves behind when it starts the log again.
  if (last_commit) walk.dropped = *last_commit + 1 - walk.replayed;
  return walk;
}

namespace {
util::Status move_damaged_set(const fs::path& path, const std::string& reason) {
  auto kept = move_db_set_aside(path);
  if (!kept) {
    diag::error(diag::Component::db, "app.db could not be opened as a database ({}) and could not be moved aside: {}",
                reason.c_str(), kept.error().c_str());
    return util::fail(reason);
  }
  report_set_aside(path, *kept, "movedAside",
         "app.db could not be opened as a database (" + reason + "); it was moved aside with its -wal and -shm files as " +
             kept->filename().string() + " and a new database was started");
  return {};
}
}  // namespace

namespace {
std::mutex g_in_use_marker_mutex;
fs::path g_in_use_marker;

// Anything but a regular file at the marker's name is refused before
// anything else is looked at: opened for writing, a FIFO would hold the start
// for a reader that never comes.
util::Status check_in_use_marker(const fs::path& marker) {
  auto kind = TRY(platform::special_entry_kind(marker));
  if (!kind) return {};
  return util::fail(marker.string() + " is a " + *kind +
                    ", not a regular file: it stands where the marker of a run in progress goes; remove it to start");
}

void write_in_use_marker(const fs::path& path) {
  auto marker = db_companion(path, ".in-use");
  // Never waits: a FIFO put there since the check refuses a writer at once.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd >= 0) ::close(fd);
  std::lock_guard lock(g_in_use_marker_mutex);
  g_in_use_marker = marker;
}

// What the opening would make of a log that drops frames: "damaged at ..., so ...".
std::string describe_log_walk(const LogWalk& walk) {
  if (!walk.header_whole)
    return "damaged in its header, so SQLite replays none of its " + std::to_string(walk.bytes) + " bytes";
  return "damaged at byte " + std::to_string(walk.broken_at) + ", so SQLite replays its first " +
         std::to_string(walk.replayed) + " frames and drops the " + std::to_string(walk.dropped) +
         " written after them";
}

// A copy of the log as found, beside the set under the set's name, built
// under a name of its own and named once whole; then the notice.
void keep_damaged_log(const fs::path& path, const LogWalk& walk) {
  const auto log = db_companion(path, "-wal");
  const auto ms = platform::quarantine::free_corrupted_time(path, {"", "-wal", "-shm", "-wal.partial"}, util::now_ms());
  const auto target = db_companion(platform::quarantine::corrupted_name(path, ms), "-wal");
  const auto partial = db_companion(target, ".partial");
  std::string why;
  std::error_code ec;
  fs::copy_file(log, partial, fs::copy_options::overwrite_existing, ec);
  if (ec)
    why = ec.message();
  else if (!sync_file(partial))
    why = "the copy could not be synced";
  else if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    why = "the copy could not be named: " + std::string(std::strerror(errno));
  ::unlink(partial.c_str());
  const auto what = "app.db's write-ahead log, left by an unclean exit, is " + describe_log_walk(walk);
  if (why.empty())
    report_damage("logDamaged", what + "; the log as found was kept as " + target.filename().string(), target.string());
  else
    report_damage("logDamaged", what + "; no copy of the log could be kept: " + why, "");
}
}  // namespace

void mark_clean_exit() {
  std::lock_guard lock(g_in_use_marker_mutex);
  if (!g_in_use_marker.empty()) ::unlink(g_in_use_marker.c_str());
}

util::Result<DamageFindings> set_damaged_aside(const fs::path& path) {
  {
    // Only what this start moves aside may go back.
    std::lock_guard lock(g_set_aside_mutex);
    g_set_aside.reset();
  }
  TRY(check_in_use_marker(db_companion(path, ".in-use")));
  auto found = TRY(look_for_damage(path));
  write_in_use_marker(path);
  return found;
}

util::Result<DamageFindings> look_for_damage(const fs::path& path) {
  DamageFindings found;
  found.unclean_exit = db_exists_at(db_companion(path, ".in-use"));
  const auto log = db_companion(path, "-wal");
  if (log_without_database(path)) {
    const auto walk = walk_log(log);
    const auto log_note = walk.drops() ? "; the log is " + describe_log_walk(walk) : "";
    auto rebuilt = rebuild_from_log(path);
    if (rebuilt) {
      TRY(put_rebuilt_in_place(path, *rebuilt, log_note));
      return found;
    }
    TRY(move_damaged_set(path, "empty beside a write-ahead log that cannot be read back: " + rebuilt.error()));
    return found;
  }
  if (db_regular_size(path).value_or(0) == 0) return found;
  // Read before anything opens the log: the first opening writes its new
  // frames over those it does not replay.
  std::optional<LogWalk> walk;
  if (found.unclean_exit && db_regular_size(log).value_or(0) > kDbLogHeaderBytes) walk = walk_log(log);
  if (auto damage = db_damage_of(path)) {
    TRY(move_damaged_set(path, *damage));
    return found;
  }
  if (walk && walk->drops()) keep_damaged_log(path, *walk);
  return found;
}

void put_back_set_aside() {
  std::optional<SetAside> aside;
  {
    std::lock_guard lock(g_set_aside_mutex);
    aside.swap(g_set_aside);
  }
  if (!aside) return;
  // What stands under the name now is what the failed opening began: a new
  // database, or the one rebuilt from the log, which the next start builds again.
  remove_db_set(aside->path);
  std::string failure;
  for (const char* suffix : {"-wal", "-shm", ""}) {
    const auto from = db_companion(aside->kept, suffix);
    if (!db_exists_at(from)) continue;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, db_companion(aside->path, suffix).c_str(), RENAME_NOREPLACE) != 0)
      failure = std::strerror(errno);
  }
  if (!failure.empty()) {
    diag::error(diag::Component::db, "the files moved aside as {} could not all be put back: {}",
                aside->kept.filename().c_str(), failure);
    return;
  }
  {
    std::lock_guard lock(startup_notices_mutex());
    auto& list = startup_notices_list();
    std::erase_if(list, [&](const StartupNotice& n) { return n.kept_as == aside->kept.string(); });
  }
  diag::warn(diag::Component::db,
             "the new database could not be built; the files moved aside as {} were put back as {}, "
             "for the next start to look at again",
             aside->kept.filename().c_str(), aside->path.filename().c_str());
}

void check_after_unclean_exit(const fs::path& path) {
  std::string problem;
  {
    ProbeConnection conn(path, SQLITE_OPEN_READONLY);
    if (!conn.handle) return;
    sqlite3_busy_timeout(conn.handle, 5000);
    // Ends the check once the application begins to end.
    sqlite3_progress_handler(conn.handle, 1000, [](void*) { return runtime::stopping() ? 1 : 0; }, nullptr);
    auto [rc, text] = probe_first_text(conn, "PRAGMA quick_check");
    if (runtime::stopping()) return;
    if (rc == SQLITE_OK && text == "ok") return;
    problem = text;
    if (rc != SQLITE_OK && !is_damage_code(rc)) {
      diag::error(diag::Component::db, "app.db could not be checked after an unclean exit: {}", problem.c_str());
      return;
    }
  }
  // A copy of what the database holds now, page for page, in one read
  // snapshot, built under a name of its own and named when whole.
  fs::path copy;
  std::string copy_error;
  {
    auto target = platform::quarantine::corrupted_name(
        path, platform::quarantine::free_corrupted_time(path, {"", ".partial"}, util::now_ms()));
    auto partial = db_companion(target, ".partial");
    {
      ProbeConnection from(path, SQLITE_OPEN_READONLY);
      ProbeConnection to(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      sqlite3_busy_timeout(from.handle, 5000);
      sqlite3_backup* backup = to.handle && from.handle ? sqlite3_backup_init(to.handle, "main", from.handle, "main")
                                                        : nullptr;
      int rc = SQLITE_ERROR;
      if (backup) {
        for (;;) {
          rc = sqlite3_backup_step(backup, 256);
          if (runtime::stopping() || (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED)) break;
          if (rc != SQLITE_OK) sqlite3_sleep(5);
        }
        sqlite3_backup_finish(backup);
      }
      if (rc != SQLITE_DONE) copy_error = to.handle ? to.error() : "out of memory";
    }
    if (copy_error.empty() && runtime::stopping()) copy_error = "the application is ending";
    if (copy_error.empty() && sync_file(partial) &&
        ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      copy = target;
    else if (copy_error.empty())
      copy_error = "the copy could not be named";
    remove_db_set(partial);
  }
  if (runtime::stopping()) return;
  if (!copy.empty())
    report_damage("checkFailed",
           "app.db failed its check after an unclean exit (" + problem + "); it stays in use and a copy was kept as " +
               copy.filename().string(),
           copy.string());
  else
    report_damage("checkFailed",
           "app.db failed its check after an unclean exit (" + problem + "); it stays in use and no copy could be kept: " +
               copy_error,
           "");
}

}  // namespace db
