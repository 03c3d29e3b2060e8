// answer_question and respond_plan_review through the bridge, against sessions
// whose standard input is a real child recording each line.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_desk.hpp"
#include "db/db.hpp"
#include "engine/agents/codex/plan_turns.hpp"
#include "engine/agents/pi_family/omp_plan_review.hpp"
#include "engine/run/decisions.hpp"
#include "engine/run/plan_review.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/spawn.hpp"
#include "engine/start_run.hpp"
#include "support.hpp"
#include "support/http_server.hpp"

namespace {

using nlohmann::ordered_json;
using engine_test::RecordingChild;

// Keeps the keys in the order they are written, which the byte-for-byte comparisons of replies
// depend on. Malformed text throws and fails the test.
ordered_json J(const char* text) { return ordered_json::parse(text); }

// Sets up a desk whose state holds an empty run registry and a fresh database, and a channel to
// its bridge. Tests plant questions straight in the registry, answer them through the channel and
// then look at what the child received and what is still pending.
class Decisions : public ::testing::Test {
 protected:
  void SetUp() override {
    desk.state->runs = reg;
    auto opened = db::Db::open_with_schema(desk.home / "app.db");
    ASSERT_TRUE(opened) << opened.error();
    desk.state->db = *opened;
    channel = std::make_unique<engine_test::Channel>(desk.bridge->port(), desk.bridge->token());
  }
  // Stores the question as if the engine had asked it. The session "sess" must be live already, so
  // a test registers it first. An id used before is overwritten.
  void ask(const std::string& request_id, const ordered_json& context) {
    auto entry = engine::registry::get_live_session(*reg, "sess");
    std::lock_guard lock(entry->pending_questions->mutex);
    entry->pending_questions->entries[request_id] = context;
  }
  bool pending(const std::string& request_id) {
    auto entry = engine::registry::get_live_session(*reg, "sess");
    std::lock_guard lock(entry->pending_questions->mutex);
    return entry->pending_questions->entries.contains(request_id);
  }
  // null on success, else the failure text.
  ordered_json answer(const std::string& request_id, const std::optional<ordered_json>& answers,
                      const std::string& session = "sess") {
    ordered_json args{{"sessionId", session}, {"requestId", request_id}};
    // No value leaves `answers` out of the call, while a JSON null is sent as such. The cases
    // below use both forms.
    if (answers) args["answers"] = *answers;
    auto r = channel->call("answer_question", args);
    return r["ok"] == true ? r["payload"] : r["error"];
  }
  // Declared before the channel, so the channel, which is connected to this desk's bridge, is
  // destroyed first.
  engine_test::Desk desk;
  std::shared_ptr<engine::Registries> reg = std::make_shared<engine::Registries>();
  std::unique_ptr<engine_test::Channel> channel;
};

// The key in the context chooses the reply format: kimiAcp, grokAcp, minimaxAcp, codexApp and
// extui have their own, and a context with none of them gets a control_response. Where grokAcp and
// codexApp are both present, grokAcp wins.
TEST_F(Decisions, AnswerRoutesWriteTheEnginesReplyLine) {
  RecordingChild child(*reg, "sess", desk.home.path(), "run-1");
  // In the first case the new answers replace the old ones, so {"old":1} becomes {"Q":"A"}. A
  // context that is a bare array is wrapped under "questions", and a dismissal then adds no
  // "answers" key at all.
  struct Case {
    const char* name;
    ordered_json context;
    std::optional<ordered_json> answers;
    std::string line;  // the line written, or "!" and the failure (the question then stays pending)
  } cases[] = {
      {"claude object", J(R"({"questions":[{"question":"Q"}],"answers":{"old":1}})"), J(R"({"Q":"A"})"),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r","response":{"behavior":"allow",)"
       R"("updatedInput":{"questions":[{"question":"Q"}],"answers":{"Q":"A"}}}}})"},
      {"claude array dismissed", J(R"([{"question":"Q"}])"), std::nullopt,
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r","response":{"behavior":"allow",)"
       R"("updatedInput":{"questions":[{"question":"Q"}]}}}})"},
      {"kimi accept", J(R"({"questions":[],"kimiAcp":{"rpcId":4,"fields":[{"key":"k","question":"Q","options":[{"label":"a"}]}]}})"),
       J(R"({"Q":"a"})"), R"({"jsonrpc":"2.0","id":4,"result":{"action":"accept","content":{"k":"a"}}})"},
      {"kimi null answers", J(R"({"kimiAcp":{"rpcId":4,"fields":[]}})"), ordered_json(nullptr),
       R"({"jsonrpc":"2.0","id":4,"result":{"action":"cancel"}})"},
      {"kimi missing answer", J(R"({"kimiAcp":{"rpcId":4,"fields":[{"key":"k","question":"Q","options":[]}]}})"),
       J(R"({})"), "!Answer every Kimi question before submitting"},
      {"grok before codex", J(R"({"grokAcp":{"rpcId":"g1"},"codexApp":{"rpcId":1}})"), std::nullopt,
       R"({"jsonrpc":"2.0","id":"g1","result":{"outcome":"cancelled"}})"},
      {"minimax", J(R"({"minimaxAcp":{"rpcId":8,"options":{"Yes":"y"}}})"), J(R"({"Q":"Yes"})"),
       R"({"jsonrpc":"2.0","id":8,"result":{"outcome":{"outcome":"selected","optionId":"y"}}})"},
      {"codex parked", J(R"({"codexApp":{"rpcId":"c","ids":{"T":"q1"}}})"), J(R"({"T":["a"]})"),
       R"({"jsonrpc":"2.0","id":"c","result":{"answers":{"q1":{"answers":["a"]}}}})"},
      {"codex parked refusal", J(R"({"codexApp":{"rpcId":"c","ids":{}}})"), J(R"({"T":"a"})"),
       R"(!codex did not ask a question titled "T")"},
      {"pi confirm", J(R"({"extui":{"method":"confirm"}})"), J(R"({"Q":"确认"})"),
       R"({"type":"extension_ui_response","id":"r","confirmed":true})"},
  };
  // Counts the lines written, which is fewer than the cases, since a refused answer writes none. A
  // stray line from a refusal would shift the count and fail the next comparison.
  std::size_t lines = 0;
  for (const auto& c : cases) {
    // The same id serves all cases. A question left pending by a refusal is simply replaced by the
    // next one.
    ask("r", c.context);
    auto got = answer("r", c.answers);
    if (c.line.starts_with("!")) {
      EXPECT_EQ(got, c.line.substr(1)) << c.name;
      EXPECT_TRUE(pending("r")) << c.name;
      continue;
    }
    EXPECT_TRUE(got.is_null()) << c.name << ": " << got.dump();
    EXPECT_EQ(child.wait_line(++lines), c.line) << c.name;
    EXPECT_FALSE(pending("r")) << c.name;
  }
  // The last case was accepted, so "r" is gone while its session still runs. An unknown session
  // gets a different message.
  EXPECT_EQ(answer("r", std::nullopt), "question is no longer pending");
  EXPECT_EQ(answer("r", std::nullopt, "other-session"), "no running session for this answer");
  // DSH: a host that cannot be reached keeps the question pending.
  ask("d", J(R"({"dsh":{"origin":"http://127.0.0.1:1","clientId":"c","eventId":"e","request":{}}})"));
  // Just that some text comes back is checked, as the wording depends on how the connection
  // failed.
  EXPECT_TRUE(answer("d", J(R"({})")).is_string());
  EXPECT_TRUE(pending("d"));
  ask("d2", J(R"({"dsh":{"origin":"http://127.0.0.1:1","clientId":"c"}})"));
  EXPECT_EQ(answer("d2", std::nullopt), "question answer context is missing the event id");
}

TEST_F(Decisions, CodexAsynchronousAnswersWaitForTheirAcknowledgement) {
  RecordingChild child(*reg, "sess", desk.home.path(), "run-1");
  ask("a", J(R"({"codexAppAsync":{"callId":"call","threadId":"th","turnId":"tu","questions":[{"question":"Q"}]}})"));
  // Shortens the wait for the acknowledgement so that the timeout case ends soon. In the other
  // cases the test has to answer within these 300 ms.
  engine::AnswerOptions quick{std::chrono::milliseconds(300)};
  auto start = [&](std::optional<ordered_json> answers) {
    // The call blocks until the acknowledgement arrives, and the test itself plays the app server
    // that sends it, so the call needs a real thread. `answers` is copied into the lambda because
    // the parameter is gone once `start` returns.
    return std::async(std::launch::async,
                      [this, answers, quick] { return engine::answer_question(*reg, "sess", "a", answers, quick); });
  };
  // The parked slot of the id on the last line, resolved as the app-server client does.
  auto slot_id = [&](std::size_t count) {
    return ordered_json::parse(child.wait_line(count))["id"].get<std::string>();
  };
  auto resolve = [&](const std::string& id, std::optional<engine::ReplyResult> value) {
    std::shared_ptr<std::promise<engine::ReplyResult>> p;
    // Looks for the slot up to 200 times with 5 ms between, about a second, as the other thread
    // may not have stored it yet. Slots are keyed by run id together with request id.
    for (int i = 0; i < 200 && !p; ++i) {
      {
        std::lock_guard lock(reg->replies.mutex);
        if (auto it = reg->replies.entries.find({"run-1", id}); it != reg->replies.entries.end()) {
          p = it->second;
          // Taking the slot out of the map leaves `p` holding the promise, so the case without a
          // value can let go of it altogether.
          reg->replies.entries.erase(it);
        }
      }
      if (!p) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(p);
    // Without a value the promise is destroyed unset when `p` goes. The waiting future then
    // reports a broken promise, which the caller sees as an app server that stopped.
    if (value) p->set_value(*value);
  };

  // Nobody resolves this one, so it runs into the 300 ms limit.
  auto timed_out = start(std::nullopt);
  auto first = slot_id(1);
  EXPECT_TRUE(first.starts_with("pallix-async-question-"));
  EXPECT_EQ(timed_out.get().error(), "Codex did not acknowledge the question answer; it is still available to retry");
  {
    // A timed-out answer must take its own slot away; otherwise slots nobody waits for would pile
    // up.
    std::lock_guard lock(reg->replies.mutex);
    EXPECT_TRUE(reg->replies.entries.empty());
  }
  auto dropped = start(std::nullopt);
  auto second = slot_id(2);
  // A retry gets a fresh id, so a late reply to the first attempt cannot be taken for a reply to
  // the second.
  EXPECT_NE(second, first);
  resolve(second, std::nullopt);
  EXPECT_EQ(dropped.get().error(), "Codex app-server stopped before acknowledging the answer");
  auto invalid = start(std::nullopt);
  // An object with no turnId does not count as an acknowledgement.
  resolve(slot_id(3), ordered_json::object());
  EXPECT_EQ(invalid.get().error(), "Codex returned an invalid turn/steer response");
  // Three attempts have failed by now, by timeout, by a dropped slot and by an invalid reply, and
  // the question can still be answered.
  EXPECT_TRUE(pending("a"));
  auto accepted = start(J(R"({"Q":"yes"})"));
  auto line = ordered_json::parse(child.wait_line(4));
  // The acknowledgement names the turn the question came from, "tu", and just now is the question
  // removed.
  resolve(line["id"], ordered_json{{"turnId", "tu"}});
  EXPECT_TRUE(accepted.get());
  EXPECT_EQ(line["method"], "turn/steer");
  // The answers travel as JSON inside a text input, which is why their quotes are escaped. The
  // turn id from the context goes out as expectedTurnId.
  EXPECT_EQ(line["params"].dump(),
            R"({"threadId":"th","expectedTurnId":"tu","input":[{"type":"text","text":"The user answered your async )"
            R"(question (call_id: call). Answers by question title: {\"Q\":\"yes\"}"}]})");
  EXPECT_FALSE(pending("a"));
}

TEST_F(Decisions, OpenCodeRepliesRejectsAndCutsAFailure) {
  RecordingChild child(*reg, "sess", desk.home.path(), "run-1");
  // Blanks around 250 characters test two things at once: the blanks are trimmed before the cut,
  // and the cut leaves 200.
  std::string long_body = "  " + std::string(250, 'x') + "  ";
  testing_support::HttpServer server([&](const testing_support::HttpRequest& r) {
    // Fails just the request whose id is "gone"; the others get a 200.
    if (r.target.find("/question/gone/") == 0) return testing_support::http_response(404, "Not Found", long_body);
    return testing_support::http_response(200, "OK", "true");
  });
  auto context = [&](const std::string& id) {
    // The directory holds a slash, a blank and an ampersand, all of which have to be escaped in
    // the query: "/w s&x" becomes "%2Fw%20s%26x".
    return ordered_json{{"opencode", {{"origin", server.base_url()}, {"directory", "/w s&x"}, {"requestId", id},
                                      {"request", J(R"({"questions":[{"question":"A"},{"question":"B"}]})")}}}};
  };
  ask("ui-1", context("oc-1"));
  ask("oc-1", context("oc-1"));  // the normaliser records OpenCode questions under their own id
  EXPECT_TRUE(answer("ui-1", J(R"({"A":"x","B":["y","z"]})")).is_null());
  // The entry cleared is the one under the request id in the context, not the one under the id
  // that was answered, so "ui-1" stays.
  EXPECT_FALSE(pending("oc-1"));
  EXPECT_TRUE(pending("ui-1"));
  ask("oc-2", context("oc-2"));
  // No answers means the question is dismissed, which goes to the reject path with an empty body.
  EXPECT_TRUE(answer("oc-2", std::nullopt).is_null());
  ask("gone", context("gone"));
  EXPECT_EQ(answer("gone", std::nullopt), "opencode /question/gone/reject 失败（404 Not Found）: " + std::string(200, 'x'));
  EXPECT_TRUE(pending("gone"));
  auto requests = server.requests();
  // The failed reject reached the server as well, so it is counted.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/question/oc-1/reply?directory=%2Fw%20s%26x");
  // Answers are sent by position in the order of the questions, each as a list: the single "x" for
  // A becomes ["x"], and B keeps its two values.
  EXPECT_EQ(requests[0].body, R"({"answers":[["x"],["y","z"]]})");
  EXPECT_EQ(requests[1].target, "/question/oc-2/reject?directory=%2Fw%20s%26x");
  EXPECT_EQ(requests[1].body, "");
}

}  // namespace

namespace {

// Adds the reader's side to the question fixture. Plans enter through the same normaliser that
// handles engine records and are decided through the bridge, so a test covers storing, parking and
// delivery together.
class PlanDecisions : public Decisions {
 protected:
  void SetUp() override {
    // The base part comes first: it opens the database that is handed to the reader context below.
    Decisions::SetUp();
    run.engine = "omp";
    run.run_id = "run-p";
    run.registry = reg;
    run.plan_review_store = desk.state->db;
  }
  // A revision raised by the session, stored and (native) parked by the normaliser.
  std::int64_t raise(const std::string& plan_id, ordered_json context,
                     engine::PlanReviewKind kind = engine::PlanReviewKind::NativeRequest,
                     const std::string& engine_id = "omp", const std::string& content = "the plan") {
    auto r = std::make_shared<engine::PlanReview>();
    r->plan_id = plan_id;
    r->engine = engine_id;
    r->session_id = "s";
    r->workspace_path = desk.home.path().string();
    // A native request belongs to a run that waits for the reply. A next-turn plan has no such run
    // and carries no run id.
    r->run_id = kind == engine::PlanReviewKind::NativeRequest ? std::optional<std::string>("run-p") : std::nullopt;
    r->content = content;
    // The hash must fit the content, since a decision is refused and the revision expired when the
    // two no longer agree.
    r->content_hash = engine::plan_review::content_hash(content);
    r->complete = true;
    r->review_kind = kind;
    r->native_plan_id = "item-1";
    r->exec_permission = "auto";
    engine::reader::normalize_engine_record(run, ctx, engine::record::PlanReviewRaised{std::move(context), r});
    // Takes the last review listed for the engine and session as the one just raised. Raising the
    // same plan id again gives the next revision, which is why later tests decide on revision 2.
    auto listed = engine::plan_review::list_reviews(*desk.state->db, engine_id, "s");
    return listed->back().revision;
  }
  ordered_json decide(const std::string& plan_id, std::int64_t revision, const std::string& decision,
                      std::optional<std::string> feedback = std::nullopt) {
    // The expected revision goes with the decision, so it applies to the text the user saw and not
    // to a newer one.
    ordered_json args{{"planId", plan_id}, {"expectedRevision", revision}, {"decision", decision}};
    if (feedback) args["feedback"] = *feedback;
    auto r = channel->call("respond_plan_review", args);
    return r["ok"] == true ? r["payload"] : r["error"];
  }
  std::string status(const std::string& plan_id, std::int64_t revision = 1) {
    // Reads the stored state and not the reply, since a refused decision returns just an error
    // text.
    auto r = engine::plan_review::load_revision(*desk.state->db, plan_id, revision);
    return std::string(engine::plan_review::status_text((*r)->status));
  }
  std::map<std::string, ordered_json>& parked() {
    // Gives a reference into the live session, so "run-p" must still be registered. A test can
    // also change a parked context through it before deciding.
    return engine::registry::get_live_session(*reg, "run-p")->pending_plan_reviews->entries;
  }
  static ordered_json stdin_context(ordered_json frames) {
    // `frames` maps the decision to what is sent: "approve" for an approval, "changes" for a
    // change request.
    return ordered_json{{"route", "stdin"}, {"frames", std::move(frames)}};
  }
  engine::reader::RunReaderContext run;
  engine::reader::RunEventContext ctx;
};

TEST_F(PlanDecisions, NativeDeliveriesOverStandardInput) {
  RecordingChild child(*reg, "run-p", desk.home.path());
  // The reviews carry the session id "s", while the child is registered under its run id. The same
  // handles are entered under both.
  engine::registry::insert_live_session(*reg, "s", *engine::registry::get_live_session(*reg, "run-p"));
  // The marker is replaced by the feedback wherever it stands, in a bare string or deep inside an
  // object; other values such as the number 1 stay as they are.
  auto frames = J(R"({"approve":"ok __PALLIX_PLAN_FEEDBACK__!",
                      "changes":{"type":"reply","body":{"parts":["fix: __PALLIX_PLAN_FEEDBACK__"],"n":1}}})");
  raise("p1", stdin_context(frames));
  auto changed = decide("p1", 1, "request_changes", " more tests ");
  ASSERT_TRUE(changed.is_object()) << changed.dump();
  EXPECT_EQ(changed["outcome"], "applied");
  EXPECT_EQ(changed["review"]["status"], "changes_requested");
  EXPECT_EQ(changed["review"]["execution"], "not_started");
  // The feedback goes in untrimmed: "fix: " followed by " more tests " gives two blanks in the
  // middle and one at the end.
  EXPECT_EQ(child.wait_line(1), R"({"type":"reply","body":{"parts":["fix:  more tests "],"n":1}})");
  // A delivered request is no longer parked, so it cannot be answered a second time.
  EXPECT_FALSE(parked().contains("p1"));

