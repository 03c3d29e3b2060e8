// The one record of long-lived shared objects every handler, task and shutdown
// step reaches. Members are declared in release order. Subsystems own the
// types behind the forward declarations.
#pragma once
#include <memory>

namespace db { class Db; }
namespace event_sink { class EventEmitter; class EventSink; }
namespace engine { struct Registries; }
namespace platform { class Windows; }

namespace app {

struct AppState {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<event_sink::EventSink> engine_sink;
  std::shared_ptr<event_sink::EventSink> terminal_sink;
  std::shared_ptr<event_sink::EventSink> plugin_agent_sink;
  std::shared_ptr<event_sink::EventSink> mission_agent_sink;
  std::shared_ptr<event_sink::EventEmitter> emitter;
  // terminals, web, relay, dsh_host, opencode: added by their subsystems
  std::shared_ptr<engine::Registries> runs;
  std::shared_ptr<platform::Windows> windows;
};

}  // namespace app
