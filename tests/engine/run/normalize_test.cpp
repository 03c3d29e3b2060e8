// The record normaliser fed directly, as the session drivers feed it.
#include <thread>

#include <gtest/gtest.h>

#include "engine/run/reader.hpp"
#include "engine/support.hpp"
#include "util/time.hpp"

using namespace engine;
using engine_test::keys_of;
using engine_test::Recorder;
using nlohmann::ordered_json;

namespace {

// Joins a recorder, an event sink and fresh registries to one run, so a test can feed records and
// read back the resulting events. The context lives as long as the Feed, so each record meets the
// state left by those before it.
struct Feed {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Member initialisers run in declaration order, so the recorder has to stay declared above the
  // sink that is built from it.
  std::shared_ptr<event_sink::EventSink> sink = event_sink::engine_event_sink(recorder);
  std::shared_ptr<Registries> reg = std::make_shared<Registries>();
  reader::RunReaderContext run;
  reader::RunEventContext ctx;

  explicit Feed(std::string run_id = "run-n", bool keep_alive = false) {
    run.engine = "claude";
    run.run_id = std::move(run_id);
    run.sink = sink;
    run.registry = reg;
    // The presence of this description is what lets a done with follow-ups keep the session; the
    // tests leave it unset to get the plain ending.
    if (keep_alive) run.keep_alive = KeptAliveSession{{}, "opus", "high", "auto", {}, {}, {}};
  }
  void feed(EngineRecord r) { reader::normalize_engine_record(run, ctx, std::move(r)); }
  // Flushes the sink before reading, so that events still on their way are counted. The list holds
  // everything since the Feed was made, not just what came after the previous call.
  std::vector<ordered_json> events() {
    sink->flush();
    return recorder->events();
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e["kind"]);
    return out;
  }
};

// With a result this stands for a finished tool call, without one for a call still to be answered.
// The normaliser treats the two differently when it times generation.
EngineMessage tool_call(bool with_result) {
  EngineMessage m;
  m.role = "tool";
  m.text = "Read";
  m.tool_call_id = "t1";
  if (with_result) m.result = ordered_json("ok");
  return m;
}

using K = std::vector<std::string>;

}  // namespace

TEST(Normalizer, SessionIdsChangeOnlyWhenNewAndSurviveTheFinalDone) {
  Feed r;
  // Set directly rather than through a Session record, so no event is spent on it and the first
  // one seen below has sequence number 1.
  r.ctx.session_id = "s0";
  r.feed(record::Session{"s0"});  // already known: nothing
  r.feed(record::Session{"s1"});
  r.feed(record::Done{});
  r.feed(record::Session{"s2"});  // after the final done: still handled
  r.feed(record::Delta{"late"});  // dropped
  auto e = r.events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["kind"], "session");
  EXPECT_EQ(e[0]["data"], "s1");
  EXPECT_EQ(e[0]["sessionId"], "s1");  // the event already carries the new id
  EXPECT_EQ(e[0]["seq"], 1);
  EXPECT_EQ(e[2]["kind"], "session");
  EXPECT_EQ(e[2]["sessionId"], "s2");

  // A done may bring its own session id. The id then appears on the done event itself, with no
  // session event before it.
  Feed d;
  d.feed(record::Done{std::string("s9"), ordered_json{{"input_tokens", 3}}});
  auto de = d.events();
  ASSERT_EQ(de.size(), 1u);  // no session event
  EXPECT_EQ(de[0]["kind"], "done");
  EXPECT_EQ(de[0]["sessionId"], "s9");
  EXPECT_EQ(de[0]["data"], (ordered_json{{"usage", {{"input_tokens", 3}}}}));
}

TEST(Normalizer, SessionIdIsCopiedInTheRegistryUnderTheNewKey) {
  Feed r("run-copy");
  auto handles = RunHandles::placeholder("run-copy");
  // A recognisable value, to show that the entry found under the session id came from this run's
  // entry.
  handles.pid = 42;
  registry::insert_live_session(*r.reg, "run-copy", handles);
  auto other = RunHandles::placeholder("older");
  registry::insert_live_session(*r.reg, "taken", other);
  r.feed(record::Session{"sess-a"});
  r.feed(record::Session{"taken"});  // a key already held is left alone
  auto copy = registry::get_live_session(*r.reg, "sess-a");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->pid, 42u);
  EXPECT_EQ(copy->task, handles.task);  // the same shared handles
  // Had the second Session record overwritten the key, the run id here would be run-copy.
  EXPECT_EQ(registry::get_live_session(*r.reg, "taken")->run_id, "older");
}

