// The message search's own text work: LIKE snippets around the first match,
// the FTS phrase and LIKE pattern of a word, and the character fold. And the
// full-text ranking against the one statement it replaces, on a real app.db.
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/sql.hpp"
#include "history/message_fanout.hpp"
#include "history/message_search.hpp"
#include "history/search.hpp"
#include "support/temp_home.hpp"
#include "util/lowercase.hpp"

namespace {

namespace hs = history::search;

std::string render(const std::vector<hs::SnippetPart>& parts) {
  std::string out;
  for (auto& p : parts) out += p.marked ? "[" + p.text + "]" : "(" + p.text + ")";
  return out;
}

TEST(MessageSearch, LikeSnippets) {
  const std::string x60(60, 'x'), x61(61, 'x'), y200(200, 'y');
  struct Case {
    std::string label, text;
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {"match at character 60", x60 + "ab", {"ab"}, "(" + x60 + ")[ab]"},
      {"match at character 61", x61 + "ab", {"ab"}, "(…)(" + std::string(60, 'x') + ")[ab]"},
      {"message ends 120 characters after the match", "ab" + std::string(118, 'y'), {"ab"},
       "[ab](" + std::string(118, 'y') + ")"},
      {"message goes on past the window", "ab" + y200, {"ab"}, "[ab](" + std::string(118, 'y') + ")(…)"},
      {"folded match keeps its own case", "say ABc", {"ab"}, "(say )[AB](c)"},
      {"non-ASCII fold", "ÜBER über", {"über"}, "[ÜBER]( )[über]"},
      {"overlapping matches", "abcd", {"abc", "bcd"}, "[abc](d)"},
      {"adjacent matches merge", "abcd", {"ab", "cd"}, "[abcd]"},
      {"every match marked", "ab ab", {"ab"}, "[ab]( )[ab]"},
      {"no word found", y200, {"zz"}, "(" + std::string(120, 'y') + ")"},
      {"characters, not bytes", "你好你好ab", {"ab"}, "(你好你好)[ab]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::u32string> folded;
    for (auto& w : c.words) folded.push_back(util::fold_chars(w));
    EXPECT_EQ(render(hs::like_snippet(c.text, folded)), c.want);
  }
}

TEST(MessageSearch, WordsAsPhrasesAndPatterns) {
  EXPECT_EQ(hs::fts_phrase("say\"hi"), "\"say\"\"hi\"");
  EXPECT_EQ(hs::like_pattern("5%_a\\b"), "%5\\%\\_a\\\\b%");
  EXPECT_EQ(util::fold_chars("ÀbΣ"), U"àbσ");
  EXPECT_EQ(util::fold_chars("\xC4\xB0").size(), 1u);  // İ folds to one character
}

// The full-text search as one statement: it numbers every match of every
// session and keeps the first of each. The search must answer exactly the rows
// of these statements.
const char* const ranking_statement = R"sql(
WITH matched AS (
SELECT rowid, bm25(messages_fts) AS rank
FROM messages_fts WHERE messages_fts MATCH ?1
),
best AS (
SELECT m.id, m.engine, m.session_id, m.role, k.rank,
ROW_NUMBER() OVER (
PARTITION BY m.engine, m.session_id
ORDER BY k.rank, m.seq
) AS rn
FROM matched k JOIN session_messages m ON m.id = k.rowid
)
SELECT b.engine, b.session_id, b.role,
snippet(messages_fts, 0, char(1), char(2), '…', 24),
s.workspace_path, w.name, s.title, s.custom_title, s.updated_at
FROM best b
JOIN messages_fts ON messages_fts.rowid = b.id AND messages_fts MATCH ?1
JOIN sessions s ON s.engine = b.engine AND s.session_id = b.session_id
LEFT JOIN workspaces w ON w.path = s.workspace_path
WHERE b.rn = 1
ORDER BY b.rank ASC, s.updated_at DESC, b.engine, b.session_id
LIMIT ?2 OFFSET ?3)sql";

std::vector<std::u32string> folded_words(const std::vector<std::string>& words) {
  std::vector<std::u32string> out;
  for (auto& w : words) out.push_back(util::fold_chars(w));
  return out;
}

// The LIKE search as one statement, for queries with a word of two characters or fewer.
std::string like_statement(int n) {
  std::string conditions;
  for (int i = 1; i <= n; ++i) conditions += fmt::format("{}m2.text LIKE ?{} ESCAPE '\\'", i > 1 ? " AND " : "", i);
  return fmt::format(
      "SELECT m.engine, m.session_id, m.role, m.text,\n"
      "s.workspace_path, w.name, s.title, s.custom_title, s.updated_at\n"
      "FROM (\n"
      "SELECT m2.*, ROW_NUMBER() OVER (\n"
      "PARTITION BY m2.engine, m2.session_id ORDER BY m2.seq\n"
      ") AS rn\n"
      "FROM session_messages m2\n"
      "WHERE {}\n"
      ") m\n"
      "JOIN sessions s ON s.engine = m.engine AND s.session_id = m.session_id\n"
      "LEFT JOIN workspaces w ON w.path = s.workspace_path\n"
      "WHERE m.rn = 1\n"
      "ORDER BY s.updated_at DESC, m.engine, m.session_id\n"
      "LIMIT ?{} OFFSET ?{}",
      conditions, n + 1, n + 2);
}

// The statement's page as the search's JSON (hits and hasMore), or "failed"
// when a row on it does not decode, as the search fails then.
std::string reference_page(db::Db& db, const std::string& query, std::uint32_t limit, std::uint32_t offset) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < query.size();) {
    auto end = query.find(' ', at);
    if (end == std::string::npos) end = query.size();
    words.push_back(query.substr(at, end - at));
    at = end + 1;
  }
  bool all_long = true;
  for (auto& w : words) all_long = all_long && util::fold_chars(w).size() >= 3;
  const int n = static_cast<int>(words.size());
  const std::int64_t page_size = std::clamp<std::int64_t>(limit, 1, 100);
  auto locked = db.lock();
  SQLite::Statement q(locked.conn(), all_long ? std::string(ranking_statement) : like_statement(n));
  if (all_long) {
    std::string match;
    for (auto& w : words) match += (match.empty() ? "" : " ") + hs::fts_phrase(w);
    q.bind(1, match);
    q.bind(2, page_size + 1);
    q.bind(3, static_cast<std::int64_t>(offset));
  } else {
    for (int i = 0; i < n; ++i) q.bind(i + 1, hs::like_pattern(words[static_cast<std::size_t>(i)]));
    q.bind(n + 1, page_size + 1);
    q.bind(n + 2, static_cast<std::int64_t>(offset));
  }
  std::vector<hs::MessageSearchHit> hits;
  while (q.executeStep()) {
    hs::MessageSearchHit h;
    h.engine = q.getColumn(0).getString();
    h.session_id = q.getColumn(1).getString();
    h.role = q.getColumn(2).getString();
    h.snippet = all_long ? hs::snippet_parts(q.getColumn(3).getString())
                         : hs::like_snippet(q.getColumn(3).getString(), folded_words(words));
    h.workspace_path = q.getColumn(4).getString();
    if (!q.getColumn(5).isNull()) h.workspace_name = q.getColumn(5).getString();
    h.title = q.getColumn(6).getString();
    if (!q.getColumn(7).isNull()) h.custom_title = q.getColumn(7).getString();
    auto updated = db::sql::opt_integer(q.getColumn(8));
    if (!updated) return "failed";
    h.updated_at = *updated;
    hits.push_back(std::move(h));
  }
  const bool more = static_cast<std::int64_t>(hits.size()) > page_size;
  if (more) hits.resize(static_cast<std::size_t>(page_size));
  dispatch::json j = hits;
  return dispatch::json({{"hits", j}, {"hasMore", more}}).dump();
}

