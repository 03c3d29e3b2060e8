// The commands of questions and plan reviews.
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "util/arg_record.hpp"
#include "core/state.hpp"
#include "engine/run/decisions.hpp"
#include "engine/run/plan_review.hpp"

namespace {

void answer_question(dispatch::Context& ctx, const dispatch::Args& args, dispatch::Deferred deferred) {
  auto runs = ctx.state.runs;
  auto session_id = args.str("sessionId");
  auto request_id = args.str("requestId");
  std::optional<dispatch::json> answers;
  if (args.has("answers")) answers = args.value("answers");
  dispatch::answer_blocking(deferred, [=]() -> dispatch::Reply {
    if (!runs) return dispatch::error("no running session for this answer");
    if (auto st = engine::answer_question(*runs, session_id, request_id, answers); !st)
      return dispatch::error(st.error());
    return nullptr;
  });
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

}  // namespace

static dispatch::Reply remote_answer_question(app::AppState& s, const dispatch::Caller&, const util::strict_json::Value& v) {
  namespace ar = util::arg_record;
  std::string session_id, request_id;
  std::optional<util::strict_json::Value> answers;
  auto read = ar::read_record(v, "AnswerQuestionArgs",
                              {ar::text("sessionId", session_id), ar::text("requestId", request_id),
                               ar::opt_any("answers", answers)});
  if (!read) return dispatch::invalid_args(read.error());
  if (!s.runs) return dispatch::error("no running session for this answer");
  std::optional<dispatch::json> given;
  if (answers) given = util::strict_json::to_ordered_json(*answers);
  if (auto st = engine::answer_question(*s.runs, session_id, request_id, given); !st) return dispatch::error(st.error());
  return nullptr;
}

ORVANE_BIND_DEFERRED("answer_question", answer_question);
ORVANE_REMOTE_BIND("answer_question", remote_answer_question);
ORVANE_BIND_DEFERRED("respond_plan_review", respond_plan_review);
ORVANE_BIND("list_plan_reviews", list_plan_reviews);
