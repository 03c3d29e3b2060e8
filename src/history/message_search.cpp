#include "history/message_search.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <sched.h>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "db/db.hpp"
#include "db/sql.hpp"
#include "history/fts_phrase_reader.hpp"
#include "history/raw_statement.hpp"
#include "history/search.hpp"
#include "history/search_clauses.hpp"
#include "util/json_member.hpp"
#include "util/lowercase.hpp"
#include "util/utf8.hpp"

namespace history::search {

namespace sql = db::sql;

namespace {

constexpr std::size_t context_before = 60;
constexpr std::size_t window_chars = 120;
constexpr std::string_view ellipsis = "\xE2\x80\xA6";

// Byte offsets of each character of the text, and one past the end; a byte
// that is not UTF-8 counts as one character, as fold_chars counts it.
std::vector<std::size_t> char_offsets(std::string_view text) {
  std::vector<std::size_t> out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    out.push_back(i);
    char32_t cp = 0;
    std::size_t len = util::decode_utf8(text, i, cp);
    i += len == 0 ? 1 : len;
  }
  out.push_back(text.size());
  return out;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = util::decode_utf8(text, i, cp);
    if (len == 0) len = 1, cp = 0xFFFD;
    if (util::is_unicode_space(cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, len));
    }
    i += len;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Appends characters [from, to) of the window, joining the last part when it has the same flag.
void push_part(std::vector<SnippetPart>& parts, std::string_view text, const std::vector<std::size_t>& offsets,
               std::size_t from, std::size_t to, bool marked) {
  if (from >= to) return;
  auto bytes = text.substr(offsets[from], offsets[to] - offsets[from]);
  if (!parts.empty() && parts.back().marked == marked)
    parts.back().text.append(bytes);
  else
    parts.push_back({std::string(bytes), marked});
}

struct SearchRow {
  MessageSearchHit hit;
  std::string snippet_source;
};

util::Result<SearchRow> read_row(SQLite::Statement& q) {
  SearchRow row;
  auto texts = {std::pair{0, &row.hit.engine}, std::pair{1, &row.hit.session_id}, std::pair{2, &row.hit.role},
                std::pair{3, &row.snippet_source}, std::pair{4, &row.hit.workspace_path},
                std::pair{6, &row.hit.title}};
  for (auto [index, out] : texts) {
    auto v = sql::text(q.getColumn(index));
    if (!v) return util::fail(v.error());
    *out = std::move(*v);
  }
  auto name = sql::opt_text(q.getColumn(5));
  if (!name) return util::fail(name.error());
  row.hit.workspace_name = std::move(*name);
  auto custom = sql::opt_text(q.getColumn(7));
  if (!custom) return util::fail(custom.error());
  row.hit.custom_title = std::move(*custom);
  auto updated = sql::opt_integer(q.getColumn(8));
  if (!updated) return util::fail(updated.error());
  row.hit.updated_at = *updated;
  return row;
}

// Both searches answer the rows their statements give. The full-text one:
//   WITH matched AS (SELECT rowid, bm25(messages_fts) AS rank FROM messages_fts WHERE messages_fts MATCH ?1),
//   best AS (SELECT m.id, m.engine, m.session_id, m.role, k.rank, ROW_NUMBER() OVER (
//     PARTITION BY m.engine, m.session_id ORDER BY k.rank, m.seq) AS rn
//     FROM matched k JOIN session_messages m ON m.id = k.rowid)
//   SELECT ... FROM best b JOIN messages_fts ON messages_fts.rowid = b.id AND messages_fts MATCH ?1
//   JOIN sessions s ... LEFT JOIN workspaces w ... WHERE b.rn = 1
//   ORDER BY b.rank ASC, s.updated_at DESC, b.engine, b.session_id LIMIT ?2 OFFSET ?3
// and the LIKE one, the same with the matching rows numbered by seq alone
// (every rank equal). Run as written, such a statement sorts every match to
// number it, and the full-text one makes a snippet for every session before
// its LIMIT: seconds for a common word.
//
// Here the full-text search ranks every match (bm25 needs each row) with
// bm25's own arithmetic on counts gathered more cheaply than bm25() reads them
// (for one phrase straight from the index's pages, where they are of the
// format FtsPhraseReader knows, and otherwise through FTS5), spread over
// several connections that each read a range of ids, but looks up the
// session of a match only while walking the matches in rank order, until the
// page's sessions are known: a session's first match in that walk is its best.
// The LIKE search checks the candidates the indexes give when they are few;
// otherwise it walks the sessions newest first and asks each for its first
// matching message, stopping once the page is full. Either way the columns of
// the hit, snippet included, are read for the page's rows alone. The caller
// holds a read transaction on each connection, all begun on one state of the index.

// One session's best match.
struct SessionBest {
  std::string engine;
  std::string session_id;
  std::int64_t seq = 0;
  std::int64_t id = 0;
};

std::string_view column_bytes(const SQLite::Column& column) {
  const char* text = column.getText();
  return {text, static_cast<std::size_t>(column.getBytes())};
}

// The engine's length first, so no two (engine, session) pairs share a key.
void session_key(std::string& key, std::string_view engine, std::string_view session_id) {
  const std::uint64_t engine_size = engine.size();
  key.assign(reinterpret_cast<const char*>(&engine_size), sizeof engine_size);
  key.append(engine).append(session_id);
}

// Runs work(i) for each connection i, the first on this thread; the first
// failure's text, if any.
template <typename Work>
util::Status on_each_connection(std::size_t parts, Work work) {
  std::vector<std::string> errors(parts);
  auto guarded = [&](std::size_t i) {
    try {
      work(i);
    } catch (const std::exception& e) {
      errors[i] = e.what();
    }
  };
  {
    std::vector<std::jthread> others;
    for (std::size_t i = 1; i < parts; ++i) others.emplace_back(guarded, i);
    guarded(0);
  }
  for (auto& e : errors)
    if (!e.empty()) return util::fail(e);
  return {};
}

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
std::optional<IdBounds> id_bounds(const db::ReadConnections& readers) {
  // Two subqueries: min and max together in one would read the whole table.
  SQLite::Statement bounds(readers.conn(0),
                           "SELECT (SELECT min(id) FROM session_messages), (SELECT max(id) FROM session_messages)");
  bounds.executeStep();
  if (bounds.getColumn(0).isNull()) return std::nullopt;
  return IdBounds{bounds.getColumn(0).getInt64(), bounds.getColumn(1).getInt64()};
}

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
  std::vector<RankedId> matches;      // each match's id; its rank comes once its size is read
  std::vector<std::uint32_t> counts;  // `phrases` of them a match
};

