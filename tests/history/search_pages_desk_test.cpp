// The message search, session pages and accepted frames of the running
// desktop, end to end: Claude transcripts under a fixture HOME, scanned and
// indexed into app.db by the program itself (rows checked with sqlite3), then
// searched, paged, and a frame accepted so the scan re-derives the title.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/history_home.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::BridgePage;
using testing_support::DeskProcess;
using testing_support::HistoryHome;
using testing_support::ScratchDir;

// Builds one JSONL record of a transcript. A user's content is a plain string, while an
// assistant's is an array holding one text block, with a model beside it, so the scan meets both
// shapes. The uuid is the role's first letter and the number, and the timestamp counts seconds
// from ten o'clock: message 125 of an assistant gets "a125" and 10:02:05. Times rise with the
// number up to 3599, then wrap to the start of the hour.
std::string line(const std::string& role, int i, const std::string& text, const std::string& id,
                 const std::string& cwd) {
  json content = role == "user" ? json(text) : json::array({{{"type", "text"}, {"text", text}}});
  json message = {{"role", role}, {"content", content}};
  if (role == "assistant") message["model"] = "m-1";
  return json({{"type", role},
               {"message", message},
               {"uuid", fmt::format("{}{}", role[0], i)},
               {"sessionId", id},
               {"cwd", cwd},
               {"timestamp", fmt::format("2026-01-05T10:{:02}:{:02}.000Z", i / 60 % 60, i % 60)}})
             .dump() +
         "\n";
}

// Alternating user and assistant messages; `texts` given by message number.
std::string transcript(const std::string& id, const std::string& cwd, const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i)
    out += line(i % 2 == 0 ? "user" : "assistant", static_cast<int>(i), texts[i], id, cwd);
  return out;
}

// Used twice in the "framed" transcript: as the whole of one assistant message and as the tail of
// another, so accepting it must remove the first message and only shorten the second.
const std::string heron_frame = R"(<PALLIX_INTERNAL_plan>{"step":"heronplan"}</PALLIX_INTERNAL_plan>)";

// Each test gets its own HOME, desktop process and page. SetUp returns only once the transcripts
// are scanned and indexed, so a test can check rows and hits at once.
class SearchPagesDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws);
    std::vector<std::string> long_texts;
    // Number 120 is even, so the kingfisher message is a user's; the test expects that role on its
    // hit.
    for (int i = 0; i < 250; ++i) long_texts.push_back(i == 120 ? "the kingfisher dives" : fmt::format("turn {}", i));
    h.claude(ws.string(), "long", transcript("long", ws.string(), long_texts));
    h.claude(ws.string(), "framed",
             transcript("framed", ws.string(), {"Zebrafish plan please", heron_frame, "Second question", "Done.\n" + heron_frame}));
    h.claude(ws.string(), "plain", transcript("plain", ws.string(), {"Zebrafish care", "feed them"}));

    info = desk.wait_ready();
    ASSERT_TRUE(info) << desk.stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
    // The registration's pass finds the three transcripts; the index follows it.
    page->invoke(0, "add_workspace", {{"path", ws.string()}});
    bool answered = false, scanned = false;
    // The response to the request and the scan's event may come in either order, so frames are
    // read until both have been seen. Only a finished pass over all three transcripts counts;
    // other progress events are passed over.
    while (!answered || !scanned) {
      auto f = json::parse(page->read_text(60));
      if (f["type"] == "response" && f["id"] == 0) {
        ASSERT_EQ(f["ok"], true) << f.dump();
        answered = true;
      }
      if (f["type"] == "event" && f.value("name", "") == "scan://progress" && f["payload"]["total"] == 3 &&
          f["payload"]["finished"] == true)
        scanned = true;
    }
    wait_indexed();
  }

  // The index has no event of its own: the search's pending count falls to 0.
  json wait_indexed() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto r = page->call("search_messages", {{"query", ""}});
      EXPECT_EQ(r["ok"], true) << r.dump();
      if (r["payload"]["pending"] == 0) return r["payload"];
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "index never caught up: " << r.dump();
        return r["payload"];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Reads app.db from outside the running program. Each row comes back ending in a newline, which
  // the expected strings include.
  std::string sqlite(const std::string& statements) {
    return testing_support::sqlite_script(desk.app_home() / "app.db", statements, dir.path());
  }

  // A refused command is recorded as a failure, but the test goes on with whatever payload there
  // is.
  json ok(const std::string& cmd, const json& args) {
    auto r = page->call(cmd, args);
    EXPECT_EQ(r["ok"], true) << cmd << " " << args.dump() << ": " << r.dump();
    return r["payload"];
  }
  json search(const std::string& query) { return ok("search_messages", {{"query", query}}); }
  // The result keeps sqlite's trailing newline, so a title taken from a hit needs one added before
  // the two are compared. The id is pasted into the SQL as it is and must hold no quote.
  std::string title_row(const std::string& id) {
    return sqlite(fmt::format("SELECT title FROM sessions WHERE engine='claude' AND session_id='{}';", id));
  }

  // Declared first because the members below are built from its path; destruction runs in reverse,
  // so the page and the process go before the directory.
  ScratchDir dir{"search-pages-desk"};
  HistoryHome h{dir.path()};
  fs::path ws = dir / "project";
  DeskProcess desk{dir.path()};
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<BridgePage> page;
};

std::vector<std::string> hit_ids(const json& result) {
  std::vector<std::string> out;
  for (auto& hit : result["hits"]) out.push_back(hit["sessionId"]);
  return out;
}