std::string searched_page(db::Db& db, const std::string& query, std::uint32_t limit, std::uint32_t offset) {
  auto page = hs::query(db, query, limit, offset);
  if (!page) return "failed";
  dispatch::json j = *page;
  return dispatch::json({{"hits", j["hits"]}, {"hasMore", j["hasMore"]}}).dump();
}

class RankingEquivalence : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open_with_schema(dir / "app.db");
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
  }
  // Seeds through the main connection; foreign keys off so messages of a
  // session without a sessions row can be seeded too.
  void exec(const std::string& sql, const std::vector<nlohmann::json>& rows) {
    auto locked = db->lock();
    SQLite::Statement q(locked.conn(), sql);
    for (auto& row : rows) {
      q.reset();
      q.clearBindings();
      for (std::size_t i = 0; i < row.size(); ++i) {
        const auto& v = row[i];
        const int at = static_cast<int>(i) + 1;
        if (v.is_null()) q.bind(at);
        else if (v.is_number_integer()) q.bind(at, v.get<std::int64_t>());
        else if (v.is_number_float()) q.bind(at, v.get<double>());
        else q.bind(at, v.get<std::string>());
      }
      q.exec();
    }
  }
  void seed(const std::vector<nlohmann::json>& sessions, const std::vector<nlohmann::json>& messages) {
    {
      auto locked = db->lock();
      locked.conn().exec("PRAGMA foreign_keys=OFF; BEGIN");
    }
    exec("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, title, "
         "updated_at) VALUES(?1, ?2, ?3, '/t', 1, 1, ?2, ?4)",
         sessions);
    exec("INSERT INTO session_messages(engine, session_id, seq, role, text) VALUES(?1, ?2, ?3, ?4, ?5)", messages);
    auto locked = db->lock();
    locked.conn().exec("COMMIT; PRAGMA foreign_keys=ON");
  }
  // Sessions c0, c1, ... updated at random below `updated_below`, and
  // messages in sessions drawn at random, each "word" and then `least` words
  // and fewer than `spread` more: "word" one time in `odds`, "filler" else.
  void seed_word_and_filler(unsigned rng_seed, int sessions, int messages, unsigned updated_below, unsigned least,
                            unsigned spread, unsigned odds) {
    std::mt19937 rng(rng_seed);
    std::vector<nlohmann::json> session_rows, message_rows;
    for (int s = 0; s < sessions; ++s)
      session_rows.push_back({"claude", fmt::format("c{}", s), "/ws", static_cast<int>(rng() % updated_below)});
    for (int m = 0; m < messages; ++m) {
      std::string text = "word";
      for (unsigned w = 0, n = least + rng() % spread; w < n; ++w) text += rng() % odds ? " filler" : " word";
      message_rows.push_back({"claude", fmt::format("c{}", rng() % static_cast<unsigned>(sessions)), m, "user", text});
    }
    seed(session_rows, message_rows);
  }
  void expect_same(const std::vector<std::string>& queries) {
    for (auto& query : queries)
      for (std::uint32_t limit : {0u, 1u, 3u, 20u, 100u})
        for (std::uint32_t offset : {0u, 1u, 2u, 7u, 40u, 300u}) {
          SCOPED_TRACE(fmt::format("{} limit {} offset {}", query, limit, offset));
          EXPECT_EQ(searched_page(*db, query, limit, offset), reference_page(*db, query, limit, offset));
        }
  }

  // The session ids of the search's first page, in its order.
  std::vector<std::string> sessions_of(const std::string& query) {
    auto page = hs::query(*db, query, 100, 0);
    EXPECT_TRUE(page) << page.error();
    std::vector<std::string> out;
    if (page)
      for (auto& h : page->hits) out.push_back(h.session_id);
    return out;
  }
  // Every match's rank as the search finds it, against bm25(), bit for bit.
  void expect_bm25_ranks(const std::vector<std::string>& queries) {
    for (const std::string& query : queries) {
      SCOPED_TRACE(query);
      std::string match;
      for (std::size_t at = 0; at < query.size();) {
        auto end = std::min(query.find(' ', at), query.size());
        match += (match.empty() ? "" : " ") + hs::fts_phrase(query.substr(at, end - at));
        at = end + 1;
      }
      std::vector<std::pair<std::int64_t, double>> expected;
      {
        auto locked = db->lock();
        SQLite::Statement q(locked.conn(), "SELECT rowid, bm25(messages_fts) FROM messages_fts\n"
                                           "WHERE messages_fts MATCH ?1 ORDER BY rowid");
        q.bind(1, match);
        while (q.executeStep()) expected.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getDouble());
      }
      const std::uint64_t reads_before = hs::index_phrase_reads();
      auto got = hs::match_ranks(*db, query);
      ASSERT_TRUE(got) << got.error();
      // One word is read from the index's own pages, unless the index is not one that reader knows.
      if (query.find(' ') == std::string::npos) {
        EXPECT_EQ(hs::index_phrase_reads() > reads_before, index_known) << "read from the index's pages";
      }
      ASSERT_EQ(got->size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ((*got)[i].first, expected[i].first);
        ASSERT_EQ(std::bit_cast<std::uint64_t>((*got)[i].second), std::bit_cast<std::uint64_t>(expected[i].second))
            << "message " << expected[i].first << ": " << (*got)[i].second << " against " << expected[i].second;
      }
    }
  }
  void run(const std::string& sql) {
    auto locked = db->lock();
    locked.conn().exec(sql);
  }

  testing_support::ScratchDir dir{"ranking"};
  std::shared_ptr<db::Db> db;
  bool index_known = true;
};

