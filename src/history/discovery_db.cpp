// The readers of the agents' databases that discovery and the agents'
// finders share. Every database is opened read-only on a connection of its
// own. One that is missing or cannot be opened holds no sessions; a query
// that fails on one that opened is reported beside the rows it gave.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "history/discovery.hpp"
#include "history/discovery_sources.hpp"
#include "util/result.hpp"
#include "util/utf8.hpp"

namespace history::discovery {

using namespace detail;

namespace detail {

// The agent's database, read-only; nothing when it does not exist or cannot be opened.
std::optional<SQLite::Database> open_agent_db(const fs::path& path) {
  try {
    return SQLite::Database(path.string(), SQLite::OPEN_READONLY);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> text_column(SQLite::Statement& row, int index) {
  SQLite::Column column = row.getColumn(index);
  if (!column.isText()) return std::nullopt;
  std::string text = column.getString();
  if (!util::valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace detail

bool sqlite_has_row(SQLite::Database& db, const char* query) {
  try {
    SQLite::Statement statement(db, query);
    return statement.executeStep();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::pair<std::string, std::string>> read_text_pair_row(SQLite::Statement& row) {
  try {
    auto a = text_column(row, 0), b = text_column(row, 1);
    if (!a || !b) return std::nullopt;
    return std::pair{std::move(*a), std::move(*b)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace history::discovery
