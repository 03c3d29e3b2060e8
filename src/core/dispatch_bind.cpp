#include "core/dispatch.hpp"
#include "core/dispatch_memory.hpp"
#include "core/dispatch_registry.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/command_table.hpp"
#include "util/diag.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace dispatch {

ByName<Handler>& bound_handlers() {
  static ByName<Handler> handlers;
  return handlers;
}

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
}  // namespace

void bind(std::string_view name, Handler handler) {
  if (!find_command(name)) binding_error(name, "is not in the command table");
  if (bound_deferred_handlers().contains(name)) binding_error(name, "bound twice");
  auto& handlers = bound_handlers();
  if (!handlers.emplace(std::string(name), std::move(handler)).second) binding_error(name, "bound twice");
  if (g_rows_made.load(std::memory_order_acquire)) binding_error(name, "bound after the first call");
}

ByName<DeferredHandler>& bound_deferred_handlers() {
  static ByName<DeferredHandler> handlers;
  return handlers;
}

void bind_deferred(std::string_view name, DeferredHandler handler) {
  if (!find_command(name)) binding_error(name, "is not in the command table");
  if (bound_handlers().contains(name)) binding_error(name, "bound twice");
  auto& handlers = bound_deferred_handlers();
  if (!handlers.emplace(std::string(name), std::move(handler)).second) binding_error(name, "bound twice");
  if (g_rows_made.load(std::memory_order_acquire)) binding_error(name, "bound after the first call");
}

const DeferredHandler* find_deferred(std::string_view name) {
  auto& handlers = bound_deferred_handlers();
  auto it = handlers.find(name);
  return it == handlers.end() ? nullptr : &it->second;
}

bool handlers_overridden() { return g_override_count.load(std::memory_order_acquire) > 0; }

const Handler* find_bound(std::string_view name) {
  if (g_override_count.load(std::memory_order_acquire) > 0) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    if (auto it = o.handlers.find(name); it != o.handlers.end()) return it->second.get();
  }
  auto& handlers = bound_handlers();
  auto it = handlers.find(name);
  return it == handlers.end() ? nullptr : &it->second;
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
void keep_for_command(ByName<V>& map, std::string_view name, V value, const char* refused, const char* twice) {
  const CommandSpec* spec = find_command(name);
  if (!spec) binding_error(name, "is not in the command table");
  if (spec->mode != Mode::Sync || !spec->params.empty()) binding_error(name, refused);
  if (!map.emplace(std::string(name), std::move(value)).second) binding_error(name, twice);
  if (g_rows_made.load(std::memory_order_acquire)) binding_error(name, "bound after the first call");
}
}  // namespace

void bind_memory_reader(std::string_view name, MemoryReader reader) {
  keep_for_command(memory_readers(), name, std::move(reader), "takes arguments or runs aside: memory cannot answer it",
                   "bound twice");
}

void keep_answer_text(std::string_view name, std::string json_text) {
  keep_for_command(kept_texts(), name, std::move(json_text), "takes arguments or runs aside: its answer cannot be kept",
                   "kept twice");
}

namespace {
std::uint64_t word_at(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
std::uint32_t half_word_at(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Names are compared a word at a time, the last word overlapping the end:
// a call's look-ups compare its name several times, and a library compare
// costs more than the few words of a name.
bool same_command_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (word_at(p + i) != word_at(q + i)) return false;
    return word_at(p + n - 8) == word_at(q + n - 8);
  }
  if (n >= 4) return half_word_at(p) == half_word_at(q) && half_word_at(p + n - 4) == half_word_at(q + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// The rows by name, open-addressed at a load of at most one half: every call
// looks its name up here three times (memory, how it answers, its run), and
// a general map's hash of the whole name, its division and its chain walk
// cost several times what a name's length, its first and last eight bytes
// and a probe or two cost.
class RowIndex {
 public:
  RowIndex() {
    std::size_t n = command_table().size(), size = 16;
    while (size < 2 * n) size *= 2;
    slots_.resize(size);
    mask_ = size - 1;
    shift_ = 64 - std::countr_zero(size);
    auto find = [](auto& map, std::string_view name) {
      auto it = map.find(name);
      return it == map.end() ? nullptr : &it->second;
    };
    for (const CommandSpec& spec : command_table()) {
      std::size_t i = slot_of(spec.name);
      // The first row of a name in dispatch order wins, as find_command takes it.
      while (slots_[i].spec && slots_[i].spec->name != spec.name) i = (i + 1) & mask_;
      if (slots_[i].spec) continue;
      slots_[i] = BoundRow{&spec, find(bound_handlers(), spec.name), find(bound_deferred_handlers(), spec.name),
                           find(memory_readers(), spec.name), find(kept_texts(), spec.name)};
    }
  }
  const BoundRow* find(std::string_view name) const {
    for (std::size_t i = slot_of(name);; i = (i + 1) & mask_) {
      const BoundRow& row = slots_[i];
      if (!row.spec) return nullptr;
      if (same_command_name(row.spec->name, name)) return &row;
    }
  }

 private:
  std::size_t slot_of(std::string_view name) const {
    std::uint64_t head = 0, tail = 0;
    const std::size_t n = name.size();
    std::memcpy(&head, name.data(), std::min<std::size_t>(n, 8));
    if (n > 8) std::memcpy(&tail, name.data() + n - std::min<std::size_t>(n - 8, 8), std::min<std::size_t>(n - 8, 8));
    // The product's high bits depend on every bit of the name's parts: names
    // that share their first bytes ("get_...") still spread.
    std::uint64_t h = ((head * 0x9e3779b97f4a7c15ull + tail) ^ n) * 0xc2b2ae3d27d4eb4full;
    return static_cast<std::size_t>(h >> shift_);
  }
  std::vector<BoundRow> slots_;
  std::size_t mask_ = 0;
  int shift_ = 64;
};
}  // namespace

const BoundRow* find_row(std::string_view name) {
  static const RowIndex rows = [] {
    RowIndex index;
    g_rows_made.store(true, std::memory_order_release);
    return index;
  }();
  // Each step of a call (memory, how it answers, its run) asks for its row,
  // and calls of one name tend to come together: the row this thread found
  // last costs a comparison of the name, not a look-up.
  thread_local const BoundRow* last = nullptr;
  if (last && same_command_name(last->spec->name, name)) return last;
  const BoundRow* row = rows.find(name);
  if (row) last = row;
  return row;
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
  for (const CommandSpec& spec : command_table())
    if (!bound_handlers().contains(spec.name) && !bound_deferred_handlers().contains(spec.name))
      names.push_back(spec.name);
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
