// A plugin command's common opening: the plugin the call acts for
// (plugins::acting_plugin over the record's plugin id), or its refusal.
#pragma once
#include <string>
#include <utility>

#include "core/bind_command.hpp"
#include "plugins/access.hpp"

namespace plugins {

// For a deferred desktop-only command: over the "pluginId" argument, the refusal answered at once.
template <class Body>
void for_acting_plugin(dispatch::Context& ctx, const dispatch::Args& a, dispatch::Deferred d, Body body) {
  auto acting = acting_plugin(ctx.caller, a.str("pluginId"));
  if (!acting) return d.answer(dispatch::error(acting.error()));
  body(*acting, std::move(d));
}

namespace acting_detail {
template <class T>
struct record_of;
template <class R>
struct record_of<std::string R::*> {
  using type = R;
};
}  // namespace acting_detail

// For a command bound with dispatch::bind_command: `Id` names the record's
// plugin id (&Record::plugin_id); `body(scope, acting id, record)` runs for
// the plugin the call acts for.
template <auto Id, class Body>
auto acting_for(Body body) {
  using R = typename acting_detail::record_of<decltype(Id)>::type;
  return [body](const dispatch::Scope& s, const R& a) -> dispatch::Reply {
    auto acting = acting_plugin(s.caller, a.*Id);
    if (!acting) return dispatch::error(acting.error());
    return body(s, *acting, a);
  };
}

}  // namespace plugins
