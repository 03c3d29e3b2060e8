// The ACP connection against the scripted agent: framing, ids, time-outs,
// the prompt's drain, cancellation, and the child's end.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "engine/acp/acp_support.hpp"
#include "engine/run/registry.hpp"
#include "engine/run/rpc.hpp"

namespace {

using namespace acp_test;
using namespace std::chrono_literals;
using engine::acp::AcpMessage;
using engine::acp::acp_request;
using engine::acp::ignore_agent_messages;
using Clock = std::chrono::steady_clock;

// An empty object, not null, so requests built from it carry "params":{} on the wire, as the
// exact-text checks expect.
const Json kEmpty = Json::object();

// Sends a request with no interrupt flag and no session id, so in tests using it only an answer,
// the time-out or a failure ends the wait.
util::Result<Json> call(engine::acp::AcpConnection& c, const std::string& method,
                        std::chrono::milliseconds timeout = 5s,
                        const engine::acp::AcpMessageHandler& handler = ignore_agent_messages) {
  return acp_request(c, method, kEmpty, timeout, nullptr, std::nullopt, handler);
}

// Truncates to whole milliseconds, so a lower bound of 100 passes only once 100 full milliseconds
// have gone by.
long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(AcpTransport, IdsCountFromOnePerConnectionAndStringIdsMatch) {
  Peer peer;
  // The second reply carries its id as the string "2" although the request went out with the
  // number 2; the client has to treat them as equal.
  auto c = peer.start({await_method("initialize"), out(result_line(1, {{"a", 1}})), await_method("second"),
                       out(R"({"jsonrpc":"2.0","id":"2","result":{"b":2}})"), rest()});
  auto first = acp_request(*c, "initialize", engine::acp::initialize_params(), 5s, nullptr, std::nullopt,
                           ignore_agent_messages);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump(), R"({"a":1})");
  auto second = call(*c, "second");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->dump(), R"({"b":2})");
  // Both requests have been answered by now, so the agent has already read both lines before it is
  // stopped.
  engine::acp::terminate_child(*c);
  auto lines = peer.stdin_lines();
  ASSERT_EQ(lines.size(), 2u);
  // Compared as whole text, so a change in member order or in the announced capabilities fails
  // here too.
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientInfo":{"name":"pallix","version":"0.2.0"},"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true}}}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"method":"second","params":{}})");

  // A second connection starts again at id 1, so the counter is not shared. Its null result must
  // arrive as a success holding null, not as a failure.
  Peer again;
  auto c2 = again.start({await_method("x"), out(result_line(1, nullptr)), rest()});
  auto r = call(*c2, "x");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  engine::acp::terminate_child(*c2);
  EXPECT_EQ(again.stdin_lines().at(0), R"({"jsonrpc":"2.0","id":1,"method":"x","params":{}})");
}

