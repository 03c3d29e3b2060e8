// The plan review store on a real app.db, read back with the sqlite3 tool.
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "engine/run/plan_review.hpp"
#include "support/temp_home.hpp"

namespace {

namespace pr = engine::plan_review;
using engine::PlanReview;
using engine::PlanReviewStatus;

// Each test gets its own folder and its own app.db with the schema applied. A failed ASSERT in
// SetUp makes GoogleTest skip the test body, so no test dereferences a null store.
class PlanStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open_with_schema(dir / "app.db");
    ASSERT_TRUE(opened) << opened.error();
    store = *opened;
  }
  // Opens the same database file beside the store, so it sees what the store has committed. Rows
  // come back as text, with columns joined by "|" and each row ended by a newline.
  std::string sqlite(const std::string& statements) {
    return testing_support::sqlite_script(dir / "app.db", statements, dir.path());
  }
  // A complete review whose hash is computed from its content, so the two agree. Tests vary the
  // plan, engine and session and change other fields on the copy they get back.
  static PlanReview review(const std::string& plan_id, const std::string& engine = "omp",
                           const std::string& session = "s1") {
    PlanReview r;
    r.plan_id = plan_id;
    r.engine = engine;
    r.session_id = session;
    r.workspace_path = "/w";
    r.run_id = "run-1";
    r.title = "Plan";
    r.content = "do it";
    r.content_hash = pr::content_hash(r.content);
    r.complete = true;
    r.exec_permission = "auto";
    r.revision = 99;  // the store numbers revisions itself
    return r;
  }
  // Declared before the store so that it is destroyed after it: the database handle goes while its
  // folder still exists.
  testing_support::ScratchDir dir{"plan-store"};
  std::shared_ptr<db::Db> store;
};

// The hash is stored in each row, so a changed algorithm would stop matching the rows a database
// already holds. Exact values pin both the algorithm and the form, 16 lower-case hex digits.
TEST(PlanReviewHash, Vectors) {
  EXPECT_EQ(pr::content_hash("abc"), "9ea4b1137c105194");
  EXPECT_EQ(pr::content_hash(""), "8316b05a82fd61e3");
}

// Numbers count per plan id: p gets 1, q gets its own 1, and p then gets 2.
TEST_F(PlanStore, RevisionsSupersedeOpenOnesOfThePlanWhateverTheirSession) {
  EXPECT_EQ(pr::record_revision(*store, review("p")), 1);
  EXPECT_EQ(pr::record_revision(*store, review("q")), 1);
  // Another engine and session under the same plan id: revision 1 is superseded all the same.
  EXPECT_EQ(pr::record_revision(*store, review("p", "dsh", "other")), 2);
  // IFNULL shows an empty superseded_by as "-", and "decision IS NULL" prints 1 while nobody has
  // decided. Revision 1 of p names its successor, 2.
  EXPECT_EQ(sqlite("SELECT plan_id, revision, status, IFNULL(superseded_by,'-'), decision IS NULL FROM plan_reviews "
                   "ORDER BY plan_id, revision;"),
            "p|1|superseded|2|1\np|2|awaiting_review|-|1\nq|1|awaiting_review|-|1\n");
  // Approved, expired and unknown statuses stay as they are under a new revision.
  sqlite("UPDATE plan_reviews SET status='approved' WHERE plan_id='p' AND revision=2;"
         "INSERT INTO plan_reviews(plan_id, engine, session_id, workspace_path, revision, content, content_hash, "
         "review_kind, status, created_at, updated_at) VALUES('p','omp','s1','/w',3,'x','h','native_request',"
         "'expired',1,1),('p','omp','s1','/w',4,'x','h','native_request','weird',1,1);");
  // Rows 3 and 4 were inserted behind the store's back and still count, so the next number is 5.
  EXPECT_EQ(pr::record_revision(*store, review("p")), 5);
  EXPECT_EQ(sqlite("SELECT revision, status FROM plan_reviews WHERE plan_id='p' ORDER BY revision;"),
            "1|superseded\n2|approved\n3|expired\n4|weird\n5|awaiting_review\n");
  // The unknown word reads as expired, and expiry leaves it alone.
  auto listed = pr::list_reviews(*store, "omp", "s1");
  ASSERT_TRUE(listed);
  // Revision 2 of p is absent because it was recorded for engine dsh and session other. The list
  // is ordered by plan id, then revision, which puts p4 at index 2 and q1 at index 4.
  ASSERT_EQ(listed->size(), 5u);  // p1, p3, p4, p5, q1
  EXPECT_EQ((*listed)[2].revision, 4);
  EXPECT_EQ((*listed)[2].status, PlanReviewStatus::Expired);
  EXPECT_EQ((*listed)[4].plan_id, "q");
  // Four are asked for and two change: p4 has the unknown status and "missing" has no row. Neither
  // is an error; the result just leaves them out.
  auto expired = pr::expire_revisions(*store, {{"p", 4}, {"missing", 1}, {"p", 5}, {"q", 1}});
  ASSERT_TRUE(expired) << expired.error();
  ASSERT_EQ(expired->size(), 2u);
  EXPECT_EQ((*expired)[0].plan_id, "p");
  EXPECT_EQ((*expired)[0].revision, 5);
  EXPECT_EQ((*expired)[1].previous, PlanReviewStatus::AwaitingReview);
  // p3 shows up because it was inserted as expired, not because of the call above.
  EXPECT_EQ(sqlite("SELECT plan_id, revision, status FROM plan_reviews WHERE status IN ('expired','weird') "
                   "ORDER BY plan_id, revision;"),
            "p|3|expired\np|4|weird\np|5|expired\nq|1|expired\n");
}

