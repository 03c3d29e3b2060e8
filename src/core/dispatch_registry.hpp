// Internal to the dispatcher: the handlers bound so far, by name.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dispatch.hpp"
#include "core/dispatch_memory.hpp"

namespace dispatch {
// The few answers kept by name (memory readers, kept texts): hashed, and by a
// view of the name, with no copy made.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
template <class V>
using ByName = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

// The handler that answers a name now: a test override first, then the bound one.
// The pointer stays valid while the handler is bound (or the override lives).
const Handler* find_bound(std::string_view name);
// Whether a test override is in place: one may end while its handler runs,
// which a bound handler never does.
bool handlers_overridden();
// The deferred handler bound to a name; null when none is.
const DeferredHandler* find_deferred(std::string_view name);

struct CommandSpec;
// What a call of one name runs: its row of the table and what is bound to it,
// found with one look-up of the name instead of one a map. Filled as each
// binding (made before main) is made; the first look-up closes it to more,
// and the pointers stay valid for the process. A test override is not in it:
// find_bound sees those.
struct BoundRow {
  const CommandSpec* spec = nullptr;
  const Handler* bound = nullptr;
  const DeferredHandler* deferred = nullptr;
  const MemoryReader* memory = nullptr;
  const std::string* kept = nullptr;  // the answer's kept text (keep_answer_text)
};
// Null for a name the table does not hold.
const BoundRow* find_row(std::string_view name);
// The handler that answers a call of the row now: a test override first.
const Handler* bound_of(const BoundRow& row);

// Names of the command table without a bound handler, in dispatch order.
std::vector<std::string_view> unbound_commands();

namespace testing {
// For tests only: answers `name` with `handler` while the guard lives, whether or
// not a subsystem has bound the name. The name must be in the table.
class ScopedHandler {
 public:
  ScopedHandler(std::string_view name, Handler handler);
  ~ScopedHandler();
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;

 private:
  std::string name_;
};
}  // namespace testing
}  // namespace dispatch
