// The model catalog command, one reader and one body for the desktop and the
// remote dispatcher.
#include "config/args.hpp"
#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "engine/models/list.hpp"

namespace {

// Listing may run up to 45 s (pi's three attempts): the wait holds a
// blocking-pool thread, never a runtime worker. Without a database no
// workspace is known to be remote, so the local catalog answers.
[[maybe_unused]] const bool model_commands_bound = [] {
  dispatch::bind_command_blocking("list_engine_models", config::read_engine_args,
                                  [](const dispatch::Scope& s, const config::EngineArgs& a) {
                                    auto db = s.state.db;
                                    return dispatch::json_reply_of(
                                        engine::models::list_engine_models(db.get(), a.engine, a.workspace));
                                  });
  return true;
}();

}  // namespace
