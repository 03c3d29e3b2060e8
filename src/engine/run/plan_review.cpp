/*
 * Stores plan revisions as rows of plan_reviews, keyed by plan id and revision number, and moves
 * them from status to status. record_revision adds a row and supersedes the plan's open ones. A
 * decision takes two steps: decide checks the row and parks it in submitting, then mark_applied or
 * restore_status takes it out again, and both change nothing once the row has left submitting.
 * recover_submitting picks up rows still parked there. Statuses, executions and decisions are
 * stored as text, so the name tables here are also the stored format.
 */
#include "engine/run/plan_review.hpp"

#include <array>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "db/db.hpp"
#include "db/sql.hpp"
#include "util/json_member.hpp"
#include "util/siphash.hpp"
#include "util/time.hpp"

namespace engine {

namespace {

// Indexed by the numeric value of PlanReviewStatus, so the order must match the enum's. The texts
// are also what the status column holds; after a rename, rows written earlier would no longer be
// recognised and would read as expired.
constexpr std::array<std::string_view, 9> kStatusNames = {
    "draft", "awaiting_review", "submitting", "approved", "changes_requested", "deferred", "cancelled", "expired", "superseded"};
// In PlanExecution order. "unknown" has to stay last, because review_from_row leaves the last
// entry out of its search.
constexpr std::array<std::string_view, 6> kExecutionNames = {"not_started", "starting", "running",
                                                              "completed", "failed", "unknown"};
// In PlanDecision order, which mark_applied also relies on when it computes a status from a
// decision.
constexpr std::array<std::string_view, 3> kDecisionNames = {"approve", "request_changes", "defer"};

// review_from_row reads these columns by position, 0 to 20, so a column added or moved here needs
// the same change there.
constexpr const char* kColumns =
    "plan_id, engine, session_id, workspace_path, run_id,\n"
    "     revision, title, content, content_hash, complete, review_kind, native_plan_id,\n"
    "     exec_permission, status, execution, decision, decision_intent_at, applied_at,\n"
    "     created_at, updated_at, superseded_by";

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json plan_review_json(const PlanReview& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["planId"] = r.plan_id;
  j["engine"] = r.engine;
  j["sessionId"] = r.session_id;
  j["workspacePath"] = r.workspace_path;
  j["runId"] = util::json_or_null<nlohmann::ordered_json>(r.run_id);
  j["revision"] = r.revision;
  j["title"] = r.title;
  j["content"] = r.content;
  j["contentHash"] = r.content_hash;
  j["complete"] = r.complete;
  j["reviewKind"] = r.review_kind == PlanReviewKind::NextTurn ? "next_turn" : "native_request";
  j["nativePlanId"] = util::json_or_null<nlohmann::ordered_json>(r.native_plan_id);
  j["execPermission"] = r.exec_permission;
  j["status"] = plan_review::status_text(r.status);
  j["execution"] = plan_review::execution_text(r.execution);
  j["decision"] = util::json_or_null<nlohmann::ordered_json>(r.decision);
  j["decisionIntentAt"] = util::json_or_null<nlohmann::ordered_json>(r.decision_intent_at);
  j["appliedAt"] = util::json_or_null<nlohmann::ordered_json>(r.applied_at);
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
  j["supersededBy"] = util::json_or_null<nlohmann::ordered_json>(r.superseded_by);
  return j;
}

}  // namespace engine

namespace engine::plan_review {

using util::Result;

// Indexes the table directly, so the value must be one of the declared enumerators.
std::string_view status_text(PlanReviewStatus s) { return kStatusNames[static_cast<std::size_t>(s)]; }
// Exact, case-sensitive lookup whose position becomes the enum value: "deferred" sits at index 5
// and gives Deferred. Unrecognised text gives nullopt, and the caller picks the fallback.
std::optional<PlanReviewStatus> status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == text) return static_cast<PlanReviewStatus>(i);
  return std::nullopt;
}
std::string_view execution_text(PlanExecution e) { return kExecutionNames[static_cast<std::size_t>(e)]; }
std::string_view decision_text(PlanDecision d) { return kDecisionNames[static_cast<std::size_t>(d)]; }
std::optional<PlanDecision> decision_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kDecisionNames.size(); ++i)
    if (kDecisionNames[i] == text) return static_cast<PlanDecision>(i);
  return std::nullopt;
}
// The statuses that a newer revision or an expiry may still overwrite. record_revision spells out
// the same four in its UPDATE, so the two lists must change together.
bool is_open(PlanReviewStatus s) {
  return s == PlanReviewStatus::Draft || s == PlanReviewStatus::AwaitingReview || s == PlanReviewStatus::Submitting ||
         s == PlanReviewStatus::Deferred;
}

