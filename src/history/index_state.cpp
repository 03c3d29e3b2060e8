/*
 * Counts the sessions still awaiting indexing, holding the database lock throughout the query.
 */
#include "history/index_state.hpp"

#include <string>

#include <SQLiteCpp/Statement.h>

#include "db/db.hpp"
#include "db/sql.hpp"

namespace history::search {

util::Result<std::int64_t> count_pending(db::Db& db) {
  return db::sql::guarded([&]() -> util::Result<std::int64_t> {
    auto locked = db.lock();
    SQLite::Statement q(locked.conn(), "SELECT COUNT(*) " + std::string(PENDING_FILTER));
    q.bind(1, std::string(INDEX_VERSION));
    // A session stamped as failed stays uncounted until its size or modification time changes.
    q.bind(2, std::string(failed_version));
    // COUNT(*) yields one row even when nothing is pending, holding 0.
    q.executeStep();
    return db::sql::integer(q.getColumn(0));
  });
}

}  // namespace history::search
