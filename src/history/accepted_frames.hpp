// Recording that the user accepted one internal frame of an engine session,
// and forgetting a session's accepted frames.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace app { struct AppState; }
namespace db { class Db; }

namespace history {

// Both texts trimmed of Unicode white space; "unknown engine: {engine}" for an
// engine that is not one of the twelve, "session id is empty or longer than a
// native id" for an empty id or one over 128 bytes.
util::Result<std::pair<std::string, std::string>> validate_session_key(std::string_view engine,
                                                                       std::string_view session_id);

inline constexpr std::int64_t max_frames_per_session = 5'000;
inline constexpr std::int64_t max_frames_in_all = 100'000;

namespace reader {

// The database step, under one hold of the database lock: the capacity test,
// the insert, and for a new row the index state dropped. True when a row was
// stored and the session has a `sessions` row.
util::Result<bool> store_accepted_frame(db::Db& db, const std::string& engine, const std::string& session_id,
                                        const std::string& frame_hash, const std::string& workspace_path);

util::Status forget_accepted_frames(db::Db& db, const std::string& engine, const std::string& session_id);

// The command body, blocking: validation, the database step, and a scan when
// the step answered true.
util::Status record_accepted_internal_frame(app::AppState& state, std::string_view engine,
                                            std::string_view session_id, std::string_view workspace_path,
                                            std::string_view frame);

}  // namespace reader
}  // namespace history
