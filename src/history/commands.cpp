// Command bindings of the session list and metadata, and the archive.
#include "core/bind_command.hpp"
#include "core/shared_args.hpp"
#include "history/args.hpp"
#include "history/scanner.hpp"
#include "history/sessions.hpp"

namespace history {
namespace {

using dispatch::Scope;

// The bindings are made while this constant is initialized, so nothing has to call them; its value
// is never read, hence the attribute. Each name is bound with the reader of its arguments and a
// handler, whose second parameter must be the record type that reader gives.
[[maybe_unused]] const bool session_commands_bound = [] {
  using dispatch::bind_command;

  // The reply is null and says nothing of what the scan found; the emitter is handed to the scan.
  bind_command("rescan_sessions", dispatch::read_no_args, [](const Scope& s, const dispatch::NoArgs&) {
    scanner::trigger_scan(s.state.db, s.state.emitter);
    return dispatch::Reply(dispatch::json(nullptr));
  });
  // The list is wrapped as a JSON reply here, while the handlers that change a session return what
  // the session function gives them.
  bind_command("list_sessions", dispatch::read_no_args,
               [](const Scope& s, const dispatch::NoArgs&) { return dispatch::json_reply_of(list_sessions(s.state)); });
  bind_command("pin_session", read_pin_session_args, [](const Scope& s, const PinSessionArgs& a) {
    return pin_session(s.state, a.engine, a.session_id, a.pinned);
  });
  bind_command("rename_session", read_rename_session_args, [](const Scope& s, const RenameSessionArgs& a) {
    return rename_session(s.state, a.engine, a.session_id, a.title);
  });
  bind_command("remember_session_model", read_remember_model_args, [](const Scope& s, const RememberModelArgs& a) {
    return remember_session_model(s.state, a.engine, a.session_id, a.model);
  });
  bind_command("remember_session_effort", read_remember_effort_args,
               [](const Scope& s, const RememberEffortArgs& a) {
                 return remember_session_effort(s.state, a.engine, a.session_id, a.effort);
               });
  bind_command("remember_session_provider", read_remember_provider_args,
               [](const Scope& s, const RememberProviderArgs& a) {
                 return remember_session_provider(s.state, a.engine, a.session_id, a.provider_id);
               });
  // Passes on the session metadata as the caller sent it; nothing is looked up here by engine and
  // id.
  bind_command("archive_session", read_archive_session_args,
               [](const Scope& s, const ArchiveSessionArgs& a) { return archive_session(s.state, a.session); });
  // EngineSessionArgs is enough here, since engine and id name the archived session.
  bind_command("restore_session", read_engine_session_args, [](const Scope& s, const EngineSessionArgs& a) {
    return restore_session(s.state, a.engine, a.session_id);
  });
  bind_command("list_archived_sessions", dispatch::read_no_args, [](const Scope& s, const dispatch::NoArgs&) {
    return dispatch::json_reply_of(list_archived_sessions(s.state));
  });
  return true;
}();

}  // namespace
}  // namespace history
