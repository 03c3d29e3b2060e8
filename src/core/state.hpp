// The one record of long-lived shared objects every handler, task and shutdown
// step reaches, its members in the order of the record (C++ releases them in
// reverse; no member relies on the order). Subsystems own the
// types behind the forward declarations.
#pragma once
#include <memory>

namespace db { class Db; }
namespace event_sink { class EmitTarget; class EventEmitter; class EventSink; }
namespace engine { struct Registries; }
namespace dsh_host { struct DshHostState; }
namespace git_worktree { class CreationTable; }
namespace metrics { class MetricsState; }
namespace baidu_tongji { struct BaiduTongjiState; }
namespace platform { class Windows; }
namespace terminal { struct TerminalTable; }
namespace web { class WebAccess; }
namespace relay { class RelayState; }

namespace app {

// What a command is told when the application's database is not open, in the
// one wording every caller uses.
inline constexpr const char* kDatabaseNotOpen = "database is not open";

struct AppState {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<event_sink::EventSink> engine_sink;
  std::shared_ptr<event_sink::EventSink> terminal_sink;
  std::shared_ptr<event_sink::EventSink> plugin_agent_sink;
  std::shared_ptr<event_sink::EventSink> mission_agent_sink;
  std::shared_ptr<event_sink::EventEmitter> emitter;
  // opencode: added by its subsystem
  // The relay slot: the one running relay client (setup creates it).
  std::shared_ptr<relay::RelayState> relay;
  // The web access server's slot, its start/stop lock and network thread (setup creates it).
  std::shared_ptr<web::WebAccess> web;
  std::shared_ptr<terminal::TerminalTable> terminals;  // setup creates it
  std::shared_ptr<engine::Registries> runs;
  // The host process this application started and the start lock, shared by
  // the DSH commands, the autostart, every DSH turn and the exit path.
  std::shared_ptr<dsh_host::DshHostState> dsh_host;
  // Running worktree creations by id, so a cancel can reach them (setup creates it).
  std::shared_ptr<git_worktree::CreationTable> worktree_creations;
  std::shared_ptr<platform::Windows> windows;  // the shell's window registry
  // Managed beside the state: the performance sampler and the analytics transport.
  std::shared_ptr<metrics::MetricsState> metrics;
  std::shared_ptr<baidu_tongji::BaiduTongjiState> analytics;
};

// The emitter with `desktop` as its first target, and the four batching sinks
// emitting through it. Members whose owners fill them in later stay empty
// (the run registries and the DSH host state are their subsystems': setup creates them).
std::shared_ptr<AppState> make_app_state(std::shared_ptr<db::Db> db,
                                         std::shared_ptr<event_sink::EmitTarget> desktop);

}  // namespace app
