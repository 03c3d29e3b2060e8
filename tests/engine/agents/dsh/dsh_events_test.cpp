// The host's interaction requests during a DSH turn: what is asked, what is
// answered at once, and the exact "$events/result" replies the host receives.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "dsh_turn.hpp"
#include "engine/agents/dsh/questions.hpp"
#include "engine/agents/dsh/stream.hpp"
#include "engine/run/decisions.hpp"
#include "engine/run/plan_review.hpp"

namespace {
using namespace dsh_turn_test;
using nlohmann::ordered_json;
using namespace engine;

// Just the error part of a rejection, to be placed inside an outcome. Unlike the errors of
// named_rejection it has no "name" field.
const std::string kCancelled = R"({"code":"cancelled","message":"the user cancelled ask_user_question"})";

// Returns a complete outcome, not only its error. The message is pasted in without escaping, so it
// must hold no quotes or backslashes.
std::string named_rejection(const std::string& message) {
  return R"({"kind":"rejected","error":{"name":"UserQuestionError","code":"cancelled","message":")" + message + R"("}})";
}

// One question carrying the plan as its detail. Passing nullptr as the id leaves the field out
// altogether, which the malformed cases need.
ordered_json plan_question(const std::string& detail, const ordered_json& intent, const ordered_json& id = "q1") {
  ordered_json q = {{"detail", detail}, {"intent", intent}};
  if (!id.is_null()) q["id"] = id;
  return {{"questions", ordered_json::array({q})}};
}

// Keeps the order of the events, so a test can compare several warnings as one list.
std::vector<std::string> warns(const std::vector<ordered_json>& events) {
  std::vector<std::string> out;
  for (auto& e : events)
    if (e["kind"] == "warn") out.push_back(e["data"]);
  return out;
}

}  // namespace

// These requests are settled without the user: each is granted, rejected or skipped while the turn
// goes on, and no question event appears.
TEST(DshEvents, RepliesAtOnce) {
  struct Case {
    std::string label;
    ordered_json frames;                // pushed after the prompt, before turn/end
    std::vector<std::string> replies;   // outcome JSON of each "$events/result", in order
    std::vector<std::string> warns;
    // Makes the host refuse the "$events/result" call. The reply is still recorded as sent, but
    // the warning changes to the one for a failed answer.
    bool refuse_post = false;
  };
  ordered_json other = waterfall("e1", "tool/other", {{"x", 1}});
  // The expected replies are whole JSON texts, so field order counts too. In the "second ready"
  // case the reply carries c2, which shows that a later ready frame replaces the client id.
  std::vector<Case> cases = {
      {"permission in auto mode", {waterfall("e1", "approval/request", {{"tool", "Bash"}})},
       {R"({"clientId":"c1","eventId":"e1","outcome":{"kind":"result","value":"allowed-once"}})"}, {}},
      {"another kind", {other}, {R"({"clientId":"c1","eventId":"e1","outcome":{"kind":"rejected","error":)" + kCancelled + "}}"},
       {"已取消一个未识别的交互请求"}},
      {"another kind, post refused", {other}, {R"({"clientId":"c1","eventId":"e1","outcome":{"kind":"rejected","error":)" + kCancelled + "}}"},
       {"审批/提问应答失败，本轮可能被阻塞"}, true},
      {"no eventId", {act(item("events", {{"type", "waterfall"}, {"event", "approval/request"}}))}, {}, {}},
      {"empty questions", {waterfall("e2", "user-questions/request", {{"questions", ordered_json::array()}})},
       {R"({"clientId":"c1","eventId":"e2","outcome":)" + named_rejection("empty question request") + "}"},
       {"收到空的提问请求，已跳过"}},
      {"questions missing", {waterfall("e2", "user-questions/request", nullptr)},
       {R"({"clientId":"c1","eventId":"e2","outcome":)" + named_rejection("empty question request") + "}"},
       {"收到空的提问请求，已跳过"}},
      {"second ready", {ready("c2"), waterfall("e3", "approval/request", nullptr)},
       {R"({"clientId":"c2","eventId":"e3","outcome":{"kind":"result","value":"allowed-once"}})"}, {}},
  };
  // Three plan reviews, each lacking one needed part: text that is more than spaces, the approve
  // label, or the question id. They share one rejection and one warning.
  const std::string malformed = "收到残缺的计划评审请求（缺正文/批准标签/问题 id），已拒绝";
  for (auto [label, q] : std::vector<std::pair<std::string, ordered_json>>{
           {"plan of spaces", plan_question("   ", {{"kind", "plan-review"}, {"approve", "批准"}})},
           {"no approve label", plan_question("# P", {{"kind", "plan-review"}})},
           {"no question id", plan_question("# P", {{"kind", "plan-review"}, {"approve", "批准"}}, nullptr)}})
    cases.push_back({label, {waterfall("e4", "user-questions/request", q)},
                     {R"({"clientId":"c1","eventId":"e4","outcome":)" + named_rejection("malformed plan-review request") + "}"},
                     {malformed}});
  for (auto& c : cases) {
    Turn t;
    ordered_json after = c.frames;
    // The end of the turn comes last, so the requests before it are handled while the turn is
    // still open.
    after.push_back(turn_end());
    t.stream["after"]["session/prompt"] = after;
    if (c.refuse_post) t.replies["$events/result"] = Turn::reply(refused("x/no", "refused"));
    auto events = t.run();
    std::vector<std::string> got;
    for (auto& r : t.results()) got.push_back(r.dump());
    EXPECT_EQ(got, c.replies) << c.label;
    EXPECT_EQ(warns(events), c.warns) << c.label;
    // kinds() joins the event kinds with a space after each one, so a case with a warning reads
    // "session warn done ". Any question shown to the user would break the equality.
    EXPECT_EQ(kinds(events), std::string("session ") + (c.warns.empty() ? "" : "warn ") + "done ") << c.label;
  }
}