// Many sessions with many matches each, equal ranks within and between
// sessions (repeated texts), equal and absent updated_at, several engines, and
// sessions whose messages have no sessions row.
TEST_F(RankingEquivalence, RandomCorpusWithTies) {
  std::mt19937 rng(38);
  const char* const words[] = {"alpha", "beta", "gamma", "alphabet", "filler", "delta"};
  const char* const engines[] = {"claude", "codex", "pi"};
  std::vector<nlohmann::json> sessions, messages;
  for (int s = 0; s < 90; ++s) {
    std::string engine = engines[s % 3], id = fmt::format("s{}", s / 3);
    nlohmann::json updated = rng() % 4 == 0 ? nlohmann::json(nullptr) : nlohmann::json(rng() % 4);
    if (s % 17 != 5) sessions.push_back({engine, id, s % 2 ? "/ws" : "/other", updated});
    const int count = static_cast<int>(rng() % 30);
    for (int m = 0; m < count; ++m) {
      std::string text;
      for (unsigned w = 0, n = 1 + rng() % 4; w < n; ++w) text += std::string(w ? " " : "") + words[rng() % 6];
      messages.push_back({engine, id, m, rng() % 2 ? "user" : "assistant", text});
    }
  }
  seed(sessions, messages);
  exec("INSERT INTO workspaces(id, path, name) VALUES('w', '/ws', 'WS')", {nlohmann::json::array()});
  expect_same({"alpha", "beta", "alpha beta", "alphabet", "lph", "mma delta", "nothing", "ph", "al ta", "a",
               "zq"});
}

