// The plan review store: numbered revisions of the plans that engines present
// for approval, kept in app.db's plan_reviews, and their status transitions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace db {
class Db;
class Locked;
}  // namespace db

namespace engine {

// Declaration order is the numbering wherever a status is held as a number.
enum class PlanReviewStatus { Draft, AwaitingReview, Submitting, Approved, ChangesRequested, Deferred, Cancelled, Expired, Superseded };
enum class PlanExecution { NotStarted, Starting, Running, Completed, Failed, Unknown };
enum class PlanDecision { Approve, RequestChanges, Defer };
enum class PlanReviewKind { NativeRequest, NextTurn };

struct PlanReview {
  std::string plan_id;
  std::string engine;
  std::string session_id;
  std::string workspace_path;
  std::optional<std::string> run_id;
  std::int64_t revision = 0;
  std::string title;
  std::string content;
  std::string content_hash;
  bool complete = false;
  PlanReviewKind review_kind = PlanReviewKind::NativeRequest;
  std::optional<std::string> native_plan_id;
  std::string exec_permission;
  PlanReviewStatus status = PlanReviewStatus::AwaitingReview;
  PlanExecution execution = PlanExecution::NotStarted;
  std::optional<nlohmann::ordered_json> decision;
  std::optional<std::int64_t> decision_intent_at;
  std::optional<std::int64_t> applied_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> superseded_by;
};

// The 21 keys in field order; absent values written as null.
nlohmann::ordered_json plan_review_json(const PlanReview& review);

struct PlanDecideResult {
  // Recorded: the status before the decision. Conflict: the review as stored.
  std::optional<PlanReviewStatus> recorded;
  std::optional<PlanReview> conflict;
};

struct ExpiredPlanRevision {
  std::string plan_id;
  std::int64_t revision = 0;
  PlanReviewStatus previous = PlanReviewStatus::AwaitingReview;
};

}  // namespace engine

namespace engine::plan_review {

std::string_view status_text(PlanReviewStatus status);
std::optional<PlanReviewStatus> status_from_text(std::string_view text);
std::string_view execution_text(PlanExecution execution);
std::string_view decision_text(PlanDecision decision);
std::optional<PlanDecision> decision_from_text(std::string_view text);
bool is_open(PlanReviewStatus status);

// SipHash-1-3 (zero keys) over the length, the bytes and 0xFF; 16 hex digits.
std::string content_hash(std::string_view text);

util::Result<std::optional<PlanReview>> load_revision(db::Db& db, const std::string& plan_id, std::int64_t revision);
util::Result<std::vector<PlanReview>> list_reviews(db::Db& db, const std::string& engine, const std::string& session_id);
util::Result<std::int64_t> record_revision(db::Db& db, const PlanReview& review);
util::Result<PlanDecideResult> decide(db::Db& db, const std::string& plan_id, std::int64_t revision,
                                      PlanDecision decision, const std::optional<std::string>& feedback);
util::Result<int> mark_applied(db::Db& db, const std::string& plan_id, std::int64_t revision, PlanDecision decision);
util::Result<int> restore_status(db::Db& db, const std::string& plan_id, std::int64_t revision,
                                 PlanReviewStatus status);
util::Result<int> set_execution(db::Db& db, const std::string& plan_id, std::int64_t revision,
                                PlanExecution execution);
util::Result<std::vector<ExpiredPlanRevision>> expire_revisions(
    db::Db& db, const std::vector<std::pair<std::string, std::int64_t>>& pairs);
util::Result<int> delete_session_reviews(const db::Locked& locked, const std::string& engine,
                                         const std::string& session_id);

// Start-up: a revision left in "submitting" by an earlier run was never
// delivered (no process of that run survives it). It returns to "deferred"
// when a deferral had set `applied_at`, else to "awaiting_review".
util::Result<int> recover_submitting(db::Db& db);

}  // namespace engine::plan_review
