#include "history/message_like.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>

#include "history/message_fanout.hpp"
#include "history/message_search.hpp"
#include "history/search_clauses.hpp"
#include "util/utf8.hpp"

namespace history::search::detail {

namespace {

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

}  // namespace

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

}  // namespace history::search::detail