TEST(AcpTransport, LinesTheClientMustSkipOrDiscard) {
  struct Case {
    const char* name;
    std::vector<json> before;  // printed after the request arrived
    std::chrono::milliseconds timeout;
    // Compared with the dumped JSON on success, so a string result keeps its quotes, or with the
    // bare error text on failure.
    std::string expected;  // the result, or the failure
  };
  // A skipped line must neither end the wait nor fail it. The two objects on one line both carry
  // id 1, yet the line as a whole is not valid JSON, so the result is "ok" and not 9. The split
  // line pauses for 400 + 200 ms, well inside its 5 s. Failures sent by the agent read
  // rpc:code:method: message, with -32603 when the error gives no code. The size limit is
  // inclusive: 16 * 1024 * 1024 = 16777216 bytes pass and 16777217 end the run.
  const std::vector<Case> cases = {
      {"float and object ids answer nothing",
       {out(R"({"jsonrpc":"2.0","id":1.0,"result":1})"), out(R"({"jsonrpc":"2.0","id":{"n":1},"result":2})")},
       400ms,
       "m timed out"},
      {"noise between messages",
       {out(""), out("   "), out("plain text"), out("{broken"), out(R"({"id":1,"result":9}{"id":1,"result":8})"),
        out(result_line(1, "ok"))},
       5s,
       R"("ok")"},
      {"a CRLF line", {json{{"raw", result_line(1, "crlf") + "\r\n"}}}, 5s, R"("crlf")"},
      {"a line split across cycles",
       {json{{"raw", R"({"jsonrpc":"2.0",)"}}, sleep_ms(400), json{{"raw", R"("id":1,"result":"split"})"}},
        sleep_ms(200), json{{"raw", "\n"}}},
       5s,
       R"("split")"},
      {"a last line without its line feed", {json{{"raw", result_line(1, "last")}}, json{{"exit", 0}}}, 5s,
       R"("last")"},
      {"the end of output", {json{{"exit", 0}}}, 5s, "m ended: ACP stdout closed"},
      {"an error member holding null", {out(R"({"jsonrpc":"2.0","id":1,"error":null})")}, 5s,
       "rpc:-32603:m: JSON-RPC error"},
      {"a bearer token in the agent's error",
       {out(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"upstream said Bearer abc.def-123"}})")}, 5s,
       "rpc:-32000:m: upstream said ***"},
      {"exactly 16 MiB, then the answer", {json{{"bytes", 16777216}}, out(result_line(1, "big"))}, 20s, R"("big")"},
      {"one byte more", {json{{"bytes", 16777217}}, out(result_line(1, "never"))}, 20s,
       "m emitted a line over 16 MiB without a newline; run terminated"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Peer peer;
    // Waiting for the request first means that all output, and any exit, falls while the request
    // is pending.
    std::vector<json> steps{await_method("m")};
    steps.insert(steps.end(), k.before.begin(), k.before.end());
    steps.push_back(rest());
    auto c = peer.start(steps);
    auto r = call(*c, "m", k.timeout);
    EXPECT_EQ(r ? r->dump() : r.error(), k.expected);
    engine::acp::terminate_child(*c);
  }
}

TEST(AcpTransport, ALateReplyToAnOlderRequestIsDiscarded) {
  Peer peer;
  // The agent holds back the reply to "a" until it has seen "b", so id 1 arrives while id 2 is
  // pending. A client that took any reply would return "late a" for "b".
  auto c = peer.start({await_method("a"), await_method("b"), out(result_line(1, "late a")), out(result_line(2, "b")),
                       rest()});
  auto a = call(*c, "a", 100ms);
  EXPECT_EQ(a ? a->dump() : a.error(), "a timed out");
  auto b = call(*c, "b");
  EXPECT_EQ(b ? b->dump() : b.error(), R"("b")");
  engine::acp::terminate_child(*c);
}

TEST(AcpTransport, AShortTimeOutIsHonoured) {
  Peer peer;
  // The script never answers, so only the time-out can end the call.
  auto c = peer.start({rest()});
  auto t = Clock::now();
  auto r = call(*c, "slow", 100ms);
  auto took = ms_since(t);
  EXPECT_EQ(r ? r->dump() : r.error(), "slow timed out");
  EXPECT_GE(took, 100);
  // Fails if the wait is rounded up to a whole second.
  EXPECT_LT(took, 1000);
  engine::acp::terminate_child(*c);
}

