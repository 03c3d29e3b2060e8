// The DSH stream's frame handlers fed directly, and their small helpers.
#include <gtest/gtest.h>

#include "engine/agents/dsh/stream.hpp"
#include "platform/env.hpp"
#include "engine/support.hpp"

using namespace engine;
using namespace engine::dsh_session;
using engine_test::Recorder;
using nlohmann::ordered_json;

namespace {

// Drives the frame handler without a connection. The state and the recorder live as long as the
// object, so successive frames act like one stream, and a test needing a clean start makes a new
// Frames. The recorder must stay declared before the sink, whose initializer uses it.
struct Frames {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<event_sink::EventSink> sink = event_sink::engine_event_sink(recorder);
  reader::RunReaderContext run;
  reader::RunEventContext ctx;
  DshStreamState state;
  Frames() {
    run.engine = "dsh";
    run.run_id = "run-d";
    run.sink = sink;
    run.registry = std::make_shared<Registries>();
  }
  void frame(const ordered_json& f) { handle_mux_frame({run, ctx}, state, f.dump(), "http://127.0.0.1:1"); }
  // Takes the text as it is, so a test can pass input that is not JSON at all.
  void raw(std::string_view text) { handle_mux_frame({run, ctx}, state, text, "http://127.0.0.1:1"); }
  // Wraps a value as an item of the "follow" stream, the envelope that event() and chunk() build
  // on.
  void follow(const ordered_json& value) { frame({{"type", "item"}, {"streamId", "follow"}, {"value", value}}); }
  void event(std::string kind, ordered_json data) {
    follow({{"type", "event"}, {"event", {{"type", kind}, {"data", data}}}});
  }
  void chunk(ordered_json ch) {
    follow({{"type", "assistant-stream"}, {"frame", {{"type", "chunk"}, {"chunk", ch}}}});
  }
  // Flushes first so that events still held by the sink reach the recorder. "generating" events
  // are left out, which keeps the counts in the tests to what the frames themselves caused. Each
  // call returns everything since construction, not just what is new.
  std::vector<ordered_json> events() {
    sink->flush();
    std::vector<ordered_json> out;
    for (auto& e : recorder->events())
      if (e["kind"] != "generating") out.push_back(e);
    return out;
  }
  std::vector<std::string> deltas() {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e["kind"] == "delta") out.push_back(e["data"]);
    return out;
  }
};

}  // namespace

// Each input fails in its own way: text that is not JSON, the right stream with a wrong frame
// type, a valid text delta on a foreign stream, a snapshot, a type that is a number, an event with
// null data and an unknown event kind.
TEST(DshFrames, ForeignAndMalformedFramesChangeNothing) {
  Frames f;
  f.raw("not json");
  f.frame({{"type", "ack"}, {"streamId", "follow"}, {"value", {{"type", "event"}}}});
  f.raw(R"({"type":"item","streamId":"other","value":{"type":"assistant-stream","frame":{"type":"chunk","chunk":{"type":"text-delta","text":"x"}}}})");
  f.follow(ordered_json::parse(R"({"type":"snapshot","projections":{"values":{"plan":{"active":true}}}})"));
  f.follow({{"type", 5}});
  f.event("plan/mode", {});
  f.event("unknown/kind", {{"a", 1}});
  EXPECT_TRUE(f.events().empty());
  EXPECT_FALSE(f.state.turn_ended);
  EXPECT_FALSE(f.state.assistant_streamed);
}

