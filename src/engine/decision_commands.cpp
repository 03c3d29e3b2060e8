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
  std::optional<util::strict_json::Value> answers;
};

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
  if (!runs) return dispatch::error("no running session for this answer");
  std::optional<dispatch::json> answers;
  if (a.answers) answers = util::strict_json::to_ordered_json(*a.answers);
  return dispatch::reply_of(engine::answer_question(*runs, a.session_id, a.request_id, answers));
}

void respond_plan_review(dispatch::Context& ctx, const dispatch::Args& args, dispatch::Deferred deferred) {
  engine::PlanDecisionServices services{ctx.state.runs, ctx.state.db, ctx.state.engine_sink};
  auto plan_id = args.str("planId");
  auto revision = args.integer("expectedRevision");
  auto decision = engine::plan_review::decision_from_text(args.str("decision"));
  auto feedback = args.opt_str("feedback");
  dispatch::answer_blocking(deferred, [=]() -> dispatch::Reply {
    // The table admits only the three names.
    if (!decision) return dispatch::error("unknown plan decision");
    auto outcome = engine::respond_plan_review(services, plan_id, revision, *decision, feedback);
    if (!outcome) return dispatch::error(outcome.error());
    return engine::plan_respond_outcome_json(*outcome);
  });
}

dispatch::Reply list_plan_reviews(dispatch::Context& ctx, const dispatch::Args& args) {
  if (!ctx.state.db) return dispatch::error("the application database is not open");
  auto reviews = engine::plan_review::list_reviews(*ctx.state.db, args.str("engine"), args.str("sessionId"));
  if (!reviews) return dispatch::error(reviews.error());
  dispatch::json list = dispatch::json::array();
  for (const auto& r : *reviews) list.push_back(engine::plan_review_json(r));
  return list;
}

// An answer may wait for the agent to take it: on the blocking pool.
[[maybe_unused]] const bool decision_commands_bound = [] {
  dispatch::bind_command_blocking("answer_question", read_answer_question_args, answer_question);
  return true;
}();

}  // namespace

ORVANE_BIND_DEFERRED("respond_plan_review", respond_plan_review);
ORVANE_BIND("list_plan_reviews", list_plan_reviews);