// Decodes messages directly, without an agent process.
TEST(AcpTransport, ErrorDetailsAndCodes) {
  struct Case {
    std::string error;
    std::int64_t code;
    std::string message;
  };
  // Longer than the 512 characters kept of a detail. The "M: " prefix is not counted, so the
  // expected message is 515 long.
  const std::string long_detail(600, 'x');
  // The first line of data.details, trimmed, is appended to the message unless the message already
  // contains it. data.message is used only when details is absent: a details of 7 adds nothing and
  // does not fall through to "fallback". A code that is not an integer becomes -32603, and a
  // message that is not a string becomes "JSON-RPC error".
  const std::vector<Case> cases = {
      {R"({"code":-32001,"message":"M","data":{"details":"  L1  \r\nL2"}})", -32001, "M: L1"},
      {R"({"code":-32001,"message":"has L1 inside","data":{"details":"L1\nL2"}})", -32001, "has L1 inside"},
      {R"({"code":1,"message":"M","data":{"details":")" + long_detail + R"("}})", 1,
       "M: " + std::string(512, 'x')},
      {R"({"code":1,"message":"M","data":{"details":7,"message":"fallback"}})", 1, "M"},
      {R"({"code":1,"message":"M","data":{"message":"from data"}})", 1, "M: from data"},
      {R"({"code":1.5,"message":3})", -32603, "JSON-RPC error"},
      {R"({"code":-32602,"message":"api_key=sk-abc123 rejected"})", -32602, "*** rejected"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    Json line = Json::object();
    line["id"] = 4;
    line["error"] = Json::parse(k.error);
    auto m = engine::acp::decode_acp_message(line);
    ASSERT_EQ(m.kind, AcpMessage::Kind::Response);
    // Must stop the test here, because the next checks dereference the error.
    ASSERT_TRUE(m.error);
    EXPECT_EQ(m.error->code, k.code);
    EXPECT_EQ(m.error->message, k.message);
  }
  // The other kinds.
  EXPECT_EQ(engine::acp::decode_acp_message(Json::parse(R"({"method":"x","id":null})")).kind,
            AcpMessage::Kind::Notification);
  // A method that is not a string does not count as one, so the id alone makes this a response.
  EXPECT_EQ(engine::acp::decode_acp_message(Json::parse(R"({"method":7,"id":3})")).kind,
            AcpMessage::Kind::Response);
  EXPECT_EQ(engine::acp::decode_acp_message(Json::parse(R"([1,2])")).kind, AcpMessage::Kind::Other);
  auto req = engine::acp::decode_acp_message(Json::parse(R"({"method":"fs/x","id":"r"})"));
  EXPECT_EQ(req.kind, AcpMessage::Kind::Request);
  // Absent params decode to null, not to an empty object.
  EXPECT_TRUE(req.params.is_null());
}

TEST(AcpTransport, ThePromptDrainsAndEndsThreeWays) {
  struct Case {
    const char* name;
    std::vector<json> after;
    // Milliseconds from the first message the handler sees; the minimum is inclusive, the maximum
    // exclusive.
    long min_ms, max_ms;
    int notifications;  // at least
  };
  // 30 rounds of 100 ms last about 3 s, longer than the 2 s cap, so the cap ends the drain and not
  // the end of the chatter.
  std::vector<json> chatter;
  for (int i = 0; i < 30; ++i) {
    chatter.push_back(out(R"({"jsonrpc":"2.0","method":"session/update","params":{"n":1}})"));
    chatter.push_back(sleep_ms(100));
  }
  // The lower bounds sit a little under 2000 and 400 because the clock starts at the marker,
  // slightly after the answer itself. The exit case must finish within 350 ms, before the 400 ms
  // of silence could have ended it.
  const std::vector<Case> cases = {
      {"notifications keep coming: 2 s after the answer", chatter, 1900, 2900, 15},
      {"silence: 400 ms after the answer", {}, 380, 1200, 0},
      {"the agent exits: at once", {json{{"exit", 0}}}, 0, 350, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Peer peer;
    // A notification right behind the answer marks when the answer arrived:
    // the drain is timed from there, not from the agent's start.
    std::vector<json> steps{await_method("session/prompt"), out(result_line(1, {{"stopReason", "end_turn"}})),
                            out(R"({"jsonrpc":"2.0","method":"session/update","params":{"n":0}})")};
    steps.insert(steps.end(), k.after.begin(), k.after.end());
    steps.push_back(rest());
    auto c = peer.start(steps);
    int seen = 0;
    auto handler = [&](const AcpMessage& m) -> std::optional<Json> {
      if (m.kind == AcpMessage::Kind::Notification) ++seen;
      // An empty optional means that nothing is written back to the agent.
      return std::nullopt;
    };
    // The zero time point stands for "no message yet"; only the first message replaces it.
    Clock::time_point answered{};
    auto timed = [&](const AcpMessage& m) {
      if (answered == Clock::time_point{}) answered = Clock::now();
      return handler(m);
    };
    auto r = acp_request(*c, "session/prompt", kEmpty, 10s, nullptr, std::string("s"), timed);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"stopReason":"end_turn"})");
    // Without a message the elapsed time would be counted from the clock's epoch and mean nothing.
    ASSERT_NE(answered, Clock::time_point{});
    auto took = ms_since(answered);
    EXPECT_GE(took, k.min_ms);
    EXPECT_LT(took, k.max_ms);
    EXPECT_GE(seen, k.notifications);
    engine::acp::terminate_child(*c);
  }
}

