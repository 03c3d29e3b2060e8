// Statements on a bare SQLite handle, for the search's hot loops and FTS5's
// own interfaces, where a wrapper's column objects would cost more than a row.
#pragma once
#include <memory>
#include <string>

#include <sqlite3.h>

namespace history::search {

using RawStatement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// The prepared statement; an empty one when it does not prepare.
inline RawStatement prepare_raw(sqlite3* conn, const std::string& text) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(conn, text.c_str(), static_cast<int>(text.size()), &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  return {statement, sqlite3_finalize};
}

// The connection's FTS5 interface; nothing when it has none of version 2 or later.
inline fts5_api* fts5_api_of(sqlite3* conn) {
  fts5_api* api = nullptr;
  if (RawStatement get = prepare_raw(conn, "SELECT fts5(?1)")) {
    sqlite3_bind_pointer(get.get(), 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(get.get());
  }
  return api && api->iVersion >= 2 ? api : nullptr;
}

}  // namespace history::search
