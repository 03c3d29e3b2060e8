#include "core/dispatch.hpp"
#include "core/dispatch_memory.hpp"
#include "core/dispatch_registry.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/command_table.hpp"
#include "util/diag.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace dispatch {

namespace {
[[noreturn]] void binding_error(std::string_view name, const char* what) {
  diag::error(diag::Component::dispatch, "command {} {}", name, what);
  std::abort();
}

struct Overrides {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> handlers;
};
Overrides& overrides() {
  static Overrides o;
  return o;
}
std::atomic<int> g_override_count{0};
// Set once the rows are made: a binding after that would not be in them.
std::atomic<bool> g_rows_made{false};

// What is bound to each row of the table, at the row's place. Filled during
// static initialisation, before main; read-only afterwards. A map by name
// made a node and a copy of the name for each command before main, and a
// call's look-up of its row a second index.
struct RowSlots {
  std::vector<BoundRow> rows;
  std::vector<Handler> handlers;
  std::vector<DeferredHandler> deferred;
  RowSlots() : rows(command_table().size()), handlers(rows.size()), deferred(rows.size()) {
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].spec = &command_table()[i];
  }
};
RowSlots& row_slots() {
  static RowSlots slots;
  return slots;
}
std::size_t row_number(const CommandSpec& spec) { return static_cast<std::size_t>(&spec - command_table().data()); }
BoundRow& row_of(const CommandSpec& spec) { return row_slots().rows[row_number(spec)]; }
}  // namespace

namespace {
// Binds `handler` in its row's place in `slots`: a row holds one handler of
// either kind, bound before the first call.
template <class H>
void bind_in_row(std::string_view name, std::vector<H> RowSlots::*slots, const H* BoundRow::*bound_at, H handler) {
  const CommandSpec* spec = find_command(name);
  if (!spec) binding_error(name, "is not in the command table");
  BoundRow& row = row_of(*spec);
  if (row.bound || row.deferred) binding_error(name, "bound twice");
  H& slot = (row_slots().*slots)[row_number(*spec)];
  slot = std::move(handler);
  row.*bound_at = &slot;
  if (g_rows_made.load(std::memory_order_acquire)) binding_error(name, "bound after the first call");
}
}  // namespace

void bind(std::string_view name, Handler handler) {
  bind_in_row(name, &RowSlots::handlers, &BoundRow::bound, std::move(handler));
}

void bind_deferred(std::string_view name, DeferredHandler handler) {
  bind_in_row(name, &RowSlots::deferred, &BoundRow::deferred, std::move(handler));
}

const DeferredHandler* find_deferred(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  return spec ? row_of(*spec).deferred : nullptr;
}

bool handlers_overridden() { return g_override_count.load(std::memory_order_acquire) > 0; }

const Handler* find_bound(std::string_view name) {
  if (g_override_count.load(std::memory_order_acquire) > 0) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    if (auto it = o.handlers.find(name); it != o.handlers.end()) return it->second.get();
  }
  const CommandSpec* spec = find_command(name);
  return spec ? row_of(*spec).bound : nullptr;
}

namespace {
// Filled during static initialisation, before main; read-only afterwards.
ByName<MemoryReader>& memory_readers() {
  static ByName<MemoryReader> readers;
  return readers;
}
}  // namespace

namespace {
// Filled during static initialisation, before main; read-only afterwards.
ByName<std::string>& kept_texts() {
  static ByName<std::string> texts;
  return texts;
}

// Keeps `value` for `name` in `map`, for a sync command without parameters
// only: nothing then answers it in the handler's place but what the handler
// itself would, with no argument check passed over.
template <class V>
void keep_for_command(ByName<V>& map, std::string_view name, V value, const V* BoundRow::*kept_at,
                      const char* refused, const char* twice) {
  const CommandSpec* spec = find_command(name);
  if (!spec) binding_error(name, "is not in the command table");
  if (spec->mode != Mode::Sync || !spec->params.empty()) binding_error(name, refused);
  auto [it, added] = map.emplace(std::string(name), std::move(value));
  if (!added) binding_error(name, twice);
  // A node of the map does not move as others are added.
  row_of(*spec).*kept_at = &it->second;
  if (g_rows_made.load(std::memory_order_acquire)) binding_error(name, "bound after the first call");
}
}  // namespace

void bind_memory_reader(std::string_view name, MemoryReader reader) {
  keep_for_command(memory_readers(), name, std::move(reader), &BoundRow::memory,
                   "takes arguments or runs aside: memory cannot answer it", "bound twice");
}

void keep_answer_text(std::string_view name, std::string json_text) {
  keep_for_command(kept_texts(), name, std::move(json_text), &BoundRow::kept,
                   "takes arguments or runs aside: its answer cannot be kept", "kept twice");
}

const BoundRow* find_row(std::string_view name) {
  static const bool made = [] {
    g_rows_made.store(true, std::memory_order_release);
    return true;
  }();
  (void)made;
  // Each step of a call (memory, how it answers, its run) asks for its row,
  // and calls of one name tend to come together: the row this thread found
  // last costs a comparison of the name, not a look-up.
  thread_local const BoundRow* last = nullptr;
  if (last && same_command_name(last->spec->name, name)) return last;
  const CommandSpec* spec = find_command(name);
  if (!spec) return nullptr;
  last = &row_of(*spec);
  return last;
}

const Handler* bound_of(const BoundRow& row) {
  if (g_override_count.load(std::memory_order_acquire) > 0) return find_bound(row.spec->name);
  return row.bound;
}

namespace {
std::shared_ptr<const std::string> kept_answer(std::string_view name, MemoryClock::time_point arrived) {
  if (g_override_count.load(std::memory_order_acquire) > 0) return nullptr;
  const BoundRow* row = find_row(name);
  if (!row || !row->memory || !row->bound) return nullptr;
  return (*row->memory)(arrived);
}
}  // namespace

bool has_memory_reader(std::string_view name) { return memory_readers().contains(name); }

std::shared_ptr<const std::string> answer_from_memory(std::string_view cmd, MemoryClock::time_point arrived) {
  return kept_answer(cmd, arrived);
}

std::shared_ptr<const std::string> answer_from_memory(const RemoteRow& row, const util::strict_json::Value& args,
                                                      MemoryClock::time_point arrived) {
  if (!row.spec || !(args.is_null() || (args.is_object() && args.members.empty()))) return nullptr;
  return kept_answer(row.spec->name, arrived);
}

std::vector<std::string_view> unbound_commands() {
  std::vector<std::string_view> names;
  for (const BoundRow& row : row_slots().rows)
    if (!row.bound && !row.deferred) names.push_back(row.spec->name);
  return names;
}

namespace testing {
ScopedHandler::ScopedHandler(std::string_view name, Handler handler) : name_(name) {
  if (!find_command(name)) binding_error(name, "is not in the command table");
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  if (!o.handlers.emplace(name_, std::make_shared<Handler>(std::move(handler))).second)
    binding_error(name, "overridden twice");
  g_override_count.fetch_add(1, std::memory_order_release);
}
ScopedHandler::~ScopedHandler() {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.handlers.erase(name_);
  g_override_count.fetch_sub(1, std::memory_order_release);
}
}  // namespace testing

}  // namespace dispatch