// The match buffers of one search kept for the next. A common word's matches
// fill tens of megabytes, and memory fresh from the system costs a page fault
// for every four kilobytes written: more than the reads that fill it.
class MatchBuffers {
 public:
  static MatchBuffers& shared() {
    static MatchBuffers buffers;
    return buffers;
  }
  template <typename T>
  std::vector<T> take() {
    std::lock_guard hold(lock_);
    auto& kept = pile<T>();
    if (kept.empty()) return {};
    std::vector<T> v = std::move(kept.back());
    kept.pop_back();
    return v;
  }
  template <typename T>
  void give(std::vector<T>&& v) {
    if (v.capacity() == 0) return;
    v.clear();
    std::lock_guard hold(lock_);
    auto& kept = pile<T>();
    // As many as one search takes (a gatherer on each of four connections and
    // the joined list); a second search at once allocates its own.
    if (kept.size() < 5) kept.push_back(std::move(v));
  }

 private:
  template <typename T>
  std::vector<std::vector<T>>& pile() {
    if constexpr (std::is_same_v<T, RankedId>)
      return ranked_;
    else
      return counts_;
  }
  std::mutex lock_;
  std::vector<std::vector<RankedId>> ranked_;
  std::vector<std::vector<std::uint32_t>> counts_;
};

constexpr const char* match_counts_function = "orvane_match_counts";

// Gatherings the index's own pages served.
std::atomic<std::uint64_t> index_reads{0};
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

struct Held {
  HeldSizes sizes;
  HeldTotals totals;
};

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

// The state of the database the connection's read transaction sees, as far
// as held sizes and totals go: its data_version, and its own change count.
std::pair<std::int64_t, std::int64_t> read_state(sqlite3* conn) {
  RawStatement q = prepare_raw(conn, "PRAGMA data_version");
  if (!q || sqlite3_step(q.get()) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(conn));
  return {sqlite3_column_int64(q.get(), 0), sqlite3_total_changes64(conn)};
}

// Gathers the counts of the matches whose rowid is in [from, to], or of every
// match when `out` is set to walk them all from the first. The function is
// registered with the connection's FTS5 the first time it is wanted there,
// which a statement naming it finds out by failing to prepare.
void gather_matches(SQLite::Database& db, const std::string& match, std::int64_t from, std::int64_t to,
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
    if (!api) throw std::runtime_error("this SQLite offers no FTS5 function interface");
    if (int rc = api->xCreateFunction(api, match_counts_function, nullptr, gather_match_counts, nullptr);
        rc != SQLITE_OK)
      throw std::runtime_error(sqlite3_errstr(rc));
    q = prepare_raw(conn, text);
    if (!q) throw std::runtime_error(sqlite3_errmsg(conn));
  }
  sqlite3_bind_int64(q.get(), 1, from);
  sqlite3_bind_int64(q.get(), 2, to);
  sqlite3_bind_text(q.get(), 3, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
  sqlite3_bind_pointer(q.get(), 4, &out, match_counts_pointer, nullptr);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(conn));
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
void rank_slice(SQLite::Database& db, std::span<RankedId> matches, const std::uint32_t* counts, std::size_t phrases,
                const Bm25Figures& figures, std::int64_t from, std::int64_t to, std::int64_t ids) {
  if (matches.empty()) return;
  sqlite3* conn = db.getHandle();
  auto missing = [&](std::size_t k) {
    return std::runtime_error(fmt::format("the full-text index holds no size for message {}", matches[k].id));
  };
  auto put = [&](std::size_t k, sqlite3_stmt* q, int column) {
    auto tokens = docsize_tokens(static_cast<const unsigned char*>(sqlite3_column_blob(q, column)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(q, column)));
    if (!tokens)
      throw std::runtime_error(fmt::format("the full-text index holds a bad size for message {}", matches[k].id));
    matches[k].rank = bm25_rank(figures, counts + k * phrases, *tokens);
  };
  const bool dense = matches.size() * 8 >= static_cast<std::uint64_t>(std::max<std::int64_t>(ids, 1));
  RawStatement q =
      prepare_raw(conn, dense ? "SELECT id, sz FROM messages_fts_docsize WHERE id >= ?1 AND id <= ?2 ORDER BY id"
                              : "SELECT sz FROM messages_fts_docsize WHERE id = ?1");
  if (!q) throw std::runtime_error(sqlite3_errmsg(conn));
  int rc = SQLITE_DONE;
  if (dense) {
    sqlite3_bind_int64(q.get(), 1, from);
    sqlite3_bind_int64(q.get(), 2, to);
    std::size_t k = 0;
    while (k < matches.size() && (rc = sqlite3_step(q.get())) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(q.get(), 0);
      if (matches[k].id < id) throw missing(k);
      if (matches[k].id == id) put(k++, q.get(), 1);
    }
    if (k < matches.size() && rc == SQLITE_DONE) throw missing(k);
  } else {
    for (std::size_t k = 0; k < matches.size(); ++k) {
      sqlite3_reset(q.get());
      sqlite3_bind_int64(q.get(), 1, matches[k].id);
      rc = sqlite3_step(q.get());
      if (rc == SQLITE_DONE) throw missing(k);
      if (rc != SQLITE_ROW) break;
      put(k, q.get(), 0);
    }
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(conn));
}

// Reads the token count of each row in [from, to] into sizes[id - base], in
// one pass, until `stop` is set. Returns the id through which every row is
// read: one below `from` when none is. A count that does not fit, or a bad
// one, ends the pass there, so that the lookup after it reports the row.
std::int64_t scan_sizes(SQLite::Database& db, std::int64_t from, std::int64_t to, std::int64_t base,
                        std::uint32_t* sizes, const std::atomic<bool>& stop) {
  sqlite3* conn = db.getHandle();
  RawStatement q = prepare_raw(conn, "SELECT id, sz FROM messages_fts_docsize WHERE id >= ?1 AND id <= ?2 ORDER BY id");
  if (!q) throw std::runtime_error(sqlite3_errmsg(conn));
  sqlite3_bind_int64(q.get(), 1, from);
  sqlite3_bind_int64(q.get(), 2, to);
  std::int64_t through = from - 1;
  for (std::uint32_t n = 0;; ++n) {
    if ((n & 1023) == 0 && stop.load(std::memory_order_relaxed)) return through;
    const int rc = sqlite3_step(q.get());
    if (rc == SQLITE_DONE) return to;
    if (rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(conn));
    const std::int64_t id = sqlite3_column_int64(q.get(), 0);
    auto tokens = docsize_tokens(static_cast<const unsigned char*>(sqlite3_column_blob(q.get(), 1)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(q.get(), 1)));
    if (!tokens || *tokens < 0 || *tokens >= std::numeric_limits<std::uint32_t>::max()) return id - 1;
    sizes[id - base] = static_cast<std::uint32_t>(*tokens);
    through = id;
  }
}

// Work for the search's answer that needs nothing else of it: done on a
// connection that a search leaves idle meanwhile, if it has one, or after.
struct Aside {
  std::function<void(SQLite::Database&)> work;
  bool done = false;
  bool pending() const { return work && !done; }
  void run(SQLite::Database& conn) {
    if (done || !work) return;
    done = true;
    work(conn);
  }
};