// The kinds of query users type, over one corpus: a rare word, a common word,
// a word in every message, three words, two ASCII letters and two CJK
// characters (the last two through LIKE), planted at different rates, at the
// start and the end of texts, in capitals, and in sessions of very different
// lengths, some without a sessions row.
TEST_F(RankingEquivalence, QueryClassesOverOneCorpus) {
  std::mt19937 rng(86);
  const char* const fillers[] = {"w1x1", "w2x22", "w3x333", "lorem", "ipsum", "QXa", "q x", "测", "试验"};
  std::vector<nlohmann::json> sessions, messages;
  int n = 0;
  for (int s = 0; s < 150; ++s) {
    const std::string engine = s % 5 == 0 ? "codex" : "claude", id = fmt::format("k{}", s);
    nlohmann::json updated = rng() % 6 == 0 ? nlohmann::json(nullptr) : nlohmann::json(rng() % 40);
    if (s % 23 != 4) sessions.push_back({engine, id, "/ws", updated});
    const int count = s % 7 == 0 ? 60 : static_cast<int>(rng() % 12);
    for (int m = 0; m < count; ++m, ++n) {
      std::string text = rng() % 3 ? "the" : "The";
      for (unsigned w = 0, k = rng() % 6; w < k; ++w) text += std::string(" ") + fillers[rng() % 9];
      if (n % 97 == 3) text += " zebrafish";
      if (n % 5 == 1) text += rng() % 2 ? " function" : " FUNCTION function";
      if (n % 13 == 7) text += " open file error";
      if (n % 11 == 5) text = (rng() % 2 ? "测试 " : "") + text + " 测试结果";
      if (n % 17 == 9) text = rng() % 2 ? "qx " + text : text + " QX";
      if (n % 29 == 0) text = "the";
      messages.push_back({engine, id, m * 2 + 1, m % 2 ? "assistant" : "user", text});
    }
  }
  seed(sessions, messages);
  expect_same({"zebrafish", "function", "the", "open file error", "测试", "qx", "QX", "测", "t", "the qx",
               "the function", "function error"});
}