TEST_F(PlanStore, AFailedInsertSupersedesNothing) {
  ASSERT_EQ(pr::record_revision(*store, review("p")), 1);
  // The trigger blocks inserts but not updates. ABORT undoes just the failing statement, so if the
  // old revision was already marked superseded, that mark goes away only when the store rolls back
  // the whole transaction.
  sqlite("CREATE TRIGGER no_more BEFORE INSERT ON plan_reviews BEGIN SELECT RAISE(ABORT, 'insert refused'); END;");
  auto n = pr::record_revision(*store, review("p"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "insert refused");
  EXPECT_EQ(sqlite("SELECT revision, status FROM plan_reviews;"), "1|awaiting_review\n");
}

TEST_F(PlanStore, DecideRefusesRecordsAndConflicts) {
  auto incomplete = review("inc");
  incomplete.complete = false;
  ASSERT_EQ(pr::record_revision(*store, incomplete), 1);
  ASSERT_EQ(pr::record_revision(*store, review("p")), 1);
  using D = engine::PlanDecision;
  // One refused call with its exact error. Plan p is complete and open, so its two rows can fail
  // on the feedback alone; "inc" shows that incomplete content blocks even a deferral.
  struct Refusal {
    std::string plan;
    D decision;
    std::optional<std::string> feedback;
    std::string text;
  } refusals[] = {
      {"p", D::RequestChanges, std::string("   "), "request_changes requires non-empty feedback"},
      {"p", D::RequestChanges, std::nullopt, "request_changes requires non-empty feedback"},
      {"none", D::Approve, std::nullopt, "plan review not found for this revision"},
      {"inc", D::Defer, std::nullopt, "plan content is incomplete; approval is not allowed yet"},
  };
  for (const auto& r : refusals) {
    auto out = pr::decide(*store, r.plan, 1, r.decision, r.feedback);
    ASSERT_FALSE(out) << r.text;
    EXPECT_EQ(out.error(), r.text);
  }
  // Succeeds only because the refusals above left p open. Blank feedback is refused, but accepted
  // feedback is stored with its outer spaces intact.
  auto recorded = pr::decide(*store, "p", 1, D::RequestChanges, std::string("  more tests "));
  ASSERT_TRUE(recorded) << recorded.error();
  // The status before the decision, which is what restore_status needs to undo it; the row itself
  // now says "submitting".
  EXPECT_EQ(recorded->recorded, PlanReviewStatus::AwaitingReview);
  EXPECT_EQ(sqlite("SELECT status, decision, decision_intent_at = updated_at FROM plan_reviews WHERE plan_id='p';"),
            "submitting|{\"decision\":\"request_changes\",\"feedback\":\"  more tests \"}|1\n");
  // A conflict is a successful result carrying the stored row, not an error, so the caller can
  // show which decision came first.
  auto conflict = pr::decide(*store, "p", 1, D::Approve, std::nullopt);
  ASSERT_TRUE(conflict);
  ASSERT_TRUE(conflict->conflict);
  EXPECT_EQ(conflict->conflict->status, PlanReviewStatus::Submitting);
  EXPECT_EQ(engine::plan_review_json(*conflict->conflict)["decision"].dump(),
            R"({"decision":"request_changes","feedback":"  more tests "})");
  // Restore touches only a revision still in "submitting".
  EXPECT_EQ(pr::restore_status(*store, "p", 1, PlanReviewStatus::AwaitingReview), 1);
  EXPECT_EQ(pr::restore_status(*store, "p", 1, PlanReviewStatus::Deferred), 0);
  // Defer without feedback stores null.
  ASSERT_TRUE(pr::decide(*store, "p", 1, D::Defer, std::nullopt));
  // Applying turns the decision into its final status, here "deferred", and fills applied_at.
  EXPECT_EQ(pr::mark_applied(*store, "p", 1, D::Defer), 1);
  EXPECT_EQ(sqlite("SELECT status, decision, applied_at IS NOT NULL FROM plan_reviews WHERE plan_id='p';"),
            "deferred|{\"decision\":\"defer\",\"feedback\":null}|1\n");
}

// Both threads share one store and decide on the same open revision, so checking the status and
// writing the decision must be one step.
TEST_F(PlanStore, TwoDecisionsRacingOnOneRevisionRecordOne) {
  ASSERT_EQ(pr::record_revision(*store, review("p")), 1);
  std::atomic<int> recorded = 0, conflicts = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      auto r = pr::decide(*store, "p", 1, engine::PlanDecision::Approve, std::nullopt);
      // An error adds to neither counter, so a thread that failed, for example on a locked
      // database, also fails the test.
      if (r && r->recorded) ++recorded;
      if (r && r->conflict) ++conflicts;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(recorded, 1);
  EXPECT_EQ(conflicts, 1);
}

TEST_F(PlanStore, StartUpReturnsUndeliveredDecisionsAndSessionDeletion) {
  ASSERT_EQ(pr::record_revision(*store, review("a")), 1);
  ASSERT_EQ(pr::record_revision(*store, review("b")), 1);
  ASSERT_EQ(pr::record_revision(*store, review("c", "omp", "s2")), 1);
  // Builds what an interrupted process leaves behind: a is submitting with applied_at set, b is
  // submitting without it, and c is already approved. The zero updated_at shows later which rows
  // were touched.
  sqlite("UPDATE plan_reviews SET status='submitting', updated_at=0;"
         "UPDATE plan_reviews SET applied_at=5 WHERE plan_id='a';"
         "UPDATE plan_reviews SET status='approved' WHERE plan_id='c';");
  EXPECT_EQ(pr::recover_submitting(*store), 2);
  // applied_at decides the outcome: a becomes deferred, while b returns to awaiting_review. c
  // keeps its zero time, so recovery did not touch it.
  EXPECT_EQ(sqlite("SELECT plan_id, status, updated_at > 0 FROM plan_reviews ORDER BY plan_id;"),
            "a|deferred|1\nb|awaiting_review|1\nc|approved|0\n");
  // The deletion takes the held lock instead of the store, so the caller must lock first. Two rows
  // go, a and b; c belongs to session s2.
  auto locked = store->lock();
  EXPECT_EQ(pr::delete_session_reviews(locked, "omp", "s1"), 2);
}

}  // namespace