// Matches with their ranks, and a rank no better than the first_run-th best
// of them (infinity when unknown), which lets the walk's first selection look
// only at the matches ranked that well or better.
constexpr std::size_t first_run = 1024;
struct Ranking {
  std::vector<RankedId> matches;
  double bound = std::numeric_limits<double>::infinity();
  // Where set, every match ranked no worse than the bound stands before it.
  std::optional<std::size_t> front;
};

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
  std::string match;
  for (auto& p : phrases) match += (match.empty() ? "" : " ") + p;
  const std::size_t parts = readers.size();
  const auto span = static_cast<std::uint64_t>(ids.high - ids.low) / parts + 1;
  // The outer ranges are open, so that together they hold every row of the
  // index, whatever ids it holds.
  auto range = [&](std::size_t i) {
    const std::int64_t from = ids.low + static_cast<std::int64_t>(span * i);
    const std::int64_t to = from + static_cast<std::int64_t>(span) - 1;
    return std::pair{i == 0 ? std::numeric_limits<std::int64_t>::min() : from,
                     i + 1 == parts ? std::numeric_limits<std::int64_t>::max() : to};
  };
  const bool whole = phrases.size() == 1;
  const std::uint64_t id_count = static_cast<std::uint64_t>(ids.high - ids.low) + 1;
  // The sizes held since an earlier search, if the database is as it was then.
  Held* held_here = whole && parts > 1 && id_count <= max_sizes_ahead
                         ? HeldByConnection::of(readers.conn(0).getHandle())
                         : nullptr;
  HeldSizes* held = held_here ? &held_here->sizes : nullptr;
  std::pair<std::int64_t, std::int64_t> state{-1, -1};
  if (held) state = read_state(readers.conn(0).getHandle());
  const std::size_t chunks_ahead = 16 * parts;
  std::vector<std::pair<std::int64_t, std::int64_t>> ahead(chunks_ahead);  // each chunk's range
  for (std::size_t j = 0; j < chunks_ahead; ++j)
    ahead[j] = {ids.low + static_cast<std::int64_t>(id_count * j / chunks_ahead),
                ids.low + static_cast<std::int64_t>(id_count * (j + 1) / chunks_ahead) - 1};
  auto all_read = [&](const std::vector<std::int64_t>& through) {
    return std::equal(through.begin(), through.end(), ahead.begin(),
                      [](std::int64_t t, const auto& a) { return t == a.second; });
  };
  const bool held_valid = held && held->version == state.first && held->own_changes == state.second &&
                          held->ids.low == ids.low && held->ids.high == ids.high &&
                          held->sizes.size() == id_count && held->through.size() == chunks_ahead;
  const bool use_held = held_valid && all_read(held->through);
  // One phrase read from the index's own pages costs a few nanoseconds a
  // match: with the sizes held, each connection reads a range of ids, as for
  // several phrases; without, one reads them all while the others read sizes.
  // Walked through FTS5 instead, its own walk on one connection gathers every
  // match more cheaply than the connections side by side, each a statement
  // step and a function call a match. With the sizes held, the other
  // connection is free to take the matches from an id on, so the walk stops
  // there. Several phrases: each connection gathers a range of ids.
  std::optional<FtsPhraseReader> first_reader;
  if (whole) first_reader = FtsPhraseReader::open(readers.conn(0).getHandle(), "messages_fts", phrases[0]);
  const bool index_split = whole && use_held && parts > 1 && first_reader;
  const bool split = !index_split && use_held && phrase_chars(phrases[0]) >= split_walk_least_chars;
  // Read from the pages, each connection jumps to its share through the
  // doclists' pages, so the shares are even, but for the first connection
  // taking the aside before its own where the totals are not held.
  const std::uint64_t first_share_permille =
      aside.pending() ? index_first_share_permille : 1000 / static_cast<std::uint64_t>(parts);
  auto index_range = [&](std::size_t i) {
    auto start = [&](std::size_t k) {
      if (k == 0) return std::numeric_limits<std::int64_t>::min();
      if (k == parts) return std::numeric_limits<std::int64_t>::max();
      const std::uint64_t first = id_count * first_share_permille / 1000, rest = id_count - first;
      return ids.low + static_cast<std::int64_t>(first + rest * (k - 1) / (parts - 1));
    };
    const std::int64_t to = start(i + 1);
    return std::pair{start(i), i + 1 == parts ? to : to - 1};
  };
  const std::int64_t split_at =
      ids.low + static_cast<std::int64_t>(id_count * split_walk_share_permille / 1000);
  auto& buffers = MatchBuffers::shared();
  std::vector<MatchCounts> found(whole && !index_split ? (split ? 2 : 1) : parts);
  struct Returned {
    MatchBuffers& buffers;
    std::vector<MatchCounts>& found;
    ~Returned() {
      for (auto& f : found) {
        buffers.give(std::move(f.matches));
        buffers.give(std::move(f.counts));
      }
    }
  } returned{buffers, found};
  // Without them, while one connection walks the phrase, the others read the
  // sizes of every id, a chunk at a time, on the chance that the matches are
  // dense. They stop as soon as the walk shows they are not; if they are, the
  // walk's connection joins them.
  const std::size_t chunks = whole && parts > 1 && id_count <= max_sizes_ahead && !use_held ? chunks_ahead : 0;
  std::vector<std::uint32_t> known;
  std::vector<std::int64_t> through(chunks);
  if (chunks > 0 && held_valid) {
    // Read on from where the searches before stopped.
    known = std::move(held->sizes);
    through = std::move(held->through);
  } else if (chunks > 0) {
    // Sizes no longer held lend their room.
    known = held && held->sizes.capacity() > 0 ? std::move(held->sizes) : buffers.take<std::uint32_t>();
    known.assign(id_count, unknown_size);
    for (std::size_t j = 0; j < chunks; ++j) through[j] = ahead[j].first - 1;
  }
  if (held && chunks > 0) held->version = -1, held->sizes.clear(), held->through.clear();
  std::atomic<std::size_t> next_chunk{0};
  struct ReturnedSizes {
    MatchBuffers& buffers;
    std::vector<std::uint32_t>& known;
    ~ReturnedSizes() { buffers.give(std::move(known)); }
  } returned_sizes{buffers, known};
  std::atomic<bool> stop_ahead{false};
  auto read_ahead = [&](SQLite::Database& conn) {
    for (std::size_t j = next_chunk++; j < chunks && !stop_ahead; j = next_chunk++)
      if (through[j] < ahead[j].second)
        through[j] = scan_sizes(conn, through[j] + 1, ahead[j].second, ids.low, known.data(), stop_ahead);
  };
  // A walk not split leaves a connection idle while it runs. The first one
  // takes the aside, having read its pages before: each connection maps the
  // pages it reads, and several mappings of one page count once each.
  const bool aside_now = use_held && found.size() == 1 && parts > 1;
  TRY(on_each_connection(chunks > 0 ? parts : aside_now ? 2 : found.size(), [&](std::size_t c) {
    if (aside_now && c == 0) {
      aside.run(readers.conn(0));
      return;
    }
    const std::size_t i = aside_now ? 0 : c;
    if (i >= found.size()) {
      read_ahead(readers.conn(i));
      return;
    }
    struct StopAhead {
      std::atomic<bool>& stop;
      bool dense = false;
      ~StopAhead() {
        if (!dense) stop = true;
      }
    } stop_unless_dense{stop_ahead};
    auto [from, to] = split         ? std::pair{i == 0 ? std::numeric_limits<std::int64_t>::min() : split_at,
                                        std::numeric_limits<std::int64_t>::max()}
                      : index_split ? index_range(i)
                                    : range(i);
    found[i].whole = whole && i == 0 && !index_split;
    if (split && i == 0) found[i].stop_at = split_at;
    found[i].matches = buffers.take<RankedId>();
    found[i].counts = buffers.take<std::uint32_t>();
    // Room for a match on every id: untouched room costs no memory, and
    // growing by copies would cost a common word more than its reads. The
    // first of a split walk takes the second's matches after its own.
    // Read by id from the pages, the first takes the others' after its own.
    const std::uint64_t room = !whole ? span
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
    if (c == 0) reader = std::move(first_reader);
    // Split by ids, the first connection takes the aside before its own share, the smaller.
    if (index_split && c == 0) aside.run(readers.conn(0));
    const bool read_from_index =
        whole && gather_from_index(std::move(reader), readers.conn(c), phrases[0], from, last, found[i]);
    if (!read_from_index) gather_matches(readers.conn(c), match, from, to, found[i]);
    // Dense as the sizes' own pass counts it: one id in eight or more. Where
    // the index's pages gave the matches, a word half as dense has every size
    // read too: the sizes are held after, and the searches that follow split
    // its matches by id rather than look up each one's size.
    stop_unless_dense.dense = found[i].matches.size() * (read_from_index ? 16 : 8) >= id_count;
    if (stop_unless_dense.dense) read_ahead(readers.conn(c));
  }));
  const MatchCounts* totals = nullptr;
  std::int64_t matched = 0;
  for (auto& f : found) {
    if (f.phrases >= 0) totals = &f;
    matched += static_cast<std::int64_t>(f.matches.size());
  }
  if (!totals) return Ranking{};
  for (auto& f : found)
    if (f.phrases >= 0 && (f.phrases != totals->phrases || f.rows != totals->rows || f.tokens != totals->tokens))
      return util::fail("the search's connections saw different states of the full-text index");
  if (totals->phrases != static_cast<int>(phrases.size()))
    return util::fail(fmt::format("the full-text query holds {} phrases where {} were asked", totals->phrases,
                                  phrases.size()));
  std::vector<std::int64_t> phrase_rows(phrases.size(), matched);
  if (phrases.size() > 1) {
    // As bm25 counts a phrase's rows: the rows matching it alone.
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
  const Bm25Figures figures = bm25_figures(totals->rows, totals->tokens, phrase_rows);
  if (index_split) {
    // Every size is held, and each connection read a range of ids, in order:
    // each ranks its own matches into their place in the joined list, which
    // then costs no copy. Where an id is out of order, out of the sizes'
    // range or without a size, the ranking below answers as for any other walk.
    std::vector<std::size_t> at(found.size() + 1, 0);
    for (std::size_t i = 0; i < found.size(); ++i) at[i + 1] = at[i] + found[i].matches.size();
    Ranking out;
    out.matches = std::move(found[0].matches);
    out.matches.resize(at.back());
    const std::uint32_t* sizes_by_id = held->sizes.data();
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
    if (!irregular) {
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
    // The first connection's matches stand where they were; the others' are untouched.
    found[0].matches = std::move(out.matches);
    found[0].matches.resize(at[1]);
  }
  // The sizes and ranks a slice of one gatherer's matches at a time, each
  // slice on its own connection: a range's matches, or an equal share of
  // the one walk's (whose ids ascend, so each share is a range of its own).
  struct Slice {
    MatchCounts* m;
    std::size_t begin, end;
    std::int64_t from, to, ids;  // the id range read for its sizes, and how many ids it spans
    bool known = false;          // its sizes known, every one
  };
  std::vector<Slice> slices;
  auto ascending_within = [&](const MatchCounts& m) {
    return std::is_sorted(m.matches.begin(), m.matches.end(),
                          [](const RankedId& a, const RankedId& b) { return a.id < b.id; }) &&
           (m.matches.empty() || (m.matches.front().id >= ids.low && m.matches.back().id <= ids.high));
  };
  if (whole && use_held && std::all_of(found.begin(), found.end(), ascending_within)) {
    // Every size is held: the matches are shared out evenly.
    for (auto& m : found)
      for (std::size_t i = 0, n = m.matches.size(); i < parts; ++i)
        if (n * i / parts != n * (i + 1) / parts) slices.push_back({&m, n * i / parts, n * (i + 1) / parts, 0, 0, 0, true});
  } else if (whole && use_held) {
    for (auto& m : found)
      if (!m.matches.empty())
        slices.push_back({&m, 0, m.matches.size(), m.matches.front().id, m.matches.back().id,
                          std::numeric_limits<std::int64_t>::max()});
  } else if (whole) {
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
      auto [from, to] = range(i);
      slices.push_back({&found[i], 0, found[i].matches.size(), from, to, static_cast<std::int64_t>(span)});
    }
  }
  const std::uint32_t* sizes_by_id = use_held ? held->sizes.data() : known.data();
  const std::size_t workers = std::max<std::size_t>(1, std::min(parts, slices.size()));
  std::vector<double> bounds(workers, std::numeric_limits<double>::infinity());
  TRY(on_each_connection(workers, [&](std::size_t w) {
    BestRanks best;
    for (std::size_t i = w; i < slices.size(); i += parts) {
      const Slice& s = slices[i];
      const std::span<RankedId> part(s.m->matches.data() + s.begin, s.end - s.begin);
      const std::uint32_t* counts = s.m->counts.data() + s.begin * phrases.size();
      if (!s.known) {
        rank_slice(readers.conn(w), part, counts, phrases.size(), figures, s.from, s.to, s.ids);
      } else {
        for (std::size_t k = 0; k < part.size(); ++k) {
          const std::uint32_t tokens = sizes_by_id[static_cast<std::size_t>(part[k].id - ids.low)];
          if (tokens == unknown_size)
            throw std::runtime_error(fmt::format("the full-text index holds no size for message {}", part[k].id));
          part[k].rank = bm25_rank(figures, counts + k * phrases.size(), tokens);
        }
      }
      for (const RankedId& r : part) best.add(r.rank);
    }
    bounds[w] = best.bound();
  }));
  Ranking out;
  out.bound = *std::min_element(bounds.begin(), bounds.end());
  // The sizes read so far are held for the searches after this one.
  if (held && chunks > 0) {
    held->sizes = std::move(known);
    held->through = std::move(through);
    held->version = state.first, held->own_changes = state.second, held->ids = ids;
  }
  if (whole) {
    out.matches = std::move(found[0].matches);
    for (std::size_t i = 1; i < found.size(); ++i)
      out.matches.insert(out.matches.end(), found[i].matches.begin(), found[i].matches.end());
    return out;
  }
  out.matches = buffers.take<RankedId>();
  out.matches.reserve(static_cast<std::size_t>(matched));
  for (auto& f : found) out.matches.insert(out.matches.end(), f.matches.begin(), f.matches.end());
  return out;
}