TEST(DshEvents, BeforeReadyAndCancel) {
  {
    Turn t;
    // With no frames on the opened event stream the ready frame is missing, and with it the client
    // id that a reply has to carry.
    t.stream["open"]["events"] = ordered_json::array();
    t.stream["after"]["session/prompt"] = {waterfall("e1", "approval/request", nullptr), turn_end()};
    auto events = t.run();
    EXPECT_TRUE(t.results().empty());
    // The first warning says the channel is not ready for this turn, the second that the request
    // was skipped. Nothing is posted, as the empty results show.
    EXPECT_EQ(warns(events), (std::vector<std::string>{"提问通道未就绪，本轮中的提问请求将被跳过",
                                                        "收到审批/提问请求但事件通道未就绪，已跳过"}));
  }
  {
    // The host withdraws a question: it is settled and nothing is sent.
    Turn t;
    ordered_json q = {{"questions", {{{"id", "1"}, {"question", "Color?"}, {"options", {{{"label", "Red"}}}}}}}};
    t.stream["after"]["session/prompt"] = {waterfall("e1", "user-questions/request", q),
                                           act(item("events", {{"type", "cancel"}, {"eventId", "e1"}})), turn_end()};
    auto events = t.run();
    // One question_settled and no second one at the end of the turn, because the withdrawn
    // question is no longer open by then.
    EXPECT_EQ(kinds(events), "session question question_settled done ");
    EXPECT_TRUE(t.results().empty());
    EXPECT_EQ(first(events, "question_settled")->at("data")["requestId"], "e1");
  }
}