  // A string frame is written bare, the marker removed without feedback; a second approve conflicts.
  raise("p2", stdin_context(frames));
  auto approved = decide("p2", 1, "approve");
  EXPECT_EQ(approved["outcome"], "applied") << approved.dump();
  EXPECT_EQ(approved["review"]["execution"], "starting");
  EXPECT_EQ(child.wait_line(2), "ok !");
  // A conflict is a normal reply that carries the review as it now stands, not an error. It writes
  // no line either: the third line the child sees belongs to "p3".
  auto again = decide("p2", 1, "approve");
  EXPECT_EQ(again["outcome"], "conflict");
  EXPECT_EQ(again["review"]["status"], "approved");

  // Defer keeps the parked request; a later approval delivers it.
  raise("p3", stdin_context(frames));
  EXPECT_EQ(decide("p3", 1, "defer")["review"]["status"], "deferred");
  EXPECT_TRUE(parked().contains("p3"));
  EXPECT_EQ(decide("p3", 1, "approve")["review"]["status"], "approved");
  EXPECT_EQ(child.wait_line(3), "ok !");

  // Refusals that restore the revision, and the content check that expires it.
  raise("p4", stdin_context(frames));
  // Replaces the parked revision with the string "1", which is not accepted as the number 1 under
  // decision.
  parked()["p4"]["revision"] = "1";
  EXPECT_EQ(decide("p4", 1, "approve"), "the parked native request belongs to a different plan revision");
  // The decision was refused before anything was sent, so the review returns to waiting and the
  // request stays parked for another try.
  EXPECT_EQ(status("p4"), "awaiting_review");
  EXPECT_TRUE(parked().contains("p4"));
  // This hash does not fit the stored content. Here the revision expires instead of going back to
  // waiting, because a retry could not make the two agree.
  raise("p5", ordered_json{{"route", "stdin"}, {"frames", frames}, {"contentHash", "0000000000000000"}});
  EXPECT_EQ(decide("p5", 1, "approve"), "plan content changed while awaiting review; the revision was expired");
  EXPECT_EQ(status("p5"), "expired");
  // With no "route" in the context there is no way to tell where the reply should go, so the
  // decision is refused.
  raise("p6", ordered_json{{"frames", frames}});
  EXPECT_EQ(decide("p6", 1, "approve"), "the parked native context does not declare a reply route");
  raise("p7", ordered_json{{"route", "http"}, {"frames", frames}, {"origin", ""}});
  EXPECT_EQ(decide("p7", 1, "approve"), "the parked native context is missing its http origin/path");
  // Has a frame for approval alone, so asking for changes finds nothing to send. The feedback
  // cannot stand in for the missing frame.
  raise("p8", stdin_context(J(R"({"approve":1})")));
  EXPECT_EQ(decide("p8", 1, "request_changes", "x"),
            "the parked native context carries no reply frame for this decision");
  EXPECT_EQ(status("p8"), "awaiting_review");

