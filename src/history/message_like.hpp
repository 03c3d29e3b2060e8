// The LIKE search, for queries with a word shorter than a trigram: the
// sessions whose messages hold every pattern, in the statement's order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "db/db.hpp"
#include "history/message_search_parts.hpp"
#include "util/result.hpp"

namespace history::search::detail {

// The ids every word's candidates share; nothing when no word narrows them.
std::optional<std::vector<std::int64_t>> like_candidates(SQLite::Database& conn, const std::vector<std::string>& words);
// The first `wanted` sessions in the LIKE statement's order, from the
// candidates alone: each candidate is checked against every pattern, a
// session's best is its lowest seq, and sessions without a sessions row drop
// out as the statement's join drops them.
util::Result<std::vector<SessionBest>> order_candidates(const db::ReadConnections& readers,
                                                        const std::vector<std::string>& patterns,
                                                        const std::vector<std::int64_t>& ids, std::size_t wanted);
// The first `wanted` sessions in the LIKE statement's order, each with its
// lowest-seq message holding every pattern. Sessions are asked in rounds that
// double, each round split over the connections, so that a word found in most
// sessions reads a few of them and a rare one still reads them side by side.
util::Result<std::vector<SessionBest>> order_liked(const db::ReadConnections& readers,
                                                   const std::vector<std::string>& patterns, std::size_t wanted);

}  // namespace history::search::detail
