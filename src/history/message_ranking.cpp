#include "history/message_ranking.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "history/fts_phrase_reader.hpp"
#include "history/message_fanout.hpp"
#include "history/raw_statement.hpp"
#include "util/utf8.hpp"

namespace history::search::detail {

namespace {

// What the gathering function collects from the matches of one statement: each
// match's rowid and how often each phrase of the query occurs in it, with the
// table's row and token totals, all as bm25() reads them.
struct MatchCounts {
  // Set for a query of one phrase: the first match's call walks every match
  // of the phrase itself, in rowid order, so that no row costs a step of the
  // statement and a call of the function.
  bool whole = false;
  // Where such a walk stops: the matches from this id on are another's.
  std::int64_t stop_at = std::numeric_limits<std::int64_t>::max();
  int phrases = -1;
  sqlite3_int64 rows = 0, tokens = 0;
  LargeVector<RankedId> matches;      // each match's id; its rank comes once its size is read
  LargeVector<std::uint32_t> counts;  // `phrases` of them a match
};

constexpr const char* match_counts_function = "orvane_match_counts";

// Gatherings the index's own pages served.
std::atomic<std::uint64_t> index_reads{0};
// Rankings that kept only a phrase's best matches, and walks that ran past them.
std::atomic<std::uint64_t> best_only_reads{0}, walks_past{0};
// Rankings answered from those held since an earlier search.
std::atomic<std::uint64_t> held_rankings_read{0};
// A size not read (yet), and the most ids whose sizes are read ahead of a
// walk: four bytes an id.
constexpr std::uint32_t unknown_size = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t max_sizes_ahead = 16u << 20;

// Only a gatherer bound by the search reaches the function: SQL text cannot
// make a pointer of this type.
constexpr const char* match_counts_pointer = "orvane-match-counts";

// Appends the current row of `fts` with the number of instances of each
// phrase in it: the positions of the phrase, as bm25 counts them through its
// instance list.
int add_match(const Fts5ExtensionApi* api, Fts5Context* fts, MatchCounts* out) {
  int rc = SQLITE_OK;
  try {
    out->matches.push_back({0.0, api->xRowid(fts)});
    const std::size_t base = out->counts.size();
    out->counts.resize(base + static_cast<std::size_t>(out->phrases), 0);
    for (int phrase = 0; phrase < out->phrases && rc == SQLITE_OK; ++phrase) {
      Fts5PhraseIter at{};
      int column = 0, offset = 0;
      std::uint32_t n = 0;
      rc = api->xPhraseFirst(fts, phrase, &at, &column, &offset);
      for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &at, &column, &offset)) ++n;
      out->counts[base + static_cast<std::size_t>(phrase)] = n;
    }
  } catch (const std::bad_alloc&) {
    rc = SQLITE_NOMEM;
  }
  return rc;
}

int add_match_of_phrase(const Fts5ExtensionApi* api, Fts5Context* fts, void* out) {
  auto* counts = static_cast<MatchCounts*>(out);
  // SQLITE_DONE ends the walk without an error.
  if (api->xRowid(fts) >= counts->stop_at) return SQLITE_DONE;
  return add_match(api, fts, counts);
}