TEST(Normalizer, TurnEndTakesThePendingFailure) {
  struct Case {
    const char* name;
    // An empty optional is itself a record: it withdraws the failure reported before it, so the
    // turn ends with done instead of error.
    std::vector<std::optional<std::string>> pending;  // PendingFailure records before TurnEnd
    K kinds;
    ordered_json data;
  };
  std::vector<Case> cases{
      {"failure", {std::string("boom")}, {"error"}, "boom"},
      {"none", {}, {"done"}, {{"usage", nullptr}}},
      {"cleared", {std::string("boom"), std::nullopt}, {"done"}, {{"usage", nullptr}}},
  };
  for (auto& c : cases) {
    Feed r;
    for (auto& p : c.pending) r.feed(record::PendingFailure{p});
    r.feed(record::TurnEnd{});
    r.feed(record::TurnEnd{});  // the turn is over: nothing more
    auto e = r.events();
    // Each row expects one event, so this also proves that the second TurnEnd added none.
    ASSERT_EQ(e.size(), c.kinds.size()) << c.name;
    EXPECT_EQ(e[0]["kind"], c.kinds[0]) << c.name;
    EXPECT_EQ(e[0]["data"], c.data) << c.name;
    // The failure is used up when the turn ends and cannot leak into a later one.
    EXPECT_FALSE(r.ctx.pending_failure) << c.name;
  }
}

TEST(Normalizer, FollowUpTurnKeepsTheClaudeProcessUntilTheNextContent) {
  Feed r("run-keep", true);
  r.feed(record::Session{"s-keep"});
  // The count must arrive before the Done, which uses it to decide whether the turn is really
  // over.
  r.feed(record::FollowUps{2});
  r.feed(record::Done{});
  // A done event goes out here too, but the run is only paused: the resume flag is set,
  // done_emitted stays false, and the session is filed under its session id.
  EXPECT_TRUE(r.ctx.turn_resume_pending);
  EXPECT_FALSE(r.ctx.done_emitted);
  auto live = registry::get_kept_alive_session(*r.reg, "s-keep");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->run_id, "run-keep");
  EXPECT_EQ(live->model, "opus");
  // The first content after the pause takes the session out of the kept-alive table and emits
  // turn_resumed ahead of the delta.
  r.feed(record::Delta{"again"});
  EXPECT_FALSE(registry::get_kept_alive_session(*r.reg, "s-keep"));
  // With no follow-ups left the next Done is final, so the delta after it is dropped.
  r.feed(record::FollowUps{0});
  r.feed(record::Done{});
  r.feed(record::Delta{"after the end"});
  EXPECT_EQ(r.kinds(), (K{"session", "done", "turn_resumed", "delta", "done"}));
  EXPECT_EQ(r.events()[2]["data"], nullptr);

  Feed no_keep;  // without a keep-alive description the count does not matter
  no_keep.feed(record::FollowUps{2});
  no_keep.feed(record::Done{});
  no_keep.feed(record::Delta{"x"});
  EXPECT_EQ(no_keep.kinds(), (K{"done"}));
}

