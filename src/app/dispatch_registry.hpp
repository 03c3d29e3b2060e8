// Internal to the dispatcher: the handlers bound so far, by name.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"

namespace dispatch {
// Filled during static initialisation, before main; read-only afterwards.
std::map<std::string, Handler, std::less<>>& bound_handlers();
const Handler* find_bound(std::string_view name);
}  // namespace dispatch