// The search ranks without bm25(): every match's rank must be the very double
// bm25() gives it, over texts whose sizes take one, two and three bytes in the
// index, a word in every row (its weight held just above zero), a rare word
// (sizes looked up one by one), a phrase found many times in one text,
// several words, a repeated word and non-ASCII text.
TEST_F(RankingEquivalence, RanksAreBm25BitForBit) {
  std::mt19937 rng(25);
  const char* const words[] = {"alpha", "beta", "gamma", "ALPHA", "測試資料", "filler words"};
  std::vector<nlohmann::json> messages;
  for (int m = 0; m < 600; ++m) {
    std::string text = "common";
    for (unsigned w = 0, n = rng() % (m % 50 == 0 ? 300 : 9); w < n; ++w) text += std::string(" ") + words[rng() % 6];
    if (m % 97 == 3) text += " rareword";
    if (m == 7) text += " " + std::string(20'000, 'z') + " alpha";
    messages.push_back({"claude", fmt::format("r{}", m % 13), m, "user", text});
  }
  seed({{"claude", "r0", "/ws", 1}}, messages);
  expect_bm25_ranks({"common", "alpha", "rareword", "zzz", "alpha beta", "common alpha alpha", "測試資料",
                     "beta 測試資料 words", "absent", "alpha absent"});
}

// The sizes of a one-word query are read ahead, a range of ids at a time,
// while its matches are walked, and the rest looked up: ranks must not move
// where the ids have gaps (deleted messages, a deleted run of them), for a
// word in every row, words dense enough for the sizes to be read through,
// one just too sparse for that, and a rare one.
TEST_F(RankingEquivalence, RanksHoldWhereIdsHaveGaps) {
  std::mt19937 rng(87);
  const char* const words[] = {"alpha", "beta", "gamma", "delta", "filler words"};
  std::vector<nlohmann::json> messages;
  for (int m = 0; m < 4000; ++m) {
    std::string text = "common";
    for (unsigned w = 0, n = rng() % 12; w < n; ++w) text += std::string(" ") + words[rng() % 5];
    if (m % 6 == 1) text += " sixth";
    if (m % 10 == 3) text += " tenth";
    if (m % 331 == 7) text += " rareword";
    messages.push_back({"claude", fmt::format("g{}", m % 17), m, "user", text});
  }
  seed({{"claude", "g0", "/ws", 1}, {"claude", "g3", "/ws", 2}}, messages);
  run("DELETE FROM session_messages WHERE id % 5 = 0 OR id BETWEEN 1200 AND 1900 OR id > 3990");
  expect_bm25_ranks({"common", "alpha", "sixth", "tenth", "rareword"});
  expect_same({"common", "sixth", "tenth", "rareword"});
  // Each again as the first search after a write, with no sizes held from before.
  for (const char* query : {"common", "alpha", "sixth", "tenth", "rareword"}) {
    run("INSERT INTO workspaces(id, path, name) VALUES('x', '/x', 'x'); DELETE FROM workspaces WHERE id = 'x'");
    expect_bm25_ranks({query});
  }
}

// A search holds every message's size for the next ones. After a message is
// added, given other text or deleted, through this process's connection or
// another one, the next search must answer what the statement answers then.
TEST_F(RankingEquivalence, HeldSizesFollowChanges) {
  std::vector<nlohmann::json> sessions, messages;
  for (int s = 0; s < 13; ++s) sessions.push_back({"claude", fmt::format("h{}", s), "/ws", s % 4});
  for (int m = 0; m < 700; ++m) {
    std::string text = "common";
    for (int w = 0; w < m % 9; ++w) text += m % 4 ? " filler" : " sparse";
    messages.push_back({"claude", fmt::format("h{}", m % 13), m, "user", text});
  }
  seed(sessions, messages);
  SQLite::Database other((dir / "app.db").string(), SQLite::OPEN_READWRITE);
  other.setBusyTimeout(5000);
  struct Change {
    const char* label;
    bool elsewhere;
    std::string sql;
  };
  const std::string longer = "common" + std::string(40, ' ') + "filler filler filler filler filler filler";
  const Change changes[] = {
      {"added", false,
       "INSERT INTO session_messages(engine, session_id, seq, role, text) VALUES('claude', 'h5', 900, 'user', 'common')"},
      {"given other text", false, "UPDATE session_messages SET text = 'common' WHERE id = 200"},
      {"deleted", false, "DELETE FROM session_messages WHERE id IN (37, 38, 701)"},
      {"given other text elsewhere", true, "UPDATE session_messages SET text = '" + longer + "' WHERE id = 301"},
      {"shortened elsewhere", true, "UPDATE session_messages SET text = 'common filler' WHERE id BETWEEN 400 AND 420"},
      {"deleted elsewhere", true, "DELETE FROM session_messages WHERE id % 50 = 3"},
  };
  const std::vector<std::string> queries = {"common", "filler", "sparse"};
  expect_bm25_ranks(queries);
  for (auto& c : changes) {
    SCOPED_TRACE(c.label);
    if (c.elsewhere)
      other.exec(c.sql);
    else
      run(c.sql);
    expect_bm25_ranks(queries);
    expect_same({"common", "sparse"});
  }
}

// One- and two-character and CJK words at every place where no trigram
// starts: the end of a text, just before a NUL (where LIKE stops reading),
// texts of one and two characters; in either case, with LIKE's wildcards as
// plain characters, beside cased non-ASCII letters (which LIKE does not fold),
// mixed with longer words (one holding a NUL), and a pair that is in no message.
TEST_F(RankingEquivalence, ShortWordsAtTheEdgesOfTexts) {
  std::mt19937 rng(12);
  const std::string pieces[] = {"qx", "QX", "q", "x", "aq", "xQ", "测试", "测", "试", "ab", "éa", "Éa", "a_b",
                                "5%", "ü", "\\", "lorem", std::string("ab\0qx", 5), std::string("q\0", 2)};
  std::vector<nlohmann::json> sessions, messages;
  // Many short sessions, so that most words are in fewer messages than there
  // are sessions and are found from their candidates.
  for (int s = 0; s < 400; ++s) {
    const std::string id = fmt::format("e{}", s);
    if (s % 19 != 3) sessions.push_back({"claude", id, "/ws", static_cast<int>(rng() % 9)});
    for (int m = 0, count = static_cast<int>(rng() % 4); m < count; ++m) {
      std::string text;
      for (unsigned w = 0, k = 1 + rng() % 3; w < k; ++w)
        text += (w && rng() % 2 ? " " : "") + pieces[rng() % std::size(pieces)];
      messages.push_back({"claude", id, m, "user", text});
    }
  }
  seed(sessions, messages);
  expect_same({"qx", "Qx", "q", "x", "xq", "测试", "测", "试", "试测", "zq", "b", "éa", "É", "ü", "_", "%",
               "\\", "qx 测", "q测", "lorem qx", "测试 ab", "ab x", std::string("ab\0qx x", 7)});
}

// More messages hold the word than are worth checking one by one, or than
// there are sessions: the walk answers, as it did for every short word before.
TEST_F(RankingEquivalence, ShortWordInMostMessages) {
  std::vector<nlohmann::json> sessions, messages;
  for (int s = 0; s < 300; ++s) {
    const std::string id = fmt::format("d{}", s);
    sessions.push_back({"codex", id, "/ws", s % 11});
    for (int m = 0; m < 31; ++m) messages.push_back({"codex", id, m, "user", m % 4 ? "an ab here" : "none"});
  }
  seed(sessions, messages);
  expect_same({"ab", "a", "ab ab"});
}

// The candidates follow every change of the messages: a text edited to hold
// the word is found at once, one edited away and one deleted are not.
TEST_F(RankingEquivalence, CandidatesFollowEditsAndDeletions) {
  seed({{"claude", "a", "/ws", 3}, {"claude", "b", "/ws", 2}, {"claude", "c", "/ws", 1}},
       {{"claude", "a", 0, "user", "nothing here"},
        {"claude", "b", 0, "user", "ends in qx"},
        {"claude", "c", 0, "user", "测试 first"}});
  using ids = std::vector<std::string>;
  EXPECT_EQ(sessions_of("qx"), ids{"b"});
  run("UPDATE session_messages SET text = 'now QX' WHERE session_id = 'a'");
  run("UPDATE session_messages SET text = '结果测试' WHERE session_id = 'c'");
  EXPECT_EQ(sessions_of("qx"), (ids{"a", "b"}));
  EXPECT_EQ(sessions_of("测试"), ids{"c"});
  run("UPDATE session_messages SET text = 'gone' WHERE session_id = 'b'");
  EXPECT_EQ(sessions_of("qx"), ids{"a"});
  run("DELETE FROM session_messages WHERE session_id = 'a'");
  EXPECT_EQ(sessions_of("qx"), ids{});
  EXPECT_EQ(sessions_of("x"), ids{});
  expect_same({"qx", "测试", "x", "试"});
}

// A file written before the tail indexes existed gains them, filled, when it
// is opened; words at the ends of its texts are found from the first search.
TEST_F(RankingEquivalence, OlderDatabaseIsFilledWhenOpened) {
  seed({{"claude", "old", "/ws", 1}, {"claude", "older", "/ws", 0}},
       {{"claude", "old", 0, "user", "it ends in qx"}, {"claude", "older", 0, "user", "测试"}});
  run("DROP INDEX idx_session_messages_tail; DROP INDEX idx_session_messages_last");
  db.reset();
  auto reopened = db::Db::open_with_schema(dir / "app.db");
  ASSERT_TRUE(reopened) << reopened.error();
  db = *reopened;
  {
    auto locked = db->lock();
    SQLite::Statement q(locked.conn(),
                        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                        "('idx_session_messages_tail', 'idx_session_messages_last')");
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getInt(), 2);
  }
  EXPECT_EQ(sessions_of("qx"), std::vector<std::string>{"old"});
  EXPECT_EQ(sessions_of("测试"), std::vector<std::string>{"older"});
  EXPECT_EQ(sessions_of("x"), std::vector<std::string>{"old"});
  expect_same({"qx", "测试", "x", "试"});
}

