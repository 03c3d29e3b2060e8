// The Codex app-server layer: the shared JSON-RPC and text helpers, the
// bounded line read, the call loop against the scripted peer and the message
// handler.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "core/event_sink.hpp"
#include "db/db.hpp"
#include "engine/agents/codex/adapter.hpp"
#include "engine/agents/codex/app_answers.hpp"
#include "engine/agents/codex/app_channel.hpp"
#include "engine/agents/codex/app_handler.hpp"
#include "engine/agents/codex/app_session.hpp"
#include "engine/run/event_text.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/line_reader.hpp"
#include "engine/run/questions.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/rpc.hpp"
#include "engine/run/run_event.hpp"
#include "engine/run/spawn.hpp"
#include "engine/support.hpp"
#include "support/temp_home.hpp"

namespace {

using ojson = nlohmann::ordered_json;

TEST(CodexHelpers, TitleWithDetail) {
  struct Case {
    std::string name;
    std::optional<std::string> detail;
    std::string want;
  };
  const std::string long_detail(200, 'x');
  // A detail equal to the name, blank or absent adds nothing, and other details are trimmed first.
  // In the long case the cap covers the whole title: "Bash" is 4 characters and the separator 3,
  // which leaves 113 for the detail.
  const std::vector<Case> cases{
      {"Read", std::string("Read"), "Read"},
      {"Bash", std::string("  ls -la  "), "Bash \u00b7 ls -la"},
      {"Bash", std::string("   "), "Bash"},
      {"Bash", std::nullopt, "Bash"},
      // 120 characters, not bytes: the middle dot is two bytes.
      {"Bash", long_detail, "Bash \u00b7 " + std::string(113, 'x')},
      {"读取", std::string("文件"), "读取 \u00b7 文件"},
  };
  for (auto& c : cases) EXPECT_EQ(engine::title_with_detail(c.name, c.detail), c.want) << c.name;
}

TEST(CodexHelpers, ErrorMessageOf) {
  struct Case {
    const char* event;
    std::vector<std::string> nested;
    std::optional<std::string> want;
  };
  // The order of lookup is what these rows fix. The `errorMessage` of each nested object is tried
  // before the nested `error` texts, so "early b" beats "late a". A nested `errorMessage` beats
  // the outer one, which in turn beats `error.message`. Blank and non-string values are passed
  // over, and a plain string in the top-level `error` is not read.
  const std::vector<Case> cases{
      {R"({"result":{"errorMessage":" "},"error":{"message":"boom"}})", {"result"}, "boom"},
      {R"({"result":{"errorMessage":" inner "},"errorMessage":"outer"})", {"result"}, "inner"},
      {R"({"errorMessage":"outer","error":{"message":"m"}})", {"result"}, "outer"},
      {R"({"a":{"error":"late a"},"b":{"errorMessage":"early b"}})", {"a", "b"}, "early b"},
      {R"({"a":{"error":" late a "}})", {"a"}, "late a"},
      {R"({"error":"plain text is not read"})", {}, std::nullopt},
      {R"({"errorMessage":3})", {}, std::nullopt},
  };
  for (auto& c : cases) {
    // The helper is run with both the sorting and the order-keeping JSON type, since either may be
    // passed in, and both must give the same text.
    EXPECT_EQ(engine::error_message_of(nlohmann::json::parse(c.event), c.nested), c.want) << c.event;
    EXPECT_EQ(engine::error_message_of(ojson::parse(c.event), c.nested), c.want) << c.event;
  }
}

TEST(CodexHelpers, PlanModeAndRpcBuilders) {
  // The match is exact and case-sensitive, and an absent mode counts as not planning.
  EXPECT_TRUE(engine::is_plan_mode(std::optional<std::string>("plan")));
  EXPECT_FALSE(engine::is_plan_mode(std::optional<std::string>("Plan")));
  EXPECT_FALSE(engine::is_plan_mode(std::optional<std::string>()));
  engine::LaunchRequest r;
  r.permission_mode = "plan";
  EXPECT_TRUE(engine::is_plan_mode(r));

  // The parameters are given as z before a and must be written in that order. That holds only with
  // the ordered JSON type; plain `nlohmann::json` would sort the keys.
  auto req = engine::build_jsonrpc_request(7, "thread/start", ojson::parse(R"({"z":1,"a":2})"));
  EXPECT_EQ(req.dump(), R"({"jsonrpc":"2.0","id":7,"method":"thread/start","params":{"z":1,"a":2}})");
  EXPECT_EQ(*engine::encode_rpc_line(req), req.dump() + "\n");
  auto resp = engine::build_jsonrpc_response(ojson("abc"), ojson::parse(R"({"decision":"decline"})"));
  EXPECT_EQ(resp.dump(), R"({"jsonrpc":"2.0","id":"abc","result":{"decision":"decline"}})");
  // A number and a string with the same digits give the same text, which lets a reply match its
  // request whichever form the peer uses for the id. Null and arrays give no id at all.
  EXPECT_EQ(engine::json_rpc_id_string(ojson(12)), "12");
  EXPECT_EQ(engine::json_rpc_id_string(ojson("12")), "12");
  EXPECT_EQ(engine::json_rpc_id_string(ojson(nullptr)), std::nullopt);
  EXPECT_EQ(engine::json_rpc_id_string(ojson::array()), std::nullopt);
}

// A pipe whose write end a thread fills; the read end feeds the reader.
struct Pipe {
  // A value of -1 means that the end is not open. The destructor and `close_write` both test for
  // it before closing.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps both ends out of child processes. An inherited write end would hold the
    // pipe open and keep the reader from seeing its end.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    close_write();
  }
  void close_write() {
    if (w >= 0) ::close(w);
    // Resetting the descriptor makes a second call harmless. Otherwise the destructor could close
    // a number that the system has since given to another file.
    w = -1;
  }
  void write(const std::string& bytes) {
    std::size_t off = 0;
    // A pipe may take only part of the bytes at once, so the loop goes on from the offset reached.
    // The call blocks while the pipe is full, so a large write needs someone reading at the same
    // time.
    while (off < bytes.size()) {
      auto n = ::write(w, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += std::size_t(n);
    }
  }
};

TEST(CodexHelpers, BoundedLineKeepsHalfLinesAcrossSlices) {
  using engine::reader::BoundedLine;
  Pipe p;
  engine::reader::LineReader reader(p.r);
  p.write("{\"a\":");
  // Only half a line is in the pipe, so the short wait has to end in a timeout. The bytes read so
  // far must stay in the reader, because the next call is expected to return the whole line.
  auto first = engine::reader::read_bounded_line(reader, std::chrono::milliseconds(30));
  EXPECT_EQ(first.kind, BoundedLine::Kind::Timeout);
  // This one write completes the first line and begins another, so the reader must also keep what
  // follows the line feed.
  p.write("1}\r\nlast");
  auto second = engine::reader::read_bounded_line(reader, std::chrono::milliseconds(1000));
  ASSERT_EQ(second.kind, BoundedLine::Kind::Line);
  // Only the line feed is removed. The carriage return stays in the line, and dealing with it is
  // left to the caller.
  EXPECT_EQ(second.line, "{\"a\":1}\r");
  // Once the write end is closed, the rest without a line feed still counts as a line. The end of
  // input is reported only on the call after it.
  p.close_write();
  auto third = engine::reader::read_bounded_line(reader, std::chrono::milliseconds(1000));
  ASSERT_EQ(third.kind, BoundedLine::Kind::Line);
  EXPECT_EQ(third.line, "last");
  EXPECT_EQ(engine::reader::read_bounded_line(reader, std::chrono::milliseconds(1000)).kind, BoundedLine::Kind::End);
}

TEST(CodexHelpers, BoundedLineCap) {
  using engine::reader::BoundedLine;
  // The line feed does not count towards the cap: a line of exactly `kMaxLineBytes` is accepted
  // and one byte more is refused.
  for (std::size_t extra : {0, 1}) {
    Pipe p;
    engine::reader::LineReader reader(p.r);
    // Writing has to happen on a second thread. The line is far larger than a pipe holds, so
    // writing it on this thread would block before the reader had started.
    std::thread writer([&] {
      p.write(std::string(engine::reader::kMaxLineBytes + extra, 'a') + "\n");
      p.close_write();
    });
    BoundedLine got;
    // A timeout only means that the line is not complete yet. The reader keeps its partial line
    // between calls, so asking again continues it.
    do got = engine::reader::read_bounded_line(reader, std::chrono::milliseconds(150));
    while (got.kind == BoundedLine::Kind::Timeout);
    if (extra == 0) {
      EXPECT_EQ(got.kind, BoundedLine::Kind::Line);
      EXPECT_EQ(got.line.size(), engine::reader::kMaxLineBytes);
    } else {
      // The reader gives up before it has taken the whole line, so the writer may still be blocked
      // on a full pipe. Without the drain below, the `join` could wait forever.
      EXPECT_EQ(got.kind, BoundedLine::Kind::TooLong);
      char sink[65536];
      while (::read(p.r, sink, sizeof sink) > 0) {
      }  // lets the writer finish
    }
    writer.join();
  }
}

namespace fs = std::filesystem;
using namespace engine::codex_app;

// The scripted peer started as `codex app-server`, its pipes in a channel.
struct FakeAppServer {
  // The order of the members matters. `program` is built from `dir`, and destruction runs
  // backwards, so the directory goes away last, after the channel and the child.
  testing_support::ScratchDir dir{"codex-app"};
  fs::path program = dir / "codex";
  std::optional<platform::process::Child> child;
  std::unique_ptr<CodexRpcChannel> channel;