TEST(DshFrames, ToolCallArgumentFormsAndResultJoining) {
  Frames f;
  // Arguments arrive as a string holding JSON and are parsed into an object. A string that does
  // not parse, like the next one, is passed on unchanged.
  f.event("tool/call", {{"name", "read"}, {"callId", "c1"}, {"arguments", R"({"path":"a.txt"})"}});
  f.event("tool/call", {{"name", "run"}, {"callId", "c2"}, {"arguments", "not json"}});
  // Without a name the call is shown as "tool", and without arguments the event has no "args" key.
  f.event("tool/call", {{"callId", "c3"}});
  f.event("tool/call", {{"name", "obj"}, {"callId", "c4"}, {"arguments", {{"k", 1}}}});
  // The result carries only the callId, so the name "read" has to come from the earlier call. The
  // part without text is skipped, the others join with a newline to "a\nb", and one part with
  // isError marks the whole result.
  f.event("tool/result", {{"message", {{"source", {{"callId", "c1"}}},
                                       {"content", ordered_json::array({{{"text", "a"}}, {{"type", "x"}}, {{"text", "b"}, {"isError", true}}})}}}});
  f.event("tool/result", {{"message", {{"source", {{"callId", "c1"}}}}}});  // the entry stays
  f.event("tool/result", {{"message", {{"source", {{"callId", "c3"}}}, {"content", ordered_json::array()}}}});
  // There is no callId to look up, so the text falls back to "tool" and toolCallId is left out.
  // Content that is not a list must not break the handler.
  f.event("tool/result", {{"message", {{"content", "nope"}}}});
  auto ev = f.events();
  // Four calls and four results, one event each. This has to be an ASSERT because the lines below
  // index into the list.
  ASSERT_EQ(ev.size(), 8u);
  auto msg = [&](int i) { return ev[i]["data"]; };
  EXPECT_EQ(msg(0)["text"], "read");
  EXPECT_EQ(msg(0)["toolCallId"], "c1");
  EXPECT_EQ(msg(0)["args"], ordered_json({{"path", "a.txt"}}));
  EXPECT_EQ(msg(1)["args"], ordered_json("not json"));
  EXPECT_EQ(msg(2)["text"], "tool");
  EXPECT_FALSE(msg(2).contains("args"));
  EXPECT_EQ(msg(3)["args"], ordered_json({{"k", 1}}));
  EXPECT_EQ(msg(4)["text"], "read");
  EXPECT_EQ(msg(4)["result"], ordered_json({{"text", "a\nb"}, {"isError", true}}));
  EXPECT_EQ(msg(5)["text"], "read");
  EXPECT_EQ(msg(5)["result"], ordered_json({{"text", ""}, {"isError", false}}));
  EXPECT_EQ(msg(6)["text"], "tool");
  EXPECT_EQ(msg(7)["text"], "tool");
  EXPECT_FALSE(msg(7).contains("toolCallId"));
  for (int i = 4; i < 8; ++i) EXPECT_EQ(ev[i]["kind"], ev[0]["kind"]);
}

TEST(DshFrames, StreamedTextAgainstTheFinalMessage) {
  // The final message splits its text over two parts, which are joined without a separator.
  // Emitted whole, it gets a blank line after it: "Hello\n\n".
  auto hello = ordered_json{{"message", {{"content", ordered_json::array({{{"type", "text"}, {"text", "Hel"}}, {{"type", "text"}, {"text", "lo"}}})}}}};
  {
    Frames f;
    f.chunk({{"type", "text-delta"}, {"text", "Hel"}});
    f.chunk({{"type", "text-delta"}, {"text", ""}});
    f.chunk({{"type", "text-delta"}, {"text", "lo"}});
    // The text has already gone out as deltas, so the final message adds nothing and only resets
    // the flag.
    f.event("assistant/message", hello);
    EXPECT_EQ(f.deltas(), (std::vector<std::string>{"Hel", "lo"}));
    EXPECT_FALSE(f.state.assistant_streamed);
    f.event("assistant/message", hello);  // the flag was cleared: emitted whole
    EXPECT_EQ(f.deltas(), (std::vector<std::string>{"Hel", "lo", "Hello\n\n"}));
  }
  {
    Frames f;
    f.chunk({{"type", "text-delta"}, {"text", ""}});  // empty: does not count as streamed
    // Neither part yields a delta: the first is not of type text although it has a text field, and
    // the second is empty.
    f.event("assistant/message", {{"message", {{"content", ordered_json::array({{{"type", "image"}, {"text", "x"}}, {{"type", "text"}, {"text", ""}}})}}}});
    EXPECT_TRUE(f.deltas().empty());
    f.chunk({{"type", "text-delta"}, {"text", "x"}});
    // A start frame begins a new streamed message and clears the flag that the delta "x" had set.
    f.follow({{"type", "assistant-stream"}, {"frame", {{"type", "start"}}}});
    EXPECT_FALSE(f.state.assistant_streamed);
    // Reasoning is emitted as "thinking" but does not count as streamed text. Otherwise a final
    // message after reasoning alone would be suppressed and its text lost.
    f.chunk({{"type", "reasoning-delta"}, {"text", "hmm"}});
    EXPECT_FALSE(f.state.assistant_streamed);
    auto ev = f.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1]["kind"], "thinking");
    EXPECT_EQ(ev[1]["data"], "hmm");
  }
}

