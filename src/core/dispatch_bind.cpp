#include "core/dispatch.hpp"
#include "core/dispatch_memory.hpp"
#include "core/dispatch_registry.hpp"

#include <atomic>
#include <memory>

#include "core/command_table.hpp"
#include "util/diag.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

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

void bind_memory_reader(std::string_view name, MemoryReader reader) {
  const CommandSpec* spec = find_command(name);
  if (!spec) binding_error(name, "is not in the command table");
  if (spec->mode != Mode::Sync || !spec->params.empty())
    binding_error(name, "takes arguments or runs aside: memory cannot answer it");
  if (!memory_readers().emplace(std::string(name), std::move(reader)).second) binding_error(name, "bound twice");
  if (g_rows_made.load(std::memory_order_acquire)) binding_error(name, "bound after the first call");
}

const BoundRow* find_row(std::string_view name) {
  static const auto rows = [] {
    auto find = [](auto& map, std::string_view n) {
      auto it = map.find(n);
      return it == map.end() ? nullptr : &it->second;
    };
    // The first row of a name in dispatch order, as find_command takes it.
    std::unordered_map<std::string_view, BoundRow> by_name;
    for (const CommandSpec& spec : command_table())
      by_name.emplace(spec.name, BoundRow{&spec, find(bound_handlers(), spec.name),
                                          find(bound_deferred_handlers(), spec.name),
                                          find(memory_readers(), spec.name)});
    g_rows_made.store(true, std::memory_order_release);
    return by_name;
  }();
  auto it = rows.find(name);
  return it == rows.end() ? nullptr : &it->second;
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

std::shared_ptr<const std::string> answer_from_memory(const Invocation& invocation, MemoryClock::time_point arrived) {
  return kept_answer(invocation.cmd, arrived);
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