TEST_F(SearchPagesDesk, ScannedTranscriptsAreSearchedPagedAndAFrameAccepted) {
  // What the scan and the index wrote.
  EXPECT_EQ(sqlite("SELECT session_id || '|' || message_count FROM sessions ORDER BY session_id;"),
            "framed|4\nlong|250\nplain|2\n");
  // A query of blanks has no words to find but still reports the totals: 4 + 250 + 2 = 256
  // messages.
  auto counts = search("  ");
  EXPECT_EQ(counts["totalMessages"], 256);
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM session_messages;"), "256\n");
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM fts_state;"), "3\n");

  // Hits carry the titles the scan derived and the workspace's name.
  auto workspaces = ok("list_workspaces", json::object());
  ASSERT_EQ(workspaces.size(), 1u);
  auto kingfisher = search("kingfisher");
  ASSERT_EQ(hit_ids(kingfisher), std::vector<std::string>{"long"});
  EXPECT_EQ(kingfisher["hits"][0]["title"], "turn 0");
  EXPECT_EQ(kingfisher["hits"][0]["workspacePath"], ws.string());
  EXPECT_EQ(kingfisher["hits"][0]["workspaceName"], workspaces[0]["name"]);
  EXPECT_EQ(kingfisher["hits"][0]["role"], "user");
  std::string framed_title = title_row("framed");
  auto zebra = search("zebrafish");
  ASSERT_EQ(zebra["hits"].size(), 2u);
  for (auto& hit : zebra["hits"])
    EXPECT_EQ(hit["title"].get<std::string>() + "\n", title_row(hit["sessionId"])) << hit.dump();
  EXPECT_EQ(hit_ids(search("heronplan")), std::vector<std::string>{"framed"});
  EXPECT_EQ(hit_ids(search("zz")), std::vector<std::string>{});  // through LIKE, nothing

  // Pages of the scanned transcript walk back to its start.
  std::vector<std::int64_t> seen;
  json before = nullptr;
  // Three requests must be exactly enough for 250 messages. Were a fourth needed, `before` would
  // not end null; were two enough, the third would start again from the end and `seen` would hold
  // too many.
  for (int pages = 0; pages < 3; ++pages) {
    json args = {{"engine", "claude"}, {"sessionId", "long"}};
    if (!before.is_null()) args["beforeSeq"] = before;
    auto p = ok("load_session_page", args);
    std::vector<std::int64_t> these;
    for (auto& m : p["messages"]) these.push_back(m["seq"]);
    // Pages come newest first, but the messages in each ascend, so a page goes in front of those
    // already read. The whole must then run from seq 1 to 250 with no gap or repeat.
    seen.insert(seen.begin(), these.begin(), these.end());
    before = p["nextBefore"];
  }
  EXPECT_TRUE(before.is_null());
  ASSERT_EQ(seen.size(), 250u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<std::int64_t>(i + 1));

  // Accepting the frame: gone from the page, the hits and the preview (the
  // frame is the agent's, so the title, a prompt's, stays); the scan re-derives
  // the row and announces it, the index re-reads the session.
  EXPECT_EQ(sqlite("SELECT title || '|' || preview FROM sessions WHERE session_id='framed';"),
            "Zebrafish plan please|Done.\n" + heron_frame + "\n");
  auto framed_page = ok("load_session_page", {{"engine", "claude"}, {"sessionId", "framed"}});
  ASSERT_EQ(framed_page["messages"].size(), 4u);
  EXPECT_EQ(framed_page["messages"][1]["text"], heron_frame);
  // Drops events left from the setup's scan, so that only an announcement made after the
  // acceptance can satisfy `announced`.
  page->events.clear();
  ASSERT_EQ(page->call("record_accepted_internal_frame",
                       {{"engine", "claude"}, {"sessionId", "framed"}, {"workspacePath", ws.string()},
                        {"frame", heron_frame}})["ok"],
            true);
  auto after = wait_indexed();
  // Looks through the events already gathered before any more are read, as the announcement may
  // have arrived during the calls above.
  auto announced = [&] {
    for (auto& e : page->events)
      if (e.value("name", "") == "sessions://changed") return true;
    return false;
  };
  while (!announced()) page->events.push_back(json::parse(page->read_text(30)));
  framed_page = ok("load_session_page", {{"engine", "claude"}, {"sessionId", "framed"}});
  // The message that was only the frame is gone, so the second question moves up from index 2 to
  // 1, and the last message loses the newline before the frame as well.
  ASSERT_EQ(framed_page["messages"].size(), 3u);
  EXPECT_EQ(framed_page["messages"][1]["text"], "Second question");
  EXPECT_EQ(framed_page["messages"][2]["text"], "Done.");
  EXPECT_EQ(hit_ids(search("heronplan")), std::vector<std::string>{});
  // One message fewer than the 256 before, since only one held nothing but the frame.
  EXPECT_EQ(after["totalMessages"], 255);
  EXPECT_EQ(sqlite("SELECT title || '|' || preview || '|' || message_count FROM sessions WHERE session_id='framed';"),
            "Zebrafish plan please|Done.|3\n");
  EXPECT_EQ(title_row("framed"), framed_title);
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM session_messages WHERE session_id='framed';"), "3\n");
  // One row for the accepted frame, though it was cut from two messages.
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM accepted_internal_frames WHERE session_id='framed';"), "1\n");
}

}  // namespace