// The length goes in front and a 0xFF byte behind, hence the 9 extra bytes reserved. For "abc" the
// hashed input is 03, seven zero bytes, 61 62 63 and ff, 12 bytes in all.
std::string content_hash(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 9);
  std::uint64_t n = text.size();
  // Shifting writes the length lowest byte first whatever the machine's byte order, so the same
  // text hashes alike everywhere.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  bytes.append(text);
  bytes.push_back(static_cast<char>(0xff));
  // Padding with zeros keeps the result at 16 digits even when the hash value is small.
  return fmt::format("{:016x}", util::siphash13(bytes));
}

namespace {

// Expects a statement already standing on a row and selecting exactly kColumns. Unrecognised enum
// texts fall back to a default instead of failing the row.
Result<PlanReview> review_from_row(SQLite::Statement& q) {
  PlanReview r;
  r.plan_id = TRY(db::sql::text(q.getColumn(0)));
  r.engine = TRY(db::sql::text(q.getColumn(1)));
  r.session_id = TRY(db::sql::text(q.getColumn(2)));
  r.workspace_path = TRY(db::sql::text(q.getColumn(3)));
  r.run_id = TRY(db::sql::opt_text(q.getColumn(4)));
  r.revision = TRY(db::sql::integer(q.getColumn(5)));
  r.title = TRY(db::sql::text(q.getColumn(6)));
  r.content = TRY(db::sql::text(q.getColumn(7)));
  r.content_hash = TRY(db::sql::text(q.getColumn(8)));
  r.complete = TRY(db::sql::integer(q.getColumn(9))) != 0;
  r.review_kind = TRY(db::sql::text(q.getColumn(10))) == "next_turn" ? PlanReviewKind::NextTurn
                                                                     : PlanReviewKind::NativeRequest;
  r.native_plan_id = TRY(db::sql::opt_text(q.getColumn(11)));
  r.exec_permission = TRY(db::sql::text(q.getColumn(12)));
  // An unrecognised status reads as Expired, which is not open, so decide will not accept a
  // decision on such a row.
  r.status = status_from_text(TRY(db::sql::text(q.getColumn(13)))).value_or(PlanReviewStatus::Expired);
  auto exec = TRY(db::sql::text(q.getColumn(14)));
  // The loop tries only the first five names; "unknown" itself and any unrecognised text both keep
  // this starting value.
  r.execution = PlanExecution::Unknown;
  for (std::size_t i = 0; i + 1 < kExecutionNames.size(); ++i)
    if (kExecutionNames[i] == exec) r.execution = static_cast<PlanExecution>(i);
  if (auto decision = TRY(db::sql::opt_text(q.getColumn(15))))
    try {
      // parse throws on malformed text; catching it here lets the rest of the row load.
      r.decision = nlohmann::ordered_json::parse(*decision);
    } catch (const std::exception&) {
      // an undecodable decision reads as none
    }
  r.decision_intent_at = TRY(db::sql::opt_integer(q.getColumn(16)));
  r.applied_at = TRY(db::sql::opt_integer(q.getColumn(17)));
  r.created_at = TRY(db::sql::integer(q.getColumn(18)));
  r.updated_at = TRY(db::sql::integer(q.getColumn(19)));
  r.superseded_by = TRY(db::sql::opt_integer(q.getColumn(20)));
  return r;
}

// Works under the caller's lock, so decide can read the row inside its own transaction. A missing
// row is an empty optional, distinct from an error.
Result<std::optional<PlanReview>> load_locked(const db::Locked& locked, const std::string& plan_id,
                                              std::int64_t revision) {
  return db::sql::guarded([&]() -> Result<std::optional<PlanReview>> {
    SQLite::Statement q(locked.conn(),
                        fmt::format("SELECT {} FROM plan_reviews WHERE plan_id=?1 AND revision=?2", kColumns));
    q.bind(1, plan_id);
    q.bind(2, revision);
    if (!q.executeStep()) return std::optional<PlanReview>();
    return TRY(review_from_row(q));
  });
}

// UPDATE ... WHERE plan_id=?3 AND revision=?4 [AND status=?5], ?1 text, ?2 now.
Result<int> update_row(db::Db& db, const char* statement, std::string_view value, const std::string& plan_id,
                       std::int64_t revision, bool only_submitting) {
  auto now = util::now_ms();
  auto locked = db.lock();
  return db::sql::guarded([&]() -> Result<int> {
    SQLite::Statement q(locked.conn(), statement);
    q.bind(1, std::string(value));
    q.bind(2, static_cast<std::int64_t>(now));
    q.bind(3, plan_id);
    q.bind(4, revision);
    // Must agree with the statement: binding a fifth value to SQL without ?5 is an error, and
    // leaving ?5 unbound would compare status with NULL and match no row.
    if (only_submitting) q.bind(5, std::string(status_text(PlanReviewStatus::Submitting)));
    // The number of rows changed. 0 means that no such revision exists or, with the status
    // condition, that it is no longer submitting.
    return q.exec();
  });
}

}  // namespace

