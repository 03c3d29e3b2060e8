// What the parts of the message search share: a session's best match, the
// order of sessions the statements give, and work set aside for an idle
// connection.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>

namespace history::search::detail {

// One session's best match.
struct SessionBest {
  std::string engine;
  std::string session_id;
  std::int64_t seq = 0;
  std::int64_t id = 0;
};

inline std::string_view column_bytes(const SQLite::Column& column) {
  const char* text = column.getText();
  return {text, static_cast<std::size_t>(column.getBytes())};
}

// The engine's length first, so no two (engine, session) pairs share a key.
void session_key(std::string& key, std::string_view engine, std::string_view session_id);

// A column value ordered as SQLite orders values of mixed storage classes:
// NULL, then numbers by value, then text, then blobs, both by their bytes.
struct SortValue {
  int storage = 0;  // 0 NULL, 1 number, 2 text, 3 blob
  bool is_integer = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;
};

SortValue sort_value(const SQLite::Column& column);

struct Ranked {
  SessionBest best;
  SortValue updated_at;
};

// Sessions of one rank: updated_at descending, then engine and session id.
void sort_group(std::vector<Ranked>& group);

// Work for the search's answer that needs nothing else of it: done on a
// connection that a search leaves idle meanwhile, if it has one, or after.
struct Aside {
  std::function<void(SQLite::Database&)> work;
  bool done = false;
  bool pending() const { return work && !done; }
  void run(SQLite::Database& conn) {
    if (done || !work) return;
    done = true;
    work(conn);
  }
};

}  // namespace history::search::detail