  // The session ended: nothing holds the request any more.
  raise("p9", stdin_context(frames));
  // Removal takes the pid, so that an entry taken over by another process is left alone. Both
  // names have to go, since either would still lead to the session. The plan was raised before
  // this because parking needs the live session.
  engine::registry::remove_live_session_if_current(*reg, "run-p", engine::registry::get_live_session(*reg, "run-p")->pid);
  engine::registry::remove_live_session_if_current(*reg, "s", engine::registry::get_live_session(*reg, "s")->pid);
  EXPECT_EQ(decide("p9", 1, "approve"), "no running session holds this plan's native request");
  EXPECT_EQ(status("p9"), "awaiting_review");
  // Next-turn plans are carried out by an executor for the engine and need no live session. For
  // "dsh" there is none, and the codex one answers that its app server is not available until a
  // test installs a script.
  raise("n1", ordered_json::object(), engine::PlanReviewKind::NextTurn, "dsh");
  EXPECT_EQ(decide("n1", 1, "approve"), "no next_turn plan executor is wired for engine dsh");
  EXPECT_EQ(status("n1"), "awaiting_review");
  raise("c1", ordered_json::object(), engine::PlanReviewKind::NextTurn, "codex");
  EXPECT_EQ(decide("c1", 1, "approve"), "plan decision was NOT delivered: codex app-server is not available yet");
  // A failed delivery leaves the plan open for a later decision.
  EXPECT_EQ(status("c1"), "awaiting_review");
}

// The Codex app server as a script: what each step answers is set by the test.
struct ScriptedTurns : engine::codex_app::PlanTurns {
  // Reports each step back to the script that made it. The reference requires the script to
  // outlive its servers.
  struct Server : engine::codex_app::PlanTurnServer {
    ScriptedTurns& owner;
    explicit Server(ScriptedTurns& o) : owner(o) {}
    std::shared_ptr<engine::reader::StdinSlot> stdin_handle() override { return owner.slot; }
    util::Status start_turn(const std::string& thread_id, const std::string& hash,
                            const engine::codex_app::PlanDecisionPrompt& prompt) override {
      // Notes the call before it may fail, so failed starts are listed as well. The fields are
      // joined by blanks into one string for comparison.
      owner.started.push_back(thread_id + " " + hash + " " + prompt.collaboration_mode + " " + prompt.prompt);
      if (owner.start_failure) return util::fail(*owner.start_failure);
      return {};
    }
    void continue_turn() override { ++owner.continued; }
    // Adds a fixed ending, so a test can see that the error text went through this step.
    std::string failure_text(const std::string& e) override { return e + " (stderr: boom)"; }
    void end_failed_turn() override { ++owner.ended; }
  };
  util::Result<engine::EngineCommand> prepare(const engine::codex_app::PlanTurnLaunch& launch) override {
    // Keeps the provider chosen for the session. The empty command is enough, as the scripted
    // spawn never runs it.
    provider = launch.provider_id;
    return engine::EngineCommand{};
  }
  util::Result<std::shared_ptr<engine::codex_app::PlanTurnServer>> spawn_app_server(
      const engine::EngineCommand&, const engine::codex_app::PlanTurnLaunch& launch) override {
    // Saved before the possible failure, so the id is known even when the spawn is refused.
    run_id = launch.run_id;
    if (spawn_failure) return util::fail(*spawn_failure);
    return std::make_shared<Server>(*this);
  }
  // One slot is shared by all servers of this script, so a test can check that the registered turn
  // writes to it.
  std::shared_ptr<engine::reader::StdinSlot> slot = std::make_shared<engine::reader::StdinSlot>();
  std::optional<std::string> spawn_failure, start_failure, provider;
  std::string run_id;
  std::vector<std::string> started;
  int continued = 0, ended = 0;
};

TEST_F(PlanDecisions, CodexNextTurnsThroughTheScriptedAppServer) {
  auto turns = std::make_shared<ScriptedTurns>();
  engine::codex_app::set_plan_turns(turns);
  // Records "prov-1" for the codex session "s"; the launch must pick it up from the database.
  desk.state->db->lock().conn().exec("INSERT INTO session_providers VALUES('codex', 's', 'prov-1', 1)");
  raise("c", ordered_json::object(), engine::PlanReviewKind::NextTurn, "codex");
  auto applied = decide("c", 1, "request_changes", " tighten it ");
  EXPECT_EQ(applied["outcome"], "applied") << applied.dump();
  // Thread, content hash, mode and prompt in one string. A change request stays in "plan" mode,
  // and the feedback is trimmed here, unlike in the native frames above.
  EXPECT_EQ(turns->started, (std::vector<std::string>{"s " + engine::plan_review::content_hash("the plan") +
                                                      " plan tighten it"}));
  EXPECT_EQ(turns->continued, 1);
  EXPECT_EQ(turns->provider, "prov-1");
  // The new turn is registered under the session id, with the run id from the launch and the
  // server's own input slot.
  auto turn = engine::registry::get_live_session(*reg, "s");
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->run_id, turns->run_id);
  EXPECT_EQ(turn->stdin_slot, turns->slot);
  // The scripted server has no process, so the entry carries a number at or above the largest
  // signed 32-bit value and not an ordinary pid.
  EXPECT_GE(turn->pid, 2147483647u);
  // Removes the first turn, so that the empty registry checked after the failed spawn speaks for
  // that attempt alone.
  reg->runs.clear();