Result<std::optional<PlanReview>> load_revision(db::Db& db, const std::string& plan_id, std::int64_t revision) {
  auto locked = db.lock();
  return load_locked(locked, plan_id, revision);
}

// Sorting by plan and then revision keeps each plan's revisions together in rising order. One row
// that cannot be read fails the whole list.
Result<std::vector<PlanReview>> list_reviews(db::Db& db, const std::string& engine, const std::string& session_id) {
  auto locked = db.lock();
  return db::sql::guarded([&]() -> Result<std::vector<PlanReview>> {
    SQLite::Statement q(locked.conn(), fmt::format("SELECT {} FROM plan_reviews\n"
                                                   "             WHERE engine=?1 AND session_id=?2\n"
                                                   "             ORDER BY plan_id, revision",
                                                   kColumns));
    q.bind(1, engine);
    q.bind(2, session_id);
    std::vector<PlanReview> out;
    while (q.executeStep()) out.push_back(TRY(review_from_row(q)));
    return out;
  });
}

// Assigns the revision number itself and returns it; the revision, timestamps and decision fields
// in r are ignored. Superseding and inserting share one transaction, so old revisions are not
// closed without their successor being stored. With revisions 1 and 2 stored and 2 still open, the
// new row becomes 3 and row 2 gets superseded_by 3.
Result<std::int64_t> record_revision(db::Db& db, const PlanReview& r) {
  auto locked = db.lock();
  auto tx = TRY(db::begin_transaction(locked));
  auto n = TRY(db::sql::guarded([&]() -> Result<std::int64_t> {
    // MAX over no rows is NULL, which COALESCE turns into 0, so a plan's first revision is 1.
    SQLite::Statement next(locked.conn(), "SELECT COALESCE(MAX(revision), 0) + 1 FROM plan_reviews WHERE plan_id=?1");
    next.bind(1, r.plan_id);
    next.executeStep();
    std::int64_t n = next.getColumn(0).getInt64();
    std::int64_t now = util::now_ms();
    // Has to run before the insert: the new row carries the same plan id and usually an open
    // status, so this UPDATE would otherwise supersede it too.
    SQLite::Statement supersede(locked.conn(),
                                "UPDATE plan_reviews SET status=?1, superseded_by=?2, updated_at=?3\n"
                                "         WHERE plan_id=?4 AND status IN (?5, ?6, ?7, ?8)");
    supersede.bind(1, std::string(status_text(PlanReviewStatus::Superseded)));
    supersede.bind(2, n);
    supersede.bind(3, now);
    supersede.bind(4, r.plan_id);
    supersede.bind(5, std::string(status_text(PlanReviewStatus::Draft)));
    supersede.bind(6, std::string(status_text(PlanReviewStatus::AwaitingReview)));
    supersede.bind(7, std::string(status_text(PlanReviewStatus::Submitting)));
    supersede.bind(8, std::string(status_text(PlanReviewStatus::Deferred)));
    supersede.exec();
    // The decision columns, applied_at and superseded_by are not listed and take the table's
    // defaults. ?16 is used twice, so created_at and updated_at start out equal.
    SQLite::Statement insert(locked.conn(),
                             "INSERT INTO plan_reviews\n"
                             "            (plan_id, engine, session_id, workspace_path, run_id, revision,\n"
                             "             title, content, content_hash, complete, review_kind, native_plan_id,\n"
                             "             exec_permission, status, execution, created_at, updated_at)\n"
                             "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?16)");
    insert.bind(1, r.plan_id);
    insert.bind(2, r.engine);
    insert.bind(3, r.session_id);
    insert.bind(4, r.workspace_path);
    db::sql::bind_opt(insert, 5, r.run_id);
    insert.bind(6, n);
    insert.bind(7, r.title);
    insert.bind(8, r.content);
    insert.bind(9, r.content_hash);
    insert.bind(10, r.complete ? 1 : 0);
    insert.bind(11, r.review_kind == PlanReviewKind::NextTurn ? "next_turn" : "native_request");
    db::sql::bind_opt(insert, 12, r.native_plan_id);
    insert.bind(13, r.exec_permission);
    insert.bind(14, std::string(status_text(r.status)));
    insert.bind(15, std::string(execution_text(r.execution)));
    insert.bind(16, now);
    insert.exec();
    return n;
  }));
  TRY(db::commit_transaction(tx));
  return n;
}