TEST(DshFrames, TurnEndWarnsOnlyForOtherReasons) {
  // A missing reason counts as a normal end, like "completed". Another kind, here "cancelled", is
  // named in the warning. The turn is marked as ended in all three cases.
  for (auto [data, warn] : std::vector<std::pair<ordered_json, std::string>>{
           {ordered_json::object(), ""},
           {{{"reason", {{"kind", "completed"}}}}, ""},
           {{{"reason", {{"kind", "cancelled"}}}}, "本轮结束（cancelled）"}}) {
    Frames f;
    f.event("turn/end", data);
    EXPECT_TRUE(f.state.turn_ended);
    auto ev = f.events();
    if (warn.empty()) {
      EXPECT_TRUE(ev.empty());
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0]["kind"], "warn");
      EXPECT_EQ(ev[0]["data"], warn);
    }
  }
}

TEST(DshFrames, RequestContextValues) {
  // Accepted are positive integers and strings made up wholly of digits, with contextWindow
  // preferred over context_window, so 7 beats 9. Zero, negatives, "12x", booleans and fractions
  // give no value, and neither does 18446744073709551615, which does not fit a signed 64-bit
  // integer.
  struct Case { ordered_json data; std::optional<std::int64_t> want; };
  for (auto& c : std::vector<Case>{{{{"contextWindow", 128000}}, 128000},
                                   {{{"context_window", "64000"}}, 64000},
                                   {{{"contextWindow", 7}, {"context_window", 9}}, 7},
                                   {{{"contextWindow", 0}}, std::nullopt},
                                   {{{"contextWindow", -5}}, std::nullopt},
                                   {{{"contextWindow", "abc"}}, std::nullopt},
                                   {{{"contextWindow", "12x"}}, std::nullopt},
                                   {{{"contextWindow", true}}, std::nullopt},
                                   {{{"contextWindow", 1.5}}, std::nullopt},
                                   {{{"contextWindow", 18446744073709551615ull}}, std::nullopt},
                                   {ordered_json::object(), std::nullopt}}) {
    Frames f;
    // The old value 99 shows that an unusable window clears the state; if it were merely ignored,
    // 99 would remain.
    f.state.context_window = 99;
    f.event("request/context", c.data);
    EXPECT_EQ(f.state.context_window, c.want) << c.data.dump();
  }
}

TEST(DshFrames, UsageChunksCarryTheContextWindow) {
  Frames f;
  // Has to come before the usage chunk, which takes its window from the state this event leaves
  // behind.
  f.event("request/context", {{"contextWindow", 128000}});
  f.chunk({{"type", "usage"}, {"usage", {{"input_tokens", 10}}}});
  auto ev = f.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["kind"], "usage");
  EXPECT_EQ(ev[0]["data"]["model_context_window"], 128000);
  // Guards the dereference below. The stored usage must carry the window too, not just the emitted
  // event.
  ASSERT_TRUE(f.state.last_usage);
  EXPECT_EQ((*f.state.last_usage)["model_context_window"], 128000);
}