  // A failed spawn removes the turn's entries and restores.
  raise("c", ordered_json::object(), engine::PlanReviewKind::NextTurn, "codex");
  turns->spawn_failure = "failed to spawn codex app-server: nope";
  // The same plan id was raised again, so this is revision 2. The error of the spawn is passed on
  // behind the fixed opening.
  EXPECT_EQ(decide("c", 2, "approve"), "plan decision was NOT delivered: failed to spawn codex app-server: nope");
  EXPECT_TRUE(reg->runs.empty());
  EXPECT_EQ(status("c", 2), "awaiting_review");
  // Revision 2 is waiting again after the failed spawn, so the next step can decide on it once
  // more.
  turns->spawn_failure.reset();

  // A stale plan expires the revision.
  turns->start_failure = "codex plan is stale: hash moved";
  // The start error comes back with the ending that `failure_text` adds, which shows that the
  // server was asked for its details.
  EXPECT_EQ(decide("c", 2, "approve"), "plan decision was NOT delivered: codex plan is stale: hash moved (stderr: boom)");
  // A server that came up but could not start its turn has to be ended; the earlier failed spawn
  // had no server to end.
  EXPECT_EQ(turns->ended, 1);
  // Unlike the failed spawn, a stale plan cannot succeed on a retry, so the revision is closed.
  EXPECT_EQ(status("c", 2), "expired");
  turns->start_failure.reset();
  reg->runs.clear();