// First step of a decision: records the intent and moves the row to submitting. On success the
// result carries the earlier status, which restore_status needs if the decision has to be taken
// back. A row in the wrong status is not an error but comes back as the conflict.
Result<PlanDecideResult> decide(db::Db& db, const std::string& plan_id, std::int64_t revision, PlanDecision decision,
                                const std::optional<std::string>& feedback) {
  // Checked before the lock is taken. The other two decisions may come without feedback, which is
  // then stored as null.
  if (decision == PlanDecision::RequestChanges && (!feedback || db::sql::is_blank(*feedback)))
    return util::fail("request_changes requires non-empty feedback");
  auto locked = db.lock();
  auto tx = TRY(db::begin_transaction(locked));
  auto stored = TRY(load_locked(locked, plan_id, revision));
  if (!stored) return util::fail("plan review not found for this revision");
  // Applies to all three decisions, not only to approve.
  if (!stored->complete) return util::fail("plan content is incomplete; approval is not allowed yet");
  // A second decision on a row that is already submitting ends here, so the first one is not
  // overwritten.
  if (stored->status != PlanReviewStatus::AwaitingReview && stored->status != PlanReviewStatus::Deferred)
    return PlanDecideResult{std::nullopt, std::move(*stored)};
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["decision"] = decision_text(decision);
  object["feedback"] = util::json_or_null<nlohmann::ordered_json>(feedback);
  auto now = util::now_ms();
  // Needs no status condition of its own, because the check above and this write share one lock
  // and one transaction.
  TRY(db::sql::guarded([&]() -> Result<int> {
    SQLite::Statement q(locked.conn(),
                        "UPDATE plan_reviews\n"
                        "SET status=?1, decision=?2, decision_intent_at=?3, updated_at=?3\n"
                        "         WHERE plan_id=?4 AND revision=?5");
    q.bind(1, std::string(status_text(PlanReviewStatus::Submitting)));
    q.bind(2, object.dump());
    q.bind(3, static_cast<std::int64_t>(now));
    q.bind(4, plan_id);
    q.bind(5, revision);
    return q.exec();
  }));
  TRY(db::commit_transaction(tx));
  // stored was read before the UPDATE and still holds the earlier status.
  return PlanDecideResult{stored->status, std::nullopt};
}

// Second step after decide. A row superseded or expired in the meantime is left alone and the
// result is 0. applied_at is set for a deferral as well, and recover_submitting depends on that.
Result<int> mark_applied(db::Db& db, const std::string& plan_id, std::int64_t revision, PlanDecision decision) {
  // Maps Approve, RequestChanges and Defer (0, 1, 2) to Approved, ChangesRequested and Deferred
  // (3, 4, 5); RequestChanges gives 1 + 3 = 4. Reordering either enum breaks this.
  auto status = static_cast<PlanReviewStatus>(static_cast<int>(decision) + 3);
  return update_row(db,
                    "UPDATE plan_reviews SET status=?1, applied_at=?2, updated_at=?2\n"
                    "         WHERE plan_id=?3 AND revision=?4 AND status=?5",
                    status_text(status), plan_id, revision, true);
}

