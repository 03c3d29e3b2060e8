// A damaged app.db never stops the desktop and is never changed or deleted:
// before the desktop opens it, a file that SQLite cannot read as a database
// is moved aside with its write-ahead log and shared-memory file as one set
// ("app.db.corrupted-<ms>", "-wal", "-shm") and a new database is started; a
// database file found empty beside a log that holds data is rebuilt from that
// log. After an exit that was not clean, a log whose frames SQLite would not
// all replay is copied beside the set before anything opens it, and the file
// that opened is checked off the way to the first answer. A set moved aside
// by a start whose new database then cannot be built is put back in place,
// so that the next start finds it again and tells. Each finding is one "[db] ..." line on standard
// error and one start-up notice that the front end reads.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace db {

struct StartupNotice {
  // "movedAside": the set could not be opened and lies under `keptAs`; a new
  // database took its place. "rebuiltFromLog": the database file was empty
  // beside its log, the database was rebuilt from the log and the files as
  // found lie under `keptAs`. "checkFailed": the database that opened failed
  // its check; it stays in use and a copy of it lies under `keptAs` (empty
  // when no copy could be made). "logDamaged": after an unclean exit, the
  // write-ahead log holds frames past a damaged one that SQLite does not
  // replay; the database opens with what comes before, and a copy of the log
  // as found lies under `keptAs` (empty when no copy could be made).
  std::string kind;
  std::string message;
  std::string kept_as;
  std::int64_t at = 0;
};
// {kind, message, keptAs, at}.
void to_json(nlohmann::ordered_json& j, const StartupNotice& n);

void add_startup_notice(StartupNotice notice);
// What this process's start found, in the order found.
std::vector<StartupNotice> startup_notices();

// A log with frames beside a database file that is missing or empty: SQLite,
// opening such a file, deletes the log and everything committed in it.
bool log_without_database(const std::filesystem::path& path);

// Whether an extended SQLite result code says the content is not a database
// (as opposed to a file that cannot be reached, is locked or is a folder).
bool is_damage_code(int code);

// What SQLite's recovery makes of a write-ahead log, read from its header and
// frames (their salts and running checksum) without opening it.
struct LogWalk {
  std::uint64_t bytes = 0;
  // Magic, version, page size and the header's own checksum hold; SQLite
  // ignores a log whose header does not.
  bool header_whole = false;
  // Whole frames in the file, and those SQLite replays: up to the last
  // commit frame of the unbroken run from the start.
  std::uint64_t frames = 0;
  std::uint64_t replayed = 0;
  // Where the first frame that breaks the run begins (0 when none does), and
  // the frames from the replayed ones to the last commit frame of this log
  // (its salts) from the break on: 0 when no commit of this log lies there.
  std::uint64_t broken_at = 0;
  std::uint64_t dropped = 0;
  bool drops() const { return header_whole ? dropped > 0 : bytes > 32; }
};
LogWalk walk_log(const std::filesystem::path& log);

struct DamageFindings {
  // The marker "app.db.in-use" that each start writes beside the file and a
  // clean exit removes was there: the last run did not end cleanly.
  bool unclean_exit = false;
};

// Run before the desktop's opening: rebuilds an empty database file from its
// log, or moves aside a set whose file does not read as a database, so that
// the opening finds either a database or nothing; then writes the marker of a
// run in progress. Fails at once, looking at nothing, when something other
// than a regular file stands at the marker's name, and when a damaged set
// could not be moved (it is then left exactly as it was).
util::Result<DamageFindings> set_damaged_aside(const std::filesystem::path& path);
// The same without the marker.
util::Result<DamageFindings> look_for_damage(const std::filesystem::path& path);

// After the opening failed: puts a set that set_damaged_aside moved aside back
// under its name, in place of what the failed opening left there, and takes
// back its notice, so that the next start looks at it again.
void put_back_set_aside();

// Removes the marker of the file the last set_damaged_aside looked at.
void mark_clean_exit();

// PRAGMA quick_check on a connection of its own; on a failure, a copy of the
// database (SQLite's backup, read in one snapshot) beside it and the notice.
// Gives up, saying nothing, once the application begins to end.
void check_after_unclean_exit(const std::filesystem::path& path);

}  // namespace db
