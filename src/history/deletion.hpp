// Session deletion: one local engine session removed for good. First the
// agent's own transcript, by the rules of that engine's layout and only inside
// the places where that engine keeps its sessions; then every row the
// application keeps about the session, plan reviews included, in one
// transaction. A failure of the first step leaves every row in place.
#pragma once
#include <string>

#include "util/result.hpp"

namespace app { struct AppState; }
namespace db { class Db; }

namespace history {

// The whole deletion. "delete_session: unknown engine {engine}" for an engine
// that is not one of the twelve (exactly as given); then, under write_lock to
// the end: the row's transcript (found by an inline scan when there is no row
// yet) removed by its engine's rule, and the rows of the six tables and the
// plan reviews deleted. A transcript the rules refuse to touch keeps every row
// and fails with the refusal's text (also logged, with "[history] " before it),
// unless that transcript no longer exists.
util::Status delete_session_files(db::Db& db, const std::string& engine, const std::string& session_id);

namespace reader {

util::Status delete_session_task(db::Db& db, const std::string& engine, const std::string& session_id);

// The command body, blocking (the binding runs it on the blocking pool): the
// deletion, then `sessions://changed` on success.
util::Status delete_session(app::AppState& state, const std::string& engine, const std::string& session_id);

}  // namespace reader
}  // namespace history