TEST(DshEvents, AnswersReachTheHost) {
  // The first question offers options and the second does not, so an answer to the second can only
  // be free text.
  ordered_json two = {{"questions",
                       {{{"id", "q-color"}, {"question", "Color?"}, {"options", {{{"label", "Red"}}, {{"label", "Blue"}}}}},
                        {{"id", "q-name"}, {"question", "Name?"}}}}};
  struct Case {
    ordered_json request;
    std::optional<ordered_json> answers;
    std::string outcome;
  };
  // Answers arrive keyed by the question text and leave keyed by its id. "Red" is an option and
  // goes to `selected`, while "Ann" matches none and becomes `custom`. A question without an
  // answer gets an empty `selected`, and no answers at all give a rejection.
  std::vector<Case> cases = {
      {two, ordered_json{{"Color?", "Red"}, {"Name?", "Ann"}},
       R"({"kind":"result","value":{"answers":[{"id":"q-color","selected":["Red"]},{"id":"q-name","selected":[],"custom":"Ann"}]}})"},
      {two, ordered_json{{"Color?", {"Red", "Blue"}}},
       R"({"kind":"result","value":{"answers":[{"id":"q-color","selected":["Red","Blue"]},{"id":"q-name","selected":[]}]}})"},
      {two, std::nullopt, named_rejection("the user cancelled ask_user_question")},
      // The form shows the detail with the question, and the answer comes back keyed by that text.
      {{{"questions", {{{"id", "q-why"}, {"question", "Why?"}, {"detail", "it matters"}, {"options", {{{"label", "A"}}}}}}}},
       ordered_json{{"Why?\n\nit matters", "A"}},
       R"({"kind":"result","value":{"answers":[{"id":"q-why","selected":["A"]}]}})"},
  };
  for (auto& c : cases) {
    Turn t;
    t.stream["after"]["session/prompt"] = {waterfall("e1", "user-questions/request", c.request)};
    // The turn ends only after the host has received the reply. Sent along with the question, the
    // end could overtake the user's answer.
    t.stream["after"]["$events/result"] = {turn_end()};
    ordered_json question;
    auto events = t.run(nullptr, [&] {
      // The callback plays the user while the turn is running. It has to wait for the question
      // event, since there is nothing to answer before it.
      ASSERT_TRUE(t.recorder->wait_kind("question"));
      for (auto& e : t.recorder->events())
        if (e["kind"] == "question") question = e["data"];
      auto answered = engine::answer_question(*t.state->runs, "s-new", "e1", c.answers);
      ASSERT_TRUE(answered) << answered.error();
    });
    // Stops the test before the index below if there was no reply, and fails if there were two.
    ASSERT_EQ(t.results().size(), 1u) << c.outcome;
    EXPECT_EQ(t.results()[0].dump(), R"({"clientId":"c1","eventId":"e1","outcome":)" + c.outcome + "}");
    // The form shown to the user must be what dsh_forms makes of the host's own questions,
    // compared as text so that order counts.
    EXPECT_EQ(question["input"]["questions"].dump(), question_forms::dsh_forms(c.request["questions"]).dump());
    // Answered, the question is not settled again when the turn ends.
    EXPECT_EQ(kinds(events), "session question done ");
  }
}

TEST(DshEvents, ATurnThatEndsWhileTheAnswerIsOnTheWaySettlesItOnce) {
  Turn t;
  ordered_json q = {{"questions", {{{"id", "q1"}, {"question", "Color?"}, {"options", {{{"label", "Red"}}}}}}}};
  t.stream["after"]["session/prompt"] = {waterfall("e1", "user-questions/request", q)};
  // The host ends the turn before it answers the result call.
  t.stream["before"]["$events/result"] = {{"actions", {turn_end()}}, {"hold_ms", 500}};
  auto events = t.run(nullptr, [&] {
    ASSERT_TRUE(t.recorder->wait_kind("question"));
    auto answered = engine::answer_question(*t.state->runs, "s-new", "e1", ordered_json{{"Color?", "Red"}});
    ASSERT_TRUE(answered) << answered.error();
  });
  // The answer is posted exactly once even though the turn has ended in the meantime.
  ASSERT_EQ(t.results().size(), 1u);
  // The answer settled the question: the turn's end does not settle it again.
  EXPECT_EQ(kinds(events), "session question done ");
}

// In auto mode the same request is granted at once. Here the plan is not approved yet, so it
// becomes a question with two choices.
TEST(DshEvents, PermissionsInPlanModeWaitForTheUser) {
  struct Case {
    std::optional<ordered_json> answers;
    std::string outcome;
  };
  // The answer is keyed by the text of the generated question. Choosing 允许一次 gives "allowed-once",
  // while 拒绝 and no answer at all lead to the same rejection.
  for (auto& c : std::vector<Case>{
           {ordered_json{{"DSH 请求执行操作（计划尚未批准）", "允许一次"}}, R"({"kind":"result","value":"allowed-once"})"},
           {ordered_json{{"DSH 请求执行操作（计划尚未批准）", "拒绝"}}, R"({"kind":"rejected","error":)" + kCancelled + "}"},
           {std::nullopt, R"({"kind":"rejected","error":)" + kCancelled + "}"}}) {
    Turn t;
    // The host confirms plan mode in response to the command call, before the prompt brings the
    // permission request.
    t.stream["after"]["commands/execute"] = {plan_confirmed()};
    t.stream["after"]["session/prompt"] = {waterfall("e1", "approval/request", {{"tool", "Bash"}})};
    // Held until the decision has been posted, so the turn stays open while the user thinks.
    t.stream["after"]["$events/result"] = {turn_end()};
    ordered_json question;
    auto events = t.run(
        nullptr,
        [&] {
          ASSERT_TRUE(t.recorder->wait_kind("question"));
          EXPECT_TRUE(t.results().empty());  // nothing granted before the user decided
          for (auto& e : t.recorder->events())
            if (e["kind"] == "question") question = e["data"];
          auto answered = engine::answer_question(*t.state->runs, "s-new", "e1", c.answers);
          ASSERT_TRUE(answered) << answered.error();
        },
        "plan");
    EXPECT_EQ(question["requestId"], "e1");
    // The host's request travels along unchanged under "request", next to the generated form.
    EXPECT_EQ(question["input"].dump(),
              R"({"questions":[{"question":"DSH 请求执行操作（计划尚未批准）","header":"权限","multiSelect":false,"options":[{"label":"允许一次"},{"label":"拒绝"}]}],"request":{"tool":"Bash"}})");
    ASSERT_EQ(t.results().size(), 1u);
    EXPECT_EQ(t.results()[0].dump(), R"({"clientId":"c1","eventId":"e1","outcome":)" + c.outcome + "}");
    // Answered, the question is not settled again when the turn ends.
    EXPECT_EQ(kinds(events), "session question done ");
  }
}