  // With 64 runs live the turn is not admitted.
  raise("d", ordered_json::object(), engine::PlanReviewKind::NextTurn, "codex");
  // Fills the registry with placeholder entries under different names, so that the codex turn
  // would be the 65th.
  for (int i = 0; i < 64; ++i)
    engine::registry::insert_live_session(*reg, "live-" + std::to_string(i),
                                          engine::RunHandles::placeholder("live-" + std::to_string(i)));
  EXPECT_EQ(decide("d", 1, "approve"),
            "plan decision was NOT delivered: too many concurrent runs (64); wait for one to finish");
  EXPECT_EQ(status("d"), "awaiting_review");
  // Takes the script out again so that later tests do not reach it.
  engine::codex_app::set_plan_turns(nullptr);
}

}  // namespace

TEST_F(PlanDecisions, TwoSimultaneousDecisionsOneAppliedOneConflict) {
  RecordingChild child(*reg, "run-p", desk.home.path());
  raise("p", stdin_context(J(R"({"approve":"go"})")));
  // Calls the engine function directly, so that two decisions can run at the same time on two
  // threads.
  engine::PlanDecisionServices services{reg, desk.state->db, nullptr};
  auto decide_now = [&] {
    return std::async(std::launch::async, [&] {
      return engine::respond_plan_review(services, "p", 1, engine::PlanDecision::Approve, std::nullopt);
    });
  };
  auto a = decide_now(), b = decide_now();
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  // Either thread may win, so the outcomes are compared without regard to order. Neither call
  // fails: the loser gets a conflict as a normal result.
  std::multiset<std::string> outcomes{ra->outcome, rb->outcome};
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"applied", "conflict"}));
  EXPECT_EQ(child.wait_line(1), "go");
  EXPECT_EQ(status("p"), "approved");
}