// A column value ordered as SQLite orders values of mixed storage classes:
// NULL, then numbers by value, then text, then blobs, both by their bytes.
struct SortValue {
  int storage = 0;  // 0 NULL, 1 number, 2 text, 3 blob
  bool is_integer = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;
};

SortValue sort_value(const SQLite::Column& column) {
  SortValue v;
  if (column.isInteger()) {
    v.storage = 1, v.is_integer = true, v.integer = column.getInt64();
  } else if (column.isFloat()) {
    v.storage = 1, v.real = column.getDouble();
  } else if (column.isText() || column.isBlob()) {
    v.storage = column.isText() ? 2 : 3;
    v.bytes = std::string(column_bytes(column));
  }
  return v;
}

// An integer against a real, exactly (a conversion of either could round).
int compare_integer_real(std::int64_t i, double r) {
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const auto whole = static_cast<std::int64_t>(r);
  if (i != whole) return i < whole ? -1 : 1;
  const double rest = r - static_cast<double>(whole);
  return rest > 0 ? -1 : rest < 0 ? 1 : 0;
}

int compare(const SortValue& a, const SortValue& b) {
  if (a.storage != b.storage) return a.storage < b.storage ? -1 : 1;
  if (a.storage == 0) return 0;
  if (a.storage == 1) {
    if (a.is_integer && b.is_integer) return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
    if (a.is_integer) return compare_integer_real(a.integer, b.real);
    if (b.is_integer) return -compare_integer_real(b.integer, a.real);
    return a.real < b.real ? -1 : a.real > b.real ? 1 : 0;
  }
  const int c = a.bytes.compare(b.bytes);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

struct Ranked {
  SessionBest best;
  SortValue updated_at;
};

// Sessions of one rank: updated_at descending, then engine and session id.
void sort_group(std::vector<Ranked>& group) {
  std::sort(group.begin(), group.end(), [](const Ranked& a, const Ranked& b) {
    if (int c = compare(a.updated_at, b.updated_at)) return c > 0;
    if (a.best.engine != b.best.engine) return a.best.engine < b.best.engine;
    return a.best.session_id < b.best.session_id;
  });
}

// The matches in rank order, sorted a growing chunk at a time, so that a page
// reached within the first thousand matches never sorts the rest.
class RankWalk {
 public:
  explicit RankWalk(Ranking ranking)
      : all_(std::move(ranking.matches)), bound_(ranking.bound), front_(ranking.front) {}
  RankWalk(const RankWalk&) = delete;
  RankWalk& operator=(const RankWalk&) = delete;
  ~RankWalk() { MatchBuffers::shared().give(std::move(all_)); }
  std::size_t size() const { return all_.size(); }
  const RankedId& at(std::size_t i) {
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

 private:
  std::vector<RankedId> all_;
  double bound_;
  std::optional<std::size_t> front_;
  std::size_t sorted_ = 0;
};

// The first `wanted` sessions in the full-text statement's order: best rank
// ascending, then updated_at descending, engine, session id. Matches are taken
// a group of equal rank at a time: a session first met in a group has its best
// rank there, and its best message is its lowest seq in that group. A session
// without a sessions row is left out, as the statement's join leaves it out.
util::Result<std::vector<Ranked>> order_ranked(const db::ReadConnections& readers, RankWalk& walk,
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
  if (out.size() > wanted) out.resize(wanted);
  return out;
}

// The first `wanted` sessions in the LIKE statement's order, each with its
// lowest-seq message holding every pattern. Sessions are asked in rounds that
// double, each round split over the connections, so that a word found in most
// sessions reads a few of them and a rare one still reads them side by side.
util::Result<std::vector<SessionBest>> order_liked(const db::ReadConnections& readers,
                                                   const std::vector<std::string>& patterns, std::size_t wanted) {
  // The statement's order with the join's sessions: updated_at DESC, then engine
  // and session id, compared by SQLite itself.
  std::vector<SessionBest> sessions;
  {
    SQLite::Statement q(readers.conn(0),
                        "SELECT engine, session_id FROM sessions ORDER BY updated_at DESC, engine, session_id");
    while (q.executeStep())
      sessions.push_back({std::string(column_bytes(q.getColumn(0))), std::string(column_bytes(q.getColumn(1))), 0, 0});
  }
  std::string first_match = "SELECT m2.id, m2.seq FROM session_messages m2\n"
                            "WHERE m2.engine = ?1 AND m2.session_id = ?2";
  for (auto& c : like_conditions(2, static_cast<int>(patterns.size()) + 2)) first_match += " AND " + c;
  first_match += "\nORDER BY m2.seq LIMIT 1";
  const std::size_t parts = readers.size();
  std::vector<char> matched(sessions.size(), 0);
  std::vector<SessionBest> out;
  // The first round, on this thread alone, is what a common word needs; the
  // later ones are spread, each thread waking costing more than a few probes.
  for (std::size_t done = 0, round = 2 * wanted; done < sessions.size() && out.size() < wanted; round *= 2) {
    const std::size_t end = std::min(sessions.size(), done + round);
    const std::size_t used = done == 0 ? 1 : parts;
    const std::size_t span = (end - done + used - 1) / used;
    TRY(on_each_connection(used, [&](std::size_t i) {
      const std::size_t from = std::min(end, done + span * i), to = std::min(end, from + span);
      if (from == to) return;
      SQLite::Statement q(readers.conn(i), first_match);
      for (std::size_t p = 0; p < patterns.size(); ++p) q.bind(static_cast<int>(p) + 3, patterns[p]);
      for (std::size_t s = from; s < to; ++s) {
        q.reset();
        q.bind(1, sessions[s].engine);
        q.bind(2, sessions[s].session_id);
        if (!q.executeStep()) continue;
        sessions[s].id = q.getColumn(0).getInt64();
        sessions[s].seq = q.getColumn(1).getInt64();
        matched[s] = 1;
      }
    }));
    for (std::size_t s = done; s < end && out.size() < wanted; ++s)
      if (matched[s]) out.push_back(std::move(sessions[s]));
    done = end;
  }
  return out;
}

// Candidates for the LIKE search. The trigram index already holds every run of
// two characters as the head of a trigram, except where fewer than two
// characters follow it: the last two of a text, or of the part before its
// first NUL, which neither the tokenizer nor LIKE reads past. The two tail
// indexes of session_messages hold exactly those. A word of three characters
// or more is a phrase of the index itself. Each gives a superset of the rows
// its pattern matches, so the LIKE itself still decides every row.

// Beyond this many candidates, or as many as there are sessions, checking them
// one by one costs more than the walk, whose first probes then most likely
// fill the page.
constexpr std::size_t candidate_cap = 8192;

// Whether the index's case folding of the character is known to be LIKE's:
// ASCII, where both fold letters to lower case, and scripts without case.
bool folds_as_like(char32_t c) {
  return (c > 0 && c < 0x80) || (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3FFFF);
}

// Every spelling LIKE takes for the word: each ASCII letter in both cases.
std::vector<std::string> ascii_case_variants(const std::string& word) {
  std::vector<std::string> out{""};
  for (char c : word) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (letter) out.push_back(out[i] + static_cast<char>(c ^ 0x20));
      out[i] += c;
    }
  }
  return out;
}

