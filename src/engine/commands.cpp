// The engine core's commands, bound by name in the dispatcher: one reader and
// one body for the desktop and the remote dispatcher, but for interrupt_session.
#include <nlohmann/json.hpp>

#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "engine/adapters.hpp"
#include "engine/run/adapter.hpp"
#include "engine/run/images.hpp"
#include "engine/run/registry.hpp"
#include "engine/start_run.hpp"
#include "core/shared_args.hpp"
#include "files/guard.hpp"
#include "util/arg_record.hpp"
#include "util/strict_json.hpp"

namespace {

dispatch::Reply send_message(const dispatch::Scope& scope, const engine::SendMessageArgs& args) {
  // The state outlives every command; the pointer does not own it.
  std::shared_ptr<app::AppState> state(std::shared_ptr<void>(), &scope.state);
  auto sent = engine::send_message(args, std::move(state));
  if (!sent) return dispatch::error(sent.error());
  dispatch::json out;
  engine::to_json(out, *sent);
  return out;
}

[[maybe_unused]] const bool engine_commands_bound = [] {
  dispatch::bind_command("send_message", engine::read_send_message_args, send_message);
  dispatch::bind_command("list_engines", dispatch::read_no_args,
                         [](const dispatch::NoArgs&) { return dispatch::json_reply_of(engine::detect_engines()); });
  dispatch::bind_command("save_pasted_image", shared_args::read_save_pasted_image_args,
                         [](const shared_args::SavePastedImageArgs& a) {
                           return engine::images::save_pasted_image(a.data_base64, a.extension);
                         });
  // Each file is opened so that nothing can make it wait, and read no further
  // than an image's cap: the command stays on the caller's thread.
  dispatch::bind_command("import_attachments", shared_args::read_paths_args,
                         [](db::Db& db, const shared_args::PathsArgs& a) -> dispatch::Reply {
                           return engine::images::import_attachments(a.paths, files::allowed_roots(db));
                         });
  return true;
}();

struct SessionIdArgs {
  std::string session_id;
};
util::strict_json::Read<SessionIdArgs> read_session_id_args(const util::strict_json::Value& v) {
  namespace ar = util::arg_record;
  SessionIdArgs a;
  return ar::finished(ar::read_record(v, "SessionIdArgs", {ar::text("sessionId", a.session_id)}), std::move(a));
}

// The desktop answers null once the run is told to stop; a remote browser
// learns whether there was a run registry to ask.
[[maybe_unused]] const bool engine_interrupt_bound = [] {
  dispatch::bind_desktop_command("interrupt_session", read_session_id_args,
                                 [](const dispatch::Scope& s, const SessionIdArgs& a) -> dispatch::Reply {
                                   if (!s.state.runs) return nullptr;  // no registry: nothing can be running
                                   return dispatch::reply_of(engine::interrupt_session(s.state.runs, a.session_id));
                                 });
  return true;
}();

dispatch::Reply remote_interrupt_session(app::AppState& s, const dispatch::Caller&, const util::strict_json::Value& v) {
  return dispatch::with_args(read_session_id_args(v), [&](SessionIdArgs& a) -> dispatch::Reply {
    if (!s.runs) return false;
    if (auto st = engine::interrupt_session(s.runs, a.session_id); !st) return dispatch::error(st.error());
    return true;
  });
}

}  // namespace

ORVANE_REMOTE_BIND("interrupt_session", remote_interrupt_session);
