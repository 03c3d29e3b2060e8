// Session pages and accepted internal frames through the command bridge, in
// front of the real dispatcher and a real app.db (rows seeded and checked with
// the sqlite3 tool), over Claude transcripts written by the test.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/state.hpp"
#include "db/db.hpp"
#include "history/accepted_frames.hpp"
#include "history/scanner.hpp"
#include "support/desk_bridge.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ScratchDir;

// The index becomes both the uuid and the time, split into minutes and seconds: 75 gives u75 at
// 10:01:15. The closing line feed makes it one line of a JSONL transcript.
std::string user_line(int i, const std::string& text) {
  return json({{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}, {"uuid", fmt::format("u{}", i)},
               {"timestamp", fmt::format("2026-01-05T10:{:02}:{:02}.000Z", i / 60 % 60, i % 60)}})
             .dump() +
         "\n";
}

// The extra braces make the content an array with one text block, unlike the plain string of a
// user line, so both forms of content pass through the reader.
std::string assistant_line(int i, const std::string& text) {
  return json({{"type", "assistant"},
               {"message",
                {{"role", "assistant"}, {"model", "m-1"}, {"content", {{{"type", "text"}, {"text", text}}}}}},
               {"uuid", fmt::format("a{}", i)},
               {"timestamp", fmt::format("2026-01-05T11:{:02}:{:02}.000Z", i / 60 % 60, i % 60)}})
             .dump() +
         "\n";
}

// One complete frame with nothing around it. The tests append it to messages as well as record it,
// and the two texts must agree for the frame to be taken out of a page.
const std::string plan_frame = R"(<PALLIX_INTERNAL_plan>{"step":1}</PALLIX_INTERNAL_plan>)";

// Commands go through the bridge page to a desk whose state holds the opened database, while
// sqlite() works on the same file from outside. The checks therefore see what was really written,
// not what the program holds in memory.
class PagesAndFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening with the schema creates the tables, so it must come before any seeding through
    // sqlite().
    auto opened = db::Db::open_with_schema(db_path);
    ASSERT_TRUE(opened) << opened.error();
    desk.state().db = *opened;
    page = desk.page();
    ASSERT_TRUE(page->open());
    history::scanner::set_suspended(true);
    // The counter belongs to the scanner, not to this fixture, so its value at the start is kept
    // and scans() reports the difference.
    triggers_before = history::scanner::triggers_received();
  }
  // Suspension is a setting of the scanner that would outlast the fixture and keep later tests in
  // the same process from scanning.
  void TearDown() override { history::scanner::set_suspended(false); }
  // Scans the commands asked for; suspended, so none runs over the seeded rows.
  std::uint64_t scans() const { return history::scanner::triggers_received() - triggers_before; }

  std::string sqlite(const std::string& statements) { return testing_support::sqlite_script(db_path, statements, dir.path()); }

  // A transcript of `count` messages, user and assistant by turns, with its sessions row.
  fs::path seed_session(const std::string& id, int count, const std::string& last_assistant = "") {
    std::string text;
    for (int i = 0; i < count; ++i) {
      // Even indexes are user lines and odd ones assistant lines, so the special last answer takes
      // effect only for an even count: with 4 messages it is index 3. With an odd count the last
      // line is a question and the text is ignored.
      bool last = i == count - 1;
      if (i % 2 == 0)
        text += user_line(i, fmt::format("question {}", i));
      else
        text += assistant_line(i, last && !last_assistant.empty() ? last_assistant : fmt::format("answer {}", i));
    }
    fs::path path = dir / (id + ".jsonl");
    testing_support::write_file(path, text);
    // The row gives size and time as 1, which are not the file's own. The page tests depend on the
    // path in this row to find the transcript.
    sqlite(fmt::format("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, "
                       "file_mtime_ms) VALUES('claude', '{0}', '{1}', '{2}', 1, 1);",
                       id, dir.path().string(), path.string()));
    return path;
  }

  json call(const std::string& cmd, const json& args) { return page->call(cmd, args); }
  // Uses EXPECT, since ASSERT needs a function that returns nothing. After a failed command the
  // test goes on with whatever payload the reply has.
  json ok(const std::string& cmd, const json& args) {
    auto r = call(cmd, args);
    EXPECT_EQ(r["ok"], true) << cmd << " " << args.dump() << ": " << r.dump();
    return r["payload"];
  }
  std::string fails(const std::string& cmd, const json& args) {
    auto r = call(cmd, args);
    EXPECT_EQ(r["ok"], false) << cmd << " " << args.dump() << ": " << r.dump();
    // An error that is not a string comes back as the whole reply in text form, so callers can
    // search it for a phrase in either case.
    return r["error"].is_string() ? r["error"].get<std::string>() : r.dump();
  }
  // The options are taken by value and the engine and id are written over them, so a caller passes
  // just the paging arguments.
  json load(const std::string& id, json extra = json::object()) {
    extra["engine"] = "claude";
    extra["sessionId"] = id;
    return ok("load_session_page", extra);
  }
  // Returns the raw reply, because the tests expect refusals from it as often as success.
  json record(const std::string& engine, const std::string& id, const std::string& text,
              const std::string& workspace = "") {
    return call("record_accepted_internal_frame",
                {{"engine", engine}, {"sessionId", id}, {"workspacePath", workspace}, {"frame", text}});
  }

  // The directory is declared first, so it is destroyed last, after the page and the desk that use
  // the database inside it.
  ScratchDir dir{"pages"};
  fs::path db_path = dir / "app.db";
  testing_support::DeskBridge desk;
  std::unique_ptr<testing_support::BridgePage> page;
  std::uint64_t triggers_before = 0;
};