// Thousands of matches of one rank (the same text everywhere): the sessions
// are still those of the statement, in its order, each with its lowest seq.
TEST_F(RankingEquivalence, OneLargeGroupOfEqualRank) {
  std::vector<nlohmann::json> sessions, messages;
  for (int s = 0; s < 100; ++s) {
    const std::string id = fmt::format("g{}", s);
    if (s % 9 != 2) sessions.push_back({"claude", id, "/ws", s % 7});
    for (int m = 0; m < 50; ++m) messages.push_back({"claude", id, 50 - m, m % 2 ? "user" : "assistant", "same words here"});
  }
  seed(sessions, messages);
  expect_same({"same", "words here"});
}

// A session's best message is found among all its matches: here the fortieth
// of sixty, the only short one with the word twice, must be the hit, and the
// session must rank first although a newer session matches too.
TEST_F(RankingEquivalence, ManyMatchesTheBestOneWins) {
  std::vector<nlohmann::json> messages;
  for (int m = 0; m < 60; ++m)
    messages.push_back({"claude", "many", m, m == 40 ? "assistant" : "user",
                        m == 40 ? "needle needle" : "needle and a long tail of other words around it"});
  messages.push_back({"claude", "newer", 0, "user", "a needle in a longer message than the best one"});
  seed({{"claude", "many", "/ws", 1}, {"claude", "newer", "/ws", 2}}, messages);
  auto page = hs::query(*db, "needle", std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->hits.size(), 2u);
  EXPECT_EQ(page->hits[0].session_id, "many");
  EXPECT_EQ(page->hits[0].role, "assistant");
  EXPECT_EQ(render(page->hits[0].snippet), "[needle]( )[needle]");
  expect_same({"needle"});
}

// Sessions tied on rank are ordered by updated_at as SQLite orders mixed
// values (text above numbers, a real between integers, null last); a page
// holding a value that is not an integer fails, as it fails the statement.
TEST_F(RankingEquivalence, UpdatedAtOfEveryStorageClass) {
  std::vector<nlohmann::json> sessions = {{"claude", "t_text", "/ws", "zz"}, {"claude", "t6", "/ws", 6},
                                          {"claude", "t55", "/ws", 5.5},   {"claude", "t5", "/ws", 5},
                                          {"claude", "t5b", "/ws", 5},     {"claude", "tnull", "/ws", nullptr}};
  std::vector<nlohmann::json> messages;
  for (auto& s : sessions) messages.push_back({"claude", s[1], 0, "user", "quokka"});
  seed(sessions, messages);
  EXPECT_EQ(searched_page(*db, "quokka", 1, 1), "failed");  // the real 5.5 is on the page
  EXPECT_EQ(reference_page(*db, "quokka", 1, 1), "failed");
  auto page = hs::query(*db, "quokka", 2, 3);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->hits.size(), 2u);
  EXPECT_EQ(page->hits[0].session_id, "t5");
  EXPECT_EQ(page->hits[1].session_id, "t5b");
  EXPECT_TRUE(page->has_more);
  expect_same({"quokka", "ok"});
}

// A word in thousands of messages of many lengths, searched again and again on
// one state: each connection then ranks more matches than the walk's first
// selection takes, and keeps its best apart from the rest for it.
TEST_F(RankingEquivalence, CommonWordOverManyMessagesOfManyLengths) {
  seed_word_and_filler(61, 500, 6000, 50, 0, 40, 5);
  expect_same({"word", "filler"});
}

