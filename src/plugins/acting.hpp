// A plugin command's common opening: the plugin the call acts for
// (plugins::acting_plugin over the record's plugin id), or its refusal.
#pragma once
#include <string>
#include <type_traits>
#include <utility>

#include "core/bind_command.hpp"
#include "plugins/access.hpp"

namespace plugins {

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
// the plugin the call acts for. A body that takes the database,
// `body(db, acting id, record)`, gets it once whom the call acts for is settled.
template <auto Id, class Body>
auto acting_for(Body body) {
  using R = typename acting_detail::record_of<decltype(Id)>::type;
  return [body](const dispatch::Scope& s, const R& a) -> dispatch::Reply {
    auto acting = acting_plugin(s.caller, a.*Id);
    if (!acting) return dispatch::error(acting.error());
    if constexpr (std::is_invocable_v<const Body&, db::Db&, const std::string&, const R&>) {
      auto db = dispatch::open_database(s.state);
      if (!db) return std::unexpected(std::move(db).error());
      return body(**db, *acting, a);
    } else {
      return body(s, *acting, a);
    }
  };
}

}  // namespace plugins