  // The peer is started through a symlink named `codex`, with its script beside it as
  // `codex.convo`. The script must be complete before the spawn, since the peer may read it as
  // soon as it runs.
  explicit FakeAppServer(const std::vector<std::string>& convo) {
    fs::create_symlink(testing_support::peer_program("agent_peer"), program);
    std::ofstream f(program.string() + ".convo");
    for (auto& step : convo) f << step << "\n";
    // Closing writes out the buffered steps. Without it the peer could start with an empty or
    // shortened script.
    f.close();
    platform::process::SpawnOptions o;
    o.program = program.string();
    o.args = {"app-server"};
    o.stdin_mode = platform::process::Stdio::Pipe;
    o.stdout_mode = platform::process::Stdio::Pipe;
    auto started = platform::process::spawn(o);
    EXPECT_TRUE(started) << started.error();
    child = std::move(*started);
    // Both pipes leave the child here: stdin goes into a slot shared with the channel, and stdout
    // is handed to the channel itself. From then on the connection is closed through the channel
    // and not through `child`.
    auto slot = engine::reader::hand_off_stdin(*child, std::nullopt, true);
    channel = std::make_unique<CodexRpcChannel>(slot, child->release_stdout());
  }
  ~FakeAppServer() { end(); }
  // Closes both pipes and waits for the peer.
  void end() {
    // A null channel means that the peer has already been stopped, so `lines_read` can call this
    // and the destructor can call it again.
    if (!channel) return;
    // Stdin is closed before the wait so that a peer still reading its input sees the end of it
    // and can finish. The other way round, the wait could use up its full ten seconds.
    channel->stdin_slot->close();
    channel.reset();
    if (child) (void)child->wait_for(std::chrono::seconds(10));
  }
  // What the peer read (it records lines in its rpc and stdin steps).
  std::vector<ojson> lines_read() {
    // The peer has to be finished before its record is read, otherwise the last lines could be
    // missing. The channel is gone after this, so a test calls it last.
    end();
    std::vector<ojson> out;
    std::ifstream f(program.string() + ".record");
    std::string line;
    while (std::getline(f, line)) {
      auto entry = ojson::parse(line);
      // Each recorded input line is a JSON string inside a JSON entry, hence the second parse. A
      // mismatch entry fails the test, so the call also checks the parameters the script expected.
      if (entry.contains("stdin_line")) out.push_back(ojson::parse(entry["stdin_line"].get<std::string>()));
      EXPECT_FALSE(entry.contains("rpc_mismatch")) << line;
    }
    return out;
  }
  // Builds a wait with a deadline counted from now, a cancel flag of its own and a simple handler.
  // An empty `id` is used to wait for the end of the turn instead of a particular response.
  CallWait wait_for(std::optional<std::string> id, std::string label = "initialize",
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    CallWait w;
    w.label = std::move(label);
    w.deadline = Clock::now() + limit;
    w.awaited_id = std::move(id);
    w.cancel = std::make_shared<std::atomic<bool>>(false);
    // The handler captures `this`, so the wait must not outlive the fixture. It stores each
    // message, ends the wait on `turn/completed`, answers a message that has both a method and an
    // id with an empty result, and lets the rest pass.
    w.handler = [this](const Json& m) {
      handled.push_back(m);
      if (m.value("method", "") == "turn/completed") return IncomingOutcome::turn_ended();
      if (m.contains("method") && m.contains("id"))
        return IncomingOutcome::reply_with(engine::build_jsonrpc_response(m["id"], Json::object()));
      return IncomingOutcome::continue_();
    };
    return w;
  }
  std::vector<Json> handled;
};


// A step writing bytes as they stand.
std::string raw(const std::string& bytes) { return ojson{{"raw", bytes}}.dump(); }

TEST(CodexCallLoop, WaitsAgainstTheScriptedAppServer) {
  const std::string big(engine::reader::kMaxLineBytes, 'a');
  // `answer_or_error` is read according to `kind`: the dumped JSON of an answer or the exact text
  // of a failure. For the end of a turn it is not compared.
  struct Case {
    std::string name;
    std::vector<std::string> convo;
    WaitResult::Kind kind;
    std::string answer_or_error;
  };
  // A response without `result` answers null, while the presence of `error`, even a null one,
  // makes the call fail although a `result` stands beside it. The failure text is
  // `rpc:CODE:MESSAGE`; a missing or fractional code becomes 0, and a missing message gets a fixed
  // one. Blank lines, text that is not JSON and arrays are skipped. The size limit is 16,777,216
  // bytes, so 16,777,217 ends the wait with an error.
  const std::vector<Case> cases{
      {"answer", {R"({"rpc_expect":"initialize","params":{"clientInfo":{"name":"x"}}})", R"({"rpc_result":{"userAgent":"codex/1"}})"},
       WaitResult::Kind::Answer, R"({"userAgent":"codex/1"})"},
      {"string id matches a number", {R"({"rpc_expect":"initialize"})", R"({"rpc_result":{"ok":1},"id_text":true})"},
       WaitResult::Kind::Answer, R"({"ok":1})"},
      {"missing result is null", {R"({"rpc_expect":"initialize"})", R"({"rpc_reply":{}})"}, WaitResult::Kind::Answer, "null"},
      {"error with result", {R"({"rpc_expect":"initialize"})", R"({"rpc_reply":{"error":{"code":-32600,"message":"bad"},"result":{}}})"},
       WaitResult::Kind::Failure, "rpc:-32600:bad"},
      {"fractional code", {R"({"rpc_expect":"initialize"})", R"({"rpc_error":{"code":1.5,"message":"m"}})"},
       WaitResult::Kind::Failure, "rpc:0:m"},
      {"missing code", {R"({"rpc_expect":"initialize"})", R"({"rpc_error":{"message":"m"}})"}, WaitResult::Kind::Failure, "rpc:0:m"},
      {"null error", {R"({"rpc_expect":"initialize"})", R"({"rpc_reply":{"error":null}})"},
       WaitResult::Kind::Failure, "rpc:0:codex reported an error"},
      {"noise, blanks and CRLF",
       {R"({"rpc_expect":"initialize"})", raw("\n   \nnot json\n[1,2]\n"),
        raw("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"crlf\":true}}\r\n")},
       WaitResult::Kind::Answer, R"({"crlf":true})"},
      {"no final line feed", {R"({"rpc_expect":"initialize"})", raw("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":7}")},
       WaitResult::Kind::Answer, "7"},
      {"16 MiB line accepted", {R"({"rpc_expect":"initialize"})", R"({"bytes":16777216})", R"({"rpc_result":1})"},
       WaitResult::Kind::Answer, "1"},
      {"one byte more", {R"({"rpc_expect":"initialize"})", R"({"bytes":16777217})", R"({"rpc_result":1})"},
       WaitResult::Kind::Failure, "codex emitted a line over 16 MiB without a newline; run terminated"},
      {"turn ends first", {R"({"rpc_expect":"initialize"})", R"({"rpc_notify":"turn/completed","params":{}})"},
       WaitResult::Kind::TurnEnded, ""},
      {"death after stderr", {R"({"rpc_expect":"initialize"})", R"({"err":"boom\n"})", R"({"exit":3})"},
       WaitResult::Kind::Failure, "initialize: the codex app-server closed stdout"},
      {"other responses go to the handler",
       {R"({"rpc_expect":"initialize"})", raw("{\"jsonrpc\":\"2.0\",\"id\":\"pallix-async-question-9\",\"result\":{}}\n"),
        R"({"rpc_result":2})"},
       WaitResult::Kind::Answer, "2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake(c.convo);
    auto id = send_request(*fake.channel, "initialize", ojson::parse(R"({"clientInfo":{"name":"x"}})"));
    ASSERT_TRUE(id);
    // The first id on a new channel is 1, returned as text. The raw lines in the script with
    // `"id":1` depend on that.
    EXPECT_EQ(*id, "1");
    auto got = await_response(*fake.channel, fake.wait_for(*id));
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind == WaitResult::Kind::Answer) {
      EXPECT_EQ(got.answer.dump(), c.answer_or_error);
    } else if (c.kind == WaitResult::Kind::Failure) {
      EXPECT_EQ(got.error, c.answer_or_error);
    }
    // The unterminated line was still delivered as an answer. The closed output shows only on the
    // next wait, and its error starts with the label of that wait, "turn", and not of the earlier
    // call.
    if (c.name == "no final line feed") {
      auto next = await_response(*fake.channel, fake.wait_for(std::nullopt, "turn"));
      EXPECT_EQ(next.error, "turn: the codex app-server closed stdout");
    }
    // A response with another id must not end the wait for id 1. It is passed to the handler, and
    // the real answer, 2, is taken afterwards.
    if (c.name == "other responses go to the handler") {
      ASSERT_EQ(fake.handled.size(), 1u);
      EXPECT_EQ(fake.handled[0]["id"], "pallix-async-question-9");
    }
  }
}

TEST(CodexCallLoop, RepliesOnlyToRequestsWithAnId) {
  // The script does not answer the first `initialize`. It holds at `rpc_await_reply` until the
  // reply to request 12 arrives, so that reply has to be written while the call is still waiting.
  FakeAppServer fake({R"({"rpc_expect":"initialize"})",
                      R"({"rpc_request":"item/commandExecution/requestApproval","params":{"a":1}})",
                      R"({"out":"{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"x/y\"}"})",
                      R"({"rpc_request":"item/fileChange/requestApproval","id":12})", R"({"rpc_await_reply":12})",
                      R"({"rpc_expect":"initialize"})", R"({"rpc_result":{}})", R"({"stdin_lines":"rest"})"});
  auto id = send_request(*fake.channel, "initialize", Json::object());
  ASSERT_TRUE(id);
  // The first request's answer never comes: the peer waits for the reply to 12,
  // then for a second request.
  auto first = await_response(*fake.channel, fake.wait_for(*id, "initialize", std::chrono::milliseconds(400)));
  // The error is the label of the wait followed by "timed out". The short limit of 400 ms keeps
  // this expected timeout from costing the usual ten seconds.
  EXPECT_EQ(first.error, "initialize timed out");
  auto second = send_request(*fake.channel, "initialize", Json::object());
  // A call that timed out keeps its id. The next one gets 2, so a late answer to the first could
  // not be taken for the answer to the second.
  EXPECT_EQ(*second, "2");
  EXPECT_EQ(await_response(*fake.channel, fake.wait_for(*second)).kind, WaitResult::Kind::Answer);
  auto lines = fake.lines_read();
  // The three lines are the first call, the reply to 12 and the second call. The handler of the
  // fixture would answer a null id as well, because it tests only that the member exists, so the
  // missing fourth line shows that such a reply is held back outside it.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].dump(), R"({"jsonrpc":"2.0","id":12,"result":{}})");
  EXPECT_EQ(lines[2]["id"], 2);
}

TEST(CodexCallLoop, Cancellation) {
  {  // no target: fails at once and writes nothing
    FakeAppServer fake({R"({"stdin_lines":"rest"})"});
    auto w = fake.wait_for(std::nullopt, "initialize");
    // The flag is set before the wait begins, so the check has to come before blocking on input.
    // The 100 ms bound below tells this apart from running into the ten-second deadline.
    w.cancel->store(true);
    auto t0 = Clock::now();
    EXPECT_EQ(await_response(*fake.channel, std::move(w)).error, "codex turn cancelled");
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_TRUE(fake.lines_read().empty());
  }
  for (bool ends : {true, false}) {  // a target: one turn/interrupt, then at most 2 s
    std::vector<std::string> convo{R"({"rpc_expect":"turn/interrupt","params":{"threadId":"th","turnId":"tu"}})"};
    // With this step the peer confirms the interrupt by ending the turn. Without it the peer goes
    // straight on to reading its input, and the wait has to give up by itself.
    if (ends) convo.push_back(R"({"rpc_notify":"turn/completed","params":{"turn":{"status":"interrupted"}}})");
    convo.push_back(R"({"stdin_lines":"rest"})");
    FakeAppServer fake(convo);
    // An unusual starting value shows that the interrupt takes its id from the channel's own
    // counter, as the `"id":5` expected below confirms.
    fake.channel->next_id = 5;
    auto w = fake.wait_for(std::nullopt, "turn", std::chrono::seconds(30));
    // Thread and turn id together tell the loop what to interrupt. The first part of this test
    // leaves them out and so has nothing written.
    w.interrupt = InterruptTarget{"th", "tu"};
    w.cancel->store(true);
    auto t0 = Clock::now();
    auto got = await_response(*fake.channel, std::move(w));
    auto took = Clock::now() - t0;
    // When the peer ends the turn in time, the result is the ordinary end of a turn and not the
    // cancellation error.
    if (ends) {
      EXPECT_EQ(got.kind, WaitResult::Kind::TurnEnded);
    } else {
      EXPECT_EQ(got.error, "codex turn cancelled");
      // The bounds leave room around the two-second grace period. Both lie far below the 30-second
      // deadline of the wait, so the cancellation must be what ended it.
      EXPECT_GE(took, std::chrono::milliseconds(1900));
      EXPECT_LT(took, std::chrono::milliseconds(2400));
    }
    auto lines = fake.lines_read();
    // The cancel flag stays set during the whole grace period, yet just one interrupt may be
    // written.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].dump(), R"({"jsonrpc":"2.0","id":5,"method":"turn/interrupt","params":{"threadId":"th","turnId":"tu"}})");
  }
}

TEST(CodexCallLoop, ClosedStdinSlot) {
  FakeAppServer fake({});
  fake.channel->stdin_slot->close();
  // The closed slot is reported as an error of the send itself, so the caller learns of it without
  // waiting for an answer.
  EXPECT_EQ(send_request(*fake.channel, "initialize", Json::object()).error(), "codex stdin is already closed");
  EXPECT_EQ(fake.channel->next_id, 2u);  // the id is used up all the same
}

// ------------------------------------------------------------ the handler

struct HandlerFeed {
  // The recorder comes first because the sink is built from it. The run context then refers to the
  // sink and registry made here, so events and parked questions of the handler end up where the
  // helpers below look for them.
  std::shared_ptr<engine_test::Recorder> recorder = std::make_shared<engine_test::Recorder>();
  std::shared_ptr<event_sink::EventSink> sink = event_sink::engine_event_sink(recorder);
  std::shared_ptr<engine::Registries> reg = std::make_shared<engine::Registries>();
  engine::reader::RunReaderContext run;
  engine::reader::RunEventContext ctx;
  CodexTurnState state;

