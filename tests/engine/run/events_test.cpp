/*
 * Sends events through a RunEventContext into a real sink and compares the JSON that reaches a
 * recorder. The context adds the number, session, clock time and generation time; the sink gathers
 * events into arrays, so the tests flush before they look. For some runs the context keeps a final
 * event back until `finish`, and several tests check the events before and after that call. The
 * last test covers the encoding of RPC lines and ids, which needs no sink.
 */
#include <thread>

#include <gtest/gtest.h>

#include "engine/run/rpc.hpp"
#include "engine/run/run_event.hpp"
#include "engine/support.hpp"

using engine::reader::RunEventContext;
using engine_test::keys_of;
using engine_test::Recorder;
using nlohmann::ordered_json;

namespace {

// The sink is built from the recorder, so the recorder has to be declared first. flushed() returns
// everything recorded since the start, not just what the last flush added.
struct Fixture {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<event_sink::EventSink> sink = event_sink::engine_event_sink(recorder);
  std::vector<ordered_json> flushed() {
    sink->flush();
    return recorder->events();
  }
};

}  // namespace

TEST(RunEvents, NumbersFromOneWithKeysInOrderAndTheNewSession) {
  Fixture f;
  RunEventContext ctx;
  ctx.emit(*f.sink, "run-1", "claude", "launch", ordered_json{{"model", "m"}});
  // Set between two events on purpose: the first must carry a null session, and the later ones the
  // new id.
  ctx.session_id = "sess-9";
  ctx.emit(*f.sink, "run-1", "claude", "session", ordered_json{{"sessionId", "sess-9"}});
  ctx.start_generation(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  ctx.emit_with_gen(*f.sink, "run-1", "claude", "done", nullptr, ctx.take_generation_ms());

  auto events = f.flushed();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(keys_of(events[0]),
            (std::vector<std::string>{"runId", "sessionId", "engine", "seq", "kind", "data", "ts"}));
  EXPECT_TRUE(events[0]["sessionId"].is_null());
  EXPECT_EQ(events[1]["sessionId"], "sess-9");
  EXPECT_EQ(events[2]["sessionId"], "sess-9");
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["seq"], i + 1);
  EXPECT_EQ(keys_of(events[2]).back(), "genMs");
  // Only a lower bound, since a sleep may last longer than asked.
  EXPECT_GE(events[2]["genMs"].get<std::uint64_t>(), 15u);
  // The bound shows that the time is in milliseconds; a count of seconds would be far below it.
  EXPECT_GT(events[0]["ts"].get<std::uint64_t>(), 1'600'000'000'000u);
}

