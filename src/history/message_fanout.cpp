#include "history/message_fanout.hpp"

#include <algorithm>

#include <sched.h>

#include <sqlite3.h>

namespace history::search::detail {

ReadSnapshot::ReadSnapshot(SQLite::Database& conn) : conn_(conn) {
  // A transaction a failed search left open would fix the old state for good.
  if (!sqlite3_get_autocommit(conn_.getHandle())) conn_.exec("ROLLBACK");
  conn_.exec("BEGIN");
  try {
    conn_.exec("SELECT 1 FROM sqlite_schema LIMIT 1");
  } catch (const std::exception&) {
    conn_.exec("ROLLBACK");
    throw;
  }
}

ReadSnapshot::~ReadSnapshot() {
  try {
    conn_.exec("COMMIT");
  } catch (const std::exception&) {
    // A read transaction holds nothing to keep; the next BEGIN starts afresh.
  }
}

std::size_t search_connections() {
  std::size_t cpus = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&allowed));
  return std::clamp<std::size_t>(cpus, 1, 4);
}

}  // namespace history::search::detail
