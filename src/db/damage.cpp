#include "db/damage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/runtime.hpp"
#include "platform/quarantine.hpp"
#include "util/time.hpp"

namespace db {

namespace fs = std::filesystem;

namespace {

// A log's header; a log no longer than that holds no frame.
constexpr off_t kLogHeaderBytes = 32;

std::mutex& notices_mutex() {
  static std::mutex m;
  return m;
}
std::vector<StartupNotice>& notices_list() {
  static std::vector<StartupNotice> list;
  return list;
}

fs::path companion(const fs::path& path, const char* suffix) {
  auto out = path;
  out += suffix;
  return out;
}

// Size of a regular file; none when there is none (or something else stands there).
std::optional<off_t> regular_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_size;
}

bool exists_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void remove_set(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink(companion(path, suffix).c_str());
}

// The log and shared-memory file first, the file last: a set cut short by a
// crash leaves the file where the next start finds it again.
util::Result<fs::path> move_set_aside(const fs::path& path) {
  return platform::quarantine::move_aside(path, {"-wal", "-shm", ""}, util::now_ms());
}

void report(const std::string& kind, const std::string& message, const std::string& kept_as) {
  std::fprintf(stderr, "[db] %s\n", message.c_str());
  add_startup_notice({kind, message, kept_as, util::now_ms()});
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
std::pair<int, std::string> first_text(ProbeConnection& conn, const char* sql) {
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
std::optional<std::string> damage_of(const fs::path& path) {
  const auto log = companion(path, "-wal");
  const bool had_log = exists_at(log);
  std::optional<std::string> damage;
  {
    ProbeConnection conn(path, SQLITE_OPEN_READWRITE);
    if (!conn.handle) return std::nullopt;
    sqlite3_extended_result_codes(conn.handle, 1);
    int rc = conn.exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA query_only=1");
    if (rc == SQLITE_OK) {
      auto [read, text] = first_text(conn, "SELECT count(*) FROM sqlite_master");
      if (is_damage_code(read)) damage = text;
    }
  }
  if (!had_log && regular_size(log) == off_t{0}) ::unlink(log.c_str());
  return damage;
}

bool sync_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The page size a log's header names; none for a header that is not a log's.
std::optional<std::uint32_t> log_page_size(const fs::path& log) {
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

// The log's committed pages laid over a new file of the whole schema, built
// under a name of its own from a copy of the log: SQLite reads the log's
// pages first and the new file's for the rest (the tables' pages as every
// new file has them). Kept only when the result passes quick_check; the log
// itself is only read. The rebuilt file, or why there is none.
util::Result<fs::path> rebuild_from_log(const fs::path& path) {
  const auto log = companion(path, "-wal");
  auto page_size = log_page_size(log);
  if (!page_size) return util::fail("the write-ahead log has no valid header");
  auto rebuilt = companion(path, ".rebuilding");
  remove_set(rebuilt);
  if (!detail::build_new_file(rebuilt)) return util::fail("a new database file could not be built");
  auto give_up = [&rebuilt](std::string why) -> util::Result<fs::path> {
    remove_set(rebuilt);
    return util::fail(std::move(why));
  };
  {
    ProbeConnection conn(rebuilt, SQLITE_OPEN_READWRITE);
    auto [size_rc, size] = first_text(conn, "PRAGMA page_size");
    if (size_rc != SQLITE_OK) return give_up(size);
    if (size != std::to_string(*page_size)) return give_up("the write-ahead log's page size differs");
  }
  std::error_code ec;
  fs::copy_file(log, companion(rebuilt, "-wal"), fs::copy_options::overwrite_existing, ec);
  if (ec) return give_up("copy the write-ahead log: " + ec.message());
  {
    ProbeConnection conn(rebuilt, SQLITE_OPEN_READWRITE);
    auto [check_rc, check] = first_text(conn, "PRAGMA quick_check");
    if (check_rc != SQLITE_OK) return give_up(check);
    if (check != "ok") return give_up("the log does not hold a whole database: " + check);
    if (conn.exec("PRAGMA wal_checkpoint(TRUNCATE)") != SQLITE_OK) return give_up(conn.error());
  }
  if (!sync_path(rebuilt)) return give_up("sync the rebuilt database");
  ::unlink(companion(rebuilt, "-wal").c_str());
  ::unlink(companion(rebuilt, "-shm").c_str());
  return rebuilt;
}

// Replaces the empty file and its log by the database rebuilt from them,
// keeping the set as found. False when the set was left as it was.
util::Status put_rebuilt_in_place(const fs::path& path, const fs::path& rebuilt) {
  auto kept = move_set_aside(path);
  if (!kept) {
    remove_set(rebuilt);
    return util::fail("move the files aside: " + kept.error());
  }
  if (::renameat2(AT_FDCWD, rebuilt.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    remove_set(rebuilt);
    // Nothing stands under the name now: the opening starts a new database.
    report("movedAside",
           "app.db was empty beside its write-ahead log; the rebuilt database could not be put in place, the files "
           "as found were moved aside as " + kept->filename().string() + " and a new database was started",
           kept->string());
    return {};
  }
  report("rebuiltFromLog",
         "app.db was empty beside its write-ahead log; the database was rebuilt from the log and the files as found "
         "were kept as " + kept->filename().string(),
         kept->string());
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const StartupNotice& n) {
  j = nlohmann::ordered_json{{"kind", n.kind}, {"message", n.message}, {"keptAs", n.kept_as}, {"at", n.at}};
}

void add_startup_notice(StartupNotice notice) {
  std::lock_guard lock(notices_mutex());
  notices_list().push_back(std::move(notice));
}

std::vector<StartupNotice> startup_notices() {
  std::lock_guard lock(notices_mutex());
  return notices_list();
}

bool log_without_database(const fs::path& path) {
  auto log = regular_size(companion(path, "-wal"));
  if (!log || *log <= kLogHeaderBytes) return false;
  if (!exists_at(path)) return true;
  auto main = regular_size(path);
  return main && *main == 0;
}

bool is_damage_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

util::Status move_damaged_set(const fs::path& path, const std::string& reason) {
  auto kept = move_set_aside(path);
  if (!kept) {
    std::fprintf(stderr, "[db] app.db could not be opened as a database (%s) and could not be moved aside: %s\n",
                 reason.c_str(), kept.error().c_str());
    return util::fail(reason);
  }
  report("movedAside",
         "app.db could not be opened as a database (" + reason + "); it was moved aside with its companion files as " +
             kept->filename().string() + " and a new database was started",
         kept->string());
  return {};
}

util::Result<DamageFindings> set_damaged_aside(const fs::path& path) {
  DamageFindings found;
  found.unclean_exit = exists_at(companion(path, "-wal")) || exists_at(companion(path, "-shm"));
  if (log_without_database(path)) {
    auto rebuilt = rebuild_from_log(path);
    if (rebuilt) {
      TRY(put_rebuilt_in_place(path, *rebuilt));
      return found;
    }
    TRY(move_damaged_set(path, "empty beside a write-ahead log that cannot be read back: " + rebuilt.error()));
    return found;
  }
  if (regular_size(path).value_or(0) == 0) return found;
  if (auto damage = damage_of(path)) TRY(move_damaged_set(path, *damage));
  return found;
}

void check_after_unclean_exit(const fs::path& path) {
  std::string problem;
  {
    ProbeConnection conn(path, SQLITE_OPEN_READONLY);
    if (!conn.handle) return;
    sqlite3_busy_timeout(conn.handle, 5000);
    // Ends the check once the application begins to end.
    sqlite3_progress_handler(conn.handle, 1000, [](void*) { return runtime::stopping() ? 1 : 0; }, nullptr);
    auto [rc, text] = first_text(conn, "PRAGMA quick_check");
    if (runtime::stopping()) return;
    if (rc == SQLITE_OK && text == "ok") return;
    problem = text;
    if (rc != SQLITE_OK && !is_damage_code(rc)) {
      std::fprintf(stderr, "[db] app.db could not be checked after an unclean exit: %s\n", problem.c_str());
      return;
    }
  }
  // A copy of what the database holds now, page for page, in one read
  // snapshot, built under a name of its own and named when whole.
  fs::path copy;
  std::string copy_error;
  {
    auto ms = util::now_ms();
    auto target = platform::quarantine::corrupted_name(path, ms);
    while (exists_at(target) || exists_at(companion(target, ".partial")))
      target = platform::quarantine::corrupted_name(path, ++ms);
    auto partial = companion(target, ".partial");
    {
      ProbeConnection from(path, SQLITE_OPEN_READONLY);
      ProbeConnection to(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      sqlite3_busy_timeout(from.handle, 5000);
      sqlite3_backup* backup = to.handle && from.handle ? sqlite3_backup_init(to.handle, "main", from.handle, "main")
                                                        : nullptr;
      int rc = SQLITE_ERROR;
      if (backup) {
        do rc = sqlite3_backup_step(backup, 256);
        while ((rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && !runtime::stopping());
        sqlite3_backup_finish(backup);
      }
      if (rc != SQLITE_DONE) copy_error = to.handle ? to.error() : "out of memory";
    }
    if (copy_error.empty() && runtime::stopping()) copy_error = "the application is ending";
    if (copy_error.empty() && sync_path(partial) &&
        ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      copy = target;
    else if (copy_error.empty())
      copy_error = "the copy could not be named";
    remove_set(partial);
  }
  if (runtime::stopping()) return;
  if (!copy.empty())
    report("checkFailed",
           "app.db failed its check after an unclean exit (" + problem + "); it stays in use and a copy was kept as " +
               copy.filename().string(),
           copy.string());
  else
    report("checkFailed",
           "app.db failed its check after an unclean exit (" + problem + "); it stays in use and no copy could be kept: " +
               copy_error,
           "");
}

}  // namespace db