TEST(Normalizer, GenerationIntervals) {
  // Which records leave an interval open, step by step.
  struct Step {
    EngineRecord record;
    bool open_after;
  };
  EngineMessage assistant;
  assistant.role = "assistant";
  assistant.text = "hi";
  // Streamed text or thinking opens an interval that an assistant message, an unanswered tool call
  // or a warning closes. An interval opened by Generating{true} outlasts the assistant message and
  // the text after it, until Generating{false}.
  std::vector<std::pair<const char*, std::vector<Step>>> cases{
      {"explicit busy survives an assistant message",
       {{record::Generating{true}, true}, {record::ChatMessage{assistant}, true}, {record::Delta{"a"}, true},
        {record::Generating{false}, false}}},
      {"streamed text ends at the assistant message",
       {{record::Delta{"a"}, true}, {record::ChatMessage{assistant}, false}}},
      {"a tool call without result closes",
       {{record::Delta{"a"}, true}, {record::ChatMessage{tool_call(false)}, false}}},
      {"a tool result does not", {{record::Delta{"a"}, true}, {record::ChatMessage{tool_call(true)}, true}}},
      {"warn closes", {{record::Thinking{"t"}, true}, {record::Warn{"w"}, false}}},
      {"model and effort do not", {{record::Delta{"a"}, true}, {record::Model{"m"}, true}, {record::Effort{"e"}, true}}},
  };
  for (auto& [name, steps] : cases) {
    // A new Feed for each case, so that no interval carries over from the one before.
    Feed r;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      r.feed(steps[i].record);
      EXPECT_EQ(r.ctx.generation_open(), steps[i].open_after) << name << " step " << i;
    }
  }

  // The taken total is sent as genMs on usage, and only once.
  Feed t;
  t.feed(record::Delta{"a"});
  // Sleeps 12 ms while the check below asks for 10, which leaves room for rounding to whole
  // milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(12));
  t.feed(record::Delta{"b"});
  t.feed(record::Usage{ordered_json{{"output_tokens", 5}}});
  t.feed(record::Done{});
  auto e = t.events();
  // Two deltas, the usage and the done, so index 2 is the usage event.
  ASSERT_EQ(e.size(), 4u);
  ASSERT_TRUE(e[2].contains("genMs"));
  EXPECT_GE(e[2]["genMs"].get<int>(), 10);
  EXPECT_EQ(e[2]["data"], (ordered_json{{"output_tokens", 5}}));
  EXPECT_FALSE(e[3].contains("genMs"));
  EXPECT_FALSE(e[0].contains("genMs"));
}

TEST(Normalizer, MessageDataKeysAndPatch) {
  Feed r;
  EngineMessage m = tool_call(true);
  m.path = "src/a.cpp";
  m.args = ordered_json{{"file_path", "src/a.cpp"}};
  m.todos = TodosPayload{{TodoItem{std::nullopt, "write it", "active", {}, {}, {}}}, true};
  // The flag shows up as a key only when it is true; the second message, with false, must have no
  // patch key at all.
  m.patch = true;
  r.feed(record::ChatMessage{m});
  m.patch = false;
  m.todos.reset();
  r.feed(record::ChatMessage{m});
  auto e = r.events();
  ASSERT_EQ(e.size(), 2u);
  // The list fixes the order in which the keys are written, not just which ones exist.
  EXPECT_EQ(keys_of(e[0]["data"]),
            (std::vector<std::string>{"role", "text", "path", "todos", "args", "result", "toolCallId", "patch"}));
  EXPECT_EQ(e[0]["data"]["patch"], true);
  // The unset optional fields of the item are left out rather than written as null.
  EXPECT_EQ(e[0]["data"]["todos"],
            (ordered_json{{"items", {{{"content", "write it"}, {"status", "active"}}}}, {"replace", true}}));
  EXPECT_FALSE(e[1]["data"].contains("patch"));
}

TEST(Normalizer, LaunchServedRetryAndOneError) {
  Feed r;
  // The comparison model is an optional inside an optional. in_place fills the outer one with an
  // empty inner one, which is written as null; the plain nullopt on the next line leaves the outer
  // one empty, and the key is omitted.
  r.feed(record::Launch{std::string("  "), std::string("high"), std::optional<std::optional<std::string>>(std::in_place)});
  r.feed(record::Launch{std::string("  "), std::string("high"), std::nullopt});
  // A model of blanks is dropped, but one with other characters keeps its surrounding spaces.
  r.feed(record::Launch{std::string(" m "), std::nullopt, std::optional<std::string>("cmp")});
  r.feed(record::Served{std::nullopt, std::nullopt});
  r.feed(record::Retry{"slow down", 2, 5});
  r.feed(record::Error{"first"});
  r.feed(record::Error{"second"});
  r.feed(record::Done{});
  auto e = r.events();
  // Three launches, one served, one retry and one error: the second error and the done after it
  // produce nothing.
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0]["data"].dump(), R"({"effort":"high","comparisonModel":null})");
  EXPECT_EQ(e[1]["data"].dump(), R"({"effort":"high"})");
  EXPECT_EQ(e[2]["data"].dump(), R"({"model":" m ","comparisonModel":"cmp"})");
  EXPECT_EQ(e[3]["data"], ordered_json::object());
  EXPECT_EQ(e[4]["data"].dump(), R"({"attempt":2,"max":5,"message":"slow down"})");
  EXPECT_EQ(e[5]["kind"], "error");
  EXPECT_EQ(e[5]["data"], "first");
}