namespace {

TEST_F(PlanDecisions, DshHostCallsForAnswersAndHttpPlanRoutes) {
  RecordingChild child(*reg, "run-p", desk.home.path());
  // The question helpers look under "sess" and the plan helpers under "run-p", so one child is
  // registered under both.
  engine::registry::insert_live_session(*reg, "sess", *engine::registry::get_live_session(*reg, "run-p"));
  // Read by the host at each request, so setting it later changes the answer to the calls that
  // follow. Both answers have HTTP status 200; a refusal shows just in the body's "ok" field.
  bool refuse = false;
  testing_support::HttpServer host([&](const testing_support::HttpRequest&) {
    auto body = refuse ? R"({"type":"server-response","result":{"ok":false,"error":{"code":"x","message":"gone"}}})"
                       : R"({"type":"server-response","result":{"ok":true,"value":null}})";
    return testing_support::http_response(200, "OK", body, {{"Content-Type", "application/json"}});
  });
  // The request kept in the context holds the question's id, which is needed to turn the answer by
  // title into the form the host expects.
  ask("q", ordered_json{{"dsh", {{"origin", host.base_url()}, {"clientId", "c1"}, {"eventId", "e1"},
                                 {"request", J(R"({"questions":[{"id":"i","question":"Go?","options":[{"label":"yes"}]}]})")}}}});
  EXPECT_TRUE(answer("q", J(R"({"Go?":"yes"})")).is_null());
  EXPECT_FALSE(pending("q"));
  raise("h", ordered_json{{"route", "http"}, {"origin", host.base_url()}, {"path", "plan/decide"},
                          {"frames", J(R"({"approve":{"ok":true,"note":"__PALLIX_PLAN_FEEDBACK__"}})")}});
  auto applied = decide("h", 1, "approve");
  EXPECT_EQ(applied["review"]["status"], "approved") << applied.dump();
  // Delivery over HTTP clears the parked request just as the standard input route does.
  EXPECT_FALSE(parked().contains("h"));
  raise("h2", ordered_json{{"route", "http"}, {"origin", host.base_url()}, {"path", "plan/decide"},
                           {"frames", J(R"({"approve":1})")}});
  refuse = true;
  // The host's own message, "gone", ends up in the error, together with the path that was called.
  EXPECT_EQ(decide("h2", 1, "approve"), "plan decision was NOT delivered: plan/decide 被拒绝：gone");
  EXPECT_EQ(status("h2"), "awaiting_review");
  auto requests = host.requests();
  // The question, the approval and the refused approval each made one request; the refusal was not
  // retried.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/$events/result");
  auto envelope = ordered_json::parse(requests[0].body);
  // The title "Go?" is matched to the question's id "i", and the single answer becomes a list.
  EXPECT_EQ(envelope["payload"]["args"].dump(),
            R"({"clientId":"c1","eventId":"e1","outcome":{"kind":"result","value":{"answers":[{"id":"i","selected":["yes"]}]}}})");
  // The path in the context is relative: "plan/decide" is called as "/api/plan/decide".
  EXPECT_EQ(requests[1].target, "/api/plan/decide");
  // An approval without feedback leaves an empty string where the marker was, and the rest of the
  // frame is sent unchanged.
  EXPECT_EQ(ordered_json::parse(requests[1].body)["payload"]["args"].dump(), R"({"ok":true,"note":""})");
}

}  // namespace

