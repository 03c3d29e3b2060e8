// Plan reviews in the running desktop: decisions cut off by the end of the
// last run are open again after a start, and list_plan_reviews on the wire.
#include <signal.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"
#include "support.hpp"

namespace {

using ojson = nlohmann::ordered_json;

// Runs the statements through the sqlite3 command line tool and returns what it printed, stdout
// and stderr together. The statements go through a file, so their single quotes never meet the
// shell's; the paths stand in single quotes and must not contain one. With -bail the first failing
// statement ends the tool with a non-zero status, which fails the check below, and the timeout
// lets it wait up to five seconds for a lock.
std::string sqlite(const std::filesystem::path& db, const std::filesystem::path& dir, const std::string& statements) {
  testing_support::write_file(dir / "q.sql", ".timeout 5000\n" + statements + "\n");
  auto cmd = fmt::format("sqlite3 -bail '{}' < '{}' > '{}' 2>&1", db.string(), (dir / "q.sql").string(),
                         (dir / "q.out").string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << testing_support::read_file(dir / "q.out");
  return testing_support::read_file(dir / "q.out");
}

// Builds the INSERT for one review. applied_at goes in without quotes, so callers pass SQL text
// such as NULL or 7; the other strings are quoted but not escaped. updated_at is set to 2, and the
// later query for `updated_at > 2` uses that to tell rows the start changed from rows it left
// alone.
std::string row(const std::string& plan, int revision, const std::string& status, const std::string& applied_at,
                const std::string& session = "s1") {
  return fmt::format(
      "INSERT INTO plan_reviews(plan_id, engine, session_id, workspace_path, run_id, revision, title, content, "
      "content_hash, complete, review_kind, native_plan_id, exec_permission, status, decision, applied_at, "
      "created_at, updated_at) VALUES('{}', 'omp', '{}', '/w', NULL, {}, 't', 'c', 'h', 1, 'native_request', NULL, "
      "'auto', '{}', NULL, {}, 1, 2);",
      plan, session, revision, status, applied_at);
}

TEST(PlanReviewsInTheDesk, StartUpReopensUndeliveredDecisionsAndTheListOnTheWire) {
  testing_support::ScratchDir home("plan-desk");
  std::filesystem::path db;
  {
    // This run exists to create the database. It is stopped before the rows go in, so the second
    // start finds them as left over from an earlier run.
    testing_support::DeskProcess first{home.path()};
    auto made = first.wait_ready();
    ASSERT_TRUE(made) << first.stderr_text();
    // Its tables are made while it answers its first commands: the rows below need them.
    auto opened = testing_support::main_window_page(made->port, made->token);
    ASSERT_TRUE(opened->open());
    ASSERT_EQ(testing_support::wait_for_app_db(*opened), "<ok>");
    db = first.app_home() / "app.db";
    EXPECT_EQ(first.stop(SIGTERM), 0);
  }
  // Only the two submitting rows may change at the next start: b1, with no applied_at, goes back
  // to awaiting_review, and a2, with applied_at 7, becomes deferred. The superseded and the
  // approved row must keep both status and updated_at.
  sqlite(db, home.path(),
         row("b", 1, "submitting", "NULL") + row("a", 2, "submitting", "7") + row("a", 1, "superseded", "NULL") +
             row("z", 1, "approved", "NULL", "other"));
  testing_support::DeskProcess desk{home.path()};
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();

  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());
  int next = 1;
  // Sends a command under a fresh id and reads frames until the response with that id, dropping
  // whatever else arrives in between. Replies are parsed as ordered JSON because the key order is
  // checked below.
  auto call = [&](const std::string& cmd, const nlohmann::json& args) {
    int id = next++;
    page->invoke(id, cmd, args);
    for (;;) {
      ojson f = ojson::parse(page->read_text(30));
      if (f["type"] == "response" && f["id"] == id) return f;
    }
  };
  auto listed = call("list_plan_reviews", {{"engine", "omp"}, {"sessionId", "s1"}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  // The recovery runs while app.db opens, which the first command that reads
  // it waits for; the runtime file may come before.
  EXPECT_EQ(sqlite(db, home.path(), "SELECT plan_id, revision, status, updated_at > 2 FROM plan_reviews ORDER BY 1, 2;"),
            "a|1|superseded|0\na|2|deferred|1\nb|1|awaiting_review|1\nz|1|approved|0\n");
  // Three of the four rows: z1 belongs to the session "other".
  ASSERT_EQ(listed["payload"].size(), 3u);
  std::vector<std::string> order;
  for (auto& r : listed["payload"]) order.push_back(r["planId"].get<std::string>() + std::to_string(r["revision"].get<int>()));
  // Sorted by plan and then revision, not by insertion, which began with b1 and a2.
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(engine_test::keys_of(listed["payload"][0]),
            (std::vector<std::string>{"planId", "engine", "sessionId", "workspacePath", "runId", "revision", "title",
                                      "content", "contentHash", "complete", "reviewKind", "nativePlanId",
                                      "execPermission", "status", "execution", "decision", "decisionIntentAt",
                                      "appliedAt", "createdAt", "updatedAt", "supersededBy"}));
  EXPECT_TRUE(listed["payload"][0]["runId"].is_null());
  EXPECT_TRUE(listed["payload"][0]["decision"].is_null());
  // Entry 1 is a2; reopening it keeps the time it was applied.
  EXPECT_EQ(listed["payload"][1]["appliedAt"], 7);
  EXPECT_EQ(call("list_plan_reviews", {{"engine", "omp"}, {"sessionId", "none"}})["payload"], ojson::array());

  // Both reopened revisions take a decision again.
  for (auto& [plan, revision] : {std::pair<std::string, int>{"a", 2}, {"b", 1}}) {
    // expectedRevision names the revision being decided, 2 for a and 1 for b. a2 is already
    // deferred, and deferring it once more still counts as applied.
    auto decided = call("respond_plan_review", {{"planId", plan}, {"expectedRevision", revision}, {"decision", "defer"}});
    ASSERT_EQ(decided["ok"], true) << decided.dump();
    EXPECT_EQ(decided["payload"]["outcome"], "applied");
    EXPECT_EQ(decided["payload"]["review"]["status"], "deferred");
  }
}

}  // namespace
