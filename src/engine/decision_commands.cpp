// The commands of questions and plan reviews.
#include <nlohmann/json.hpp>

#include "core/bind_command.hpp"
#include "util/arg_record.hpp"
#include "core/state.hpp"
#include "engine/run/decisions.hpp"
#include "engine/run/plan_review.hpp"

namespace {

struct AnswerQuestionArgs {
  std::string session_id;
  std::string request_id;
  // Left out, it dismisses the question; engine::answer_question treats null the same way.
  std::optional<util::strict_json::Value> answers;
};

// The quoted names are the JSON keys and each is tied to a field of the local record. A new field
// needs its own entry in the list, or it keeps its default.
util::strict_json::Read<AnswerQuestionArgs> read_answer_question_args(const util::strict_json::Value& v) {
  namespace ar = util::arg_record;
  AnswerQuestionArgs a;
  return ar::finished(ar::read_record(v, "AnswerQuestionArgs",
                                      {ar::text("sessionId", a.session_id), ar::text("requestId", a.request_id),
                                       ar::opt_any("answers", a.answers)}),
                      std::move(a));
}

dispatch::Reply answer_question(const dispatch::Scope& scope, const AnswerQuestionArgs& a) {
  auto runs = scope.state.runs;
  // Without a run registry no session can be live, so the text is the one the engine gives for a
  // session it does not find.
  if (!runs) return dispatch::error("no running session for this answer");
  std::optional<dispatch::json> answers;
  // The ordered form matters, because the extension dialog reply uses only the first entry of the
  // answers.
  if (a.answers) answers = util::strict_json::to_ordered_json(*a.answers);
  // No options are passed, so the default acknowledgement limit applies.
  return dispatch::reply_of(engine::answer_question(*runs, a.session_id, a.request_id, answers));
}

struct RespondPlanReviewArgs {
  std::string plan_id;                // "planId"
  std::int64_t expected_revision = 0;  // "expectedRevision", required
  std::string decision;               // one of the table's three names
  std::optional<std::string> feedback;
};

// Checks only the shape of the arguments; the decision stays text here and is turned into its
// value in respond_plan_review.
util::strict_json::Read<RespondPlanReviewArgs> read_respond_plan_review_args(const util::strict_json::Value& v) {
  namespace ar = util::arg_record;
  RespondPlanReviewArgs a;
  return ar::finished(ar::read_record(v, "RespondPlanReviewArgs",
                                      {ar::text("planId", a.plan_id), ar::i64("expectedRevision", a.expected_revision),
                                       ar::text("decision", a.decision), ar::opt_text("feedback", a.feedback)}),
                      std::move(a));
}

struct ListPlanReviewsArgs {
  std::string engine;
  std::string session_id;  // "sessionId"
};

util::strict_json::Read<ListPlanReviewsArgs> read_list_plan_reviews_args(const util::strict_json::Value& v) {
  namespace ar = util::arg_record;
  ListPlanReviewsArgs a;
  return ar::finished(ar::read_record(v, "ListPlanReviewsArgs",
                                      {ar::text("engine", a.engine), ar::text("sessionId", a.session_id)}),
                      std::move(a));
}

// Passes the decision on with the revision the caller expects. Failures of the engine come back as
// an error reply, and any other outcome is returned as JSON.
dispatch::Reply respond_plan_review(const dispatch::Scope& scope, const RespondPlanReviewArgs& a) {
  engine::PlanDecisionServices services{scope.state.runs, scope.state.db, scope.state.engine_sink};
  // The table admits only the three names.
  auto decision = engine::plan_review::decision_from_text(a.decision);
  // An unknown name ends here, before the engine is asked to do anything.
  if (!decision) return dispatch::error("unknown plan decision");
  auto outcome = engine::respond_plan_review(services, a.plan_id, a.expected_revision, *decision, a.feedback);
  if (!outcome) return dispatch::error(outcome.error());
  return engine::plan_respond_outcome_json(*outcome);
}

dispatch::Reply list_plan_reviews(db::Db& db, const ListPlanReviewsArgs& a) {
  auto reviews = engine::plan_review::list_reviews(db, a.engine, a.session_id);
  if (!reviews) return dispatch::error(reviews.error());
  // Starts as an array, since a default JSON value is null: a session without reviews answers []
  // and not null. The reviews keep the order in which list_reviews gave them.
  dispatch::json list = dispatch::json::array();
  for (const auto& r : *reviews) list.push_back(engine::plan_review_json(r));
  return list;
}

// An answer may wait for the agent to take it, and a plan decision for the
// agent's turn: both on the blocking pool.
[[maybe_unused]] const bool decision_commands_bound = [] {
  // The Codex route shows why: it can hold its thread for the whole acknowledgement limit.
  dispatch::bind_command_blocking("answer_question", read_answer_question_args, answer_question);
  dispatch::bind_command_blocking("respond_plan_review", read_respond_plan_review_args, respond_plan_review);
  // Only lists stored reviews and waits for no agent, so it is bound without the blocking pool.
  dispatch::bind_command("list_plan_reviews", read_list_plan_reviews_args, list_plan_reviews);
  return true;
}();

}  // namespace