  HandlerFeed() {
    run.engine = "codex";
    run.run_id = "run-c";
    run.sink = sink;
    run.registry = reg;
    state.workspace_path = "/w";
    // Parked questions are kept in the live session of the run. The id has to equal `run.run_id`,
    // and `pending` uses the session without a check, so it relies on this entry.
    engine::registry::insert_live_session(*reg, "run-c", engine::RunHandles::placeholder("run-c"));
  }
  IncomingOutcome feed(const std::string& line) {
    // The handler is called directly, without a peer or a pipe. Tests therefore see its outcome
    // and its changes to `state` as soon as the call returns.
    return handle_server_request(run, ctx, state, ojson::parse(line));
  }
  // (kind, data) of every event so far.
  std::vector<std::pair<std::string, ojson>> events() {
    // Flushing first makes sure that events sent just before the call are in the recorder when it
    // is read.
    sink->flush();
    std::vector<std::pair<std::string, ojson>> out;
    for (auto& e : recorder->events()) out.emplace_back(e["kind"], e["data"]);
    return out;
  }
  std::optional<ojson> pending(const std::string& id) {
    auto entry = engine::registry::get_live_session(*reg, "run-c");
    // The lock is held while the map is searched, and the entry is returned as a copy, so the
    // caller can use it after the lock is released.
    std::lock_guard lock(entry->pending_questions->mutex);
    auto it = entry->pending_questions->entries.find(id);
    if (it == entry->pending_questions->entries.end()) return std::nullopt;
    return it->second;
  }
};

std::string notify(const std::string& method, const std::string& params) {
  // The parameters are pasted in as JSON text without escaping, so they must already be valid
  // JSON. There is no id, which makes the message a notification that expects no reply.
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}";
}

