// The cc-switch commands; the bodies are plain functions the remote side can call too.
#include "cc_switch/cc_switch.hpp"
#include "config/args.hpp"
#include "core/dispatch.hpp"

namespace {

using dispatch::reply_of;

ORVANE_BIND("check_cc_switch", [](dispatch::Context&, const dispatch::Args&) -> dispatch::Reply {
  return reply_of(cc_switch::check_cc_switch());
});

ORVANE_BIND("import_cc_switch", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return reply_of(cc_switch::import_cc_switch(a.str("engine")));
});

ORVANE_BIND("import_cc_switch_from_path", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  return reply_of(cc_switch::import_cc_switch_from_path(a.str("path"), a.str("engine")));
});

ORVANE_BIND("dismiss_cc_switch", [](dispatch::Context&, const dispatch::Args& a) -> dispatch::Reply {
  auto done = cc_switch::dismiss_cc_switch(a.str("hash"));
  if (!done) return dispatch::error(done.error());
  return dispatch::json(nullptr);
});

// ---- the remote rows ----

using RemoteArgs = util::strict_json::Value;

ORVANE_REMOTE_BIND("check_cc_switch", [](app::AppState&, const dispatch::Caller&, const RemoteArgs&) -> dispatch::Reply {
  return reply_of(cc_switch::check_cc_switch());
});
ORVANE_REMOTE_BIND("dismiss_cc_switch", [](app::AppState&, const dispatch::Caller&, const RemoteArgs& v) -> dispatch::Reply {
  return dispatch::with_args(config::read_hash_args(v), [](config::HashArgs& a) -> dispatch::Reply {
    auto done = cc_switch::dismiss_cc_switch(a.hash);
    if (!done) return dispatch::error(done.error());
    return dispatch::json(nullptr);
  });
});
ORVANE_REMOTE_BIND("import_cc_switch", [](app::AppState&, const dispatch::Caller&, const RemoteArgs& v) -> dispatch::Reply {
  return dispatch::with_args(config::read_engine_args(v),
                             [](config::EngineArgs& a) { return reply_of(cc_switch::import_cc_switch(a.engine)); });
});
ORVANE_REMOTE_BIND("import_cc_switch_from_path",
                   [](app::AppState&, const dispatch::Caller&, const RemoteArgs& v) -> dispatch::Reply {
                     return dispatch::with_args(config::read_import_from_path_args(v), [](config::ImportCcSwitchFromPathArgs& a) {
                       return reply_of(cc_switch::import_cc_switch_from_path(a.path, a.engine));
                     });
                   });

}  // namespace
