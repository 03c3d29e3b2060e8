// The computer-use commands of the desktop window.
#include "computer_use/escape.hpp"
#include "core/dispatch.hpp"

namespace {

ORVANE_BIND("computer_use_set_active", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  if (auto set = computer_use::set_active(a.boolean("active")); !set) return dispatch::error(set.error());
  return nullptr;
});

// Kind is not looked at: no grant is needed on this system.
ORVANE_BIND("computer_use_open_permission_settings", [](dispatch::Context&, const dispatch::Args&) -> dispatch::Reply {
  return dispatch::error("OS permission grants are only needed on macOS");
});

}  // namespace
