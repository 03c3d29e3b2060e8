// What the memory store and the staged writes share to run their statements:
// failures of the database as "db" errors, and strict column reads.
#pragma once
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "memory/store.hpp"
#include "util/result.hpp"

namespace memory::db_access {

// Code "db" with the database's own text.
inline MemoryError db_failure(std::string message) { return memory_error("db", std::move(message)); }

// Runs `body`, answering a library exception as a "db" error.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(db_failure(e.what()));
  }
}

// A database helper's failure text as a "db" error.
template <class T>
MemoryResult<T> from_db(util::Result<T> result) {
  if (!result) return std::unexpected(db_failure(std::move(result).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace memory::db_access
