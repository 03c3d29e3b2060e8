// What the message index records of each session's indexing, and how many
// sessions still wait for it. The index pass and the message search share these.
#pragma once
#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace db { class Db; }

namespace history::search {

// A successfully indexed session carries this in fts_state.version.
inline constexpr std::string_view INDEX_VERSION = "1";
// A session whose transcript could not be read carries this instead.
inline constexpr std::string_view failed_version = "failed:1";

// Bound with ?1 = INDEX_VERSION and ?2 = failed_version: a session is pending
// when it has no stamp, a stamp of another version, or a stamp of another
// size or modification time than its sessions row.
inline constexpr std::string_view PENDING_FILTER =
    "FROM sessions s\n"
    "LEFT JOIN fts_state f ON f.engine = s.engine AND f.session_id = s.session_id\n"
    "WHERE f.version IS NULL\n"
    "OR (f.version != ?1 AND f.version != ?2)\n"
    "OR f.file_size != s.file_size\n"
    "OR f.file_mtime_ms != s.file_mtime_ms";

util::Result<std::int64_t> count_pending(db::Db& db);

}  // namespace history::search
