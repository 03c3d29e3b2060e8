// The full-text message index: every session's message texts copied into
// `session_messages` (FTS5 over it through triggers), stamped per session in
// `fts_state`, and re-derived only when a session's file stat or the index
// version moved. Passes run on the blocking pool, one at a time.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace db {
class Db;
class Locked;
}  // namespace db
namespace SQLite {
class Database;
}  // namespace SQLite

namespace history::search {

inline constexpr const char* INDEX_VERSION = "1";
inline constexpr const char* failed_version = "failed:1";

extern const char* const PENDING_FILTER;

struct PendingSession {
  std::string engine;
  std::string session_id;
  std::string file_path;
  std::int64_t file_size = 0;
  std::int64_t file_mtime_ms = 0;
  std::int64_t message_count = 0;
};

// Sequentially consistent: set while an index loop runs, and when another
// pass was asked for meanwhile.
std::atomic<bool>& indexing();
std::atomic<bool>& index_rerun();

// Starts the loop on the blocking pool, or asks the running one for one more pass.
void trigger_index(std::shared_ptr<db::Db> db);
void index_loop(std::shared_ptr<db::Db> db);
// One pass over every pending session; fails only when the pending query fails.
util::Status index_pending(db::Db& db);
util::Result<std::int64_t> count_pending(db::Db& db);
// The same count on a connection already held (a search's read-only one).
util::Result<std::int64_t> count_pending(SQLite::Database& conn);
util::Status stamp_session(const db::Locked& locked, const PendingSession& session, const std::string& version);
util::Result<bool> stat_still_current(const db::Locked& locked, const PendingSession& session);

// Index passes run since start, for tests.
std::uint64_t index_passes();

}  // namespace history::search