// A common word searched again on one state is read whole, but only its best
// matches are kept and ranked. Its pages must be the statement's where those
// matches hold the page's sessions (spread over many, some long texts holding
// the word many times), and where they do not (the best crowded into two
// sessions, so the walk runs past them and every match is ranked).
TEST_F(RankingEquivalence, CommonWordPagesFromItsBestMatches) {
  std::mt19937 rng(83);
  std::vector<nlohmann::json> sessions, messages;
  for (int s = 0; s < 300; ++s)
    sessions.push_back({"claude", fmt::format("c{}", s), "/ws", static_cast<int>(rng() % 40)});
  for (int m = 0; m < 5000; ++m) {
    std::string text = "word";
    for (unsigned w = 0, n = 3 + rng() % 60; w < n; ++w) text += rng() % 9 ? " filler" : rng() % 2 ? " word" : " fill";
    messages.push_back({"claude", fmt::format("c{}", rng() % 300), m, "user", text});
  }
  seed(sessions, messages);
  // One connection reads every match as rank_matches does.
  const bool side_by_side = hs::detail::search_connections() > 1;
  const std::vector<std::string> queries = {"word", "filler", "fill"};
  const auto before = hs::best_match_rankings();
  expect_same(queries);
  const auto spread = hs::best_match_rankings();
  if (side_by_side) {
    EXPECT_GT(spread.kept, before.kept);
    EXPECT_EQ(spread.ran_past, before.ran_past);
  }
  // The word a dozen times or more in a short text, in a few lengths: every best match.
  std::vector<nlohmann::json> crowd;
  for (int m = 0; m < 3000; ++m) {
    std::string text = "word";
    for (unsigned w = 0, n = 11 + rng() % 5; w < n; ++w) text += " word";
    crowd.push_back({m % 2 ? "claude" : "codex", "crowd", m, "user", text});
  }
  seed({{"claude", "crowd", "/ws", 3}, {"codex", "crowd", "/ws", 3}}, crowd);
  expect_same(queries);
  const auto crowded = hs::best_match_rankings();
  if (side_by_side) {
    EXPECT_GT(crowded.kept, spread.kept);
    EXPECT_GT(crowded.ran_past, spread.ran_past);
  }
}

// A query's ranking is held between searches of one state (a common word's
// best matches, several words' every match): a write between two identical
// searches, through this process's connection or another one, that makes a
// new best match or takes one away, changes what the next search answers.
TEST_F(RankingEquivalence, HeldRankingsFollowEveryWrite) {
  seed_word_and_filler(97, 200, 4000, 30, 6, 40, 7);
  SQLite::Database other((dir / "app.db").string(), SQLite::OPEN_READWRITE);
  other.setBusyTimeout(5000);
  struct Change {
    const char* label;
    bool elsewhere;
    const char* sql;
  };
  const Change changes[] = {
      {"a best match added", false,
       "INSERT INTO session_messages(engine, session_id, seq, role, text) VALUES('claude', 'c7', 9000, 'user', "
       "'word word word word word word filler')"},
      {"a best match added elsewhere", true,
       "INSERT INTO session_messages(engine, session_id, seq, role, text) VALUES('claude', 'c8', 9001, 'assistant', "
       "'word word word word word word word word filler')"},
      {"the best match taken away elsewhere", true, "DELETE FROM session_messages WHERE seq = 9001"},
      {"the best match changed", false, "UPDATE session_messages SET text = 'no longer' WHERE seq = 9000"},
  };
  const bool side_by_side = hs::detail::search_connections() > 1;
  auto first_page = [&] { return searched_page(*db, "word", 5, 0); };
  const std::vector<std::string> queries = {"word", "word filler"};
  expect_same(queries);
  for (auto& c : changes) {
    SCOPED_TRACE(c.label);
    const auto before = hs::best_match_rankings();
    const std::string page = first_page();
    EXPECT_EQ(first_page(), page);
    EXPECT_EQ(searched_page(*db, "word filler", 5, 0), searched_page(*db, "word filler", 5, 0));
    // Several words are held on one connection too.
    EXPECT_GE(hs::best_match_rankings().held, before.held + (side_by_side ? 2 : 1));
    if (c.elsewhere)
      other.exec(c.sql);
    else
      run(c.sql);
    EXPECT_NE(first_page(), page);
    expect_same(queries);
  }
}

// The totals a page reports are held between searches of one state: a write
// between two identical searches, through this process's connection or
// another one, changes what the second one reports, for a one-word, a
// several-word, a short-word and an empty query alike.
TEST_F(RankingEquivalence, TotalsFollowEveryWrite) {
  std::vector<nlohmann::json> sessions, messages;
  for (int s = 0; s < 6; ++s) sessions.push_back({"claude", fmt::format("t{}", s), "/ws", s});
  for (int m = 0; m < 300; ++m)
    messages.push_back({"claude", fmt::format("t{}", m % 6), m, "user", m % 3 ? "common ab filler" : "common"});
  seed(sessions, messages);
  SQLite::Database other((dir / "app.db").string(), SQLite::OPEN_READWRITE);
  other.setBusyTimeout(5000);
  auto expected = [&] {
    auto locked = db->lock();
    SQLite::Statement q(locked.conn(), "SELECT count(*) FROM session_messages");
    q.executeStep();
    return std::pair{q.getColumn(0).getInt64(), *hs::count_pending(locked.conn())};
  };
  struct Change {
    const char* label;
    bool elsewhere;
    std::string sql;
  };
  const Change changes[] = {
      {"message added", false,
       "INSERT INTO session_messages(engine, session_id, seq, role, text) VALUES('claude', 't2', 900 + {}, 'user', 'common')"},
      {"messages deleted elsewhere", true,
       "DELETE FROM session_messages WHERE id IN (SELECT id FROM session_messages ORDER BY id LIMIT 3)"},
      {"session stamped", false, "INSERT INTO fts_state VALUES('claude', 't{}', 1, 1, '1', 0)"},
      {"session added elsewhere", true,
       "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, title) "
       "VALUES('claude', 'new{}', '/ws', '/t', 1, 1, 'new')"},
      {"message added elsewhere", true,
       "INSERT INTO session_messages(engine, session_id, seq, role, text) VALUES('claude', 't0', 1000 + {}, 'user', 'ab')"},
  };
  const std::string queries[] = {"common", "common filler", "ab", ""};
  for (std::size_t n = 0; n < std::size(queries); ++n) {
    const std::string& query = queries[n];
    for (auto& c : changes) {
      SCOPED_TRACE(fmt::format("{} after {}", query, c.label));
      for (int again = 0; again < 2; ++again) {
        auto page = hs::query(*db, query, 20, 0);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(std::pair(page->total_messages, page->pending), expected());
      }
      const auto before = expected();
      const std::string sql = fmt::format(fmt::runtime(c.sql), n);
      if (c.elsewhere)
        other.exec(sql);
      else
        run(sql);
      ASSERT_NE(expected(), before);
      auto page = hs::query(*db, query, 20, 0);
      ASSERT_TRUE(page) << page.error();
      EXPECT_EQ(std::pair(page->total_messages, page->pending), expected());
    }
  }
}

