// The session list, the user's per-session metadata (pins, titles, remembered
// model, effort and provider) and the session archive. Each body takes the
// application state, so the desktop commands and the remote dispatcher run the
// same code.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatch.hpp"
#include "history/session_meta.hpp"
#include "util/result.hpp"

namespace app { struct AppState; }
namespace SQLite { class Statement; }

namespace history {

// One row of the list query (16 columns in SessionMeta's order), each column
// read with its field's type and no conversion between storage classes.
util::Result<SessionMeta> session_row_to_meta(SQLite::Statement& row);

// Every session of the index that is not archived, most recently active first,
// as the JSON array the command answers. An undecodable row is logged and left out.
util::Result<dispatch::json> list_sessions(app::AppState& state);

// Runs `sql` with (?1 engine, ?2 session id, ?3 value) and announces the change.
util::Status update_session_row(app::AppState& state, const std::string& engine, const std::string& session_id,
                                const std::optional<std::string>& value, const char* sql);
util::Status update_session_row(app::AppState& state, const std::string& engine, const std::string& session_id,
                                std::int64_t value, const char* sql);

util::Status pin_session(app::AppState& state, const std::string& engine, const std::string& session_id,
                         bool pinned);
util::Status rename_session(app::AppState& state, const std::string& engine, const std::string& session_id,
                            const std::string& title);
util::Status remember_session_model(app::AppState& state, const std::string& engine,
                                    const std::string& session_id, const std::string& model);
util::Status remember_session_effort(app::AppState& state, const std::string& engine,
                                     const std::string& session_id, const std::string& effort);
util::Status remember_session_provider(app::AppState& state, const std::string& engine,
                                       const std::string& session_id, const std::string& provider_id);

util::Status archive_session(app::AppState& state, const SessionMeta& session);
util::Status restore_session(app::AppState& state, const std::string& engine, const std::string& session_id);
// Stored snapshots, newest archiving first; unreadable ones are logged and skipped.
util::Result<std::vector<SessionMeta>> list_archived_sessions(app::AppState& state);

}  // namespace history