// The event's text is what dumping the event object gives, byte for byte, for
// texts the writer copies as they stand and for those it hands to the
// serializer; one that cannot be written (invalid UTF-8) is dropped alone.
TEST(RunEvents, TextIsTheEventObjectDumped) {
  struct Case {
    std::string run_id, engine, kind;
    std::optional<std::string> session;
    ordered_json data;
    std::optional<std::uint64_t> gen_ms;
  };
  const std::string big(100 * 1024, 'x');
  // The cases mix quotes, control characters and multi-byte text in different fields. A generation
  // time of 0 must still be written, unlike an absent one, and 1 << 63 is one more than a signed
  // 64-bit number can hold.
  std::vector<Case> cases{
      {"run-1", "agy", "delta", std::nullopt, " Hello", std::nullopt},
      {"run \"q\" \\ /", "claude", "message", "s\x01\x1f\x7f\n\t", ordered_json{{"role", "tool"}, {"n", -3}}, 7},
      {"r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5", "codex", "k\"ind", "\xf0\x9f\x98\x80", ordered_json::array({1.5, nullptr, true}), 0},
      {"run-1", "agy", "delta", "bad \xff", "x", std::nullopt},  // dropped
      {"run-1", "agy", "usage", "s", ordered_json::object(), std::uint64_t{1} << 63},
      {"run-1", "agy", "delta", "s", big, std::nullopt},  // past the kept buffer, and the batch's bound
  };
  Fixture f;
  RunEventContext ctx;
  // A fixed clock makes `ts` predictable, so whole texts can be compared.
  ctx.wall_clock_ms = [] { return std::int64_t{1766000000123}; };
  std::string expected = "[";
  std::uint64_t seq = 0;
  for (auto& c : cases) {
    ctx.session_id = c.session;
    ctx.emit_with_gen(*f.sink, c.run_id, c.engine, c.kind, c.data, c.gen_ms);
    // The number also rises for the event that cannot be written: it is the fourth, and the usage
    // event after it carries 5.
    ++seq;
    // Keys are dumped in the order they are inserted, so these lines must follow the order on the
    // wire.
    ordered_json event = ordered_json::object();
    event["runId"] = c.run_id;
    event["sessionId"] = c.session ? ordered_json(*c.session) : ordered_json(nullptr);
    event["engine"] = c.engine;
    event["seq"] = seq;
    event["kind"] = c.kind;
    event["data"] = c.data;
    event["ts"] = std::uint64_t{1766000000123};
    if (c.gen_ms) event["genMs"] = *c.gen_ms;
    try {
      // dump() throws on invalid UTF-8 before anything is appended, so a dropped event leaves no
      // stray comma in the expected text.
      expected += (expected.size() > 1 ? "," : "") + event.dump();
    } catch (const nlohmann::json::exception&) {
    }
  }
  f.sink->flush();
  // The sink may cut the events into batches of its own (by size, or by time
  // on a loaded machine): their events joined are the text compared.
  std::string joined = "[";
  for (const std::string& batch : f.recorder->payloads()) {
    ASSERT_GE(batch.size(), 2u);
    ASSERT_EQ(batch.front(), '[');
    ASSERT_EQ(batch.back(), ']');
    if (joined.size() > 1) joined += ",";
    // Takes the batch without its outer brackets, so that the batches can be joined as one array.
    joined.append(batch, 1, batch.size() - 2);
  }
  EXPECT_EQ(joined + "]", expected + "]");
}

TEST(RunEvents, GenerationTimeIsTakenOncePerUsage) {
  RunEventContext ctx;
  EXPECT_FALSE(ctx.take_generation_ms());  // nothing opened: no genMs at all
  ctx.start_generation(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(12));
  ctx.start_generation(false);  // an open interval keeps its start and flag
  EXPECT_TRUE(ctx.generation_explicit());
  // Stopping clears the explicit flag but keeps the time measured so far for the next take.
  ctx.stop_generation();
  EXPECT_FALSE(ctx.generation_explicit());
  ctx.start_generation(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(12));
  // The second interval is still open at this point and is counted too: 12 ms and 12 ms give at
  // least 24.
  auto usage = ctx.take_generation_ms();  // sums both closed intervals
  ASSERT_TRUE(usage);
  EXPECT_GE(*usage, 24u);
  EXPECT_FALSE(ctx.take_generation_ms());  // a following done carries only what came after
}

TEST(RunEvents, ClockBeforeTheEpochGivesZero) {
  Fixture f;
  RunEventContext ctx;
  // A negative clock value has to become 0, not wrap into a huge unsigned time.
  ctx.wall_clock_ms = [] { return std::int64_t{-5000}; };
  ctx.emit(*f.sink, "r", "claude", "warn", "x");
  EXPECT_EQ(f.flushed().at(0)["ts"], 0);
}

TEST(RunEvents, HoldBackOfPluginAgentTerminalEvents) {
  struct Case {
    const char* run_id;
    const char* engine;
    bool held;
  };
  // An event is held only if the run id starts with "pa-" in lower case and the engine is also one
  // of those that hold back: "PA-1" and "xpa-1" pass straight through, and so does claude with
  // "pa-1".
  for (auto c : {Case{"pa-1", "pi", true}, Case{"pa-1", "codex", true}, Case{"pa-1", "claude", false},
                 Case{"PA-1", "pi", false}, Case{"xpa-1", "pi", false}}) {
    Fixture f;
    RunEventContext ctx;
    ctx.start_generation(false);
    ctx.emit_with_gen(*f.sink, c.run_id, c.engine, "delta", "a", std::nullopt);
    ctx.emit_with_gen(*f.sink, c.run_id, c.engine, "done", ordered_json{{"ok", true}}, 7);
    // The delta is delivered at once in every case; only the done is missing while it is held.
    EXPECT_EQ(f.flushed().size(), c.held ? 1u : 2u) << c.run_id << " " << c.engine;
    // For a run with nothing held, finish adds no event, so both kinds of run end with two.
    ctx.finish(*f.sink, c.run_id, c.engine);
    auto events = f.flushed();
    ASSERT_EQ(events.size(), 2u) << c.run_id << " " << c.engine;
    EXPECT_EQ(events[1]["kind"], "done");
    EXPECT_EQ(events[1]["seq"], 2);
    // A released event carries no generation time.
    EXPECT_EQ(events[1].contains("genMs"), !c.held);
  }
}