// Follows one plan from the host's question through the stored row and the decision to the reply,
// then sends a permission request to see which rule applies afterwards.
TEST(DshEvents, PlanReviewStoredDecidedAndThenPermissionsGranted) {
  for (std::string decision : {"approve", "changes"}) {
    Turn t;
    t.stream["after"]["commands/execute"] = {plan_confirmed()};
    // (the changes case first hands out a new client id, which both frames carry)
    t.stream["after"]["session/prompt"] = {
        decision == "approve" ? ordered_json{{"pause_ms", 0}} : ready("c2"),
        waterfall("abc", "user-questions/request",
                  plan_question("intro\n#NoTitle\n####### seven\n## Refactor the reader  \nsteps",
                                {{"kind", "plan-review"}, {"approve", "批准"}}))};
    // The decision's reply, then a permission request, then the end (after its
    // reply when it is granted, at once when it waits for the user).
    auto permission = waterfall("e9", "approval/request", {{"tool", "Edit"}});
    // When changes are requested the second permission gets no reply, so an end that waited for
    // one would not come. That is why the request and the end go out together in that case.
    t.stream["after"]["$events/result"] = {
        {"sequence", decision == "approve" ? ordered_json{{permission}, {turn_end()}}
                                           : ordered_json{{permission, turn_end()}}}};
    // Quotes, a backslash and a line break check that the feedback survives JSON escaping
    // unchanged.
    const std::string feedback = "say \"no\" \\ twice\nthen stop";
    auto events = t.run(
        nullptr,
        [&] {
          ASSERT_TRUE(t.recorder->wait_kind("plan_review"));
          // Read through a connection of its own as soon as the event is seen, so the row must
          // have been stored before the event went out.
          SQLite::Database db((t.user / "app.db").string(), SQLite::OPEN_READONLY);
          SQLite::Statement q(db,
                              "SELECT plan_id, content_hash, status, native_plan_id, exec_permission, title, content "
                              "FROM plan_reviews");
          ASSERT_TRUE(q.executeStep());
          // The plan id is built from the event id "abc", while native_plan_id below keeps the id
          // of the question, "q1".
          EXPECT_EQ(q.getColumn(0).getString(), "dsh-plan-abc");
          auto content = q.getColumn(6).getString();
          // The hash has to match the content as stored, so it is computed again from that column.
          EXPECT_EQ(q.getColumn(1).getString(), plan_review::content_hash(content));
          EXPECT_EQ(q.getColumn(2).getString(), "awaiting_review");
          EXPECT_EQ(q.getColumn(3).getString(), "q1");
          EXPECT_EQ(q.getColumn(4).getString(), "auto");
          // The lines before it are no titles: "#NoTitle" has no space after the hash and seven
          // hashes are too many. The two trailing spaces are trimmed.
          EXPECT_EQ(q.getColumn(5).getString(), "Refactor the reader");
          PlanDecisionServices services{t.state->runs, t.state->db, t.state->engine_sink};
          // Runs inside the callback because the turn is waiting for this decision. Feedback is
          // passed only when changes are requested.
          auto decided = respond_plan_review(services, "dsh-plan-abc", 1,
                                             decision == "approve" ? PlanDecision::Approve : PlanDecision::RequestChanges,
                                             decision == "approve" ? std::nullopt : std::optional(feedback));
          ASSERT_TRUE(decided) << decided.error();
        },
        "plan");
    auto results = t.results();
    // The number of replies differs by decision, so only the first is required here, and each
    // branch checks the exact count.
    ASSERT_GE(results.size(), 1u) << decision;
    if (decision == "approve") {
      EXPECT_EQ(results[0].dump(),
                R"({"clientId":"c1","eventId":"abc","outcome":{"kind":"result","value":{"answers":[{"id":"q1","selected":["批准"]}]}}})");
      // Approved: the permission that follows is granted at once.
      ASSERT_EQ(results.size(), 2u);
      EXPECT_EQ(results[1].dump(), R"({"clientId":"c1","eventId":"e9","outcome":{"kind":"result","value":"allowed-once"}})");
      // After approval the Edit permission is not put to the user at all.
      EXPECT_FALSE(first(events, "question"));
    } else {
      // The new client id from the second ready frame is used for the decision too.
      EXPECT_EQ(results[0]["clientId"], "c2");
      // A request for changes is sent as a free-text answer, with the approve label left
      // unselected.
      EXPECT_EQ(results[0]["outcome"]["value"]["answers"][0]["custom"], feedback);
      EXPECT_EQ(results[0]["outcome"]["value"]["answers"][0]["selected"], ordered_json::array());
      // Changes requested: the next permission still waits for the user, and
      // is settled when the turn ends.
      EXPECT_EQ(results.size(), 1u);
      // (the decision's own plan_review_settled comes from respond_plan_review, in its own time)
      std::erase_if(events, [](auto& e) { return e["kind"] == "plan_review_settled"; });
      EXPECT_EQ(kinds(events), "session plan_review question question_settled done ");
    }
  }
}