TEST(AcpTransport, InterruptBeforeASessionIdWritesNothingMore) {
  Peer peer;
  auto c = peer.start({rest()});
  // Already set before the call, so the interrupt is seen at the first check.
  std::atomic<bool> flag{true};
  auto r = acp_request(*c, "initialize", kEmpty, 5s, &flag, std::nullopt, ignore_agent_messages);
  EXPECT_EQ(r ? r->dump() : r.error(), "qoder turn cancelled");
  // The agent reads to the end of its input: everything that was written.
  c->stdin_slot->close();
  (void)c->child.wait_for(10s);
  // The one line is the request itself, which is still written; with no session id there is no
  // cancel to send.
  EXPECT_EQ(peer.stdin_lines().size(), 1u);
}

TEST(AcpTransport, InterruptDuringThePromptSendsOneCancel) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answered after the cancel" : "never answered");
    Peer peer;
    // In both runs the agent waits for the cancel, so an answer can only follow it.
    std::vector<json> steps{await_method("session/prompt"), await_method("session/cancel")};
    if (answers) steps.push_back(out(result_line(1, {{"stopReason", "cancelled"}})));
    steps.push_back(rest());
    auto c = peer.start(steps);
    std::atomic<bool> flag{false};
    // Raises the flag 200 ms in, while the prompt is pending.
    std::thread setter([&] {
      std::this_thread::sleep_for(200ms);
      flag = true;
    });
    auto t = Clock::now();
    auto r = acp_request(*c, "session/prompt", kEmpty, 30s, &flag, std::string("sess-1"), ignore_agent_messages);
    auto took = ms_since(t);
    // Joined before any ASSERT can return from the test: destroying a thread that is still
    // joinable calls std::terminate.
    setter.join();
    if (answers) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dump(), R"({"stopReason":"cancelled"})");
      EXPECT_LT(took, 2200);
    } else {
      EXPECT_EQ(r ? r->dump() : r.error(), "qoder turn cancelled");
      // 200 ms until the flag plus a 2 s grace for the agent to answer gives 2200. The answered
      // run has to stay below that same figure, which shows that the reply ended the wait early.
      EXPECT_GE(took, 2200);
      EXPECT_LT(took, 3500);
    }
    engine::acp::terminate_child(*c);
    auto lines = peer.stdin_lines();
    // The prompt and exactly one cancel, however long the grace lasted.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-1"}})");
  }
}

TEST(AcpTransport, HandlerRepliesGoBackAsOneLine) {
  // The agent sends its own request while "m" is pending and answers "m" only after a line with id
  // "q1" comes back, so a lost reply would show up as a time-out.
  Peer peer;
  auto c = peer.start({await_method("m"), out(R"({"jsonrpc":"2.0","id":"q1","method":"fs/x","params":{}})"),
                       json{{"await", {{"id", "q1"}}}}, out(result_line(1, "done")), rest()});
  auto r = call(*c, "m", 5s, [](const AcpMessage& m) -> std::optional<Json> {
    if (m.kind != AcpMessage::Kind::Request) return std::nullopt;
    return engine::acp::build_jsonrpc_error(m.id, -32601, "Method not found");
  });
  EXPECT_EQ(r ? r->dump() : r.error(), R"("done")");
  engine::acp::terminate_child(*c);
  // Index 0 is the request "m". The reply repeats the agent's id as a string, just as it was
  // received.
  EXPECT_EQ(peer.stdin_lines().at(1),
            R"({"jsonrpc":"2.0","id":"q1","error":{"code":-32601,"message":"Method not found"}})");
}