TEST(RunEvents, HeldErrorWinsOverALaterDone) {
  Fixture f;
  RunEventContext ctx;
  ctx.emit(*f.sink, "pa-7", "codex", "error", ordered_json{{"message", "boom"}});
  ctx.emit(*f.sink, "pa-7", "codex", "done", ordered_json{{"usage", nullptr}});
  EXPECT_TRUE(f.flushed().empty());
  // One final event comes out per run: the held error stays, and the later done is discarded.
  ctx.finish(*f.sink, "pa-7", "codex");
  auto events = f.flushed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "error");
  EXPECT_EQ(events[0]["data"]["message"], "boom");

  // A done first and an error after it: the error replaces it.
  Fixture g;
  // A new context is needed, because one that has finished no longer holds events back.
  RunEventContext ctx2;
  ctx2.emit(*g.sink, "pa-8", "pi", "done", nullptr);
  ctx2.emit(*g.sink, "pa-8", "pi", "error", "late failure");
  ctx2.finish(*g.sink, "pa-8", "pi");
  events = g.flushed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "error");
}

TEST(RunEvents, FinishWithNothingHeldAndLateEvents) {
  Fixture f;
  RunEventContext ctx;
  ctx.finish(*f.sink, "pa-1", "codex");
  EXPECT_TRUE(f.flushed().empty());
  ctx.emit(*f.sink, "pa-1", "codex", "done", nullptr);  // after finish: pushed at once
  auto events = f.flushed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["seq"], 1);  // the empty finish consumed no number
}

TEST(RunEvents, SinkDeliversOneArrayPerFlushUnderItsName) {
  Fixture f;
  RunEventContext ctx;
  for (int i = 0; i < 3; ++i) ctx.emit(*f.sink, "r", "claude", "delta", std::to_string(i));
  f.sink->flush();
  // One name means one delivery: the three events arrive together in a single array.
  EXPECT_EQ(f.recorder->names(), std::vector<std::string>{"engine://event"});
}

TEST(RpcLines, EncodingAndIds) {
  // The line break inside the text is escaped, so the only raw newline is the one that ends the
  // message. A reader can therefore split the stream at newlines.
  auto line = engine::encode_rpc_line(nlohmann::json{{"jsonrpc", "2.0"}, {"id", 7}, {"params", {{"text", "a\nb"}}}});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->back(), '\n');
  EXPECT_EQ(line->find('\n'), line->size() - 1);
  EXPECT_EQ(line->find(' '), std::string::npos);
  ordered_json ordered = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(*engine::encode_rpc_line(ordered), "{\"z\":1,\"a\":2}\n");
  // Invalid UTF-8 cannot be written: the writer's message comes back.
  EXPECT_FALSE(engine::encode_rpc_line(nlohmann::json(std::string("\xff"))));

  // The number 7 and the string "7" give the same text, so a reply matches its request whichever
  // form the id comes back in.
  EXPECT_EQ(engine::json_rpc_id_string(7), "7");
  EXPECT_EQ(engine::json_rpc_id_string("7"), "7");
  EXPECT_EQ(engine::json_rpc_id_string(-2.5), "-2.5");
  // Null, booleans, lists and objects cannot serve as an id and give no text.
  for (auto bad : {nlohmann::json(nullptr), nlohmann::json(true), nlohmann::json::array({1}),
                   nlohmann::json::object()})
    EXPECT_FALSE(engine::json_rpc_id_string(bad)) << bad.dump();
}