TEST(Normalizer, McpRuntimeEntriesPerWorkspace) {
  // The process id keeps test processes that run at the same time from sharing a workspace path.
  const std::string ws = "/work/ws-mcp-" + std::to_string(::getpid());
  // Lower-casing the Kelvin sign shortens it by two bytes: the cut must follow
  // the characters, not the prefix's byte count.
  EngineRecord rec = record::McpRuntime{
      {{"pallix-computer", std::string("connected")}, {"Kelvin", std::nullopt}, {"\u212Aelvin", std::nullopt}},
      {"MCP__Pallix-Computer__Click", "mcp__pallix-computer__Click", "mcp__\u212Aelvin__Zap", "mcp__kelvin__\u20ACx",
       "Bash"}};
  {
    Feed unknown("run-mcp-unknown");  // not in the run-to-workspace table: no effect
    unknown.feed(rec);
  }
  Feed r("run-mcp");
  // MCP status is kept per workspace, so the run must first be tied to one.
  registry::record_run_session(*r.reg, "run-mcp", ws);
  r.ctx.session_id = "s-mcp";
  r.feed(rec);
  auto status = registry::session_mcp_runtime(*r.reg, ws);
  ASSERT_EQ(status.status, "ready");
  EXPECT_EQ(status.session_id, "s-mcp");
  // Both spellings of Click, matched without regard to case, give one tool name, and Bash belongs
  // to no server. The prefix mcp__kelvin__ has 13 bytes, but 15 when written with the Kelvin sign.
  // Cutting 13 bytes from the longer form would leave __Zap, and cutting 15 from the shorter would
  // split the euro sign.
  EXPECT_EQ(status.servers.dump(),
            "[{\"name\":\"pallix-computer\",\"status\":\"connected\",\"builtin\":true,\"toolNames\":[\"Click\"],"
            "\"resourcesCount\":0,\"templatesCount\":0},"
            "{\"name\":\"Kelvin\",\"status\":null,\"builtin\":false,\"toolNames\":[\"Zap\",\"\u20ACx\"],"
            "\"resourcesCount\":0,\"templatesCount\":0},"
            "{\"name\":\"\u212Aelvin\",\"status\":null,\"builtin\":false,\"toolNames\":[\"Zap\",\"\u20ACx\"],"
            "\"resourcesCount\":0,\"templatesCount\":0}]");

  // A newer entry (collected later than now) is kept.
  registry::record_session_mcp_servers(*r.reg, "run-mcp", ordered_json::array({"newer"}), std::string("s-new"),
                                       util::now_ms() + 3600 * 1000);
  // The stored entry is stamped one hour ahead, so this record counts as older and must not
  // replace it.
  r.feed(rec);
  EXPECT_EQ(registry::session_mcp_runtime(*r.reg, ws).servers, ordered_json::array({"newer"}));
}