TEST(CodexHandler, DeltasAndCompletedItems) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> kinds;
  };
  const std::string completed_m1 = notify("item/completed", R"({"item":{"type":"agentMessage","id":"m1","text":"Hello"}})");
  // A completed message is left out only if its text was already streamed under the same id; a
  // delta without `itemId` goes on with the message before it. An empty delta does not count as
  // streaming, so the full text still follows. A completed item without an id gives no event when
  // there were no deltas either. Streamed reasoning follows the same rule: its completion adds no
  // second event.
  const std::vector<Case> cases{
      {"streamed m1 is not repeated",
       {notify("item/agentMessage/delta", R"({"itemId":"m1","delta":"Hel"})"),
        notify("item/agentMessage/delta", R"({"delta":"lo"})"), completed_m1},
       {"delta", "delta"}},
      {"another id is delivered whole",
       {notify("item/agentMessage/delta", R"({"itemId":"m1","delta":"x"})"),
        notify("item/completed", R"({"item":{"type":"agentMessage","id":"m2","text":"Hello"}})")},
       {"delta", "message"}},
      {"no deltas at all", {completed_m1}, {"message"}},
      {"both ids absent", {notify("item/completed", R"({"item":{"type":"agentMessage","text":"Hi"}})")}, {}},
      {"an empty delta changes nothing",
       {notify("item/agentMessage/delta", R"({"itemId":"m1","delta":""})"), completed_m1},
       {"message"}},
      {"reasoning summary and content",
       {notify("item/completed", R"({"item":{"type":"reasoning","id":"r1","summary":["a"," ",3],"content":["b"]}})")},
       {"thinking"}},
      {"streamed reasoning",
       {notify("item/reasoning/summaryTextDelta", R"({"itemId":"r1","delta":"t"})"),
        notify("item/completed", R"({"item":{"type":"reasoning","id":"r1","summary":["a"]}})")},
       {"thinking"}},
      {"error is a warning", {notify("error", R"({"error":{"message":"slow down"},"willRetry":true})")}, {"warn"}},
      {"rerouted", {notify("model/rerouted", R"({"toModel":" gpt-x "})")}, {"served"}},
      {"thread started", {notify("thread/started", R"({"thread":{"id":"th-1"}})")}, {"session"}},
      {"unknown method", {notify("some/thing", R"({})")}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What has been streamed is remembered between lines, so each case gets a feed of its own.
    // Sharing one would let the `m1` of an earlier case suppress a later message.
    HandlerFeed f;
    for (auto& l : c.lines) EXPECT_EQ(f.feed(l).kind, IncomingOutcome::Kind::Continue);
    std::vector<std::string> kinds;
    auto events = f.events();
    for (auto& [k, d] : events) kinds.push_back(k);
    EXPECT_EQ(kinds, c.kinds);
    if (c.name == "reasoning summary and content") {
    // Summary parts come before content parts, joined by line feeds. The blank part and the number
    // 3 are dropped, so `["a"," ",3]` and `["b"]` become "a\nb".
    EXPECT_EQ(events[0].second, "a\nb");
  }
    if (c.name == "another id is delivered whole") {
    EXPECT_EQ(events[1].second["text"], "Hello");
  }
    if (c.name == "error is a warning") {
    EXPECT_EQ(events[0].second, "slow down");
  }
    if (c.name == "rerouted") {
    // The model name arrives with spaces around it and is trimmed before it is reported.
    EXPECT_EQ(events[0].second.dump(), R"({"model":"gpt-x"})");
  }
  }
}

