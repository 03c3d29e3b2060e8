#include "history/message_search.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "core/runtime.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "history/message_fanout.hpp"
#include "history/message_like.hpp"
#include "history/message_ranking.hpp"
#include "history/search.hpp"
#include "history/search_clauses.hpp"
#include "util/json_member.hpp"
#include "util/lowercase.hpp"
#include "util/utf8.hpp"

namespace history::search {

namespace sql = db::sql;

namespace detail {

// The engine's length first, so no two (engine, session) pairs share a key.
void session_key(std::string& key, std::string_view engine, std::string_view session_id) {
  const std::uint64_t engine_size = engine.size();
  key.assign(reinterpret_cast<const char*>(&engine_size), sizeof engine_size);
  key.append(engine).append(session_id);
}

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

namespace {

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

}  // namespace

// Sessions of one rank: updated_at descending, then engine and session id.
void sort_group(std::vector<Ranked>& group) {
  std::sort(group.begin(), group.end(), [](const Ranked& a, const Ranked& b) {
    if (int c = compare(a.updated_at, b.updated_at)) return c > 0;
    if (a.best.engine != b.best.engine) return a.best.engine < b.best.engine;
    return a.best.session_id < b.best.session_id;
  });
}

namespace {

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
      // A page near the start needs only the best matches of a phrase; a walk
      // that runs past them ranks every match.
      std::optional<std::vector<Ranked>> sessions;
      if (wanted * 8 <= first_run)
        if (std::optional<Ranking> best = TRY(rank_best_matches(readers, phrases, *bounds, aside))) {
          RankWalk walk(std::move(*best));
          sessions = TRY(order_ranked(readers, walk, wanted));
        }
      if (!sessions) {
        RankWalk walk(TRY(rank_matches_held(readers, phrases, *bounds, aside)));
        sessions = TRY(order_ranked(readers, walk, wanted));
      }
      for (auto& r : *sessions) ids.push_back(r.best.id);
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

}  // namespace detail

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

util::Result<MessageSearchPage> query(db::Db& db, std::string_view text, std::optional<std::uint32_t> limit,
                                      std::optional<std::uint32_t> offset) {
  const std::string_view trimmed = util::trim_unicode_space_view(text);
  const std::int64_t page_size = std::clamp<std::int64_t>(limit.value_or(20), 1, 100);
  const std::int64_t skip = offset.value_or(0);
  return detail::on_one_state(db, [&](const db::ReadConnections& readers) -> util::Result<MessageSearchPage> {
    MessageSearchPage page;
    // The totals, read on the search's state, beside the search where it leaves a connection idle,
    // unless they are held from a search on the same state.
    util::Result<std::int64_t> total = 0, pending = 0;
    sqlite3* first = readers.conn(0).getHandle();
    detail::HeldTotals* held = nullptr;
    if (detail::Held* here = detail::held_of(first)) held = &here->totals;
    const auto state = TRY(detail::read_state(first));
    detail::Aside totals;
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
      const auto words = detail::split_words(trimmed);
      std::vector<std::u32string> folded;
      bool all_long = true;
      for (auto& w : words) {
        folded.push_back(util::fold_chars(w));
        if (folded.back().size() < 3) all_long = false;
      }
      auto rows = TRY(detail::search_rows(readers, words, all_long, page_size + 1, skip, totals));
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

void release_when_idle(const std::shared_ptr<db::Db>& db) {
  static std::atomic<std::uint64_t> searches{0};
  const std::uint64_t mine = ++searches;
  runtime::spawn_after(std::chrono::seconds(2), [weak = std::weak_ptr<db::Db>(db), mine] {
    if (searches.load() != mine) return;
    runtime::spawn_blocking([weak, mine] {
      auto db = weak.lock();
      // A search running holds the connections: it asks again when it ends.
      if (!db || searches.load() != mine || !db->close_read_connections()) return;
      db->release_cached_pages();
      runtime::give_back_free_memory();
    });
  });
}

util::Result<std::vector<std::pair<std::int64_t, double>>> match_ranks(db::Db& db, std::string_view text) {
  const auto words = detail::split_words(util::trim_unicode_space_view(text));
  using Ranks = std::vector<std::pair<std::int64_t, double>>;
  return detail::on_one_state(db, [&](const db::ReadConnections& readers) -> util::Result<Ranks> {
    Ranks out;
    auto bounds = detail::id_bounds(readers);
    if (!bounds || words.empty()) return out;
    std::vector<std::string> phrases;
    for (auto& w : words) phrases.push_back(fts_phrase(w));
    detail::Aside none;
    auto ranking = TRY(detail::rank_matches(readers, phrases, *bounds, none));
    for (auto& r : ranking.matches) out.emplace_back(r.id, r.rank);
    std::sort(out.begin(), out.end());
    return out;
  });
}

}  // namespace history::search