std::vector<std::int64_t> seqs(const json& page) {
  std::vector<std::int64_t> out;
  for (auto& m : page["messages"]) out.push_back(m["seq"]);
  return out;
}

TEST_F(PagesAndFrames, PagesWalkBackAndRefuseWhatTheyCannotRead) {
  seed_session("long", 250);
  // Numbers run from 1 to 250 and the default page is the newest 100, so it covers 151 to 250.
  // Message 250 was written with index 249, hence its text.
  auto first = load("long");
  ASSERT_EQ(first["messages"].size(), 100u);
  EXPECT_EQ(first["messages"][0]["seq"], 151);
  EXPECT_EQ(first["messages"][99]["text"], "answer 249");
  EXPECT_EQ(first["nextBefore"], 151);
  // nextBefore is the lowest number on the page and the bound is exclusive: 151 brings 51 to 150,
  // then 51 brings 1 to 50, where null marks the start of the session.
  auto second = load("long", {{"beforeSeq", first["nextBefore"]}});
  EXPECT_EQ(second["messages"][0]["seq"], 51);
  EXPECT_EQ(second["nextBefore"], 51);
  auto third = load("long", {{"beforeSeq", second["nextBefore"]}, {"limit", nullptr}});
  EXPECT_EQ(third["messages"].size(), 50u);
  EXPECT_TRUE(third["nextBefore"].is_null());
  EXPECT_EQ(third["subagentHistory"], json::array());
  // A limit of 0 is raised to 1 rather than refused. A limit that exactly reaches the first
  // message gives null for nextBefore, not a cursor to an empty page.
  EXPECT_EQ(load("long", {{"limit", 0}})["messages"].size(), 1u);
  EXPECT_EQ(load("long", {{"limit", 10000}})["messages"].size(), 250u);
  EXPECT_EQ(load("long", {{"limit", 250}})["nextBefore"], nullptr);
  EXPECT_EQ(load("long", {{"beforeSeq", 1}})["messages"], json::array());
  // A bound past the end acts as no bound, and the messages stay in ascending order.
  EXPECT_EQ(seqs(load("long", {{"beforeSeq", 999}, {"limit", 3}})), (std::vector<std::int64_t>{248, 249, 250}));

  EXPECT_EQ(fails("load_session_page", {{"engine", "claude"}, {"sessionId", "abc"}}), "session not found: claude/abc");
  // A negative or fractional limit is refused by name as an invalid argument, unlike 0 and 10000,
  // which are served.
  for (json bad : {json(-1), json(1.5)})
    EXPECT_NE(fails("load_session_page", {{"engine", "claude"}, {"sessionId", "long"}, {"limit", bad}})
                  .find("invalid args `limit`"),
              std::string::npos);
  // A row whose transcript is gone: the reader's own message.
  sqlite(fmt::format("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, "
                     "file_mtime_ms) VALUES('claude', 'gone', '{0}', '{0}/gone.jsonl', 1, 1);",
                     dir.path().string()));
  // rfind at position 0 tests the beginning of the text, so the rest of the message, which may
  // vary with the system, is left open.
  EXPECT_EQ(fails("load_session_page", {{"engine", "claude"}, {"sessionId", "gone"}}).rfind("open ", 0), 0u);
}