TEST(CodexHandler, ToolItems) {
  HandlerFeed f;
  const std::string cmd(300, 'c');
  // The command is 300 characters long, to show that the title is cut while the arguments keep the
  // full text. The null `status` must not appear among the arguments.
  f.feed(notify("item/started", R"({"item":{"type":"commandExecution","id":"c1","command":")" + cmd +
                                    R"(","cwd":"/w","status":null}})"));
  f.feed(notify("item/completed", R"({"item":{"type":"commandExecution","id":"c1","command":"ls","exitCode":0,"aggregatedOutput":"x"}})"));
  // One item with three changes gives three events, one for each path. With two events for the
  // command, one for the completed change and one for the MCP call, that makes the seven expected
  // below.
  f.feed(notify("item/started", R"({"item":{"type":"fileChange","id":"f1","changes":[{"path":"a","kind":"add","diff":"+"},{"path":"b"},{"path":"c","kind":null}]}})"));
  f.feed(notify("item/completed", R"({"item":{"type":"fileChange","id":"f1","status":"completed","changes":[]}})"));
  f.feed(notify("item/started", R"({"item":{"type":"mcpToolCall","id":"t","server":"s","arguments":{"z":1,"a":2}}})"));
  auto events = f.events();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].second["text"], std::string(120, 'c'));
  EXPECT_EQ(events[0].second["args"].dump(), R"({"command":")" + cmd + R"(","cwd":"/w"})");
  // The result holds the output and the exit code and leaves out the command. Its keys stand in a
  // fixed order: the output comes first although the item gave `exitCode` before it.
  EXPECT_EQ(events[1].second["result"].dump(), R"({"aggregatedOutput":"x","exitCode":0})");
  EXPECT_EQ(events[1].second["patch"], true);
  for (int i = 2; i <= 4; ++i) EXPECT_EQ(events[i].second["text"], "apply_patch");
  EXPECT_EQ(events[2].second["args"].dump(), R"({"path":"a","kind":"add","diff":"+"})");
  // A null `kind` is left out, as is a missing `diff`, so only the path remains.
  EXPECT_EQ(events[4].second["args"].dump(), R"({"path":"c"})");
  EXPECT_EQ(events[5].second["result"].dump(), R"({"status":"completed"})");
  // The item names a server but no tool, so the title falls back to "mcp". The arguments keep
  // their order of z before a.
  EXPECT_EQ(events[6].second["text"], "mcp");
  EXPECT_EQ(events[6].second["args"].dump(), R"({"server":"s","arguments":{"z":1,"a":2}})");
}

TEST(CodexHandler, AsyncQuestions) {
  // The item mixes usable and unusable parts: padded id, title and option, a blank option, a
  // question with an empty title, and `options` that are not an array.
  const std::string item = notify("item/completed", R"({"threadId":"th","item":{"type":"agentMessage","id":" call-1 ","text":"",)"
                                                    R"("questions":[{"title":"  Which DB? ","options":["pg"," ","sqlite "]},)"
                                                    R"({"title":""},{"title":"Port","options":"x"}]}})");
  {
    HandlerFeed f;
    // The turn id comes from the state and not from the message. The second block leaves it unset,
    // and the same item then gives no event.
    f.state.turn_id = "tu";
    f.feed(item);
    auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "question");
    // The trimmed call id serves as both request id and tool id. The question with the empty title
    // is dropped but still counts in the numbering, so "Port" is headed Q3 and not Q2. Options
    // that are not an array become an empty list.
    EXPECT_EQ(events[0].second.dump(),
              R"({"requestId":"call-1","toolUseId":"call-1","input":{"questions":[{"question":"Which DB?","header":"Q1",)"
              R"("options":[{"label":"pg"},{"label":"sqlite"}]},{"question":"Port","header":"Q3","options":[]}]}})");
    auto context = f.pending("call-1");
    ASSERT_TRUE(context);
    // The parked context records call, thread and turn next to the questions, so an answer can
    // later be matched to the turn that asked.
    EXPECT_EQ(engine_test::keys_of((*context)["codexAppAsync"]),
              (std::vector<std::string>{"callId", "threadId", "turnId", "questions"}));
    EXPECT_EQ((*context)["codexAppAsync"]["threadId"], "th");
  }
  {
    HandlerFeed f;  // no turn id: nothing
    f.feed(item);
    EXPECT_TRUE(f.events().empty());
  }
}

TEST(CodexHandler, PlanItemsAndDrafts) {
  testing_support::ScratchDir dir("codex-plans");
  auto store = db::Db::open_with_schema(dir / "app.db");
  ASSERT_TRUE(store) << store.error();
  struct Case {
    std::string text;
    std::string title;
  };
  // The title is the first real heading: one with up to six hashes, followed by a space or a tab.
  // Seven hashes do not count, so the next line gives "Tabbed", and "#nospace" does not count
  // either, which leaves the fixed title. A long title is cut to 80 characters.
  const std::vector<Case> cases{
      {"  ## Step one\nbody", "Step one"},
      {"####### seven\n#\tTabbed", "Tabbed"},
      {"no heading\r\n#nospace", "Codex plan"},
      {"# " + std::string(100, 'x'), std::string(80, 'x')},
  };
  for (bool plan_mode : {false, true})
    for (auto& c : cases) {
      HandlerFeed f;
      f.run.plan_review_store = *store;
      f.state.plan_mode = plan_mode;
      f.ctx.session_id = "th-9";
      f.feed(notify("item/plan/delta", R"({"threadId":"th-9","delta":"d"})"));
      // The item is built as an object so that line breaks and tabs in the text are escaped when
      // it is dumped; `notify` does no escaping.
      ojson item = ojson::object();
      item["type"] = "plan";
      item["id"] = "p1";
      item["text"] = c.text;
      f.feed(notify("item/completed", ojson{{"item", item}}.dump()));
      auto events = f.events();
      // Outside plan mode neither the delta nor the completed plan may produce an event.
      if (!plan_mode) {
        EXPECT_TRUE(events.empty());
        continue;
      }
      // The delta gives the draft and the completed item gives the review, in that order.
      ASSERT_EQ(events.size(), 2u) << c.text;
      EXPECT_EQ(events[0].first, "plan_draft");
      EXPECT_EQ(events[0].second["planId"], "th-9/plan");
      EXPECT_EQ(events[1].first, "plan_review");
      EXPECT_EQ(events[1].second["title"], c.title);
      // Two ids are kept apart: `planId` is made from the thread id, "th-9/plan", while
      // `nativePlanId` is the id of the item itself.
      EXPECT_EQ(events[1].second["nativePlanId"], "p1");
      EXPECT_EQ(events[1].second["reviewKind"], "next_turn");
      EXPECT_EQ(events[1].second["execPermission"], "auto");
    }
}

