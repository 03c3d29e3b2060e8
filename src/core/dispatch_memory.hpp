// Answers memory holds: a command bound here may be answered by the shell on
// the thread that read the call, without the trip through the main thread.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch.hpp"

namespace dispatch {

// Gives the answer's JSON text for a call that had arrived by the time given,
// or none when the bound handler must run. Only sync commands without
// parameters take one, so that no argument check is passed over; binding any
// other aborts at start-up. The command's remote row, when it has one, gives
// the same answer, so memory answers a remote browser's call too.
using MemoryClock = std::chrono::steady_clock;
using MemoryReader = std::function<std::shared_ptr<const std::string>(MemoryClock::time_point arrived)>;
void bind_memory_reader(std::string_view name, MemoryReader reader);

// The text of the answer to a call of the desktop command `cmd` when memory
// holds it; none while a test answers the name with a handler of its own.
// Asked by name alone, before anything else of the call is taken apart.
std::shared_ptr<const std::string> answer_from_memory(std::string_view cmd, MemoryClock::time_point arrived);
// Whether a reader is bound to the desktop command `name`.
bool has_memory_reader(std::string_view name);
// The same for a remote browser's call of `row` that carries no arguments
// (none, or an empty object): with any, the row runs, so that what it makes of
// them is kept.
std::shared_ptr<const std::string> answer_from_memory(const RemoteRow& row, const util::strict_json::Value& args,
                                                      MemoryClock::time_point arrived);

struct MemoryBinder {
  MemoryBinder(std::string_view name, MemoryReader reader) { bind_memory_reader(name, std::move(reader)); }
};

}  // namespace dispatch

// ORVANE_BIND_MEMORY_READER("get_app_settings", [](auto arrived) { return kept_text(arrived); });
#define ORVANE_BIND_MEMORY_READER(name, ...) \
  static const ::dispatch::MemoryBinder ORVANE_BIND_CAT(orvane_binder_, __COUNTER__){name, __VA_ARGS__}