void gather_match_counts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                         sqlite3_value** argv) {
  auto* out = argc == 1 ? static_cast<MatchCounts*>(sqlite3_value_pointer(argv[0], match_counts_pointer)) : nullptr;
  if (!out) {
    sqlite3_result_error(ctx, "orvane_match_counts takes the search's gatherer", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (out->phrases < 0) {
    out->phrases = api->xPhraseCount(fts);
    rc = api->xRowCount(fts, &out->rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &out->tokens);
  }
  if (rc == SQLITE_OK) {
    if (!out->whole)
      rc = add_match(api, fts, out);
    else if (out->matches.empty())
      rc = api->xQueryPhrase(fts, 0, out, add_match_of_phrase);
  }
  if (rc != SQLITE_OK)
    sqlite3_result_error_code(ctx, rc);
  else
    sqlite3_result_null(ctx);
}

class HeldByConnection {
 public:
  // What is held for the connection, kept until it closes; nothing if the
  // connection cannot tell when it closes.
  static Held* of(sqlite3* conn) {
    {
      std::lock_guard hold(lock_);
      if (auto it = held_.find(conn); it != held_.end()) return it->second.get();
    }
    // A function of the connection whose destructor runs when it closes:
    // another connection may later take the same address.
    if (sqlite3_create_function_v2(conn, "orvane_held_sizes", 0, SQLITE_UTF8, conn, held_sizes_marker, nullptr,
                                   nullptr, forget) != SQLITE_OK)
      return nullptr;
    std::lock_guard hold(lock_);
    auto& entry = held_[conn];
    if (!entry) entry = std::make_unique<Held>();
    return entry.get();
  }

 private:
  static void held_sizes_marker(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }
  static void forget(void* conn) {
    std::lock_guard hold(lock_);
    held_.erase(static_cast<sqlite3*>(conn));
  }
  static inline std::mutex lock_;
  static inline std::unordered_map<sqlite3*, std::unique_ptr<Held>> held_;
};

// Gathers the counts of the matches whose rowid is in [from, to], or of every
// match when `out` is set to walk them all from the first. The function is
// registered with the connection's FTS5 the first time it is wanted there,
// which a statement naming it finds out by failing to prepare.
util::Status gather_matches(SQLite::Database& db, const std::string& match, std::int64_t from, std::int64_t to,
                            MatchCounts& out) {
  sqlite3* conn = db.getHandle();
  const std::string text =
      out.whole ? fmt::format("SELECT {}(messages_fts, ?4) FROM messages_fts WHERE messages_fts MATCH ?3 LIMIT 1",
                              match_counts_function)
                : fmt::format("SELECT {}(messages_fts, ?4) FROM messages_fts WHERE rowid >= ?1 AND rowid <= ?2 AND "
                              "messages_fts MATCH ?3",
                              match_counts_function);
  RawStatement q = prepare_raw(conn, text);
  if (!q) {
    fts5_api* api = fts5_api_of(conn);
    if (!api) return util::fail("this SQLite offers no FTS5 function interface");
    if (int rc = api->xCreateFunction(api, match_counts_function, nullptr, gather_match_counts, nullptr);
        rc != SQLITE_OK)
      return util::fail(sqlite3_errstr(rc));
    q = prepare_raw(conn, text);
    if (!q) return util::fail(sqlite3_errmsg(conn));
  }
  sqlite3_bind_int64(q.get(), 1, from);
  sqlite3_bind_int64(q.get(), 2, to);
  sqlite3_bind_text(q.get(), 3, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
  sqlite3_bind_pointer(q.get(), 4, &out, match_counts_pointer, nullptr);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return util::fail(sqlite3_errmsg(conn));
  return {};
}

// Gathers the matches of the one phrase whose rowid is in [from, to] from the
// index's own pages, as gather_matches would; false, with nothing gathered,
// where the reader does not know the index, which gather_matches then walks.
bool gather_from_index(std::optional<FtsPhraseReader> reader, SQLite::Database& db, const std::string& phrase,
                       std::int64_t from, std::int64_t to, MatchCounts& out) {
  if (!reader) reader = FtsPhraseReader::open(db.getHandle(), "messages_fts", phrase);
  if (!reader) return false;
  auto add = [](void* context, const std::int64_t* rowids, const std::uint32_t* counts, std::size_t n) {
    auto* m = static_cast<MatchCounts*>(context);
    for (std::size_t k = 0; k < n; ++k) m->matches.push_back({0.0, rowids[k]});
    m->counts.insert(m->counts.end(), counts, counts + n);
  };
  if (!reader->read(from, to, add, &out)) {
    out.matches.clear();
    out.counts.clear();
    return false;
  }
  out.phrases = 1;
  out.rows = reader->rows();
  out.tokens = reader->tokens();
  index_reads.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// FTS5 keeps each row's token count in its docsize table as one varint a
// column (this table has one column); bm25 takes their sum.
std::optional<std::int64_t> docsize_tokens(const unsigned char* p, std::size_t n) {
  std::int64_t total = 0;
  for (std::size_t at = 0; at < n;) {
    // SQLite's varint: seven bits a byte, high bit set while more follow; a ninth byte gives all eight.
    std::uint64_t v = 0;
    bool whole = false;
    for (int i = 0; i < 9 && at < n && !whole; ++i) {
      const unsigned char c = p[at++];
      if (i == 8) {
        v = (v << 8) | c;
        whole = true;
      } else {
        v = (v << 7) | (c & 0x7f);
        whole = !(c & 0x80);
      }
    }
    if (!whole) return std::nullopt;
    total += static_cast<std::int32_t>(v);
  }
  return total;
}

// bm25 as FTS5 computes it (k1 1.2, b 0.75, every column weighing 1): the same
// operations on the same values in the same order, so each rank is the very
// double bm25() gives, and matches tie exactly where the statement's do.
struct Bm25Figures {
  double avgdl = 0;
  std::vector<double> idf;
};

Bm25Figures bm25_figures(sqlite3_int64 rows, sqlite3_int64 tokens, const std::vector<std::int64_t>& phrase_rows) {
  Bm25Figures f;
  f.avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  for (sqlite3_int64 hits : phrase_rows) {
    // Never negative nor zero: a phrase in most rows weighs little, not less than nothing.
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    f.idf.push_back(idf);
  }
  return f;
}

double bm25_rank(const Bm25Figures& f, const std::uint32_t* counts, std::int64_t tokens) {
  const double k1 = 1.2;
  const double b = 0.75;
  const double D = static_cast<double>(tokens);
  double score = 0.0;
  for (std::size_t i = 0; i < f.idf.size(); ++i) {
    const double freq = counts[i];
    score += f.idf[i] * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / f.avgdl)));
  }
  return -1.0 * score;
}

// The ranks of one phrase's matches: a rank depends on the match's instance
// count and token count alone, and most matches of a common word hold it once
// and have one of a few sizes, so each such size's rank is worked out once, by
// bm25_rank itself.
class OnePhraseRanks {
 public:
  explicit OnePhraseRanks(const Bm25Figures& figures) : figures_(figures), ranks_(sizes_kept), known_(sizes_kept, 0) {}
  double rank(std::uint32_t count, std::uint32_t tokens) {
    if (count != 1 || tokens >= sizes_kept) return bm25_rank(figures_, &count, tokens);
    if (!known_[tokens]) ranks_[tokens] = bm25_rank(figures_, &count, tokens), known_[tokens] = 1;
    return ranks_[tokens];
  }

 private:
  static constexpr std::uint32_t sizes_kept = 4096;
  const Bm25Figures& figures_;
  std::vector<double> ranks_;
  std::vector<std::uint8_t> known_;
};

// Ranks each of the matches once its token count is read: in one pass over
// the id range when the matches are dense in it (`ids` the ids it spans),
// looked up one by one when they are few. Raw statements: a row costs little
// here, and a wrapper's column objects would cost more than it.
util::Status rank_slice(SQLite::Database& db, std::span<RankedId> matches, const std::uint32_t* counts,
                        std::size_t phrases, const Bm25Figures& figures, std::int64_t from, std::int64_t to,
                        std::int64_t ids) {
  if (matches.empty()) return {};
  sqlite3* conn = db.getHandle();
  auto missing = [&](std::size_t k) {
    return util::fail(fmt::format("the full-text index holds no size for message {}", matches[k].id));
  };
  auto put = [&](std::size_t k, sqlite3_stmt* q, int column) -> util::Status {
    auto tokens = docsize_tokens(static_cast<const unsigned char*>(sqlite3_column_blob(q, column)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(q, column)));
    if (!tokens) return util::fail(fmt::format("the full-text index holds a bad size for message {}", matches[k].id));
    matches[k].rank = bm25_rank(figures, counts + k * phrases, *tokens);
    return {};
  };
  const bool dense = matches.size() * 8 >= static_cast<std::uint64_t>(std::max<std::int64_t>(ids, 1));
  RawStatement q =
      prepare_raw(conn, dense ? "SELECT id, sz FROM messages_fts_docsize WHERE id >= ?1 AND id <= ?2 ORDER BY id"
                              : "SELECT sz FROM messages_fts_docsize WHERE id = ?1");
  if (!q) return util::fail(sqlite3_errmsg(conn));
  int rc = SQLITE_DONE;
  if (dense) {
    sqlite3_bind_int64(q.get(), 1, from);
    sqlite3_bind_int64(q.get(), 2, to);
    std::size_t k = 0;
    while (k < matches.size() && (rc = sqlite3_step(q.get())) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(q.get(), 0);
      if (matches[k].id < id) return missing(k);
      if (matches[k].id == id) TRY(put(k++, q.get(), 1));
    }
    if (k < matches.size() && rc == SQLITE_DONE) return missing(k);
  } else {
    for (std::size_t k = 0; k < matches.size(); ++k) {
      sqlite3_reset(q.get());
      sqlite3_bind_int64(q.get(), 1, matches[k].id);
      rc = sqlite3_step(q.get());
      if (rc == SQLITE_DONE) return missing(k);
      if (rc != SQLITE_ROW) break;
      TRY(put(k, q.get(), 0));
    }
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return util::fail(sqlite3_errmsg(conn));
  return {};
}

// Reads the token count of each row in [from, to] into sizes[id - base], in
// one pass, until `stop` is set. Returns the id through which every row is
// read: one below `from` when none is. A count that does not fit, or a bad
// one, ends the pass there, so that the lookup after it reports the row.
util::Result<std::int64_t> scan_sizes(SQLite::Database& db, std::int64_t from, std::int64_t to, std::int64_t base,
                                      std::uint32_t* sizes, const std::atomic<bool>& stop) {
  sqlite3* conn = db.getHandle();
  RawStatement q = prepare_raw(conn, "SELECT id, sz FROM messages_fts_docsize WHERE id >= ?1 AND id <= ?2 ORDER BY id");
  if (!q) return util::fail(sqlite3_errmsg(conn));
  sqlite3_bind_int64(q.get(), 1, from);
  sqlite3_bind_int64(q.get(), 2, to);
  std::int64_t through = from - 1;
  for (std::uint32_t n = 0;; ++n) {
    if ((n & 1023) == 0 && stop.load(std::memory_order_relaxed)) return through;
    const int rc = sqlite3_step(q.get());
    if (rc == SQLITE_DONE) return to;
    if (rc != SQLITE_ROW) return util::fail(sqlite3_errmsg(conn));
    const std::int64_t id = sqlite3_column_int64(q.get(), 0);
    auto tokens = docsize_tokens(static_cast<const unsigned char*>(sqlite3_column_blob(q.get(), 1)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(q.get(), 1)));
    if (!tokens || *tokens < 0 || *tokens >= std::numeric_limits<std::uint32_t>::max()) return id - 1;
    sizes[id - base] = static_cast<std::uint32_t>(*tokens);
    through = id;
  }
}

// Keeps the first_run best of the ranks it is shown: its worst is a bound on
// the first_run-th best of all.
class BestRanks {
 public:
  void add(double rank) {
    if (heap_.size() < first_run) {
      heap_.push_back(rank);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (rank < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = rank;
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
  double bound() const { return heap_.size() < first_run ? std::numeric_limits<double>::infinity() : heap_.front(); }

 private:
  std::vector<double> heap_;
};

// A walk can be split in two at an id: the phrase's own walk takes the ids
// below it, and a statement the ids from there on. The statement costs about
// 100 ns more a match (a function call a row), which a phrase of one trigram,
// cheap to walk, does not win back; a phrase of several, checked position by
// position, does. Its share of the ids is the smaller.
constexpr std::size_t split_walk_least_chars = 4;
constexpr std::uint64_t index_first_share_permille = 350;
constexpr std::uint64_t split_walk_share_permille = 560;

// How many characters the tokenizer reads in the quoted phrase.
std::size_t phrase_chars(std::string_view phrase) {
  std::u32string chars;
  if (!util::decode_utf8(phrase, chars) || chars.size() < 2) return 0;
  std::size_t quotes = 0;
  for (std::size_t i = 1; i + 1 < chars.size(); ++i)
    if (chars[i] == U'"') ++quotes;
  return chars.size() - 2 - quotes / 2;
}

}  // namespace

std::optional<IdBounds> id_bounds(const db::ReadConnections& readers) {
  // Two subqueries: min and max together in one would read the whole table.
  SQLite::Statement bounds(readers.conn(0),
                           "SELECT (SELECT min(id) FROM session_messages), (SELECT max(id) FROM session_messages)");
  bounds.executeStep();
  if (bounds.getColumn(0).isNull()) return std::nullopt;
  return IdBounds{bounds.getColumn(0).getInt64(), bounds.getColumn(1).getInt64()};
}

Held* held_of(sqlite3* conn) { return HeldByConnection::of(conn); }

util::Result<std::pair<std::int64_t, std::int64_t>> read_state(sqlite3* conn) {
  RawStatement q = prepare_raw(conn, "PRAGMA data_version");
  if (!q || sqlite3_step(q.get()) != SQLITE_ROW) return util::fail(sqlite3_errmsg(conn));
  return std::pair{sqlite3_column_int64(q.get(), 0), sqlite3_total_changes64(conn)};
}

namespace {

// How a ranking runs, chosen before it starts: from the query's phrases, the
// connections there are, and what earlier searches left held.
//
// One phrase read from the index's own pages costs a few nanoseconds a
// match: with the sizes held, each connection reads a range of ids, as for
// several phrases; without, one reads them all while the others read sizes.
// Walked through FTS5 instead, its own walk on one connection gathers every
// match more cheaply than the connections side by side, each a statement
// step and a function call a match. With the sizes held, the other
// connection is free to take the matches from an id on, so the walk stops
// there. Several phrases: each connection gathers a range of ids.
struct RankPlan {
  IdBounds ids;
  std::size_t parts = 1;
  bool whole = false;  // one phrase
  std::uint64_t id_count = 0;
  std::uint64_t span = 0;  // the ids of a connection's range, for several phrases
  // The sizes held since an earlier search, where they may serve, and the
  // state of the database they must have been read on.
  HeldSizes* held = nullptr;
  std::pair<std::int64_t, std::int64_t> state{-1, -1};
  bool held_valid = false;  // of this state and these ids
  bool use_held = false;    // and every chunk read
  std::vector<std::pair<std::int64_t, std::int64_t>> ahead;  // each chunk's range of ids
  std::optional<FtsPhraseReader> first_reader;
  bool index_split = false;  // each connection reads a range of ids from the index's pages
  bool split = false;        // the phrase's walk stops at split_at, a statement takes the rest
  std::int64_t split_at = 0;
  std::uint64_t first_share_permille = 0;
  std::size_t gatherers = 1;
  // Chunks of sizes read ahead while the walk runs, when the sizes are not held.
  std::size_t chunks = 0;
  // A walk not split leaves a connection idle while it runs: it takes the aside.
  bool aside_now = false;

  std::size_t threads() const { return chunks > 0 ? parts : aside_now ? 2 : gatherers; }
  // The outer ranges are open, so that together they hold every row of the
  // index, whatever ids it holds.
  std::pair<std::int64_t, std::int64_t> range(std::size_t i) const {
    const std::int64_t from = ids.low + static_cast<std::int64_t>(span * i);
    const std::int64_t to = from + static_cast<std::int64_t>(span) - 1;
    return std::pair{i == 0 ? std::numeric_limits<std::int64_t>::min() : from,
                     i + 1 == parts ? std::numeric_limits<std::int64_t>::max() : to};
  }
  // Read from the pages, each connection jumps to its share through the
  // doclists' pages, so the shares are even, but for the first connection
  // taking the aside before its own where the totals are not held.
  std::pair<std::int64_t, std::int64_t> index_range(std::size_t i) const {
    auto start = [&](std::size_t k) {
      if (k == 0) return std::numeric_limits<std::int64_t>::min();
      if (k == parts) return std::numeric_limits<std::int64_t>::max();
      const std::uint64_t first = id_count * first_share_permille / 1000, rest = id_count - first;
      return ids.low + static_cast<std::int64_t>(first + rest * (k - 1) / (parts - 1));
    };
    const std::int64_t to = start(i + 1);
    return std::pair{start(i), i + 1 == parts ? to : to - 1};
  }
};

util::Result<RankPlan> plan_ranking(const db::ReadConnections& readers, const std::vector<std::string>& phrases,
                                    IdBounds ids, const Aside& aside) {
  RankPlan plan;
  plan.ids = ids;
  const std::size_t parts = plan.parts = readers.size();
  plan.span = static_cast<std::uint64_t>(ids.high - ids.low) / parts + 1;
  const bool whole = plan.whole = phrases.size() == 1;
  const std::uint64_t id_count = plan.id_count = static_cast<std::uint64_t>(ids.high - ids.low) + 1;
  // The sizes held since an earlier search, if the database is as it was then.
  Held* held_here = whole && parts > 1 && id_count <= max_sizes_ahead
                         ? HeldByConnection::of(readers.conn(0).getHandle())
                         : nullptr;
  HeldSizes* held = plan.held = held_here ? &held_here->sizes : nullptr;
  if (held) plan.state = TRY(read_state(readers.conn(0).getHandle()));
  const std::size_t chunks_ahead = 16 * parts;
  plan.ahead.resize(chunks_ahead);
  for (std::size_t j = 0; j < chunks_ahead; ++j)
    plan.ahead[j] = {ids.low + static_cast<std::int64_t>(id_count * j / chunks_ahead),
                     ids.low + static_cast<std::int64_t>(id_count * (j + 1) / chunks_ahead) - 1};
  plan.held_valid = held && held->version == plan.state.first && held->own_changes == plan.state.second &&
                    held->ids.low == ids.low && held->ids.high == ids.high && held->sizes.size() == id_count &&
                    held->through.size() == chunks_ahead;
  plan.use_held = plan.held_valid && std::equal(held->through.begin(), held->through.end(), plan.ahead.begin(),
                                                [](std::int64_t t, const auto& a) { return t == a.second; });
  if (whole) plan.first_reader = FtsPhraseReader::open(readers.conn(0).getHandle(), "messages_fts", phrases[0]);
  plan.index_split = whole && plan.use_held && parts > 1 && plan.first_reader;
  plan.split = !plan.index_split && plan.use_held && phrase_chars(phrases[0]) >= split_walk_least_chars;
  plan.first_share_permille = aside.pending() ? index_first_share_permille : 1000 / static_cast<std::uint64_t>(parts);
  plan.split_at = ids.low + static_cast<std::int64_t>(id_count * split_walk_share_permille / 1000);
  plan.gatherers = whole && !plan.index_split ? (plan.split ? 2 : 1) : parts;
  // Without them, while one connection walks the phrase, the others read the
  // sizes of every id, a chunk at a time, on the chance that the matches are
  // dense. They stop as soon as the walk shows they are not; if they are, the
  // walk's connection joins them.
  plan.chunks = whole && parts > 1 && id_count <= max_sizes_ahead && !plan.use_held ? chunks_ahead : 0;
  // The first one takes the aside, having read its pages before: each
  // connection keeps the pages it read in a cache of its own.
  plan.aside_now = plan.use_held && plan.gatherers == 1 && parts > 1;
  return plan;
}

// The sizes read ahead while the walk runs (the plan's chunks): each chunk is
// read through the id in `through`. Where the sizes are held, there are none.
struct SizesAhead {
  std::vector<std::uint32_t> known;
  std::vector<std::int64_t> through;
  std::atomic<std::size_t> next_chunk{0};
  std::atomic<bool> stop{false};
};

// Takes the sizes held since an earlier search for the reading ahead: no
// other search may read them while this one writes on.
void take_held_sizes(const RankPlan& plan, SizesAhead& sizes) {
  HeldSizes* held = plan.held;
  sizes.through.resize(plan.chunks);
  if (plan.chunks > 0 && plan.held_valid) {
    // Read on from where the searches before stopped.
    sizes.known = std::move(held->sizes);
    sizes.through = std::move(held->through);
  } else if (plan.chunks > 0) {
    // Sizes no longer held lend their room.
    if (held) sizes.known = std::move(held->sizes);
    sizes.known.assign(plan.id_count, unknown_size);
    for (std::size_t j = 0; j < plan.chunks; ++j) sizes.through[j] = plan.ahead[j].first - 1;
  }
  if (held && plan.chunks > 0) held->version = -1, held->sizes.clear(), held->through.clear();
}

// Reads the chunks no connection has taken yet, until the walk shows that the
// matches are not dense.
util::Status read_sizes_ahead(const RankPlan& plan, SizesAhead& sizes, SQLite::Database& conn) {
  for (std::size_t j = sizes.next_chunk++; j < plan.chunks && !sizes.stop; j = sizes.next_chunk++)
    if (sizes.through[j] < plan.ahead[j].second)
      sizes.through[j] = TRY(scan_sizes(conn, sizes.through[j] + 1, plan.ahead[j].second, plan.ids.low,
                                        sizes.known.data(), sizes.stop));
  return {};
}

// Each gatherer's matches with their phrase counts, the reading ahead and the
// aside run beside them as the plan has it.
util::Result<std::vector<MatchCounts>> gather_phrase_counts(const db::ReadConnections& readers,
                                                            const std::vector<std::string>& phrases, RankPlan& plan,
                                                            SizesAhead& sizes, Aside& aside) {
  std::string match;
  for (auto& p : phrases) match += (match.empty() ? "" : " ") + p;
  std::vector<MatchCounts> found(plan.gatherers);
  const bool whole = plan.whole, split = plan.split, index_split = plan.index_split, aside_now = plan.aside_now;
  const std::int64_t split_at = plan.split_at;
  const std::uint64_t id_count = plan.id_count;
  const IdBounds ids = plan.ids;
  TRY(on_each_connection(plan.threads(), [&](std::size_t c) -> util::Status {
    if (aside_now && c == 0) {
      aside.run(readers.conn(0));
      return {};
    }
    const std::size_t i = aside_now ? 0 : c;
    if (i >= found.size()) return read_sizes_ahead(plan, sizes, readers.conn(i));
    struct StopAhead {
      std::atomic<bool>& stop;
      bool dense = false;
      ~StopAhead() {
        if (!dense) stop = true;
      }
    } stop_unless_dense{sizes.stop};
    auto [from, to] = split         ? std::pair{i == 0 ? std::numeric_limits<std::int64_t>::min() : split_at,
                                        std::numeric_limits<std::int64_t>::max()}
                      : index_split ? plan.index_range(i)
                                    : plan.range(i);
    found[i].whole = whole && i == 0 && !index_split;
    if (split && i == 0) found[i].stop_at = split_at;
    // Room for a match on every id: untouched room costs no memory, and
    // growing by copies would cost a common word more than its reads. The
    // first of a split walk takes the second's matches after its own.
    // Read by id from the pages, the first takes the others' after its own.
    const std::uint64_t room = !whole ? plan.span
                               : i == 0 ? id_count
                               : index_split ? static_cast<std::uint64_t>(std::min<std::int64_t>(to, ids.high) -
                                                                          std::max<std::int64_t>(from, ids.low)) + 1
                                             : static_cast<std::uint64_t>(ids.high - split_at) + 1;
    found[i].matches.reserve(room);
    found[i].counts.reserve(room * phrases.size());
    // The phrase's own walk takes every match below stop_at.
    const std::int64_t last = !found[i].whole ? to
                              : found[i].stop_at == std::numeric_limits<std::int64_t>::max()
                                  ? found[i].stop_at
                                  : found[i].stop_at - 1;
    std::optional<FtsPhraseReader> reader;
    if (c == 0) reader = std::move(plan.first_reader);
    // Split by ids, the first connection takes the aside before its own share, the smaller.
    if (index_split && c == 0) aside.run(readers.conn(0));
    const bool read_from_index =
        whole && gather_from_index(std::move(reader), readers.conn(c), phrases[0], from, last, found[i]);
    if (!read_from_index) TRY(gather_matches(readers.conn(c), match, from, to, found[i]));
    // Dense as the sizes' own pass counts it: one id in eight or more. Where
    // the index's pages gave the matches, a word half as dense has every size
    // read too: the sizes are held after, and the searches that follow split
    // its matches by id rather than look up each one's size.
    stop_unless_dense.dense = found[i].matches.size() * (read_from_index ? 16 : 8) >= id_count;
    if (stop_unless_dense.dense) return read_sizes_ahead(plan, sizes, readers.conn(c));
    return {};
  }));
  return found;
}

// bm25's figures from the totals the gatherers read, which must agree, and
// each phrase's rows; nothing when no gatherer met a match.
util::Result<std::optional<Bm25Figures>> figures_of(const db::ReadConnections& readers,
                                                    const std::vector<std::string>& phrases, const RankPlan& plan,
                                                    const std::vector<MatchCounts>& found) {
  const MatchCounts* totals = nullptr;
  std::int64_t matched = 0;
  for (auto& f : found) {
    if (f.phrases >= 0) totals = &f;
    matched += static_cast<std::int64_t>(f.matches.size());
  }
  if (!totals) return std::nullopt;
  for (auto& f : found)
    if (f.phrases >= 0 && (f.phrases != totals->phrases || f.rows != totals->rows || f.tokens != totals->tokens))
      return util::fail("the search's connections saw different states of the full-text index");
  if (totals->phrases != static_cast<int>(phrases.size()))
    return util::fail(fmt::format("the full-text query holds {} phrases where {} were asked", totals->phrases,
                                  phrases.size()));
  std::vector<std::int64_t> phrase_rows(phrases.size(), matched);
  if (phrases.size() > 1) {
    // As bm25 counts a phrase's rows: the rows matching it alone.
    const std::size_t parts = plan.parts;
    TRY(on_each_connection(std::min(parts, phrases.size()), [&](std::size_t i) {
      SQLite::Statement count(readers.conn(i), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1");
      for (std::size_t p = i; p < phrases.size(); p += std::min(parts, phrases.size())) {
        count.reset();
        count.bind(1, phrases[p]);
        count.executeStep();
        phrase_rows[p] = count.getColumn(0).getInt64();
      }
    }));
  }
  return bm25_figures(totals->rows, totals->tokens, phrase_rows);
}

// Where every size is held and each connection read a range of ids, in order
// (the plan's index_split): each ranks its own matches into their place in the
// joined list, which then costs no copy. Where an id is out of order, out of
// the sizes' range or without a size, nothing, and the matches stand as
// gathered, to be ranked as for any other walk.
util::Result<std::optional<Ranking>> rank_in_place(const RankPlan& plan, const Bm25Figures& figures,
                                                   std::vector<MatchCounts>& found) {
  const IdBounds ids = plan.ids;
  std::vector<std::size_t> at(found.size() + 1, 0);
  for (std::size_t i = 0; i < found.size(); ++i) at[i + 1] = at[i] + found[i].matches.size();
  Ranking out;
  out.matches = std::move(found[0].matches);
  out.matches.resize(at.back());
  const std::uint32_t* sizes_by_id = plan.held->sizes.data();
  std::vector<double> bounds(found.size(), std::numeric_limits<double>::infinity());
  std::atomic<bool> irregular{false};
  // Each connection also gathers its matches ranked no worse than its best
  // first_run then, a superset of those ranked no worse than the bound
  // (which only falls), so that the walk's first selection need not pass
  // over every match: the others' stand at the front of their ranges, the
  // first's, ranked in place, are listed, and moved once every range is ranked.
  std::vector<std::size_t> fronts(found.size(), 0);
  std::vector<std::size_t> first_front;
  TRY(on_each_connection(found.size(), [&](std::size_t w) {
    const RankedId* from = w == 0 ? out.matches.data() : found[w].matches.data();
    RankedId* to = out.matches.data() + at[w];
    const std::uint32_t* counts = found[w].counts.data();
    OnePhraseRanks ranks(figures);
    BestRanks best;
    std::size_t front = 0;
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (std::size_t k = 0, n = at[w + 1] - at[w]; k < n; ++k) {
      const std::int64_t id = from[k].id;
      if (id <= last || id < ids.low || id > ids.high) {
        irregular = true;
        return;
      }
      last = id;
      const std::uint32_t tokens = sizes_by_id[static_cast<std::size_t>(id - ids.low)];
      if (tokens == unknown_size) {
        irregular = true;
        return;
      }
      const double rank = ranks.rank(counts[k], tokens);
      best.add(rank);
      if (rank > best.bound()) {
        to[k] = {rank, id};
      } else if (w == 0) {
        to[k] = {rank, id};
        first_front.push_back(k);
      } else {
        if (front != k) to[k] = to[front];
        to[front++] = {rank, id};
      }
    }
    bounds[w] = best.bound();
    fronts[w] = front;
  }));
  if (irregular) {
    // The first connection's matches stand where they were; the others' are untouched.
    found[0].matches = std::move(out.matches);
    found[0].matches.resize(at[1]);
    return std::nullopt;
  }
  out.bound = *std::min_element(bounds.begin(), bounds.end());
  // The listed positions ascend, and none lies below its place in the list.
  std::size_t front = 0;
  for (const std::size_t k : first_front) std::swap(out.matches[front++], out.matches[k]);
  for (std::size_t w = 1; w < found.size(); ++w) {
    auto begin = out.matches.begin();
    const auto size = static_cast<std::ptrdiff_t>(fronts[w]);
    const auto place = static_cast<std::ptrdiff_t>(front), there = static_cast<std::ptrdiff_t>(at[w]);
    if (place + size <= there)
      std::swap_ranges(begin + there, begin + there + size, begin + place);
    else
      std::rotate(begin + place, begin + there, begin + there + size);
    front += fronts[w];
  }
  out.front = front;
  return out;
}

// A slice of one gatherer's matches, sized and ranked on a connection of its own.
struct RankSlice {
  MatchCounts* m;
  std::size_t begin, end;
  std::int64_t from, to, ids;  // the id range read for its sizes, and how many ids it spans
  bool known = false;          // its sizes known, every one
};

// The slices the matches are ranked in: a range's matches, or an equal share
// of the one walk's (whose ids ascend, so each share is a range of its own).
std::vector<RankSlice> share_slices(const RankPlan& plan, std::vector<MatchCounts>& found, const SizesAhead& sizes) {
  const IdBounds ids = plan.ids;
  const std::size_t parts = plan.parts, chunks = plan.chunks;
  const auto& ahead = plan.ahead;
  const auto& through = sizes.through;
  std::vector<RankSlice> slices;
  auto ascending_within = [&](const MatchCounts& m) {
    return std::is_sorted(m.matches.begin(), m.matches.end(),
                          [](const RankedId& a, const RankedId& b) { return a.id < b.id; }) &&
           (m.matches.empty() || (m.matches.front().id >= ids.low && m.matches.back().id <= ids.high));
  };
  if (plan.whole && plan.use_held && std::all_of(found.begin(), found.end(), ascending_within)) {
    // Every size is held: the matches are shared out evenly.
    for (auto& m : found)
      for (std::size_t i = 0, n = m.matches.size(); i < parts; ++i)
        if (n * i / parts != n * (i + 1) / parts) slices.push_back({&m, n * i / parts, n * (i + 1) / parts, 0, 0, 0, true});
  } else if (plan.whole && plan.use_held) {
    for (auto& m : found)
      if (!m.matches.empty())
        slices.push_back({&m, 0, m.matches.size(), m.matches.front().id, m.matches.back().id,
                          std::numeric_limits<std::int64_t>::max()});
  } else if (plan.whole) {
    MatchCounts& m = found[0];
    const std::size_t n = m.matches.size();
    const bool ascending = std::is_sorted(m.matches.begin(), m.matches.end(),
                                          [](const RankedId& a, const RankedId& b) { return a.id < b.id; });
    auto at_or_after = [&](std::int64_t id) {
      return static_cast<std::size_t>(
          std::lower_bound(m.matches.begin(), m.matches.end(), id,
                           [](const RankedId& r, std::int64_t v) { return r.id < v; }) -
          m.matches.begin());
    };
    auto add_shares = [&](std::size_t b0, std::size_t e0, std::size_t shares, std::int64_t from, std::int64_t to) {
      for (std::size_t i = 0; i < shares; ++i) {
        const std::size_t b = b0 + (e0 - b0) * i / shares, e = b0 + (e0 - b0) * (i + 1) / shares;
        if (b == e) continue;
        // Ids out of order are looked up one by one, as if spread too thin for one pass.
        const std::int64_t wide =
            ascending ? m.matches[e - 1].id - m.matches[b].id + 1 : std::numeric_limits<std::int64_t>::max();
        slices.push_back({&m, b, e, i == 0 ? from : m.matches[b].id, i + 1 == shares ? to : m.matches[e - 1].id, wide});
      }
    };
    if (chunks > 0 && ascending && n > 0 && m.matches.front().id >= ids.low && m.matches.back().id <= ids.high) {
      // Each chunk: the part read ahead, then the rest sized as if nothing
      // was, joined with the rests of the chunks after it that no one read.
      std::size_t rest = 0;
      std::int64_t rest_from = 0;
      auto end_rest = [&](std::size_t at, std::int64_t to) {
        if (rest != at) add_shares(rest, at, std::max<std::size_t>(1, parts * (at - rest) / n), rest_from, to);
      };
      for (std::size_t j = 0, b = 0; j < chunks; ++j) {
        const std::size_t mid = at_or_after(through[j] + 1);
        const std::size_t e = j + 1 == chunks ? n : at_or_after(ahead[j + 1].first);
        if (b != mid) {
          end_rest(b, ahead[j].first - 1);
          slices.push_back({&m, b, mid, 0, 0, 0, true});
        }
        if (b != mid || j == 0) rest = mid, rest_from = through[j] + 1;
        b = e;
        if (j + 1 == chunks) end_rest(n, ids.high);
      }
    } else {
      add_shares(0, n, parts, m.matches.empty() ? 0 : m.matches.front().id, m.matches.empty() ? 0 : m.matches.back().id);
    }
  } else {
    for (std::size_t i = 0; i < parts; ++i) {
      auto [from, to] = plan.range(i);
      slices.push_back({&found[i], 0, found[i].matches.size(), from, to, static_cast<std::int64_t>(plan.span)});
    }
  }
  return slices;
}

// Ranks every slice, side by side on the connections; a rank no better than
// the first_run-th best of them.
util::Result<double> rank_slices(const db::ReadConnections& readers, const RankPlan& plan, std::size_t phrases,
                                 const Bm25Figures& figures, const std::vector<RankSlice>& slices,
                                 const std::uint32_t* sizes_by_id) {
  const std::size_t parts = plan.parts;
  const std::size_t workers = std::max<std::size_t>(1, std::min(parts, slices.size()));
  std::vector<double> bounds(workers, std::numeric_limits<double>::infinity());
  TRY(on_each_connection(workers, [&](std::size_t w) -> util::Status {
    BestRanks best;
    for (std::size_t i = w; i < slices.size(); i += parts) {
      const RankSlice& s = slices[i];
      const std::span<RankedId> part(s.m->matches.data() + s.begin, s.end - s.begin);
      const std::uint32_t* counts = s.m->counts.data() + s.begin * phrases;
      if (!s.known) {
        TRY(rank_slice(readers.conn(w), part, counts, phrases, figures, s.from, s.to, s.ids));
      } else {
        for (std::size_t k = 0; k < part.size(); ++k) {
          const std::uint32_t tokens = sizes_by_id[static_cast<std::size_t>(part[k].id - plan.ids.low)];
          if (tokens == unknown_size)
            return util::fail(fmt::format("the full-text index holds no size for message {}", part[k].id));
          part[k].rank = bm25_rank(figures, counts + k * phrases, tokens);
        }
      }
      for (const RankedId& r : part) best.add(r.rank);
    }
    bounds[w] = best.bound();
    return {};
  }));
  return *std::min_element(bounds.begin(), bounds.end());
}

// The ranked matches in one list, the sizes read so far held for the
// searches after this one.
Ranking join_ranked(const RankPlan& plan, SizesAhead& sizes, std::vector<MatchCounts>& found, double bound) {
  Ranking out;
  out.bound = bound;
  if (HeldSizes* held = plan.held; held && plan.chunks > 0) {
    held->sizes = std::move(sizes.known);
    held->through = std::move(sizes.through);
    held->version = plan.state.first, held->own_changes = plan.state.second, held->ids = plan.ids;
  }
  if (plan.whole) {
    out.matches = std::move(found[0].matches);
    for (std::size_t i = 1; i < found.size(); ++i)
      out.matches.insert(out.matches.end(), found[i].matches.begin(), found[i].matches.end());
    return out;
  }
  std::size_t matched = 0;
  for (auto& f : found) matched += f.matches.size();
  out.matches.reserve(matched);
  for (auto& f : found) out.matches.insert(out.matches.end(), f.matches.begin(), f.matches.end());
  return out;
}

}  // namespace

// Every match with its rank. bm25() on every match costs most of a common
// word's search: it looks up the row's size on its own and, on each
// connection, counts every phrase's rows over the whole table. Here the phrase
// counts of each match are gathered (for one phrase by its own walk, for
// several by each connection over a range of ids), the sizes come from the
// sizes held since an earlier search or from passes over FTS5's size table,
// read while the walk runs when the matches may be dense, each phrase's rows
// are counted once (for a single phrase they are the matches themselves), and
// the ranks are bm25's own arithmetic.
util::Result<Ranking> rank_matches(const db::ReadConnections& readers, const std::vector<std::string>& phrases,
                                   IdBounds ids, Aside& aside) {
  RankPlan plan = TRY(plan_ranking(readers, phrases, ids, aside));
  SizesAhead sizes;
  take_held_sizes(plan, sizes);
  std::vector<MatchCounts> found = TRY(gather_phrase_counts(readers, phrases, plan, sizes, aside));
  const std::optional<Bm25Figures> figures = TRY(figures_of(readers, phrases, plan, found));
  if (!figures) return Ranking{};
  if (plan.index_split) {
    std::optional<Ranking> ranked = TRY(rank_in_place(plan, *figures, found));
    if (ranked) return std::move(*ranked);
  }
  const std::vector<RankSlice> slices = share_slices(plan, found, sizes);
  const std::uint32_t* sizes_by_id = plan.use_held ? plan.held->sizes.data() : sizes.known.data();
  const double bound = TRY(rank_slices(readers, plan, phrases.size(), *figures, slices, sizes_by_id));
  return join_ranked(plan, sizes, found, bound);
}

namespace {

// A match that may stand among the best. Its key is its rank with an idf of
// one, -h where bm25 ranks it -(idf * h): known while the phrase is read,
// before its rows are counted, and no key ranks a match better than a lower
// key does, since multiplying by the same positive idf keeps an order, though
// it may make two values equal.
struct Candidate {
  double key;
  std::int64_t id;
  std::uint32_t count, tokens;
};

// One connection's share of the phrase's matches: those whose key may be
// among the first_run best of the share, every match of the share counted.
struct BestShare {
  std::vector<Candidate> kept;
  double bound = std::numeric_limits<double>::infinity();
  std::uint64_t matched = 0;
  std::int64_t rows = -1, tokens = -1;
  bool irregular = false;
};

struct BestSink {
  const std::uint32_t* sizes;
  IdBounds ids;
  OnePhraseRanks keys;
  BestRanks best;
  BestShare& out;
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  std::size_t prune_at = 8 * first_run;
  // A match holding the phrase once, in more tokens than this, has a key
  // worse than the bound: a key grows with the tokens, never falling (each
  // step of bm25's arithmetic keeps the order of its operands), so the test
  // stands for working out the key of most matches of a common word.
  std::int64_t single_within = std::numeric_limits<std::int64_t>::max();

  // The most tokens a match holding the phrase once may have with a key no
  // worse than `bound`; -1 where none may.
  std::int64_t single_limit(double bound) {
    if (keys.rank(1, 0) > bound) return -1;
    std::int64_t low = 0, high = std::numeric_limits<std::uint32_t>::max() - 1;
    while (low < high) {
      const std::int64_t mid = low + (high - low + 1) / 2;
      if (keys.rank(1, static_cast<std::uint32_t>(mid)) <= bound) low = mid;
      else high = mid - 1;
    }
    return low;
  }
};

// Which ranking of which phrases a held ranking is: each phrase is quoted,
// so the phrases joined by spaces tell where each ends.
std::string held_key(char kind, const std::vector<std::string>& phrases) {
  std::string key(1, kind);
  for (const std::string& p : phrases) key.append(" ").append(p);
  return key;
}

// The ranking held for the key on this state, if any; the state is read
// into `state` for hold_ranking. Nothing held where the connection cannot
// tell when it closes.
util::Result<std::optional<Ranking>> held_ranking(const db::ReadConnections& readers, const std::string& key,
                                                  IdBounds ids, Held*& held,
                                                  std::pair<std::int64_t, std::int64_t>& state) {
  held = HeldByConnection::of(readers.conn(0).getHandle());
  if (!held) return std::optional<Ranking>();
  state = TRY(read_state(readers.conn(0).getHandle()));
  for (HeldRanking& h : held->rankings)
    if (h.version == state.first && h.own_changes == state.second && h.ids.low == ids.low &&
        h.ids.high == ids.high && h.key == key) {
      h.used = ++held->ranking_uses;
      held_rankings_read.fetch_add(1, std::memory_order_relaxed);
      return std::optional(h.ranking);
    }
  return std::optional<Ranking>();
}

// Holds a copy of the ranking for the searches after this one on the state,
// in place of those of an older state or else of the one used longest ago.
void hold_ranking(Held* held, std::string key, IdBounds ids, std::pair<std::int64_t, std::int64_t> state,
                  const Ranking& ranking) {
  if (!held) return;
  std::erase_if(held->rankings,
                [&](const HeldRanking& h) { return h.version != state.first || h.own_changes != state.second; });
  if (held->rankings.size() >= held_rankings)
    held->rankings.erase(std::min_element(held->rankings.begin(), held->rankings.end(),
                                          [](const HeldRanking& a, const HeldRanking& b) { return a.used < b.used; }));
  held->rankings.push_back({state.first, state.second, ids, std::move(key), ranking, ++held->ranking_uses});
}

void keep_best(void* context, const std::int64_t* rowids, const std::uint32_t* counts, std::size_t n) {
  auto& s = *static_cast<BestSink*>(context);
  if (s.out.irregular) return;
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t id = rowids[k];
    const std::uint32_t tokens =
        id > s.last && id >= s.ids.low && id <= s.ids.high ? s.sizes[id - s.ids.low] : unknown_size;
    if (tokens == unknown_size) {
      s.out.irregular = true;
      return;
    }
    s.last = id;
    if (counts[k] == 1 && tokens > s.single_within) continue;
    const double key = s.keys.rank(counts[k], tokens);
    const double before = s.best.bound();
    s.best.add(key);
    // The bound only falls: what it lets in now is a superset of what it lets in at the end.
    const double bound = s.best.bound();
    if (key <= bound) s.out.kept.push_back({key, id, counts[k], tokens});
    if (bound != before) s.single_within = s.single_limit(bound);
  }
  s.out.matched += n;
  if (s.out.kept.size() >= s.prune_at) {
    const double bound = s.best.bound();
    std::erase_if(s.out.kept, [&](const Candidate& c) { return c.key > bound; });
    s.prune_at = std::max(s.prune_at, 2 * s.out.kept.size());
  }
}

}  // namespace

// Every match is read, as for rank_matches, but ranked as it is read, against
// the sizes held, and kept only while it may stand among its connection's
// first_run best: no buffer for every match, and no second pass over them.
// With the bound the least of the connections' worst kept keys, every match
// whose key is no worse is kept; one worse ranks no better than the bound's
// rank, so the kept matches ranked better than that are exactly the matches
// ranked better than that, each group of equal rank whole.
util::Result<std::optional<Ranking>> rank_best_matches(const db::ReadConnections& readers,
                                                       const std::vector<std::string>& phrases, IdBounds ids,
                                                       Aside& aside) {
  if (phrases.size() != 1) return std::optional<Ranking>();
  const std::string key = held_key('b', phrases);
  Held* held = nullptr;
  std::pair<std::int64_t, std::int64_t> state{-1, -1};
  if (std::optional<Ranking> kept = TRY(held_ranking(readers, key, ids, held, state))) return kept;
  RankPlan plan = TRY(plan_ranking(readers, phrases, ids, aside));
  if (!plan.index_split) return std::optional<Ranking>();
  std::vector<BestShare> shares(plan.parts);
  const std::uint32_t* sizes = plan.held->sizes.data();
  TRY(on_each_connection(plan.parts, [&](std::size_t c) {
    BestShare& share = shares[c];
    std::optional<FtsPhraseReader> reader;
    if (c == 0) {
      reader = std::move(plan.first_reader);
      // The first connection takes the aside before its own share, the smaller.
      aside.run(readers.conn(0));
    } else {
      reader = FtsPhraseReader::open(readers.conn(c).getHandle(), "messages_fts", phrases[0]);
    }
    if (!reader) {
      share.irregular = true;
      return;
    }
    share.rows = reader->rows(), share.tokens = reader->tokens();
    Bm25Figures unit = bm25_figures(share.rows, share.tokens, {0});
    unit.idf = {1.0};
    BestSink sink{sizes, plan.ids, OnePhraseRanks(unit), {}, share};
    auto [from, to] = plan.index_range(c);
    if (!reader->read(from, to, keep_best, &sink)) share.irregular = true;
    share.bound = sink.best.bound();
  }));
  std::uint64_t matched = 0;
  double bound = std::numeric_limits<double>::infinity();
  for (const BestShare& s : shares) {
    if (s.irregular || s.rows != shares[0].rows || s.tokens != shares[0].tokens) return std::optional<Ranking>();
    matched += s.matched;
    bound = std::min(bound, s.bound);
  }
  index_reads.fetch_add(1, std::memory_order_relaxed);
  best_only_reads.fetch_add(1, std::memory_order_relaxed);
  Ranking out;
  if (matched == 0) {
    hold_ranking(held, key, ids, state, out);
    return std::optional(std::move(out));
  }
  const Bm25Figures figures = bm25_figures(shares[0].rows, shares[0].tokens, {static_cast<std::int64_t>(matched)});
  // Ranks from the bound's on may have matches left out; with no bound, every match is kept.
  double whole_below = std::numeric_limits<double>::infinity();
  if (bound < std::numeric_limits<double>::infinity()) {
    out.complete = false;
    for (const BestShare& s : shares)
      for (const Candidate& c : s.kept)
        if (c.key == bound) whole_below = bm25_rank(figures, &c.count, c.tokens);
  }
  for (const BestShare& s : shares)
    for (const Candidate& c : s.kept)
      if (c.key <= bound)
        if (const double rank = bm25_rank(figures, &c.count, c.tokens); rank < whole_below)
          out.matches.push_back({rank, c.id});
  hold_ranking(held, key, ids, state, out);
  return std::optional(std::move(out));
}

util::Result<Ranking> rank_matches_held(const db::ReadConnections& readers, const std::vector<std::string>& phrases,
                                        IdBounds ids, Aside& aside) {
  const std::string key = held_key('a', phrases);
  Held* held = nullptr;
  std::pair<std::int64_t, std::int64_t> state{-1, -1};
  if (std::optional<Ranking> kept = TRY(held_ranking(readers, key, ids, held, state))) return std::move(*kept);
  Ranking ranking = TRY(rank_matches(readers, phrases, ids, aside));
  if (ranking.matches.size() <= held_ranking_matches) hold_ranking(held, key, ids, state, ranking);
  return ranking;
}

const RankedId& RankWalk::at(std::size_t i) {
  while (i >= sorted_) {
    if (sorted_ > 0) {
      // The rest of the last rank's group comes next, taken in one pass: a
      // large group of one rank (texts of one length holding the word once)
      // would otherwise cost a pass for every doubling.
      const double group_rank = all_[sorted_ - 1].rank;
      auto rest = all_.begin() + static_cast<std::ptrdiff_t>(sorted_);
      auto ties = std::partition(rest, all_.end(), [&](const RankedId& r) { return r.rank == group_rank; });
      if (ties != rest) {
        sorted_ += static_cast<std::size_t>(ties - rest);
        continue;
      }
    }
    const std::size_t end = std::min(all_.size(), std::max<std::size_t>(sorted_ * 2, first_run));
    auto by_rank = [](const RankedId& a, const RankedId& b) { return a.rank < b.rank; };
    auto first = all_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    auto last = all_.begin() + static_cast<std::ptrdiff_t>(end);
    auto among = all_.end();
    // The first run is among the matches ranked no worse than the bound,
    // which one pass puts in front, if the ranking did not.
    if (sorted_ == 0 && end == first_run && last != all_.end() && bound_ < std::numeric_limits<double>::infinity())
      among = front_ ? all_.begin() + static_cast<std::ptrdiff_t>(*front_)
                     : std::partition(first, all_.end(), [&](const RankedId& r) { return r.rank <= bound_; });
    if (among < last) among = all_.end();
    if (last != all_.end()) std::nth_element(first, last - 1, among, by_rank);
    std::sort(first, last, by_rank);
    sorted_ = end;
  }
  return all_[i];
}

// The first `wanted` sessions in the full-text statement's order: best rank
// ascending, then updated_at descending, engine, session id. Matches are taken
// a group of equal rank at a time: a session first met in a group has its best
// rank there, and its best message is its lowest seq in that group. A session
// without a sessions row is left out, as the statement's join leaves it out.
util::Result<std::optional<std::vector<Ranked>>> order_ranked(const db::ReadConnections& readers, RankWalk& walk,
                                                              std::size_t wanted) {
  SQLite::Statement updated(readers.conn(0), "SELECT updated_at FROM sessions WHERE engine = ?1 AND session_id = ?2");
  std::unordered_set<std::string> seen;
  std::vector<Ranked> out;
  std::string key;
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < walk.size() && out.size() < wanted;) {
    const double rank = walk.at(i).rank;
    ids.clear();
    for (; i < walk.size() && walk.at(i).rank == rank; ++i) ids.push_back(walk.at(i).id);
    // A large group of equal rank (texts of one length holding the word once)
    // has its owners looked up side by side.
    const std::size_t parts = ids.size() < 4096 ? 1 : readers.size();
    const std::size_t span = (ids.size() + parts - 1) / parts;
    std::vector<std::vector<SessionBest>> owners(parts);
    TRY(on_each_connection(parts, [&](std::size_t p) {
      SQLite::Statement owner(readers.conn(p), "SELECT engine, session_id, seq FROM session_messages WHERE id = ?1");
      for (std::size_t k = std::min(ids.size(), span * p), to = std::min(ids.size(), k + span); k < to; ++k) {
        owner.reset();
        owner.bind(1, ids[k]);
        // Always found: the matches and the rows are read on one state of the index.
        if (!owner.executeStep()) continue;
        owners[p].push_back({std::string(column_bytes(owner.getColumn(0))),
                             std::string(column_bytes(owner.getColumn(1))), owner.getColumn(2).getInt64(), ids[k]});
      }
    }));
    std::unordered_map<std::string, SessionBest> fresh;
    for (auto& part : owners)
      for (auto& o : part) {
        session_key(key, o.engine, o.session_id);
        if (seen.contains(key)) continue;
        auto [it, is_new] = fresh.try_emplace(key);
        if (is_new)
          it->second = std::move(o);
        else if (o.seq < it->second.seq)
          it->second.seq = o.seq, it->second.id = o.id;
      }
    std::vector<Ranked> group;
    for (auto& [k, best] : fresh) {
      seen.insert(k);
      updated.reset();
      updated.bind(1, best.engine);
      updated.bind(2, best.session_id);
      if (updated.executeStep()) group.push_back({std::move(best), sort_value(updated.getColumn(0))});
    }
    sort_group(group);
    for (auto& r : group) out.push_back(std::move(r));
  }
  if (out.size() < wanted && !walk.complete()) {
    walks_past.fetch_add(1, std::memory_order_relaxed);
    return std::optional<std::vector<Ranked>>();
  }
  if (out.size() > wanted) out.resize(wanted);
  return std::optional(std::move(out));
}

}  // namespace history::search::detail

namespace history::search {

std::uint64_t index_phrase_reads() { return detail::index_reads.load(std::memory_order_relaxed); }

BestMatchRankings best_match_rankings() {
  return {detail::best_only_reads.load(std::memory_order_relaxed), detail::walks_past.load(std::memory_order_relaxed),
          detail::held_rankings_read.load(std::memory_order_relaxed)};
}

}  // namespace history::search