// oh-my-pi's plan elicitation reviewed from the agent's artifacts folder: the
// decision writes the parked reply to the agent byte for byte.
TEST_F(PlanDecisions, OmpPlanElicitationRepliesOverStandardInput) {
  RecordingChild child(*reg, "run-p", desk.home.path());
  namespace fs = std::filesystem;
  const auto root = desk.home / "omp-plan";
  // Points the plan search at folders inside the desk's home, so that no plan of the user running
  // the tests is read.
  engine::omp_acp::PlanLookup lookup;
  lookup.home = (root / "home").string();
  lookup.temp_dir = root / "tmp";
  const auto ws = root / "home" / "ws";
  // The workspace home/ws appears in the path as "-ws", and the run folder ends in "S1", the
  // session id passed to the lookup.
  const auto local = root / "home" / ".omp" / "agent" / "sessions" / "-ws" / "2026_S1" / "local";
  fs::create_directories(ws);
  fs::create_directories(local);
  auto elicit = [&](const std::string& plan, const std::string& request_id) {
    // The file gets the same text that the message below carries, so the elicitation and the
    // artifact describe one plan.
    testing_support::write_file(local / "PLAN.md", plan);
    ordered_json params = {{"mode", "form"},
                           {"message", "Approve plan \"Ship it\" and start implementation?\n\n" + plan},
                           {"requestedSchema", {{"properties", {{"value", {{"enum", {"Approve and execute", "Refine plan"}}}}}}}}};
    EXPECT_TRUE(engine::omp_acp::is_plan_elicitation(params));
    auto got = engine::omp_acp::review_plan_elicitation("run-p", ws, "S1", ordered_json(request_id), params, lookup);
    EXPECT_TRUE(got) << got.error();
    // Feeds the result through the normaliser, as a real run does, so the review is stored and its
    // reply context parked.
    engine::reader::normalize_engine_record(
        run, ctx,
        engine::record::PlanReviewRaised{got->native_context, std::make_shared<engine::PlanReview>(got->review)});
    return engine::plan_review::list_reviews(*desk.state->db, "omp", "S1")->back().revision;
  };
  auto first = elicit("# Ship it\nstep one", "el-1");
  auto changed = decide("omp-acp-plan/S1", first, "request_changes", "more");
  EXPECT_EQ(changed["outcome"], "applied") << changed.dump();
  // The reply repeats the request id and picks one of the offered values. A change request maps to
  // "Refine plan", and the feedback "more" does not appear in this line.
  EXPECT_EQ(child.wait_line(1), R"({"jsonrpc":"2.0","id":"el-1","result":{"action":"accept","content":{"value":"Refine plan"}}})");
  auto second = elicit("# Ship it\nstep one\nstep two", "el-2");
  // The plan id is built on the session and not on the request, so a changed plan becomes the next
  // revision of the same plan.
  EXPECT_EQ(second, first + 1);
  auto approved = decide("omp-acp-plan/S1", second, "approve");
  EXPECT_EQ(approved["outcome"], "applied") << approved.dump();
  // The second reply answers "el-2", the request parked with the new revision, and not the one
  // already settled.
  EXPECT_EQ(child.wait_line(2), R"({"jsonrpc":"2.0","id":"el-2","result":{"action":"accept","content":{"value":"Approve and execute"}}})");
}
