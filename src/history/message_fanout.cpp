#include "history/message_fanout.hpp"

#include <algorithm>

#include <sqlite3.h>

#include "core/runtime.hpp"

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

std::size_t search_connections() { return std::clamp<std::size_t>(runtime::usable_cpus(), 1, 4); }

}  // namespace history::search::detail
