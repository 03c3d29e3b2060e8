// How the message search spreads over connections: work run on each of the
// search's read-only connections side by side, all reading one state of the
// database.
#pragma once
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "db/db.hpp"
#include "db/sql.hpp"
#include "util/result.hpp"

namespace history::search::detail {

// Runs work(i) for each connection i, the first on this thread; the first
// failure's text, if any. The work answers a status, or nothing where only
// the database's wrapper can fail, by its exceptions.
template <typename Work>
util::Status on_each_connection(std::size_t parts, Work work) {
  std::vector<std::string> errors(parts);
  auto guarded = [&](std::size_t i) {
    try {
      if constexpr (std::is_void_v<decltype(work(i))>) {
        work(i);
      } else if (util::Status done = work(i); !done) {
        errors[i] = std::move(done).error();
      }
    } catch (const std::exception& e) {
      errors[i] = e.what();
    }
  };
  {
    std::vector<std::jthread> others;
    for (std::size_t i = 1; i < parts; ++i) others.emplace_back(guarded, i);
    guarded(0);
  }
  for (auto& e : errors)
    if (!e.empty()) return util::fail(e);
  return {};
}

// A read transaction on a search connection. Begun by a read, so the state it
// sees is fixed from the constructor on.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(SQLite::Database& conn);
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

 private:
  SQLite::Database& conn_;
};

// The connections a search spreads over: one for each processor this process
// may run on, up to four. More threads than processors only take turns.
std::size_t search_connections();

// Runs work on the search's connections, each in a read transaction, all begun
// on one state of the database.
template <typename Work>
auto on_one_state(db::Db& db, Work work) -> decltype(work(std::declval<const db::ReadConnections&>())) {
  using Answer = decltype(work(std::declval<const db::ReadConnections&>()));
  // Everything runs on read-only connections: a search over a large index
  // takes long, and commands waiting for the main connection must not wait for it.
  auto readers = TRY(db.read_connections(search_connections()));
  return db::sql::guarded([&]() -> Answer {
    std::vector<std::unique_ptr<ReadSnapshot>> snapshots;
    {
      // Every write of this process goes through the main connection under its
      // lock, so while it is held no commit can fall between the snapshots.
      std::optional<db::Locked> writes;
      if (readers.size() > 1) writes.emplace(db.lock());
      for (std::size_t i = 0; i < readers.size(); ++i)
        snapshots.push_back(std::make_unique<ReadSnapshot>(readers.conn(i)));
    }
    return work(static_cast<const db::ReadConnections&>(readers));
  });
}

}  // namespace history::search::detail