// Takes back a decide, normally with the status it returned as recorded. Only the status and
// updated_at change; the stored decision and its intent time stay.
Result<int> restore_status(db::Db& db, const std::string& plan_id, std::int64_t revision, PlanReviewStatus status) {
  return update_row(db,
                    "UPDATE plan_reviews SET status=?1, updated_at=?2\n"
                    "         WHERE plan_id=?3 AND revision=?4 AND status=?5",
                    status_text(status), plan_id, revision, true);
}

// Execution is tracked apart from the review status, so this writes whatever status the row has.
Result<int> set_execution(db::Db& db, const std::string& plan_id, std::int64_t revision, PlanExecution execution) {
  return update_row(db,
                    "UPDATE plan_reviews SET execution=?1, updated_at=?2\n"
                    "         WHERE plan_id=?3 AND revision=?4",
                    execution_text(execution), plan_id, revision, false);
}

// Returns only the revisions it changed, each with its earlier status. Missing rows and rows no
// longer open are skipped silently, so a pair listed twice is reported once: the second time it
// already reads expired.
Result<std::vector<ExpiredPlanRevision>> expire_revisions(
    db::Db& db, const std::vector<std::pair<std::string, std::int64_t>>& pairs) {
  std::vector<ExpiredPlanRevision> out;
  if (pairs.empty()) return out;
  auto now = util::now_ms();
  auto locked = db.lock();
  for (const auto& [plan_id, revision] : pairs) {
    auto step = db::sql::guarded([&]() -> util::Status {
      SQLite::Statement q(locked.conn(), "SELECT status FROM plan_reviews WHERE plan_id=?1 AND revision=?2");
      q.bind(1, plan_id);
      q.bind(2, revision);
      if (!q.executeStep()) return {};
      auto status = status_from_text(TRY(db::sql::text(q.getColumn(0))));
      // An unrecognised status is skipped here as well, so the row keeps its text.
      if (!status || !is_open(*status)) return {};
      SQLite::Statement u(locked.conn(),
                          "UPDATE plan_reviews SET status=?1, updated_at=?2\n"
                          "             WHERE plan_id=?3 AND revision=?4");
      u.bind(1, std::string(status_text(PlanReviewStatus::Expired)));
      u.bind(2, static_cast<std::int64_t>(now));
      u.bind(3, plan_id);
      u.bind(4, revision);
      u.exec();
      out.push_back({plan_id, revision, *status});
      return {};
    });
    if (!step) return util::fail(step.error());
  }
  return out;
}

// Uses the caller's lock, so the deletion can run together with other work under that same lock.
Result<int> delete_session_reviews(const db::Locked& locked, const std::string& engine,
                                   const std::string& session_id) {
  return db::sql::guarded([&]() -> Result<int> {
    SQLite::Statement q(locked.conn(), "DELETE FROM plan_reviews WHERE engine=?1 AND session_id=?2");
    q.bind(1, engine);
    q.bind(2, session_id);
    return q.exec();
  });
}

// Matches every submitting row, so it must run before new decisions are taken, or it would pull
// those back too. decide leaves applied_at untouched: a plan deferred once and then decided again
// still has it and returns to deferred, while one on its first decision has NULL and returns to
// awaiting_review.
Result<int> recover_submitting(db::Db& db) {
  auto now = util::now_ms();
  auto locked = db.lock();
  return db::sql::guarded([&]() -> Result<int> {
    SQLite::Statement q(locked.conn(),
                        "UPDATE plan_reviews SET status = CASE WHEN applied_at IS NOT NULL THEN ?1 ELSE ?2 END,\n"
                        "       updated_at=?3 WHERE status=?4");
    q.bind(1, std::string(status_text(PlanReviewStatus::Deferred)));
    q.bind(2, std::string(status_text(PlanReviewStatus::AwaitingReview)));
    q.bind(3, static_cast<std::int64_t>(now));
    q.bind(4, std::string(status_text(PlanReviewStatus::Submitting)));
    return q.exec();
  });
}

}  // namespace engine::plan_review