// Calls the frame handler directly with a hand-made context, which makes it possible to leave the
// run unregistered.
TEST(DshEvents, AQuestionThatCannotBeStoredIsRefused) {
  dsh_test::ScratchHome home;
  FakeHost fake(Env{{"FAKE_DSH_AUTH", "none"}});
  auto recorder = std::make_shared<engine_test::Recorder>();
  auto sink = event_sink::engine_event_sink(recorder);
  reader::RunReaderContext run;
  run.engine = "dsh";
  run.run_id = "run-gone";
  run.sink = sink;
  // With an empty registry the question has nowhere to wait for an answer, and this is the failure
  // under test.
  run.registry = std::make_shared<Registries>();  // no entry for the run
  reader::RunEventContext ctx(std::string("s1"));
  dsh_session::DshStreamState state;
  state.client_id = "c1";
  ordered_json value = {{"type", "waterfall"}, {"eventId", "e1"}, {"event", "user-questions/request"},
                        {"request", {{"questions", {{{"id", "1"}, {"question", "Q?"}}}}}}};
  dsh_session::handle_events_frame({run, ctx}, state, value, fake.origin());
  // Needed before the recorder is read, so that events still held by the sink are delivered.
  sink->flush();
  std::string seen;
  for (auto& e : recorder->events()) seen += e["kind"].get<std::string>() + " ";
  // The question is announced before its registration fails, so it has to be settled again before
  // the warning, or it would stay open for the user.
  EXPECT_EQ(seen, "question question_settled warn ");
  EXPECT_EQ(recorder->events().back()["data"], "提问无法登记到本轮会话，已拒绝");
  // The fake host records other calls as well, so only posts to the result endpoint are kept. The
  // arguments sit inside the body under payload.args.
  std::vector<std::string> posted;
  for (auto& r : fake.records())
    if (r["target"] == "/api/$events/result")
      posted.push_back(ordered_json::parse(r["body"].get<std::string>())["payload"]["args"].dump());
  // Comparing the whole list also proves that the rejection was sent just once.
  EXPECT_EQ(posted, (std::vector<std::string>{R"({"clientId":"c1","eventId":"e1","outcome":)" +
                                              named_rejection("question could not be registered") + "}"}));
}

// A title needs one to six hashes at the start of a line, then a space and some text. A heading
// without text is passed over, so "#   " followed by "### Third" gives "Third", and trailing
// blanks are cut.
TEST(DshEvents, PlanTitles) {
  struct Case { std::string text; std::optional<std::string> title; };
  for (auto& c : std::vector<Case>{{"# Refactor\nbody", "Refactor"},
                                   {"#Refactor", std::nullopt},
                                   {"####### seven", std::nullopt},
                                   {"plain text", std::nullopt},
                                   {"  # indented", std::nullopt},
                                   {"#   \n### Third  \t", "Third"},
                                   {"", std::nullopt}})
    EXPECT_EQ(dsh_session::plan_title(c.text), c.title) << c.text;
}