TEST_F(PagesAndFrames, TheCacheSeenFromOutside) {
  fs::path path = seed_session("cached", 4, "AAAA");
  for (int i = 0; i < 32; ++i) seed_session(fmt::format("other{}", i), 2);
  auto last_text = [&] { return load("cached")["messages"].back()["text"].get<std::string>(); };
  // Rewrites the transcript at the same size and modification time.
  auto rewrite_in_place = [&](const std::string& from, const std::string& to) {
    auto stamp = fs::last_write_time(path);
    auto text = testing_support::read_file(path);
    text.replace(text.find(from), from.size(), to);
    testing_support::write_file(path, text);
    fs::last_write_time(path, stamp);
  };
  EXPECT_EQ(last_text(), "AAAA");

  rewrite_in_place("AAAA", "BBBB");
  // Still the old text, so the page came from the cache: with size and time unchanged there is
  // nothing to show that the file differs. The touch below changes the time alone, and that is
  // enough.
  EXPECT_EQ(last_text(), "AAAA");
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));  // a touch
  EXPECT_EQ(last_text(), "BBBB");

  rewrite_in_place("BBBB", "CCCC");
  EXPECT_EQ(last_text(), "BBBB");
  // The file still looks unchanged, but the session's accepted frames are part of what the cached
  // entry is checked against, so recording one makes the next load read the file again.
  EXPECT_EQ(record("claude", "cached", plan_frame)["ok"], true);  // a new signature
  EXPECT_EQ(last_text(), "CCCC");

  rewrite_in_place("CCCC", "DDDD");
  EXPECT_EQ(last_text(), "CCCC");
  for (int i = 0; i < 32; ++i) load(fmt::format("other{}", i));  // the cache fills and is cleared
  // Neither the stamp nor the signature has moved since the last load, so the new text can appear
  // only because the entry was dropped.
  EXPECT_EQ(last_text(), "DDDD");
}

