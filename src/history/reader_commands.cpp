// Command bindings of the message search, session pages (local and remote) and
// accepted internal frames. Each reads files or runs longer statements, so each
// answers from the blocking pool; the remote transport waits on a child for up
// to its time limit, so both remote commands run there as a whole.
#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "history/accepted_frames.hpp"
#include "history/args.hpp"
#include "history/message_search.hpp"
#include "history/pages.hpp"
#include "history/remote.hpp"

namespace history {
namespace {

using dispatch::Reply;

struct AcceptedFrameArgs {
  std::string engine;
  std::string session_id;
  std::string frame;
  std::string workspace_path;
};
Read<AcceptedFrameArgs> read_accepted_frame_args(const Value& v) {
  namespace ar = util::arg_record;
  AcceptedFrameArgs a;
  return ar::finished(ar::read_record(v, "RecordAcceptedFrameArgs",
                                      {ar::text("engine", a.engine), ar::text("sessionId", a.session_id),
                                       ar::text("frame", a.frame), ar::text("workspacePath", a.workspace_path)}),
                      std::move(a));
}

[[maybe_unused]] const bool reader_commands_bound = [] {
  using dispatch::bind_command_blocking;

  // The search lets go of its connections once idle, which takes the database's owner.
  bind_command_blocking("search_messages", read_search_messages_args,
                        [](const dispatch::Scope& s, const SearchMessagesArgs& a) -> Reply {
                          auto db = s.state.db;
                          if (!db) return dispatch::error(app::kDatabaseNotOpen);
                          auto page = search::query(*db, a.query, a.limit, a.offset);
                          search::release_when_idle(db);
                          return dispatch::json_reply_of(page);
                        });
  bind_command_blocking("load_session_page", read_load_session_page_args,
                        [](db::Db& db, const LoadSessionPageArgs& a) {
                          auto page = reader::read_session_page(db, a.engine, a.session_id, a.limit, a.before_seq);
                          if (!page) return dispatch::Reply(dispatch::error(page.error()));
                          // Moved, not copied: a page's images are most of its bytes.
                          return dispatch::Reply(reader::page_answer(std::move(*page)));
                        });
  bind_command_blocking("load_remote_session_page", read_load_remote_session_page_args,
                        [](db::Db& db, const LoadRemoteSessionPageArgs& a) {
                          return dispatch::json_reply_of(reader::load_remote_session_page(
                              db, {a.workspace_path, a.engine, a.session_id, a.remote_path}, a.limit, a.before_seq));
                        });
  bind_command_blocking("delete_remote_session", read_delete_remote_session_args,
                        [](db::Db& db, const DeleteRemoteSessionArgs& a) {
                          return reader::delete_remote_session(
                              db, {a.workspace_path, a.engine, a.session_id, a.remote_path});
                        });
  bind_command_blocking("record_accepted_internal_frame", read_accepted_frame_args,
                        [](const dispatch::Scope& s, const AcceptedFrameArgs& a) {
                          return reader::record_accepted_internal_frame(s.state, a.engine, a.session_id,
                                                                        a.workspace_path, a.frame);
                        });
  return true;
}();

}  // namespace
}  // namespace history