TEST(CodexHandler, TurnEndAndUsage) {
  struct Case {
    std::string params;
    std::vector<std::string> errors;
  };
  // An error message is reported whatever the status says, so even a completed turn can yield an
  // error. A failed turn without a message gets a fixed text, and empty parameters end the turn
  // without an error.
  const std::vector<Case> cases{
      {R"({"turn":{"status":"completed"}})", {}},
      {R"({"turn":{"status":"failed"}})", {"codex reported a failed turn"}},
      {R"({"turn":{"status":"failed","error":{"message":"quota"}}})", {"quota"}},
      {R"({"turn":{"status":"completed","error":{"message":"late"}}})", {"late"}},
      {R"({})", {}},
  };
  for (auto& c : cases)
    for (auto method : {"turn/completed", "turn/failed"}) {
      HandlerFeed f;
      EXPECT_EQ(f.feed(notify(method, c.params)).kind, IncomingOutcome::Kind::TurnEnded);
      std::vector<std::string> errors;
      for (auto& [k, d] : f.events())
        if (k == "error") errors.push_back(d);
      EXPECT_EQ(errors, c.errors) << c.params;
    }
  HandlerFeed f;
  f.feed(notify("thread/tokenUsage/updated",
                R"({"tokenUsage":{"last":{"totalTokens":9,"inputTokens":5,"outputTokens":null},"modelContextWindow":1},"modelContextWindow":272000})"));
  // The counts are renamed to snake case and the null output count is left out. The context window
  // of 272000 is the one beside `tokenUsage`; the 1 inside it is not read.
  EXPECT_EQ(f.state.last_usage->dump(), R"({"input_tokens":5,"total_tokens":9,"model_context_window":272000})");
  f.feed(notify("thread/tokenUsage/updated", R"({"tokenUsage":{"last":{},"modelContextWindow":5}})"));
  EXPECT_EQ((*f.state.last_usage)["total_tokens"], 9);  // an empty `last` keeps the earlier usage
  // Usage is only stored in the state here. It does not produce an event of its own.
  EXPECT_TRUE(f.events().empty());
}

TEST(CodexHandler, ServerRequests) {
  struct Case {
    std::string method;
    std::string reply;
  };
  // Requests for approval are refused in the form that each method expects: a decision, an empty
  // set of permissions or an action. An unknown method gets an empty result, so the peer is not
  // left waiting for a reply.
  const std::vector<Case> cases{
      {"item/commandExecution/requestApproval", R"({"jsonrpc":"2.0","id":12,"result":{"decision":"decline"}})"},
      {"item/fileChange/requestApproval", R"({"jsonrpc":"2.0","id":12,"result":{"decision":"decline"}})"},
      {"item/permissions/requestApproval", R"({"jsonrpc":"2.0","id":12,"result":{"permissions":{}}})"},
      {"mcpServer/elicitation/request", R"({"jsonrpc":"2.0","id":12,"result":{"action":"decline"}})"},
      {"something/new", R"({"jsonrpc":"2.0","id":12,"result":{}})"},
      {"item/tool/requestUserInput", R"({"jsonrpc":"2.0","id":12,"result":{"answers":{}}})"},
  };
  for (auto& c : cases) {
    HandlerFeed f;
    // All methods get the same parameters. The only question in them is blank, so the request for
    // user input has nothing to show and is answered at once with no answers instead of being
    // parked.
    auto out = f.feed(R"({"jsonrpc":"2.0","id":12,"method":")" + c.method + R"(","params":{"questions":[{"id":"q","question":"  "}]}})");
    ASSERT_EQ(out.kind, IncomingOutcome::Kind::Reply) << c.method;
    EXPECT_EQ(*engine::encode_rpc_line(out.reply), c.reply + "\n");
    EXPECT_TRUE(f.events().empty()) << c.method;
  }
}

TEST(CodexHandler, ParkedUserInputAndItsAnswer) {
  HandlerFeed f;
  auto out = f.feed(R"({"jsonrpc":"2.0","id":5,"method":"item/tool/requestUserInput","params":{"itemId":"it",)"
                    R"("questions":[{"id":"q1","question":"Pick a DB","options":[{"label":"pg","description":"  "},{"description":"no label"}]},)"
                    R"({"id":"q2","question":"Port?","header":"Network","options":[{"label":" x ","description":" d "}]}]}})");
  // A parked question produces no reply yet. The reply is built later from the stored context, as
  // the second half of this test does.
  EXPECT_EQ(out.kind, IncomingOutcome::Kind::QuestionParked);
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  // The request id is the RPC id as text, while the tool id is the item's. A blank description and
  // an option without a label are dropped. Descriptions are trimmed, but a label keeps its spaces:
  // " x " stays as it is.
  EXPECT_EQ(events[0].second.dump(),
            R"({"requestId":"5","toolUseId":"it","input":{"questions":[{"question":"Pick a DB","header":"Q1","options":[{"label":"pg"}]},)"
            R"({"question":"Port?","header":"Network","options":[{"label":" x ","description":"d"}]}]}})");
  auto context = f.pending("5");
  ASSERT_TRUE(context);
  // The RPC id is kept as the number 5, because the reply must carry it in the form in which it
  // came. The map leads from the question text, which the answers are keyed by, back to the ids
  // that codex expects.
  EXPECT_EQ(context->dump(), R"({"codexApp":{"rpcId":5,"ids":{"Pick a DB":"q1","Port?":"q2"}}})");
  // One answer is a single string and the other a list. Both must leave as a list, so "pg" is
  // wrapped as `["pg"]`.
  auto answer = answer_parked_question((*context)["codexApp"], ojson::parse(R"({"Pick a DB":"pg","Port?":["5432","5433"]})"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"jsonrpc":"2.0","id":5,"result":{"answers":{"q1":{"answers":["pg"]},"q2":{"answers":["5432","5433"]}}}})");
  // A missing answer means that the question was skipped. The request still gets a reply, with an
  // empty set of answers.
  auto skipped = answer_parked_question((*context)["codexApp"], std::nullopt);
  EXPECT_EQ(skipped->dump(), R"({"jsonrpc":"2.0","id":5,"result":{"answers":{}}})");
}

TEST(CodexHandler, Acknowledgements) {
  HandlerFeed f;
  // Each reply is parked before its response is fed in, because a response without a waiting slot
  // is dropped.
  auto ok = engine::registry::park_reply(*f.reg, "run-c", "pallix-async-question-1");
  auto bad = engine::registry::park_reply(*f.reg, "run-c", "pallix-async-question-2");
  auto masked = engine::registry::park_reply(*f.reg, "run-c", "pallix-async-question-3");
  ASSERT_TRUE(ok && bad && masked);
  EXPECT_EQ(f.feed(R"({"jsonrpc":"2.0","id":"pallix-async-question-1","result":{"ok":true}})").kind,
            IncomingOutcome::Kind::Continue);
  f.feed(R"({"jsonrpc":"2.0","id":"pallix-async-question-2","error":{"code":1}})");
  f.feed(R"({"jsonrpc":"2.0","id":"pallix-async-question-3","error":{"message":"bad key sk-abcdefghijklmnopqrstuvwx"}})");
  f.feed(R"({"jsonrpc":"2.0","id":4,"result":{}})");  // a number id: ignored
  f.feed(R"({"jsonrpc":"2.0","id":"nobody","result":{}})");  // no slot: dropped
  EXPECT_EQ(ok->get()->dump(), R"({"ok":true})");
  // The error of the second response has a code but no message, so a fixed text takes its place
  // after the common prefix.
  EXPECT_EQ(bad->get().error(), "Codex did not accept the question answer: Codex rejected the question answer");
  auto text = masked->get().error();
  EXPECT_TRUE(text.starts_with("Codex did not accept the question answer: bad key ")) << text;
  // The text in front of the key is kept, but the key itself must be masked before the message
  // reaches the caller.
  EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos) << text;
  EXPECT_TRUE(f.events().empty());
}

