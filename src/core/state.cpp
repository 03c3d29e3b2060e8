/*
 * Builds the shared application state around the database and the first event target. One emitter
 * is made from that target and handed to all four sinks, so it has to be set before any of them is
 * created.
 */
#include "core/state.hpp"

#include "core/event_sink.hpp"

namespace app {

std::shared_ptr<AppState> make_app_state(std::shared_ptr<db::Db> db,
                                         std::shared_ptr<event_sink::EmitTarget> desktop) {
  auto state = std::make_shared<AppState>();
  state->db = std::move(db);
  state->emitter = std::make_shared<event_sink::EventEmitter>(std::move(desktop));
  state->engine_sink = event_sink::engine_event_sink(state->emitter);
  state->terminal_sink = event_sink::EventSink::create_slow(state->emitter, "terminal://output");
  state->plugin_agent_sink = event_sink::EventSink::create_slow(state->emitter, "plugin-agent://event");
  state->mission_agent_sink = event_sink::EventSink::create_slow(state->emitter, "mission-agent://event");
  return state;
}

}  // namespace app