// The first string above every string that begins with `prefix` (whose last
// byte, the end of a UTF-8 character, is never 0xFF).
std::string past_prefix(std::string prefix) {
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// Reads the first column of each row as an id, at most `cap` + 1 of them.
void read_ids(SQLite::Statement& q, std::vector<std::int64_t>& out, std::size_t cap) {
  for (std::size_t n = 0; n <= cap && q.executeStep(); ++n) out.push_back(q.getColumn(0).getInt64());
}

// A superset of the ids of the messages holding the word, sorted; nothing when
// the index cannot tell or when they are too many to be worth checking.
std::optional<std::vector<std::int64_t>> word_candidates(SQLite::Database& conn, const std::string& word,
                                                        std::size_t cap) {
  std::u32string chars;
  // A NUL ends a pattern for LIKE and a match expression for the index alike.
  if (word.find('\0') != std::string::npos || !util::decode_utf8(word, chars) || chars.empty()) return std::nullopt;
  std::vector<std::int64_t> ids;
  if (chars.size() >= 3) {
    SQLite::Statement q(conn, "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 LIMIT ?2");
    q.bind(1, fts_phrase(word));
    q.bind(2, static_cast<std::int64_t>(cap + 1));
    read_ids(q, ids, cap);
    if (ids.size() > cap) return std::nullopt;
    return ids;
  }
  if (!std::all_of(chars.begin(), chars.end(), folds_as_like)) return std::nullopt;
  std::string folded = word;
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  {
    SQLite::Statement q(conn, "SELECT doc FROM temp.message_trigrams WHERE term >= ?1 AND term < ?2 LIMIT ?3");
    q.bind(1, folded);
    q.bind(2, past_prefix(folded));
    // More instances than the cap may still be fewer messages; the walk answers those too.
    q.bind(3, static_cast<std::int64_t>(cap + 1));
    read_ids(q, ids, cap);
    if (ids.size() > cap) return std::nullopt;
  }
  // The tails: for two characters the last two; for one, either of them.
  SQLite::Statement last_two(conn,
                             "SELECT id FROM session_messages WHERE substr(CAST(text AS TEXT), -2) = ?1 LIMIT ?2");
  SQLite::Statement second_last(
      conn,
      "SELECT id FROM session_messages WHERE substr(CAST(text AS TEXT), -2) >= ?1 AND substr(CAST(text AS TEXT), -2) < ?2 "
      "LIMIT ?3");
  SQLite::Statement last(conn, "SELECT id FROM session_messages WHERE substr(CAST(text AS TEXT), -1) = ?1 LIMIT ?2");
  const auto past_cap = static_cast<std::int64_t>(cap + 1);
  for (auto& spelling : ascii_case_variants(word)) {
    if (chars.size() == 2) {
      last_two.reset();
      last_two.bind(1, spelling);
      last_two.bind(2, past_cap);
      read_ids(last_two, ids, cap);
    } else {
      second_last.reset();
      second_last.bind(1, spelling);
      second_last.bind(2, past_prefix(spelling));
      second_last.bind(3, past_cap);
      read_ids(second_last, ids, cap);
      last.reset();
      last.bind(1, spelling);
      last.bind(2, past_cap);
      read_ids(last, ids, cap);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > cap) return std::nullopt;
  return ids;
}

// The ids every word's candidates share; nothing when no word narrows them.
std::optional<std::vector<std::int64_t>> like_candidates(SQLite::Database& conn, const std::vector<std::string>& words) {
  // Temporary, so the file's schema gains nothing; the read-only connection may
  // add it. Where it cannot, the walk answers as it did before the index.
  try {
    conn.exec(
        "CREATE VIRTUAL TABLE IF NOT EXISTS temp.message_trigrams USING fts5vocab(main, 'messages_fts', 'instance')");
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
  SQLite::Statement sessions(conn, "SELECT count(*) FROM sessions");
  sessions.executeStep();
  const auto session_count = static_cast<std::size_t>(std::max<std::int64_t>(sessions.getColumn(0).getInt64(), 1));
  const auto cap = std::min<std::size_t>(candidate_cap, session_count - 1);
  std::optional<std::vector<std::int64_t>> shared;
  for (auto& word : words) {
    auto ids = word_candidates(conn, word, cap);
    if (!ids) continue;
    if (!shared) {
      shared = std::move(ids);
      continue;
    }
    std::vector<std::int64_t> both;
    std::set_intersection(shared->begin(), shared->end(), ids->begin(), ids->end(), std::back_inserter(both));
    *shared = std::move(both);
  }
  return shared;
}

// The first `wanted` sessions in the LIKE statement's order, from the
// candidates alone: each candidate is checked against every pattern, a
// session's best is its lowest seq, and sessions without a sessions row drop
// out as the statement's join drops them.
util::Result<std::vector<SessionBest>> order_candidates(const db::ReadConnections& readers,
                                                        const std::vector<std::string>& patterns,
                                                        const std::vector<std::int64_t>& ids, std::size_t wanted) {
  std::string check = "SELECT m2.engine, m2.session_id, m2.seq FROM session_messages m2 WHERE m2.id = ?1";
  for (auto& c : like_conditions(1, static_cast<int>(patterns.size()) + 1)) check += " AND " + c;
  const std::size_t parts = ids.size() < 1024 ? 1 : readers.size();
  const std::size_t span = (ids.size() + parts - 1) / parts;
  std::vector<std::vector<SessionBest>> found(parts);
  TRY(on_each_connection(parts, [&](std::size_t p) {
    SQLite::Statement q(readers.conn(p), check);
    for (std::size_t k = 0; k < patterns.size(); ++k) q.bind(static_cast<int>(k) + 2, patterns[k]);
    for (std::size_t k = std::min(ids.size(), span * p), to = std::min(ids.size(), k + span); k < to; ++k) {
      q.reset();
      q.bind(1, ids[k]);
      if (!q.executeStep()) continue;
      found[p].push_back({std::string(column_bytes(q.getColumn(0))), std::string(column_bytes(q.getColumn(1))),
                          q.getColumn(2).getInt64(), ids[k]});
    }
  }));
  std::unordered_map<std::string, SessionBest> bests;
  std::string key;
  for (auto& part : found)
    for (auto& m : part) {
      session_key(key, m.engine, m.session_id);
      auto [it, fresh] = bests.try_emplace(key);
      if (fresh)
        it->second = std::move(m);
      else if (m.seq < it->second.seq)
        it->second.seq = m.seq, it->second.id = m.id;
    }
  SQLite::Statement updated(readers.conn(0), "SELECT updated_at FROM sessions WHERE engine = ?1 AND session_id = ?2");
  std::vector<Ranked> sessions;
  for (auto& [k, best] : bests) {
    updated.reset();
    updated.bind(1, best.engine);
    updated.bind(2, best.session_id);
    if (updated.executeStep()) sessions.push_back({std::move(best), sort_value(updated.getColumn(0))});
  }
  sort_group(sessions);
  std::vector<SessionBest> out;
  for (std::size_t i = 0; i < sessions.size() && out.size() < wanted; ++i) out.push_back(std::move(sessions[i].best));
  return out;
}

// read_row's columns for the message whose id is ?1; the full-text one takes
// the match expression as ?2 for its snippet.
constexpr const char* full_text_hit =
    "SELECT m.engine, m.session_id, m.role,\n"
    "snippet(messages_fts, 0, char(1), char(2), '\xE2\x80\xA6', 24),\n"
    "s.workspace_path, w.name, s.title, s.custom_title, s.updated_at\n"
    "FROM messages_fts JOIN session_messages m ON m.id = messages_fts.rowid\n"
    "JOIN sessions s ON s.engine = m.engine AND s.session_id = m.session_id\n"
    "LEFT JOIN workspaces w ON w.path = s.workspace_path\n"
    "WHERE messages_fts.rowid = ?1 AND messages_fts MATCH ?2";
constexpr const char* like_hit =
    "SELECT m.engine, m.session_id, m.role, m.text,\n"
    "s.workspace_path, w.name, s.title, s.custom_title, s.updated_at\n"
    "FROM session_messages m\n"
    "JOIN sessions s ON s.engine = m.engine AND s.session_id = m.session_id\n"
    "LEFT JOIN workspaces w ON w.path = s.workspace_path\n"
    "WHERE m.id = ?1";

util::Result<std::vector<SearchRow>> search_rows(const db::ReadConnections& readers,
                                                 const std::vector<std::string>& words, bool full_text,
                                                 std::int64_t fetch, std::int64_t skip, Aside& aside) {
  SQLite::Database& conn = readers.conn(0);
  const auto wanted = static_cast<std::size_t>(skip + fetch);
  std::vector<std::int64_t> ids;
  std::string match;
  if (full_text) {
    for (auto& w : words) match += (match.empty() ? "" : " ") + fts_phrase(w);
    if (auto bounds = id_bounds(readers)) {
      std::vector<std::string> phrases;
      for (auto& w : words) phrases.push_back(fts_phrase(w));
      RankWalk walk(TRY(rank_matches(readers, phrases, *bounds, aside)));
      for (auto& r : TRY(order_ranked(readers, walk, wanted))) ids.push_back(r.best.id);
    }
  } else {
    std::vector<std::string> patterns;
    for (auto& w : words) patterns.push_back(like_pattern(w));
    auto candidates = like_candidates(conn, words);
    auto sessions = candidates ? TRY(order_candidates(readers, patterns, *candidates, wanted))
                               : TRY(order_liked(readers, patterns, wanted));
    for (auto& s : sessions) ids.push_back(s.id);
  }
  const std::size_t first = std::min(ids.size(), static_cast<std::size_t>(skip));
  const std::size_t rows = ids.size() - first;
  // A full-text row's snippet costs a probe of the index: the rows are read
  // side by side, and taken in their order after.
  const std::size_t parts = full_text && rows >= 8 ? readers.size() : 1;
  std::vector<std::optional<util::Result<SearchRow>>> read(rows);
  TRY(on_each_connection(parts, [&](std::size_t p) {
    SQLite::Statement q(readers.conn(p), full_text ? full_text_hit : like_hit);
    for (std::size_t k = p; k < rows; k += parts) {
      q.reset();
      q.bind(1, ids[first + k]);
      if (full_text) q.bind(2, match);
      // Always found: the matches and the rows are read on one state of the index.
      if (!q.executeStep()) continue;
      read[k] = read_row(q);
      if (!*read[k]) return;
    }
  }));
  std::vector<SearchRow> out;
  for (auto& row : read) {
    if (!row) continue;
    if (!*row) return util::fail(row->error());
    out.push_back(std::move(**row));
  }
  return out;
}

}  // namespace

void to_json(dispatch::json& j, const SnippetPart& part) {
  j = dispatch::json::object();
  j["text"] = part.text;
  j["marked"] = part.marked;
}

void to_json(dispatch::json& j, const MessageSearchHit& h) {
  auto opt = [](const auto& v) { return util::json_or_null<dispatch::json>(v); };
  j = dispatch::json::object();
  j["engine"] = h.engine;
  j["sessionId"] = h.session_id;
  j["workspacePath"] = h.workspace_path;
  j["workspaceName"] = opt(h.workspace_name);
  j["title"] = h.title;
  j["customTitle"] = opt(h.custom_title);
  j["updatedAt"] = opt(h.updated_at);
  j["role"] = h.role;
  j["snippet"] = h.snippet;
}

void to_json(dispatch::json& j, const MessageSearchPage& p) {
  j = dispatch::json::object();
  j["hits"] = p.hits;
  j["hasMore"] = p.has_more;
  j["pending"] = p.pending;
  j["elapsedUs"] = p.elapsed_us;
  j["totalMessages"] = p.total_messages;
}

std::string fts_phrase(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string like_pattern(std::string_view word) {
  std::string out = "%";
  for (char c : word) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

std::optional<std::size_t> find_chars(const std::u32string& haystack, const std::u32string& needle) {
  auto at = haystack.find(needle);
  if (at == std::u32string::npos) return std::nullopt;
  return at;
}

std::vector<SnippetPart> like_snippet(std::string_view text, const std::vector<std::u32string>& folded_words) {
  const std::u32string folded = util::fold_chars(text);
  const auto offsets = char_offsets(text);
  const std::size_t length = folded.size();
  std::optional<std::size_t> first;
  for (auto& word : folded_words)
    if (auto at = find_chars(folded, word)) first = first ? std::min(*first, *at) : *at;
  std::vector<SnippetPart> parts;
  if (!first) {
    push_part(parts, text, offsets, 0, std::min(length, window_chars), false);
    return parts;
  }
  const std::size_t start = *first >= context_before ? *first - context_before : 0;
  const std::size_t end = std::min(length, *first + window_chars);
  const std::u32string window = folded.substr(start, end - start);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (auto& word : folded_words) {
    if (word.empty()) continue;
    for (std::size_t at = window.find(word); at != std::u32string::npos; at = window.find(word, at + word.size()))
      ranges.emplace_back(at, at + word.size());
  }
  std::sort(ranges.begin(), ranges.end());
  std::size_t cursor = 0;
  for (auto [from, to] : ranges) {
    if (from < cursor) continue;
    push_part(parts, text, offsets, start + cursor, start + from, false);
    push_part(parts, text, offsets, start + from, start + to, true);
    cursor = to;
  }
  push_part(parts, text, offsets, start + cursor, end, false);
  // The ellipses stand apart: never merged with the text beside them.
  if (*first > context_before) parts.insert(parts.begin(), SnippetPart{std::string(ellipsis), false});
  if (end < length) parts.push_back({std::string(ellipsis), false});
  return parts;
}

// A read transaction on a search connection. Begun by a read, so the state it
// sees is fixed from the constructor on.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(SQLite::Database& conn) : conn_(conn) {
    // A transaction a failed search left open would fix the old state for good.
    if (!sqlite3_get_autocommit(conn_.getHandle())) conn_.exec("ROLLBACK");
    conn_.exec("BEGIN");
    try {
      conn_.exec("SELECT 1 FROM sqlite_schema LIMIT 1");
    } catch (const std::exception&) {
      conn_.exec("ROLLBACK");
      throw;
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() {
    try {
      conn_.exec("COMMIT");
    } catch (const std::exception&) {
      // A read transaction holds nothing to keep; the next BEGIN starts afresh.
    }
  }

 private:
  SQLite::Database& conn_;
};

// The connections a search spreads over: one for each processor this process
// may run on, up to four. More threads than processors only take turns.
std::size_t search_connections() {
  std::size_t cpus = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&allowed));
  return std::clamp<std::size_t>(cpus, 1, 4);
}

// Runs work on the search's connections, each in a read transaction, all begun
// on one state of the database.
template <typename Work>
auto on_one_state(db::Db& db, Work work) -> decltype(work(std::declval<const db::ReadConnections&>())) {
  using Answer = decltype(work(std::declval<const db::ReadConnections&>()));
  // Everything runs on read-only connections: a search over a large index
  // takes long, and commands waiting for the main connection must not wait for it.
  auto readers = TRY(db.read_connections(search_connections()));
  return sql::guarded([&]() -> Answer {
    std::vector<std::unique_ptr<ReadSnapshot>> snapshots;
    {
      // Every write of this process goes through the main connection under its
      // lock, so while it is held no commit can fall between the snapshots.
      std::optional<db::Locked> writes;
      if (readers.size() > 1) writes.emplace(db.lock());
      for (std::size_t i = 0; i < readers.size(); ++i)
        snapshots.push_back(std::make_unique<ReadSnapshot>(readers.conn(i)));
    }
    return work(static_cast<const db::ReadConnections&>(readers));
  });
}

util::Result<MessageSearchPage> query(db::Db& db, std::string_view text, std::optional<std::uint32_t> limit,
                                      std::optional<std::uint32_t> offset) {
  const std::string_view trimmed = util::trim_unicode_space_view(text);
  const std::int64_t page_size = std::clamp<std::int64_t>(limit.value_or(20), 1, 100);
  const std::int64_t skip = offset.value_or(0);
  return on_one_state(db, [&](const db::ReadConnections& readers) -> util::Result<MessageSearchPage> {
    MessageSearchPage page;
    // The totals, read on the search's state, beside the search where it leaves a connection idle,
    // unless they are held from a search on the same state.
    util::Result<std::int64_t> total = 0, pending = 0;
    sqlite3* first = readers.conn(0).getHandle();
    HeldTotals* held = nullptr;
    if (Held* here = HeldByConnection::of(first)) held = &here->totals;
    const auto state = read_state(first);
    Aside totals;
    if (held && held->version == state.first && held->own_changes == state.second) {
      total = held->messages;
      pending = held->pending;
    } else {
      if (held) held->version = -1;
      totals.work = [&](SQLite::Database& conn) {
        SQLite::Statement count(conn, "SELECT COUNT(*) FROM session_messages");
        count.executeStep();
        total = sql::integer(count.getColumn(0));
        if (total) pending = count_pending(conn);
        if (held && total && pending)
          *held = {state.first, state.second, *total, *pending};
      };
    }
    if (!trimmed.empty()) {
      const auto started = std::chrono::steady_clock::now();
      const auto words = split_words(trimmed);
      std::vector<std::u32string> folded;
      bool all_long = true;
      for (auto& w : words) {
        folded.push_back(util::fold_chars(w));
        if (folded.back().size() < 3) all_long = false;
      }
      auto rows = TRY(search_rows(readers, words, all_long, page_size + 1, skip, totals));
      page.has_more = static_cast<std::int64_t>(rows.size()) > page_size;
      if (page.has_more) rows.resize(static_cast<std::size_t>(page_size));
      for (auto& row : rows) {
        row.hit.snippet = all_long ? snippet_parts(row.snippet_source) : like_snippet(row.snippet_source, folded);
        page.hits.push_back(std::move(row.hit));
      }
      auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
      page.elapsed_us = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
    }
    totals.run(readers.conn(0));
    page.total_messages = TRY(std::move(total));
    page.pending = TRY(std::move(pending));
    return page;
  });
}

std::uint64_t index_phrase_reads() { return index_reads.load(std::memory_order_relaxed); }

util::Result<std::vector<std::pair<std::int64_t, double>>> match_ranks(db::Db& db, std::string_view text) {
  const auto words = split_words(util::trim_unicode_space_view(text));
  using Ranks = std::vector<std::pair<std::int64_t, double>>;
  return on_one_state(db, [&](const db::ReadConnections& readers) -> util::Result<Ranks> {
    Ranks out;
    auto bounds = id_bounds(readers);
    if (!bounds || words.empty()) return out;
    std::vector<std::string> phrases;
    for (auto& w : words) phrases.push_back(fts_phrase(w));
    Aside none;
    auto ranking = TRY(rank_matches(readers, phrases, *bounds, none));
    for (auto& r : ranking.matches) out.emplace_back(r.id, r.rank);
    std::sort(out.begin(), out.end());
    return out;
  });
}

}  // namespace history::search
