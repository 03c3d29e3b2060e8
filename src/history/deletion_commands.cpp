// Command binding of the session deletion: it removes files and runs a
// transaction (and at times a whole scan pass), so it answers from the
// blocking pool.
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "history/args.hpp"
#include "history/deletion.hpp"

namespace history {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::Reply;

ORVANE_BIND_DEFERRED("delete_session", [](Context& ctx, const Args& a, Deferred d) {
  // A clone of the state (its members are shared) for the blocking task.
  dispatch::answer_blocking(std::move(d), [state = ctx.state, engine = a.str("engine"),
                                           id = a.str("sessionId")]() mutable -> Reply {
    auto done = reader::delete_session(state, engine, id);
    if (!done) return dispatch::error(done.error());
    return dispatch::json(nullptr);
  });
});

ORVANE_REMOTE_BIND("delete_session",
                   [](app::AppState& s, const dispatch::Caller&, const util::strict_json::Value& v) -> Reply {
                     return dispatch::with_args(read_engine_session_args(v), [&](EngineSessionArgs& a) -> Reply {
                       app::AppState state = s;
                       auto done = reader::delete_session(state, a.engine, a.session_id);
                       if (!done) return dispatch::error(done.error());
                       return dispatch::json(nullptr);
                     });
                   });

}  // namespace
}  // namespace history
