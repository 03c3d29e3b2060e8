// The model catalog command, bound by name in the dispatcher.
#include "config/args.hpp"
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "engine/models/list.hpp"

namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::Reply;

Reply catalog_reply(db::Db* db, const std::string& engine, const std::optional<std::string>& workspace) {
  auto catalog = engine::models::list_engine_models(db, engine, workspace);
  if (!catalog) return dispatch::error(catalog.error());
  dispatch::json out;
  engine::models::to_json(out, *catalog);
  return Reply(std::move(out));
}

// Listing commands may run up to 45 s (pi's three attempts): the wait holds a
// blocking-pool thread, never a runtime worker.
ORVANE_BIND_DEFERRED("list_engine_models", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(d, [db = ctx.state.db, engine = a.str("engine"), workspace = a.opt_str("workspace")]() -> Reply {
    return catalog_reply(db.get(), engine, workspace);
  });
});

ORVANE_REMOTE_BIND("list_engine_models",
                   [](app::AppState& s, const dispatch::Caller&, const util::strict_json::Value& v) -> Reply {
                     return dispatch::with_args(config::read_engine_args(v), [&](config::EngineArgs& a) {
                       return catalog_reply(s.db.get(), a.engine, a.workspace);
                     });
                   });

}  // namespace