// The lines the pinned Codex CLI wrote for one turn against the loopback fake
// model API (captured into tests/fixtures/codex), replayed by the peer.
TEST(CodexHandler, RealCliTurnThroughTheCallLoop) {
  std::ifstream fixture(fs::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "codex" / "app_server_turn.jsonl");
  // After the first request the peer prints the captured lines without waiting for further calls.
  // The calls below must therefore be made in this order, so that their ids 1, 2 and 3 meet the
  // captured answers.
  std::vector<std::string> convo{R"({"rpc_expect":"initialize"})"};
  std::string line;
  while (std::getline(fixture, line)) convo.push_back(ojson{{"out", line}}.dump());
  convo.push_back(R"({"stdin_lines":"rest"})");
  FakeAppServer fake(convo);
  HandlerFeed f;
  // This handler replaces the simple one of the fixture and works on the state of `f`, so what one
  // call reads carries over to the next.
  auto handler = [&](const Json& m) { return handle_server_request(f.run, f.ctx, f.state, m); };
  auto call = [&](const char* method, Json params) {
    auto id = send_request(*fake.channel, method, std::move(params));
    auto w = fake.wait_for(*id, method);
    w.handler = handler;
    return await_response(*fake.channel, std::move(w));
  };
  auto init = call("initialize", Json::object());
  ASSERT_EQ(init.kind, WaitResult::Kind::Answer) << init.error;
  EXPECT_TRUE(init.answer["userAgent"].get<std::string>().starts_with("orvane/0.177.3"));
  auto thread = call("thread/start", Json::object());
  ASSERT_EQ(thread.kind, WaitResult::Kind::Answer) << thread.error;
  auto turn = call("turn/start", Json::object());
  ASSERT_EQ(turn.kind, WaitResult::Kind::Answer) << turn.error;
  // The call loop only returns the answer; the turn id has to be stored here before the remaining
  // messages are handled.
  f.state.turn_id = turn.answer["turn"]["id"];
  // No id is awaited now, so only the end of the turn, the end of the output or the deadline can
  // finish this wait.
  auto w = fake.wait_for(std::nullopt, "turn");
  w.handler = handler;
  EXPECT_EQ(await_response(*fake.channel, std::move(w)).kind, WaitResult::Kind::TurnEnded);
  std::vector<std::string> kinds;
  for (auto& [k, d] : f.events()) kinds.push_back(k);
  // The streamed message is not repeated at its completion; warnings and
  // status changes of this version are not read.
  EXPECT_EQ(kinds, (std::vector<std::string>{"session", "delta"}));
  ASSERT_TRUE(f.state.last_usage);
  // This version puts modelContextWindow inside tokenUsage, where it is not read.
  EXPECT_EQ(f.state.last_usage->dump(),
            R"({"input_tokens":10,"cached_input_tokens":0,"cache_write_input_tokens":0,"output_tokens":1,)"
            R"("reasoning_output_tokens":0,"total_tokens":11})");
}

