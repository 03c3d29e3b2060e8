// A deferred plugin command's common opening: the plugin the call acts for
// (plugins::acting_plugin over the "pluginId" argument), or its refusal
// answered at once.
#pragma once
#include <string>
#include <utility>

#include "core/dispatch.hpp"
#include "plugins/access.hpp"

namespace plugins {

template <class Body>
void for_acting_plugin(dispatch::Context& ctx, const dispatch::Args& a, dispatch::Deferred d, Body body) {
  auto acting = acting_plugin(ctx.caller, a.str("pluginId"));
  if (!acting) return d.answer(dispatch::error(acting.error()));
  body(*acting, std::move(d));
}

}  // namespace plugins