bool process_gone(pid_t pid) { return testing_support::process_gone(pid); }

TEST(AcpProcesses, NothingOfTheGroupOutlivesTheConnection) {
  Peer peer;
  auto c = peer.start({json{{"grandchild", 60000}}, rest()});
  pid_t grandchild = 0;
  // The agent records the process id at its own pace, so the record is read again every 20 ms, for
  // about 4 s at most.
  for (int i = 0; i < 200 && !grandchild; ++i) {
    std::istringstream in(testing_support::read_file(peer.record()));
    std::string line;
    while (std::getline(in, line)) {
      // Parses without exceptions, since the last line may be only half written; a discarded value
      // is not an object and is skipped until the next round.
      auto v = json::parse(line, nullptr, false);
      if (v.is_object() && v.contains("grandchild")) grandchild = v["grandchild"];
    }
    if (!grandchild) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(grandchild, 0);
  // Copied now because the connection is gone by the time the process is checked.
  const pid_t child = c->child.pid();
  engine::acp::terminate_child(*c);
  c.reset();
  // Processes do not vanish the moment they are killed, so both get up to about 3 s.
  for (int i = 0; i < 300 && !(process_gone(child) && process_gone(grandchild)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(child));
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(AcpProcesses, ADeadAgentGivesTheBrokenPipeText) {
  Peer peer;
  auto c = peer.start({json{{"exit", 0}}});
  (void)c->child.wait_for(5s);
  // The child has exited, so the pipe has no reader and the write fails with EPIPE. The test
  // process must survive this, which means SIGPIPE may not take its default action.
  auto st = engine::acp::write_acp_request(c->stdin_slot, kEmpty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "failed to write ACP request: Broken pipe");
  c->stdin_slot->close();
  // After the close the slot reports its own error instead of one from the pipe.
  auto closed = engine::acp::write_acp_request(c->stdin_slot, kEmpty);
  EXPECT_EQ(closed ? "" : closed.error(), "the ACP session's stdin is already closed");
}

TEST(AcpProcesses, TwoWritersNeverInterleave) {
  Peer peer;
  auto c = peer.start({rest()});
  engine::Registries reg;
  engine::RunHandles h;
  h.run_id = "run";
  // Both writers end up at the same slot, one directly and one through the registry's lookup by
  // run id, so they have to exclude each other there.
  h.stdin_slot = c->stdin_slot;
  engine::registry::insert_live_session(reg, "run", h);
  // Makes each line over 300 bytes, over 6 MB in all. That is far more than a pipe usually holds,
  // so writers meet a full pipe while the other one is waiting.
  const std::string padding(300, 'p');
  std::thread a([&] {
    for (int i = 0; i < 10000; ++i) {
      Json m = Json::object();
      m["a"] = i;
      m["pad"] = padding;
      // A failed ASSERT leaves only this lambda; the missing lines then also fail the count below.
      ASSERT_TRUE(engine::acp::write_acp_request(c->stdin_slot, m));
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 10000; ++i) {
      Json m = Json::object();
      m["b"] = i;
      m["pad"] = padding;
      ASSERT_TRUE(engine::registry::write_session_stdin(reg, "run", m.dump()));
    }
  });
  a.join();
  b.join();
  // Closing the input lets the agent read to its end and exit, so the record is complete before it
  // is read.
  c->stdin_slot->close();
  (void)c->child.wait_for(10s);
  auto lines = peer.stdin_lines();
  ASSERT_EQ(lines.size(), 20000u);
  // The order between the two writers is free, but each one's own numbers must arrive without gaps
  // or swaps.
  int next_a = 0, next_b = 0;
  for (auto& line : lines) {
    auto v = json::parse(line, nullptr, false);
    // Two lines mixed together would no longer parse as JSON; only the first 80 characters are
    // printed.
    ASSERT_FALSE(v.is_discarded()) << line.substr(0, 80);
    if (v.contains("a"))
      EXPECT_EQ(v["a"], next_a++);
    else
      EXPECT_EQ(v["b"], next_b++);
  }
}

}  // namespace