// Searches leave their read connections open for the next one; two seconds
// after the last, they close, unless a reader holds them, and the main
// connection's page cache is given back too. The next search opens them
// again, with the same answer. They read app.db and never map it:
// a mapping would keep every page a search touched resident.
TEST_F(RankingEquivalence, ConnectionsCloseOnceSearchesStop) {
  std::vector<nlohmann::json> sessions, messages;
  for (int s = 0; s < 4; ++s) sessions.push_back({"claude", fmt::format("r{}", s), "/ws", s});
  for (int m = 0; m < 200; ++m)
    messages.push_back({"claude", fmt::format("r{}", m % 4), m, "user", m % 5 ? "function filler" : "other"});
  seed(sessions, messages);
  const std::string file = std::filesystem::canonical(dir / "app.db").string();
  auto mapped = [&] {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
      if (line.ends_with(" " + file)) return true;
    return false;
  };
  // Each connection opens the write-ahead log on its own, and closes it with
  // itself (the database file's descriptors outlive a connection while
  // another holds a lock on the file).
  auto logs_open = [&] {
    std::size_t n = 0;
    for (auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec) == file + "-wal") ++n;
    }
    return n;
  };
  const std::size_t before = logs_open();
  const std::string first = searched_page(*db, "function", 20, 0);
  ASSERT_NE(first, "failed");
  ASSERT_GT(logs_open(), before) << "the search's connections stay open";
  EXPECT_FALSE(mapped()) << "a search maps " << file;
  {
    auto held = db->read_connections(1);
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(db->close_read_connections());
  }
  auto main_cache_bytes = [&] {
    auto locked = db->lock();
    int used = 0, highest = 0;
    sqlite3_db_status(locked.conn().getHandle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  };
  const int cached = main_cache_bytes();
  ASSERT_GT(cached, 0) << "seeding left nothing in the main connection's cache";
  hs::release_when_idle(db);
  const auto asked = std::chrono::steady_clock::now();
  while ((logs_open() > before || main_cache_bytes() >= cached) &&
         std::chrono::steady_clock::now() - asked < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(logs_open(), before);
  EXPECT_LT(main_cache_bytes(), cached);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_EQ(searched_page(*db, "function", 20, 0), first);
  EXPECT_GT(logs_open(), before);
  EXPECT_FALSE(mapped());
}

// An index the page reader does not know (here a structure record with a byte
// more than it reads, which FTS5 itself ignores) is walked through FTS5, with
// the same answers; and read again from its pages once FTS5 rewrites it.
TEST_F(RankingEquivalence, IndexNotKnownIsWalkedThroughFts5) {
  std::mt19937 rng(44);
  const char* const words[] = {"alpha", "beta", "function", "FUNCTION", "测试数据", "aaaaaaa"};
  std::vector<nlohmann::json> sessions, messages;
  for (int s = 0; s < 20; ++s) sessions.push_back({"claude", fmt::format("u{}", s), "/ws", s % 5});
  for (int m = 0; m < 900; ++m) {
    std::string text = "the";
    for (unsigned w = 0, n = rng() % 6; w < n; ++w) text += std::string(" ") + words[rng() % 6];
    messages.push_back({"claude", fmt::format("u{}", m % 20), m, "user", text});
  }
  seed(sessions, messages);
  const std::vector<std::string> queries = {"the", "function", "aaaa", "测试数据", "beta"};
  expect_bm25_ranks(queries);
  run("UPDATE messages_fts_data SET block = block || x'00' WHERE id = 10");
  index_known = false;
  expect_bm25_ranks(queries);
  expect_same(queries);
  run("INSERT INTO session_messages(engine, session_id, seq, role, text) VALUES('claude', 'u3', 5000, 'user', 'the "
      "function')");
  run("INSERT INTO messages_fts(messages_fts) VALUES('optimize')");
  index_known = true;
  expect_bm25_ranks(queries);
  expect_same(queries);
}

}  // namespace