TEST_F(PagesAndFrames, FramesRefused) {
  const std::string ok_payload = R"({"a":1})";
  auto framed = [](const std::string& name, const std::string& payload) {
    return fmt::format("<PALLIX_INTERNAL_{0}>{1}</PALLIX_INTERNAL_{0}>", name, payload);
  };
  // A frame of exactly `size` bytes: a JSON string payload padded to fit.
  auto sized = [&](std::size_t size) {
    // The shell is the frame around an empty JSON string, 47 bytes for this name, so a size of
    // 65,536 takes 65,489 x's. Sizes under 47 would wrap the subtraction.
    std::string shell = framed("plan", "\"\"");
    return framed("plan", "\"" + std::string(size - shell.size(), 'x') + "\"");
  };
  ASSERT_EQ(sized(65'536).size(), 65'536u);
  struct Case {
    std::string label, text;
    bool accepted;
  };
  // Limits are tried in pairs, one at the bound and one a byte past it: 128 and 129 bytes for the
  // name, 65,536 and 65,537 for the whole frame. The other refusals break one rule at a time, such
  // as text outside the tags or a payload that is not JSON.
  const Case cases[] = {
      {"plain frame", framed("plan", ok_payload), true},
      {"leading space", " " + framed("plan", ok_payload), false},
      {"trailing line feed", framed("plan", ok_payload) + "\n", false},
      {"text after the closing tag", framed("plan", ok_payload) + "x", false},
      {"plain payload", framed("plan", "just words"), false},
      {"closing tag of another name", "<PALLIX_INTERNAL_plan>1</PALLIX_INTERNAL_other>", false},
      {"repeated closing tag", "<PALLIX_INTERNAL_plan>1</PALLIX_INTERNAL_plan>2</PALLIX_INTERNAL_plan>", false},
      {"name of 128 bytes", framed(std::string(128, 'n'), ok_payload), true},
      {"name of 129 bytes", framed(std::string(129, 'n'), ok_payload), false},
      {"empty name", framed("", ok_payload), false},
      {"name with a dot", framed("a.b", ok_payload), false},
      {"name with a space", framed("a b", ok_payload), false},
      {"non-ASCII name", framed("pl\xC3\xA4n", ok_payload), false},
      {"65,536 bytes", sized(65'536), true},
      {"65,537 bytes", sized(65'537), false},
  };
  // The accepted texts differ from one another, so each adds a row although they share a session.
  // Three cases are accepted, and the count also proves that no refused frame was stored.
  int stored = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = record("claude", "s1", c.text);
    if (c.accepted) {
      EXPECT_EQ(r["ok"], true) << r.dump();
      EXPECT_TRUE(r["payload"].is_null());
      ++stored;
    } else {
      EXPECT_EQ(r["error"], "frame is not one complete internal frame with a JSON payload");
    }
  }
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM accepted_internal_frames;"), fmt::format("{}\n", stored));

  EXPECT_EQ(record("nope", "s1", plan_frame)["error"], "unknown engine: nope");
  // The padded engine name passes its check, so the complaint is about the id, which at 129 bytes
  // is one over the limit.
  EXPECT_EQ(record(" codex\t", std::string(129, 's'), plan_frame)["error"],
            "session id is empty or longer than a native id");
  EXPECT_EQ(record("claude", "  ", plan_frame)["error"], "session id is empty or longer than a native id");
  // Padded ids are stored trimmed; a session id of 128 bytes is accepted.
  EXPECT_EQ(record(" claude ", "\u3000 padded \n", plan_frame, "  /work/ws  ")["ok"], true);
  EXPECT_EQ(record("qoder-cn", std::string(128, 's'), plan_frame)["ok"], true);
  // The id was sent with an ideographic space in front and a line feed behind. Trimming therefore
  // covers more than ASCII blanks, and applies to the engine and workspace too.
  EXPECT_EQ(sqlite("SELECT engine || '|' || session_id || '|' || workspace_path FROM accepted_internal_frames "
                   "WHERE session_id='padded';"),
            "claude|padded|/work/ws\n");
  EXPECT_EQ(scans(), 0u);  // none of these sessions has a row
}

TEST_F(PagesAndFrames, RecordingTwiceAndTheCaps) {
  seed_session("indexed", 2);
  auto seed_state = [&] {
    // A row in this table says that the session's text has been indexed. Whether it survives a
    // recording shows if the session was marked for indexing again.
    sqlite("INSERT OR REPLACE INTO fts_state VALUES('claude', 'indexed', 1, 1, 'v', 1);");
  };
  seed_state();
  EXPECT_EQ(record("claude", "indexed", plan_frame)["ok"], true);
  EXPECT_EQ(scans(), 1u);
  // A new frame changes what the session's text is, so the index state is removed along with the
  // request for a scan.
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM fts_state;"), "0\n");
  seed_state();
  EXPECT_EQ(record("claude", "indexed", plan_frame)["ok"], true);  // already recorded
  // The repeat reports success but neither asks for another scan nor touches the state seeded just
  // before, so a client may send the same frame again at no cost.
  EXPECT_EQ(scans(), 1u);
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM fts_state;"), "1\n");
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM accepted_internal_frames;"), "1\n");
  EXPECT_EQ(record("claude", "remote-only", plan_frame)["ok"], true);  // stored, no scan
  EXPECT_EQ(scans(), 1u);
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM accepted_internal_frames WHERE session_id='remote-only';"), "1\n");

  // Inserts the rows in one statement, past the command and its limits. The hash is the counter
  // padded to 64 digits, which keeps the rows of a session distinct, and the recursion stops at
  // exactly the number asked for.
  auto fill = [&](const std::string& id, int rows) {
    sqlite(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                       "INSERT INTO accepted_internal_frames(engine, session_id, frame_hash, workspace_path) "
                       "SELECT 'claude', '{1}', printf('%064d', i), '' FROM n;",
                       rows, id));
  };
  const std::string other = R"(<PALLIX_INTERNAL_plan>{"step":2}</PALLIX_INTERNAL_plan>)";
  // One session full: a new frame and the one already recorded are both refused.
  fill("full", 4'999);
  // This is row 5,000 and the last that fits. The refusal of the same frame two lines on shows
  // that the capacity check comes before the check for a frame already recorded.
  EXPECT_EQ(record("claude", "full", other)["ok"], true);
  EXPECT_EQ(record("claude", "full", plan_frame)["error"], "accepted-frame table is at capacity for claude/full");
  EXPECT_EQ(record("claude", "full", other)["error"], "accepted-frame table is at capacity for claude/full");
  // The limit is kept per session, so another one still accepts a frame.
  EXPECT_EQ(record("claude", "indexed", other)["ok"], true);
  // The whole table full.
  auto total = std::stoi(sqlite("SELECT COUNT(*) FROM accepted_internal_frames;"));
  // Before this there are 2 rows for "indexed", 1 for "remote-only" and 5,000 for "full", so
  // 94,997 more bring the table to 100,000.
  fill("bulk", 100'000 - total);
  EXPECT_EQ(record("claude", "fresh", plan_frame)["error"], "accepted-frame table is at capacity for claude/fresh");
  EXPECT_EQ(record("claude", "indexed", plan_frame)["error"], "accepted-frame table is at capacity for claude/indexed");
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM accepted_internal_frames;"), "100000\n");

  // Forgetting one engine session's frames frees room for others.
  ASSERT_TRUE(history::reader::forget_accepted_frames(*desk.state().db, "claude", "full"));
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM accepted_internal_frames WHERE session_id='full';"), "0\n");
  // The 5,000 rows of "full" are gone and nothing else, which brings the total back under the
  // limit for the next recording.
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM accepted_internal_frames;"), "95000\n");
  EXPECT_EQ(record("claude", "fresh", plan_frame)["ok"], true);
}

TEST_F(PagesAndFrames, AnAcceptedFrameLeavesThePage) {
  seed_session("framed", 6, "Done.\n" + plan_frame);
  seed_session("only-frame", 4, "  " + plan_frame + "\n");
  auto last = [&](const std::string& id) { return load(id)["messages"].back(); };
  // A well-formed frame stays in the text until it has been recorded, so the transcript alone
  // cannot hide anything.
  EXPECT_EQ(last("framed")["text"], "Done.\n" + plan_frame);
  EXPECT_EQ(load("only-frame")["messages"].size(), 4u);
  ASSERT_EQ(record("claude", "framed", plan_frame)["ok"], true);
  ASSERT_EQ(record("claude", "only-frame", plan_frame)["ok"], true);
  // The line feed before the frame goes with it. In the other session nothing but blanks is left
  // of the message, so it is dropped and the page has 3 instead of 4.
  EXPECT_EQ(last("framed")["text"], "Done.");
  EXPECT_EQ(load("only-frame")["messages"].size(), 3u);
  // One scan for each recording, as both sessions have a row.
  EXPECT_EQ(scans(), 2u);
}

// Sessions and index rows seeded the way the index pass leaves them.
TEST_F(PagesAndFrames, MessageSearch) {
  std::string seed = "INSERT INTO workspaces(id, path, name) VALUES('w', '/ws', 'WS');";
  int next_id = 0;
  // Collects SQL for one later run instead of calling the tool each time. Message ids run on
  // across sessions, while the sequence number starts at 1 in each.
  auto session = [&](const std::string& id, int updated, const std::string& ws,
                     std::vector<std::pair<std::string, std::string>> messages) {
    seed += fmt::format("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, "
                        "file_mtime_ms, title, updated_at) VALUES('claude', '{0}', '{1}', '/t/{0}', 1, 1, "
                        "'title {0}', {2});",
                        id, ws, updated);
    int seq = 0;
    for (auto& [role, text] : messages) {
      std::string quoted = text;
      // Doubles every single quote for SQL. The step of 2 passes over the inserted quote and the
      // original, or the loop would find the same one for ever.
      for (std::size_t at = 0; (at = quoted.find('\'', at)) != std::string::npos; at += 2) quoted.insert(at, "'");
      seed += fmt::format("INSERT INTO session_messages(id, engine, session_id, seq, role, text) VALUES({}, "
                          "'claude', '{}', {}, '{}', '{}');",
                          ++next_id, id, ++seq, role, quoted);
    }
  };
  // The sessions a01 to a21 are updated at 1 to 21, so newest first means a21 down. The last one
  // lacks "qz", which leaves exactly 20 matches for that word.
  for (int i = 1; i <= 21; ++i)
    session(fmt::format("a{:02}", i), i, "/ws", {{"user", i <= 20 ? "page pg item qz" : "page pg item"}});
  session("like1", 100, "/ws", {{"user", "ab then xyz"}});
  session("fts1", 101, "/elsewhere", {{"assistant", "abc and xyz"}});
  session("dup", 102, "/ws", {{"assistant", "dupword here"}, {"user", "dupword here"}});
  session("tieold", 1, "/ws", {{"user", "tiecase"}});
  session("tienew", 5, "/ws", {{"user", "tiecase"}});
  session("cjk", 103, "/ws", {{"user", "说你好吗"}});
  session("quote", 104, "/ws", {{"user", "say \"hi\" now"}});
  // This session and the next differ where the query has a percent sign, as the two after them do
  // for an underscore. A search that treated these as wildcards would return both of a pair.
  session("pct", 105, "/ws", {{"user", "rate 5% up"}});
  session("pctx", 106, "/ws", {{"user", "rate 5x up"}});
  session("und", 107, "/ws", {{"user", "x_b"}});
  session("undx", 108, "/ws", {{"user", "xab"}});
  // Must follow the session rows, since it copies their size and time. With matching state for
  // each of them, the searches below report nothing pending.
  seed += "INSERT INTO fts_state SELECT engine, session_id, file_size, file_mtime_ms, '1', 1 FROM sessions;";
  sqlite(seed);
  const int total = next_id;

  auto search = [&](json args) { return ok("search_messages", args); };
  auto ids = [](const json& page) {
    std::vector<std::string> out;
    for (auto& h : page["hits"]) out.push_back(h["sessionId"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  auto a_desc = [](int from, int to) {
    Ids out;
    for (int i = from; i >= to; --i) out.push_back(fmt::format("a{:02}", i));
    return out;
  };
  struct Case {
    json args;
    Ids want;
    bool has_more;
  };
  // The default page holds 20: "pg" has 21 matches, so more remain, while "qz" has 20 and fills
  // the page with none left. A limit of 0 acts as 1. Words may stand apart but must all occur, so
  // " ab  xyz " leaves out "xab", and a session with two matching messages gives one hit.
  const Case cases[] = {
      {{{"query", "pg"}}, a_desc(21, 2), true},
      {{{"query", "pg"}, {"offset", 20}}, {"a01"}, false},
      {{{"query", "pg"}, {"limit", 0}}, {"a21"}, true},
      {{{"query", "pg"}, {"limit", 500}}, a_desc(21, 1), false},
      {{{"query", "qz"}}, a_desc(20, 1), false},
      {{{"query", " ab  xyz "}}, {"fts1", "like1"}, false},
      {{{"query", "ab"}}, {"undx", "fts1", "like1"}, false},
      {{{"query", "abc xyz"}}, {"fts1"}, false},
      {{{"query", "你好"}}, {"cjk"}, false},
      {{{"query", "\"hi\""}}, {"quote"}, false},
      {{{"query", "5%"}}, {"pct"}, false},
      {{{"query", "_b"}}, {"und"}, false},
      {{{"query", "dupword"}}, {"dup"}, false},
      {{{"query", "tiecase"}}, {"tienew", "tieold"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto page = search(c.args);
    EXPECT_EQ(ids(page), c.want);
    EXPECT_EQ(page["hasMore"], c.has_more);
    EXPECT_EQ(page["totalMessages"], total);
    EXPECT_EQ(page["pending"], 0);
  }

  auto hit = search({{"query", "pg"}, {"limit", 1}})["hits"][0];
  // Comparing the dumps fixes the whole set of fields, so an added or missing key fails as well as
  // a wrong value.
  EXPECT_EQ(hit.dump(), json::parse(R"({"engine":"claude","sessionId":"a21","workspacePath":"/ws",
      "workspaceName":"WS","title":"title a21","customTitle":null,"updatedAt":21,"role":"user",
      "snippet":[{"text":"page ","marked":false},{"text":"pg","marked":true},{"text":" item","marked":false}]})")
                           .dump());
  auto fts = search({{"query", "abc xyz"}})["hits"][0];
  // Its path, /elsewhere, has no row among the workspaces, so there is no name to give, yet the
  // session is still found.
  EXPECT_TRUE(fts["workspaceName"].is_null());
  EXPECT_EQ(fts["role"], "assistant");
  std::string joined;
  bool marked = false;
  // Checks that the pieces join up to the original text and that something is marked, without
  // fixing where the pieces are split.
  for (auto& part : fts["snippet"]) joined += part["text"].get<std::string>(), marked |= part["marked"].get<bool>();
  EXPECT_EQ(joined, "abc and xyz");
  EXPECT_TRUE(marked);
  EXPECT_EQ(search({{"query", "dupword"}})["hits"][0]["role"], "assistant");  // the lower seq on equal rank

  // A session seeded after the last pass is pending; a blank query reports the counts alone.
  sqlite("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms) "
         "VALUES('claude', 'late', '/ws', '/t/late', 1, 1);");
  auto blank = search({{"query", " \t "}});
  // The late session has a row but no messages, so it raises the pending count and leaves the
  // total as it was.
  EXPECT_EQ(blank.dump(), json({{"hits", json::array()}, {"hasMore", false}, {"pending", 1}, {"elapsedUs", 0},
                                {"totalMessages", total}})
                              .dump());
}

}  // namespace
