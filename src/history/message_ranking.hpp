// The full-text search's ranking: every match of the query's phrases with the
// rank bm25() gives it, and the walk of the matches in rank order that finds
// the sessions of a page.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "db/db.hpp"
#include "history/large_pages.hpp"
#include "history/message_search_parts.hpp"
#include "util/result.hpp"

namespace history::search::detail {

struct RankedId {
  // Left unset when made without values: room for the joined matches is
  // made before they are ranked into it.
  RankedId() {}
  RankedId(double r, std::int64_t i) : rank(r), id(i) {}
  double rank;
  std::int64_t id;
};

struct IdBounds {
  std::int64_t low = 0, high = 0;
};

// The lowest and highest message id; nothing when there is no message.
std::optional<IdBounds> id_bounds(const db::ReadConnections& readers);

// Every message's token count by id, as far as searches have read them, held
// for the next ones while the database stays as it was: the reading
// connection's data_version changes whenever another connection commits, in
// this process or another, and its own change count whenever it writes (it is
// opened read-only: that count only guards). Any change drops them all. Each
// search reads ahead only the chunks not read yet, so once the sizes are
// complete a search reads none.
struct HeldSizes {
  std::int64_t version = -1, own_changes = -1;
  IdBounds ids;
  std::vector<std::uint32_t> sizes;  // unknown_size where not read or the index holds no row
  std::vector<std::int64_t> through;  // for each chunk read ahead, the id through which it is read
};

// A page's totals, held the same way: a user paging through a search asks
// for them again with every page, and they are the same while nothing is written.
struct HeldTotals {
  std::int64_t version = -1, own_changes = -1;
  std::int64_t messages = 0, pending = 0;
};

// Matches with their ranks, and a rank no better than the first_run-th best
// of them (infinity when unknown), which lets the walk's first selection look
// only at the matches ranked that well or better.
inline constexpr std::size_t first_run = 1024;
struct Ranking {
  LargeVector<RankedId> matches;
  double bound = std::numeric_limits<double>::infinity();
  // Where set, every match ranked no worse than the bound stands before it.
  std::optional<std::size_t> front;
  // False where only the best matches were kept: each group of equal rank
  // among them is whole, but the matches ranked after the last are unknown.
  bool complete = true;
};

// Rankings of a query held the same way: a common word's best matches, whose
// ranking reads every posting of the word, and the whole ranking of a query
// of several words where its matches are few. A user asks for the same query
// again with every page and every keystroke that returns to it. A few
// queries are held, the one used longest ago given up first.
struct HeldRanking {
  std::int64_t version = -1, own_changes = -1;
  IdBounds ids;
  std::string key;  // which ranking of which phrases
  Ranking ranking;
  std::uint64_t used = 0;
};
inline constexpr std::size_t held_rankings = 4;
// The most matches of a whole ranking held: 16 bytes a match.
inline constexpr std::size_t held_ranking_matches = 1u << 15;

struct Held {
  HeldSizes sizes;
  HeldTotals totals;
  std::vector<HeldRanking> rankings;
  std::uint64_t ranking_uses = 0;
};

// What is held for the connection, kept until it closes; nothing if the
// connection cannot tell when it closes.
Held* held_of(sqlite3* conn);
// The state of the database the connection's read transaction sees, as far
// as held sizes and totals go: its data_version, and its own change count.
util::Result<std::pair<std::int64_t, std::int64_t>> read_state(sqlite3* conn);

// Every match of the phrases with its rank, ids within `ids`.
util::Result<Ranking> rank_matches(const db::ReadConnections& readers, const std::vector<std::string>& phrases,
                                   IdBounds ids, Aside& aside);
// The same, answered by the ranking an earlier search of these phrases held
// on the same state, if there is one, and held for the next where the
// matches are few enough.
util::Result<Ranking> rank_matches_held(const db::ReadConnections& readers, const std::vector<std::string>& phrases,
                                        IdBounds ids, Aside& aside);

// The best matches of one phrase, with their ranks, as rank_matches ranks
// them, for a page near the start: every match is read, but only those that
// may stand among the first few thousand are kept and ranked (incomplete
// where any are left out). Nothing where the plan reads the phrase otherwise
// than from the index's pages by ranges of ids with every size held, or a
// page did not read as expected: rank_matches then answers. Those an earlier
// search of the phrase held on the same state answer without a read.
util::Result<std::optional<Ranking>> rank_best_matches(const db::ReadConnections& readers,
                                                       const std::vector<std::string>& phrases, IdBounds ids,
                                                       Aside& aside);

// The matches in rank order, sorted a growing chunk at a time, so that a page
// reached within the first thousand matches never sorts the rest.
class RankWalk {
 public:
  explicit RankWalk(Ranking ranking)
      : all_(std::move(ranking.matches)), bound_(ranking.bound), front_(ranking.front), complete_(ranking.complete) {}
  RankWalk(const RankWalk&) = delete;
  RankWalk& operator=(const RankWalk&) = delete;
  std::size_t size() const { return all_.size(); }
  const RankedId& at(std::size_t i);
  // False where matches ranked after the last one were left out.
  bool complete() const { return complete_; }

 private:
  LargeVector<RankedId> all_;
  double bound_;
  std::optional<std::size_t> front_;
  bool complete_;
  std::size_t sorted_ = 0;
};

// The first `wanted` sessions in the full-text statement's order: best rank
// ascending, then updated_at descending, engine, session id. Matches are taken
// a group of equal rank at a time: a session first met in a group has its best
// rank there, and its best message is its lowest seq in that group. A session
// without a sessions row is left out, as the statement's join leaves it out.
// Nothing where the walk ran out of an incomplete ranking's matches first.
util::Result<std::optional<std::vector<Ranked>>> order_ranked(const db::ReadConnections& readers, RankWalk& walk,
                                                              std::size_t wanted);

}  // namespace history::search::detail