TEST(ReaderHelpers, RedactionAndSmallReaders) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Matching ignores case. An sk- key ends at the first character that is not a letter, digit,
  // dash or underscore, so .rest survives, while a bearer token includes its dots. For named keys
  // the name goes along with the value. Bytes that are not valid UTF-8 pass through unchanged.
  std::vector<Case> cases{
      {"no secrets here", "no secrets here"},
      {"key SK-AbC_1-2.rest", "key ***.rest"},
      {"Authorization: BEARER abc.def next", "Authorization: *** next"},
      {"api_key=xyz tail", "*** tail"},
      {"API-KEY : xyz", "***"},
      {"apikey:xyz", "***"},
      {"Token = t0k3n done", "*** done"},
      {"ünïcode sk-x and \xff bytes", "ünïcode *** and \xff bytes"},
  };
  for (auto& c : cases) EXPECT_EQ(reader::redact_secrets(c.in), c.out) << c.in;

  EXPECT_EQ(reader::model_effort_object(std::string("  "), std::string("high")).dump(), R"({"effort":"high"})");
  EXPECT_EQ(reader::model_effort_object(std::nullopt, std::nullopt), ordered_json::object());
  // The negative number is passed over and the next name tried. The literal 7 is held by the JSON
  // library as a signed integer, so a test for its unsigned type alone would not find it.
  EXPECT_EQ(reader::first_unsigned_field(nlohmann::json{{"a", -1}, {"b", 7}}, "a", "b"), 7u);
  EXPECT_EQ(reader::first_unsigned_field(nlohmann::json{{"a", 1.5}}, "a", "b"), std::nullopt);
}

// ---- questions, permissions, plan reviews and compaction --------------------

#include <SQLiteCpp/Database.h>

#include "db/db.hpp"
#include "engine/run/plan_review.hpp"
#include "support/temp_home.hpp"

namespace {

// Makes a review whose hash matches its content. It sets no revision, because the number comes
// from storing it: raising the same id again gives 2.
std::shared_ptr<PlanReview> plan(const std::string& id, PlanReviewKind kind = PlanReviewKind::NativeRequest) {
  auto r = std::make_shared<PlanReview>();
  r->plan_id = id;
  r->engine = "omp";
  r->session_id = "s";
  r->workspace_path = "/w";
  r->content = "c";
  r->content_hash = plan_review::content_hash("c");
  r->complete = true;
  r->review_kind = kind;
  return r;
}

}  // namespace

TEST(NormalizerWaits, QuestionsSettlementsPermissionsAndCompaction) {
  Feed f;
  // No registry entry yet: the question is still shown, nothing is recorded.
  f.feed(record::Question{"q0", std::nullopt, ordered_json{{"a", 1}}});
  registry::insert_live_session(*f.reg, "run-n", RunHandles::placeholder("run-n"));
  f.feed(record::Question{"q1", "tool-1", ordered_json{{"first", 1}}});
  // Asking again under the same id replaces the stored input as a whole, while both questions
  // still go out as events.
  f.feed(record::Question{"q1", "tool-1", ordered_json{{"second", 2}, {"a", 0}}});
  f.feed(record::QuestionSettled{"never-asked"});
  f.feed(record::PermissionDenied{"no", std::nullopt, "/etc"});
  f.feed(record::PlanDraft{"p", "step", true});
  f.feed(record::Compaction{std::nullopt, true});
  auto entry = registry::get_live_session(*f.reg, "run-n");
  // Only q1 is held: q0 came before the registry entry existed, and settling an unknown id adds
  // nothing.
  ASSERT_EQ(entry->pending_questions->entries.size(), 1u);
  EXPECT_EQ(entry->pending_questions->entries["q1"].dump(), R"({"second":2,"a":0})");
  std::vector<std::string> lines;
  for (auto& e : f.events()) lines.push_back(e["kind"].get<std::string>() + " " + e["data"].dump());
  // Values that were not given are written as null here, so the reader of these events finds the
  // key in either case.
  EXPECT_EQ(lines, (K{R"(question {"requestId":"q0","toolUseId":null,"input":{"a":1}})",
                      R"(question {"requestId":"q1","toolUseId":"tool-1","input":{"first":1}})",
                      R"(question {"requestId":"q1","toolUseId":"tool-1","input":{"second":2,"a":0}})",
                      R"(question_settled {"requestId":"never-asked"})",
                      R"(permission_denied {"tool":null,"path":"/etc","message":"no"})",
                      R"(plan_draft {"planId":"p","text":"step","replace":true})",
                      R"(compaction {"active":true,"reason":null})"}));
}