TEST(DshFrames, AttachContextWindow) {
  // A model_context_window already present is kept, so 5 stays 5. Next comes the usage's own
  // value, where "200000" beats the passed 5, and then the passed window, which fills in 77 for an
  // unusable 0. An unreadable context_window is not made up for by contextWindow 300, and a usage
  // that is not an object comes back unchanged.
  struct Case { ordered_json usage; std::optional<std::int64_t> window; ordered_json want; };
  for (auto& c : std::vector<Case>{
           {{{"input_tokens", 10}}, 128000, {{"input_tokens", 10}, {"model_context_window", 128000}}},
           {{{"context_window", "200000"}}, 5, {{"context_window", "200000"}, {"model_context_window", 200000}}},
           {{{"model_context_window", 5}}, 128000, {{"model_context_window", 5}}},
           {{{"contextWindow", 0}}, 77, {{"contextWindow", 0}, {"model_context_window", 77}}},
           {{{"context_window", "x"}, {"contextWindow", 300}}, std::nullopt, {{"context_window", "x"}, {"contextWindow", 300}}},
           {{{"input_tokens", 1}}, std::nullopt, {{"input_tokens", 1}}},
           {ordered_json(42), 128000, ordered_json(42)}}) {
    EXPECT_EQ(attach_context_window(c.usage, c.window), c.want) << c.usage.dump();
  }
}

TEST(DshFrames, EventsReadyTakesTheClientId) {
  Frames f;
  f.frame({{"type", "item"}, {"streamId", "events"}, {"value", {{"type", "ready"}, {"clientId", "cl-1"}}}});
  // Only a "ready" value sets the client id, so cl-2 must not replace cl-1.
  f.frame({{"type", "item"}, {"streamId", "events"}, {"value", {{"type", "other"}, {"clientId", "cl-2"}}}});
  EXPECT_EQ(f.state.client_id, "cl-1");
  EXPECT_TRUE(f.events().empty());
}

TEST(DshHelpers, PlanCommandAndTimeZoneAndPromptContent) {
  EXPECT_TRUE(has_plan_command(ordered_json::parse(R"([{"name":"x"},{"name":"plan"}])")));
  // The value must be an array holding an object whose name is exactly "plan". A lone object, a
  // different case and a bare string do not count.
  for (auto v : {R"({"name":"plan"})", "null", "[]", R"([{"name":"Plan"},"plan"])"})
    EXPECT_FALSE(has_plan_command(ordered_json::parse(v))) << v;

  // TZ belongs to the whole process, so the old value is kept and put back for the tests that run
  // later.
  auto before = platform::env::get("TZ");
  // Surrounding blanks and quotes are stripped. An unset or blank TZ, an empty pair of quotes and
  // EST5EDT all give UTC.
  for (auto [tz, want] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"\"Europe/Paris\"", "Europe/Paris"}, {"  Asia/Tokyo ", "Asia/Tokyo"}, {std::nullopt, "UTC"},
           {"EST5EDT", "UTC"}, {"  ", "UTC"}, {"\"\"", "UTC"}}) {
    if (tz) platform::env::set("TZ", *tz);
    else platform::env::unset("TZ");
    // EXPECT lets the loop go on after a mismatch, whereas an ASSERT would return before TZ is
    // restored.
    EXPECT_EQ(client_time_zone(), want) << tz.value_or("(unset)");
  }
  if (before) platform::env::set("TZ", *before);
  else platform::env::unset("TZ");

  // The padded name is sent trimmed as "cat.png", while the missing and the blank one leave the
  // key out.
  auto content = dsh_images::prompt_content("", {{"image/png", "AAA", " cat.png "}, {"image/gif", "BBB", std::nullopt}, {"image/jpeg", "CCC", "  "}});
  EXPECT_EQ(content.dump(), R"([{"type":"text","text":""},{"type":"image","mediaType":"image/png","data":"AAA","name":"cat.png"},)"
                            R"({"type":"image","mediaType":"image/gif","data":"BBB"},{"type":"image","mediaType":"image/jpeg","data":"CCC"}])");
}
