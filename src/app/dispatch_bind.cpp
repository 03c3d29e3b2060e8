/*
 * Reads a command's JSON arguments by key and keeps the table from command names to handlers. The
 * typed readers share one lookup that turns an absent key into null, so a required reader throws
 * on it while an optional one answers nullopt.
 */
#include "app/dispatch.hpp"
#include "app/dispatch_registry.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace dispatch {

namespace {
// Static, so the reference that value() returns for an absent key outlives the call.
const json& null_json() {
  static const json n = nullptr;
  return n;
}
}  // namespace

bool Args::has(std::string_view key) const {
  auto it = object_.find(key);
  return it != object_.end() && !it->is_null();
}

const json& Args::value(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() ? null_json() : *it;
}

std::string Args::str(std::string_view key) const { return value(key).get<std::string>(); }
std::optional<std::string> Args::opt_str(std::string_view key) const {
  // Only an absent or null value gives nullopt; a number under this key still throws.
  if (!has(key)) return std::nullopt;
  return value(key).get<std::string>();
}
bool Args::boolean(std::string_view key) const { return value(key).get<bool>(); }
std::optional<bool> Args::opt_boolean(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return value(key).get<bool>();
}
double Args::number(std::string_view key) const { return value(key).get<double>(); }
std::optional<double> Args::opt_number(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return value(key).get<double>();
}
std::int64_t Args::integer(std::string_view key) const { return value(key).get<std::int64_t>(); }
std::optional<std::int64_t> Args::opt_integer(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return value(key).get<std::int64_t>();
}
std::uint64_t Args::unsigned_integer(std::string_view key) const {
  return value(key).get<std::uint64_t>();
}
std::vector<std::string> Args::strings(std::string_view key) const {
  return value(key).get<std::vector<std::string>>();
}
std::optional<std::vector<std::string>> Args::opt_strings(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return value(key).get<std::vector<std::string>>();
}

// Built on first call, so static initialisers can bind in whatever order they run. The transparent
// comparator lets find take a string_view without making a string.
std::map<std::string, Handler, std::less<>>& bound_handlers() {
  static std::map<std::string, Handler, std::less<>> handlers;
  return handlers;
}

void bind(std::string_view name, Handler handler) {
  auto& handlers = bound_handlers();
  // emplace keeps an existing entry and reports false, so a duplicate name ends the process
  // instead of silently losing the second handler.
  if (!handlers.emplace(std::string(name), std::move(handler)).second) {
    std::fprintf(stderr, "[dispatch] command %.*s bound twice\n", int(name.size()), name.data());
    std::abort();
  }
}

const Handler* find_bound(std::string_view name) {
  auto& handlers = bound_handlers();
  auto it = handlers.find(name);
  // Map nodes do not move, so this pointer survives later binds.
  return it == handlers.end() ? nullptr : &it->second;
}

}  // namespace dispatch