TEST(NormalizerWaits, DenyToolPermissionWritesOneRefusalLine) {
  // Declared before the child process, so the folder is destroyed after it.
  testing_support::ScratchDir dir("deny");
  Feed f;
  engine_test::RecordingChild child(*f.reg, "run-n", dir.path());
  f.feed(record::DenyToolPermission{"req-7", "Bash"});
  // The reply is a single JSON line ending in a newline, and it repeats the request id so that the
  // engine can match it to its question.
  EXPECT_EQ(child.wait_text(),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"req-7","response":)"
            R"({"behavior":"deny","message":"This client cannot show tool-permission prompts; the Bash call was )"
            R"(denied. Work around it, or tell the user what you would have run so they can approve it another way."}}})"
            "\n");
  EXPECT_TRUE(f.events().empty());
}

TEST(NormalizerWaits, PlanReviewsAreStoredParkedAndExpiredAtTheEnd) {
  testing_support::ScratchDir dir("plans");
  auto store = db::Db::open_with_schema(dir / "app.db");
  ASSERT_TRUE(store) << store.error();
  Feed f;
  f.run.plan_review_store = *store;
  registry::insert_live_session(*f.reg, "run-n", RunHandles::placeholder("run-n"));
  f.feed(record::PlanReviewRaised{ordered_json("frame text"), plan("str")});
  // The incoming revision is no number to rely on; the stored one takes its place in the parked
  // context. The next line raises the plan again, and its context replaces this one, so x is gone.
  f.feed(record::PlanReviewRaised{ordered_json{{"route", "stdin"}, {"revision", "old"}, {"x", 1}}, plan("obj")});
  f.feed(record::PlanReviewRaised{ordered_json{{"route", "stdin"}}, plan("obj")});
  // A next_turn review is stored and announced but not parked, which is why the expiry at the end
  // of the run passes it by.
  f.feed(record::PlanReviewRaised{ordered_json{{"route", "stdin"}}, plan("next", PlanReviewKind::NextTurn)});
  f.feed(record::PlanReviewRaised{ordered_json{{"no", "revision"}}, plan("odd")});
  auto entry = registry::get_live_session(*f.reg, "run-n");
  auto& parked = entry->pending_plan_reviews->entries;
  EXPECT_EQ(parked["str"].dump(), R"({"revision":1,"opaque":"frame text"})");
  EXPECT_EQ(parked["obj"].dump(), R"({"route":"stdin","revision":2})");
  EXPECT_FALSE(parked.contains("next"));
  parked["odd"].erase("revision");  // a context without an integer revision matches no row
  auto events = f.events();
  // One event for each raise, including the one that is not parked and the second revision of obj.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(keys_of(events[2]["data"]).size(), 21u);
  EXPECT_EQ(events[2]["data"]["revision"], 2);
  EXPECT_EQ(events[3]["data"]["reviewKind"], "next_turn");

  reader::expire_open_plan_reviews(f.run, f.ctx, "run-n");
  // The list is emptied entirely, with odd in it, though odd matched no row and so gets no settled
  // event.
  EXPECT_TRUE(parked.empty());
  std::vector<std::string> settled;
  for (auto& e : f.events())
    if (e["kind"] == "plan_review_settled") settled.push_back(e["data"].dump());
  // The order follows the plan ids, not the order of raising, in which str came first.
  EXPECT_EQ(settled, (K{R"({"planId":"obj","revision":2,"status":"expired"})",
                        R"({"planId":"str","revision":1,"status":"expired"})"}));
  auto next = plan_review::load_revision(**store, "next", 1);
  EXPECT_EQ((*next)->status, PlanReviewStatus::AwaitingReview);  // next_turn reviews stay open

  // A store failure ends the run with its message; nothing is parked.
  (*store)->lock().conn().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON plan_reviews BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  f.feed(record::PlanReviewRaised{ordered_json::object(), plan("late")});
  // Fed after the failure to show that the run has ended: the error must still be the last event.
  f.feed(record::Compaction{"ignored", false});
  auto all = f.events();
  EXPECT_EQ(all.back()["kind"], "error");
  // The text raised by the trigger is carried through to the user after a fixed opening.
  EXPECT_EQ(all.back()["data"], "plan review could not be persisted: disk says no");
  EXPECT_FALSE(parked.contains("late"));
}