// A child that outlives the tree kill: the run still ends, and a plugin-agent
// run's held-back final event is released after the "[engine]" line.
TEST(CodexSessionEnd, ChildStillRunningAfterTheTerminator) {
  testing_support::ScratchDir dir("codex-mend");
  const auto program = dir / "codex";
  fs::create_symlink(testing_support::peer_program("agent_peer"), program);
  {
    // The block closes the file, and with that writes out the script, before the session starts
    // the peer.
    std::ofstream f(program.string() + ".convo");
    for (auto step : {R"({"rpc_expect":"initialize"})", R"({"rpc_result":{}})", R"({"rpc_expect":"thread/start"})",
                      R"({"rpc_result":{"thread":{"id":"th-m"}}})", R"({"rpc_expect":"turn/start"})",
                      R"({"rpc_result":{"turn":{"id":"tu-m"}}})", R"({"rpc_notify":"turn/completed","params":{}})",
                      R"({"stdin_lines":"rest"})"})
      f << step << "\n";
  }
  // The terminator does nothing here, so the child is still alive when the session expects it to
  // be gone. The setting is global and has to be put back before another test runs.
  engine::codex_app::set_terminator_for_tests([](platform::process::Child&) {});
  auto recorder = std::make_shared<engine_test::Recorder>();
  engine::SessionTaskInputs in;
  in.engine = "codex";
  in.run_id = "pa-mend";
  auto request = std::make_shared<engine::LaunchRequest>();
  request->workspace = dir.path();
  request->prompt = "go";
  in.request = request;
  in.command = *build_app_server_command(*request, program.string(), {});
  in.sink = event_sink::engine_event_sink(recorder);
  in.registry = std::make_shared<engine::Registries>();
  in.cancel = std::make_shared<std::atomic<bool>>(false);
  in.pid = engine::next_synthetic_pid();
  // Capturing starts before the task does, so that no line it writes to stderr is missed.
  testing::internal::CaptureStderr();
  auto task = run_app_server_turn(std::move(in));
  bool finished = false;
  // Polls for up to 1,500 times 10 ms, about 15 seconds, so a session that hangs fails the test
  // instead of blocking the whole run.
  for (int i = 0; i < 1500 && !finished; ++i) {
    finished = task->finished();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto err = testing::internal::GetCapturedStderr();
  // The capture and the terminator are both undone before the first assertion. A failing ASSERT
  // leaves the test at once and would otherwise pass the changed terminator on to later tests.
  engine::codex_app::set_terminator_for_tests(nullptr);
  ASSERT_TRUE(finished);
  EXPECT_NE(err.find("[engine] codex app-server (pid "), std::string::npos) << err;
  EXPECT_TRUE(recorder->wait_kind("done", std::chrono::seconds(5)));
}

// The session task run in this process against the scripted app-server.
struct SessionFixture {
  testing_support::ScratchDir dir{"codex-session"};
  fs::path program = dir / "codex";
  std::shared_ptr<engine_test::Recorder> recorder = std::make_shared<engine_test::Recorder>();
  // Only the symlink and the script are prepared here; the session starts the program itself. The
  // stream is closed at the end of the constructor, so the script is complete before `run` is
  // called.
  explicit SessionFixture(const std::vector<std::string>& convo) {
    fs::create_symlink(testing_support::peer_program("agent_peer"), program);
    std::ofstream f(program.string() + ".convo");
    for (auto& step : convo) f << step << "\n";
  }
  // Runs the turn to its end; answers its events.
  std::vector<ojson> run(const std::string& program_path) {
    // The program path is a parameter, so a test can name a file that cannot be started. The rest
    // of the inputs are the same for each run.
    engine::SessionTaskInputs in;
    in.engine = "codex";
    in.run_id = "run-s";
    auto request = std::make_shared<engine::LaunchRequest>();
    request->workspace = dir.path();
    request->prompt = "go";
    in.request = request;
    in.command = *build_app_server_command(*request, program_path, {});
    in.sink = event_sink::engine_event_sink(recorder);
    in.registry = std::make_shared<engine::Registries>();
    in.cancel = std::make_shared<std::atomic<bool>>(false);
    in.pid = engine::next_synthetic_pid();
    auto task = run_app_server_turn(std::move(in));
    // Waits up to 3,000 times 5 ms, about 15 seconds, and the check after it turns a session that
    // did not finish into a failure.
    for (int i = 0; i < 3000 && !task->finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(task->finished());
    return recorder->events();
  }
};

TEST(CodexSessionEnd, SpawnFailureAndTurnLimit) {
  {
    SessionFixture f({});
    // The file exists but is not marked executable, so starting it fails with the system's
    // "Permission denied" and not with a missing file.
    testing_support::write_file(f.dir / "not-executable", "#!/bin/sh\n");
    auto events = f.run((f.dir / "not-executable").string());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "error");
    // The spawn layer's own text names the program before the system's.
    auto text = events[0]["data"].get<std::string>();
    EXPECT_TRUE(text.starts_with("failed to spawn codex app-server: ")) << text;
    EXPECT_TRUE(text.ends_with("Permission denied")) << text;
  }
  {
    // The script answers the three calls but does not send `turn/completed`, so only the limit on
    // the turn can end this run.
    SessionFixture f({R"({"rpc_expect":"initialize"})", R"({"rpc_result":{}})", R"({"rpc_expect":"thread/start"})",
                      R"({"rpc_result":{"thread":{"id":"th"}}})", R"({"rpc_expect":"turn/start"})",
                      R"({"rpc_result":{"turn":{"id":"tu"}}})", R"({"stdin_lines":"rest"})"});
    // `limits()` returns a reference to shared settings. They are saved, shortened to 300 ms for
    // the turn and put back before the assertions, so a failure here does not leave the short
    // limit to later tests.
    auto saved = limits();
    limits().turn = std::chrono::milliseconds(300);
    auto events = f.run(f.program.string());
    limits() = saved;
    ASSERT_FALSE(events.empty());
    // Other events may come before it, so only the last one is compared.
    EXPECT_EQ(events.back()["kind"], "error");
    EXPECT_EQ(events.back()["data"], "turn timed out");
  }
}

// The isolation preflight of read-only planning, driven directly (launch
// preparation refuses such runs on this platform).
TEST(CodexSessionEnd, ReadOnlyPreflight) {
  testing_support::ScratchDir home("codex-ro-home");
  // The path is resolved here because the temporary directory may be reached through a symlink.
  // The same resolved form is used for the config layer and for `planning_home`, so the two agree.
  const auto canonical_home = fs::canonical(home.path());
  ojson features = ojson::object();
  for (auto name : {"apps", "plugins", "remote_plugin", "hooks", "code_mode", "code_mode_only", "code_mode_host",
                    "code_mode_prewarm", "multi_agent", "multi_agent_v2", "guardianv2", "guardian_ext", "shell_snapshot",
                    "shell_snapshot_v2", "shell_zsh_fork", "unified_exec_zsh_fork", "browser_use", "computer_use",
                    "in_app_browser", "in_app_local_automation", "memories", "skill_mcp_dependency_install",
                    "tool_suggest", "recommended_plugins", "workspace_dependencies", "image_generation", "artifact",
                    "remote_control", "standalone_web_search"})
    features[name] = false;
  // This is the configuration that passes the preflight. The failing MCP case copies it and
  // changes a single member, so the error can come only from that change.
  ojson config = {{"config",
                   {{"mcp_servers", ojson::object()}, {"features", features}, {"notify", ojson::array()},
                    {"allow_login_shell", false}, {"sandbox_mode", "read-only"}, {"approval_policy", "never"},
                    {"web_search", "disabled"}, {"project_root_markers", ojson::array()}}},
                  {"layers", {{{"name", {{"type", "user"}, {"file", (canonical_home / "config.toml").string()}}}}}}};
  const ojson sandbox = ojson::parse(R"({"thread":{"id":"th-ro"},"approvalPolicy":"never","sandbox":{"type":"readOnly","networkAccess":false}})");
  struct Case {
    std::string name;
    std::vector<std::string> convo;
    std::optional<std::string> error;
  };
  // Starts a script with the answer to `initialize`. The version is read from the user agent,
  // which is why it stands in the form `codex_cli_rs/VERSION (Linux)`.
  auto head = [](std::string version) {
    return std::vector<std::string>{R"({"rpc_expect":"initialize"})",
                                    ojson{{"rpc_result", {{"userAgent", "codex_cli_rs/" + version + " (Linux)"}}}}.dump()};
  };
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string cfg_req = R"({"rpc_expect":"configRequirements/read","params":{}})";
  const std::string cfg_read = ojson{{"rpc_expect", "config/read"}, {"params", {{"cwd", home.path().string()}, {"includeLayers", true}}}}.dump();
  // Each case gets further than the one before it: version, managed requirements, configuration,
  // then the sandbox reported by the new thread. After a refusal the script holds no further
  // request, so the preflight has to stop there. A result without `requirements` is refused, while
  // an explicit null lets it go on.
  const std::vector<Case> cases{
      {"unaudited version", with(head("0.177.3"), {R"({"stdin_lines":"rest"})"}),
       "Codex read-only planning requires audited Codex 0.154.0; refusing an unverified version"},
      {"no requirements member", with(head("0.154.0"), {cfg_req, R"({"rpc_result":{}})", R"({"stdin_lines":"rest"})"}),
       "Codex read-only planning does not support managed requirements"},
      {"an MCP server inherited",
       with(head("0.154.0"), {cfg_req, R"({"rpc_result":{"requirements":null}})", cfg_read,
                              [&] {
                                auto c = config;
                                // Even an empty entry counts as an inherited server; its presence
                                // is enough to refuse.
                                c["config"]["mcp_servers"]["x"] = ojson::object();
                                return ojson{{"rpc_result", c}}.dump();
                              }(),
                              R"({"stdin_lines":"rest"})"}),
       "Isolated Codex planning refuses inherited MCP servers"},
      {"sandbox not confirmed",
       with(head("0.154.0"), {cfg_req, R"({"rpc_result":{"requirements":null}})", cfg_read, ojson{{"rpc_result", config}}.dump(),
                              R"({"rpc_expect":"thread/start"})", R"({"rpc_result":{"thread":{"id":"t"},"approvalPolicy":"never"}})",
                              R"({"stdin_lines":"rest"})"}),
       "Codex did not confirm read-only sandbox with network disabled and approvals never"},
      {"all verified",
       with(head("0.154.0"), {cfg_req, R"({"rpc_result":{"requirements":null}})", cfg_read, ojson{{"rpc_result", config}}.dump(),
                              ojson{{"rpc_expect", "thread/start"},
                                    {"params", {{"cwd", home.path().string()}, {"sandbox", "read-only"}, {"approvalPolicy", "never"},
                                                {"ephemeral", true}, {"dynamicTools", ojson::array()},
                                                {"selectedCapabilityRoots", ojson::array()},
                                                {"environments", {{{"environmentId", "local"}, {"cwd", home.path().string()}}}}}}}
                                  .dump(),
                              ojson{{"rpc_result", sandbox}}.dump(),
                              R"({"rpc_expect":"turn/start","params":{"threadId":"th-ro","input":[{"type":"text","text":"plan"}],"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly","networkAccess":false}}})",
                              R"({"rpc_result":{"turn":{"id":"tu"}}})", R"({"stdin_lines":"rest"})"}),
       std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake(c.convo);
    HandlerFeed f;
    // The home is set on the state directly, since the launch preparation that would come first is
    // not run here.
    f.state.planning_home = canonical_home;
    engine::LaunchRequest request;
    request.workspace = home.path();
    request.prompt = "plan";
    request.permission_mode = "plugin-read-only";
    auto started = start_turn(std::chrono::seconds(10), *fake.channel, f.run, f.ctx, f.state, request,
                              std::make_shared<std::atomic<bool>>(false));
    if (c.error) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), *c.error);
    } else {
      // Two things are checked: that the call did not fail, and that it returned a started turn
      // and not an empty value. Only then can the turn id be read.
      ASSERT_TRUE(started) << started.error();
      ASSERT_TRUE(*started);
      EXPECT_EQ((*started)->turn_id, "tu");
    }
    fake.lines_read();  // no parameter mismatch
  }
}

}  // namespace
