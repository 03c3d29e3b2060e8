// The OpenCode turn against a scripted local server started as `opencode serve`.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/state.hpp"
#include "engine/agents/opencode/server.hpp"
#include "engine/agents/opencode/session.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/registry.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "engine/support.hpp"
#include "support/temp_home.hpp"
#include "util/url.hpp"

namespace fs = std::filesystem;
using namespace engine;
namespace srv = engine::opencode_server;

namespace {

// Sets up one turn end to end: settings for the fake server go out through the process
// environment, the fake's log file is what comes back, and the recorder collects the engine's
// events. The server object is shared by the whole process, so a fixture has to be destroyed
// before the next one is built. The members initialise in declaration order: the state takes the
// recorder, and the log path takes the scratch folder.
struct OpencodeTurnFixture {
  testing_support::ScratchDir dir{"opencode-turn"};
  std::shared_ptr<engine_test::Recorder> recorder = std::make_shared<engine_test::Recorder>();
  std::shared_ptr<app::AppState> state = app::make_app_state(nullptr, recorder);
  fs::path log = dir.path() / "requests.log";

  explicit OpencodeTurnFixture(const std::string& mode, const std::string& prompt_mode = "", const std::string& session_mode = "",
                   int event_delay_ms = 0) {
    state->runs = std::make_shared<Registries>();
    // These variables have to be set before the first run, because that run starts the server and
    // a process gets its environment when it starts. Changing them later does not reach a server
    // that is already up.
    platform::env::set("FAKE_OPENCODE_MODE", mode);
    platform::env::set("FAKE_OPENCODE_LOG", log.string());
    platform::env::set("FAKE_OPENCODE_PROMPT", prompt_mode);
    platform::env::set("FAKE_OPENCODE_SESSION", session_mode);
    platform::env::set("FAKE_OPENCODE_EVENT_DELAY_MS", std::to_string(event_delay_ms));
    auto& server = srv::shared_server();
    // Ends a server kept from an earlier test, which would still be running with that test's mode
    // and log path.
    srv::kill_server_on_exit(server);
    // Nothing listens on the adoption port: every run starts its own server.
    server.params.default_port = *srv::free_port();
    // Short limits keep the failure cases quick: a start is given up after 1.5 s, with health
    // tried about every 20 ms.
    server.params.start_deadline = std::chrono::milliseconds(1500);
    server.params.health_pause = std::chrono::milliseconds(20);
    server.params.ready_wait = std::chrono::milliseconds(5000);
  }
  // The parameters outlive the fixture, so besides ending the server this puts back the wait for
  // the event stream, which a test may have lowered.
  ~OpencodeTurnFixture() {
    srv::kill_server_on_exit(srv::shared_server());
    srv::shared_server().params.ready_wait = std::chrono::milliseconds(5000);
  }

  // Starts one turn without waiting for it. The run is entered in the registry under the same id
  // and pid as the task's inputs before the task begins. The sink is read from the state at this
  // moment, so a later fresh_events() matters only to runs started after it.
  std::shared_ptr<TaskHandle> run(const std::string& run_id, std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    auto request = std::make_shared<LaunchRequest>();
    request->workspace = dir.path();
    request->prompt = "hello there";
    request->model = "p/m";
    SessionTaskInputs in;
    in.engine = "opencode";
    in.run_id = run_id;
    in.request = request;
    in.program = testing_support::peer_program("fake_opencode").string();
    in.sink = state->engine_sink;
    in.registry = state->runs;
    // Without a flag from the caller the task still gets one of its own, which stays false.
    in.cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
    in.pid = 77;
    RunHandles handles;
    handles.run_id = run_id;
    handles.pid = 77;
    registry::insert_live_session(*state->runs, run_id, handles);
    return opencode_session::run_task(in);
  }

  // Polls for about 10 s (2000 pauses of 5 ms) and fails the test if the task is still going, but
  // returns the events even then. The result is everything in the current recorder, not just this
  // task's events: with two runs on one recorder, wait for both before counting.
  std::vector<nlohmann::ordered_json> finished_events(const std::shared_ptr<TaskHandle>& task) {
    for (int i = 0; i < 2000 && !task->finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(task->finished());
    return recorder->events();
  }

  // Reads the log anew on each call, since the fake keeps appending from its own process. A log
  // that does not exist yet gives an empty list.
  std::vector<std::string> log_lines() {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::size_t count_lines(std::string_view needle) {
    std::size_t n = 0;
    // Adds 1 for a line that holds the text, however often it occurs there, so the result counts
    // requests and not matches.
    for (auto& line : log_lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

  // Gives the other process about 5 s to write its line. Use this instead of a single
  // count_lines() for anything the fake logs in its own time, such as a closed connection.
  bool wait_for_line(std::string_view needle, std::size_t at_least = 1) {
    for (int i = 0; i < 1000; ++i) {
      if (count_lines(needle) >= at_least) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The servers started so far: (pid, port), in order.
  std::vector<std::pair<long, int>> spawns() {
    std::vector<std::pair<long, int>> out;
    for (auto& line : log_lines()) {
      long pid = 0;
      int port = 0;
      // Both fields must be read for a line to count, so request lines drop out here.
      if (std::sscanf(line.c_str(), "spawn pid=%ld port=%d", &pid, &port) == 2) out.emplace_back(pid, port);
    }
    return out;
  }

  // A fresh recorder, so the next run's events stand alone.
  void fresh_events() {
    recorder = std::make_shared<engine_test::Recorder>();
    // Only the sink is swapped. The registry, the log and the running server stay, so a following
    // run can still be checked for reusing that server.
    state->engine_sink = app::make_app_state(nullptr, recorder)->engine_sink;
  }
};

bool process_gone(long pid) { return testing_support::process_gone(pid); }

// Kills the process and waits until it has ended as its parent sees it. A
// zombie leader is not enough: the other threads of a killed server are still
// going away, and until they have, the parent's wait reports it running.
bool kill_and_wait_ended(long pid, std::chrono::milliseconds limit) {
  // The descriptor pins this very process. Signalling and waiting through it cannot hit another
  // process that was given the same pid in the meantime.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  bool ended = false;
  if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
    pollfd p{fd, POLLIN, 0};
    // The descriptor becomes readable when the process has ended, so 1 means ended. A timeout (0)
    // and a poll error (-1) both leave the answer false.
    ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  ::close(fd);
  return ended;
}

// Established connections of this machine whose far end is `port` on loopback:
// our clients of the server (the server itself never connects out).
std::size_t client_connections_to(int port) {
  std::size_t n = 0;
  for (auto table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of the table holds column titles, not a connection.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st;
      fields >> slot >> local >> remote >> st;
      auto colon = remote.rfind(':');
      // The port is the part after the last colon, in hexadecimal: a remote field ending in
      // ":1F90" is port 8080. Comparing the remote column picks the client's end of each
      // connection, as the server's own end has that port in the local column.
      if (st == "01" && colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

// Gives the first error's text, or an empty string if there was none; the tests compare with "" to
// say that a run had no error. After a second run on the same recorder it would still return the
// first run's error.
std::string error_text_of(const std::vector<nlohmann::ordered_json>& events) {
  for (auto& e : events)
    if (e["kind"] == "error") return e["data"].get<std::string>();
  return {};
}

// The pointer leads into the caller's vector, so the vector must be a named one that outlives it;
// a temporary would leave it dangling.
const nlohmann::ordered_json* done_of(const std::vector<nlohmann::ordered_json>& events) {
  for (auto& e : events)
    if (e["kind"] == "done") return &e;
  return nullptr;
}

std::string kinds_of(const std::vector<nlohmann::ordered_json>& events) {
  std::string out;
  for (auto& e : events) out += e["kind"].get<std::string>() + " ";
  return out;
}

}  // namespace

TEST(OpencodeTurn, DeltasUsageAndDoneWithThePasswordOnEveryRequest) {
  OpencodeTurnFixture f("ok");
  auto events = f.finished_events(f.run("oc-1"));
  std::string text;
  nlohmann::ordered_json usage, done;
  for (auto& e : events) {
    if (e["kind"] == "delta") text += e["data"].get<std::string>();
    if (e["kind"] == "usage") usage = e["data"];
    if (e["kind"] == "done") done = e;
  }
  EXPECT_EQ(text, "Hello") << kinds_of(events);
  EXPECT_EQ(usage["model_context_window"], 1000) << usage.dump();
  EXPECT_FALSE(done.is_null()) << kinds_of(events);
  auto lines = f.log_lines();
  // Fatal on purpose: the loop below would pass without checking anything if the log were empty.
  ASSERT_GE(lines.size(), 5u);
  bool saw_prompt = false;
  for (auto& line : lines) {
    // A spawn line records the server's start and is no request, so it carries no password mark.
    if (line.starts_with("spawn ")) continue;
    EXPECT_NE(line.find("auth=yes"), std::string::npos) << line;
    if (line.find("/prompt_async") != std::string::npos) {
      saw_prompt = true;
      EXPECT_NE(line.find("\"providerID\":\"p\""), std::string::npos) << line;
    }
    // Position 0 means the line begins with this request. The new session's title is expected to
    // be the prompt given by run().
    if (line.find("POST /session?") == 0) {
      EXPECT_NE(line.find("\"title\":\"hello there\""), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(saw_prompt);
  // A second turn reuses the running server.
  auto before = f.log_lines().size();
  f.finished_events(f.run("oc-2"));
  auto after = f.log_lines();
  // Looks only at lines logged after the first turn. A health request among them would mean the
  // second turn had gone through finding a server again.
  for (std::size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].find("GET /global/health"), std::string::npos);
}

TEST(OpencodeTurn, StartFailuresAndARefusedPrompt) {
  struct Case {
    const char* mode;
    const char* prompt;
    std::string error_part;
  };
  // Texts are compared whole. The timeout message names 20s although the fixture allows 1.5 s, so
  // it does not follow the deadline in force. The refused prompt must quote exactly 300 characters
  // of the answer's body.
  const Case cases[] = {
      {"exit1", "", "opencode serve 启动后立即退出（exit code: 1）。请检查 opencode 安装。"},
      {"never", "", "opencode serve 启动超时(20s 未通过健康检查)"},
      {"ok", "400", "opencode 任务下发失败（400 Bad Request）: " + std::string(300, 'e')},
  };
  for (const auto& c : cases) {
    // A fixture for each case: its destructor ends the server, so the next mode is read by a new
    // process.
    OpencodeTurnFixture f(c.mode, c.prompt);
    auto events = f.finished_events(f.run(std::string("oc-") + c.mode));
    std::string error;
    for (auto& e : events)
      if (e["kind"] == "error") error = e["data"].get<std::string>();
    EXPECT_EQ(error, c.error_part) << c.mode << ": " << kinds_of(events);
  }
}

TEST(OpencodeTurn, InterruptInTheLoopPostsOneAbortAndDoneWithoutUsage) {
  // The run's interrupt flag, and the engine core aborting the task; a stream
  // of heartbeats, and one that says nothing at all: the turn's event reader
  // ends with the turn either way, not at a chunk that may never come.
  for (bool by_flag : {true, false}) {
    OpencodeTurnFixture f("ok");
    const char* stream = by_flag ? "stall" : "silent";
    // Has to come after the fixture and before the run, as the server is started by the run and
    // takes the setting with it.
    platform::env::set("FAKE_OPENCODE_EVENTS", stream);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto task = f.run(by_flag ? "oc-int" : "oc-abort", cancel);
    // The prompt in the log proves that the session exists and the turn has been sent. An
    // interrupt before that point would test a different path, with perhaps no session to abort.
    ASSERT_TRUE(f.wait_for_line("/prompt_async"));
    if (by_flag)
      cancel->store(true);
    else
      task->abort();
    auto events = f.finished_events(task);
    platform::env::unset("FAKE_OPENCODE_EVENTS");
    EXPECT_EQ(f.count_lines("/abort"), 1u) << by_flag;
    // Waits instead of counting once, because the fake notes the closed stream in its own time,
    // possibly after the task has finished.
    EXPECT_TRUE(f.wait_for_line("event-closed")) << stream;
    EXPECT_EQ(error_text_of(events), "") << by_flag;
    auto done = done_of(events);
    ASSERT_NE(done, nullptr) << kinds_of(events);
    EXPECT_TRUE((*done)["data"]["usage"].is_null()) << done->dump();
  }
}

namespace {

// A fake server started by the test on `port`, as this account or, through
// setpriv, as another one.
platform::process::Child start_listener(std::uint16_t port, bool other_account) {
  platform::process::SpawnOptions o;
  auto fake = testing_support::peer_program("fake_opencode").string();
  if (other_account) {
    o.program = "/usr/bin/setpriv";
    // setpriv changes user and group, drops the extra groups and then executes the fake in its own
    // place, so the process that listens belongs to the other account.
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", fake};
  } else {
    o.program = fake;
  }
  for (auto a : {"serve", "--hostname", "127.0.0.1", "--port"}) o.args.push_back(a);
  o.args.push_back(std::to_string(port));
  auto env = platform::env::child_environment();
  // Keeps a password present in the test's own environment from reaching this listener.
  env.erase("OPENCODE_SERVER_PASSWORD");
  o.env = env;
  auto child = platform::process::spawn(o);
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

}  // namespace

TEST(OpencodeServer, AdoptsOnlyAServerOfThisAccount) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a listener as another account";
  OpencodeTurnFixture f("ok");
  auto& server = srv::shared_server();
  for (bool other : {false, true}) {
    // Forgets the server of the previous pass before the port changes; otherwise ensure_server()
    // could answer with that one.
    srv::kill_server_on_exit(server);
    auto port = *srv::free_port();
    server.params.default_port = port;
    auto listener = start_listener(port, other);
    const auto adopted = "http://127.0.0.1:" + std::to_string(port);
    // Wait until it answers, whoever owns it.
    for (int i = 0; i < 200 && !srv::check_health(adopted); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Both listeners have to answer the health check. Only then does the owner alone explain why
    // one is adopted and the other is not.
    ASSERT_TRUE(srv::check_health(adopted)) << "the listener did not come up";
    auto url = srv::ensure_server(server, testing_support::peer_program("fake_opencode").string());
    ASSERT_TRUE(url) << url.error();
    if (other) {
      EXPECT_NE(*url, adopted) << "a server of another account was adopted";
    } else {
      EXPECT_EQ(*url, adopted);
    }
    srv::kill_server_on_exit(server);
    // Clean-up once the verdict is in: the wait below reaps the listener whatever the kill answered.
    (void)platform::process::kill_tree(listener, std::chrono::seconds(3));
    (void)listener.wait();
  }
}

TEST(OpencodeTurn, AnInterruptAbandonsAHungSessionCreationOrPrompt) {
  struct Case {
    const char* session_mode;
    const char* prompt_mode;
    const char* hung_request;
    std::size_t aborts;
  };
  const Case cases[] = {
      {"hang", "", "POST /session?", 0},     // no session id yet: nothing to abort
      {"", "hang", "/prompt_async", 1},      // the session exists: abort it once
  };
  for (const auto& c : cases) {
    // Mind the order: the fixture takes the prompt mode before the session mode, the reverse of
    // the fields in Case.
    OpencodeTurnFixture f("ok", c.prompt_mode, c.session_mode);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto task = f.run(std::string("oc-hang-") + c.hung_request, cancel);
    // The fake logs the request and then holds back its answer, so from here on the task is
    // waiting inside that very request.
    ASSERT_TRUE(f.wait_for_line(c.hung_request)) << c.hung_request;
    cancel->store(true);
    auto events = f.finished_events(task);
    EXPECT_EQ(f.count_lines("/abort"), c.aborts) << c.hung_request;
    // The task's end alone would not show that the request was dropped; the fake's own line does.
    EXPECT_TRUE(f.wait_for_line("hang-closed")) << "the hung request was not let go: " << c.hung_request;
    EXPECT_EQ(error_text_of(events), "") << c.hung_request;
    auto done = done_of(events);
    ASSERT_NE(done, nullptr) << kinds_of(events);
    EXPECT_TRUE((*done)["data"]["usage"].is_null()) << done->dump();
  }
}

TEST(OpencodeTurn, AStreamReadyOnlyAfterTheWaitWarnsAndTheTurnCompletes) {
  OpencodeTurnFixture f("ok", "", "", 600);
  // Must follow the fixture, whose constructor sets 5000 ms. The stream is delayed by 600 ms, so a
  // wait of 150 ms is sure to run out first.
  srv::shared_server().params.ready_wait = std::chrono::milliseconds(150);
  auto events = f.finished_events(f.run("oc-late"));
  std::string warns, text;
  for (auto& e : events) {
    if (e["kind"] == "warn") warns += e["data"].dump();
    if (e["kind"] == "delta") text += e["data"].get<std::string>();
  }
  // The late stream is a warning and not an error: the text and the done event are still expected
  // below.
  EXPECT_NE(warns.find("事件流未就绪，本轮中的提问请求可能无法显示"), std::string::npos) << kinds_of(events);
  EXPECT_EQ(text, "Hello");
  EXPECT_NE(done_of(events), nullptr) << kinds_of(events);
}

TEST(OpencodeServer, TwoConcurrentFirstRunsStartOneServer) {
  OpencodeTurnFixture f("ok");
  auto a = f.run("oc-a");
  auto b = f.run("oc-b");
  f.finished_events(a);
  auto events = f.finished_events(b);  // both runs' events, once both ended
  // Both runs are started before either is waited for, so they need a server at about the same
  // time. One spawn line shows that the second shared the first one's start.
  EXPECT_EQ(f.spawns().size(), 1u);
  std::size_t dones = 0;
  for (auto& e : events) dones += e["kind"] == "done";
  EXPECT_EQ(dones, 2u) << kinds_of(events);
}

TEST(OpencodeServer, NeverHealthyKillsTheGroupAndAKilledServerIsReplaced) {
  {
    OpencodeTurnFixture f("never");
    // A still shorter limit, since this part sits through two failed starts.
    srv::shared_server().params.start_deadline = std::chrono::milliseconds(400);
    auto events = f.finished_events(f.run("oc-never"));
    EXPECT_EQ(error_text_of(events), "opencode serve 启动超时(20s 未通过健康检查)");
    // Without this the next check would read the first run's error again, as error_text_of()
    // returns the earliest one.
    f.fresh_events();
    EXPECT_EQ(error_text_of(f.finished_events(f.run("oc-never-2"))), "opencode serve 启动超时(20s 未通过健康检查)");
    auto spawned = f.spawns();
    ASSERT_EQ(spawned.size(), 2u);
    EXPECT_NE(spawned[0].second, spawned[1].second) << "the next run did not pick a new port";
    for (auto [pid, port] : spawned) EXPECT_TRUE(process_gone(pid)) << "server " << pid << " left running";
    // The address is read under its mutex. Locals go in reverse order, so the lock is released
    // before the fixture's destructor ends the shared server.
    std::lock_guard lock(srv::shared_server().url_mutex);
    EXPECT_FALSE(srv::shared_server().base_url.has_value());
  }
  // The block above has already destroyed its fixture; were that one still alive, its destructor
  // would later end the server started here.
  OpencodeTurnFixture f("ok");
  // A proxy in the settings changes nothing: these requests stay on loopback.
  platform::env::set("http_proxy", "http://127.0.0.1:9");
  platform::env::set("all_proxy", "http://127.0.0.1:9");
  f.finished_events(f.run("oc-first"));
  auto first = f.spawns();
  ASSERT_EQ(first.size(), 1u);
  // The second run must not begin while the old server is still dying, or it might meet a process
  // that is neither usable nor gone.
  ASSERT_TRUE(kill_and_wait_ended(first[0].first, std::chrono::seconds(10)));
  f.fresh_events();
  auto events = f.finished_events(f.run("oc-second"));
  // The proxy settings belong to the whole process, so they are removed before the checks and do
  // not reach later tests.
  platform::env::unset("http_proxy");
  platform::env::unset("all_proxy");
  EXPECT_EQ(error_text_of(events), "") << kinds_of(events);
  EXPECT_NE(done_of(events), nullptr) << kinds_of(events);
  auto after = f.spawns();
  ASSERT_EQ(after.size(), 2u) << "the dead server was not replaced";
  EXPECT_NE(after[1].first, first[0].first);
}

TEST(OpencodeTurn, ReadersOfTwentySessionsNeverContinuedLetGo) {
  OpencodeTurnFixture f("ok");
  for (int i = 0; i < 20; ++i) {
    auto events = f.finished_events(f.run("oc-many-" + std::to_string(i)));
    ASSERT_NE(done_of(events), nullptr) << i << ": " << kinds_of(events);
    f.fresh_events();
  }
  auto spawned = f.spawns();
  // With a single server there is a single port to look at, and connections to it cover all twenty
  // runs.
  ASSERT_EQ(spawned.size(), 1u);
  // The fake sends a heartbeat every 50 ms: after it, no reader holds on.
  EXPECT_TRUE(f.wait_for_line("event-closed", 20));
  std::size_t left = 0;
  // Allows about 2 s more, because the system's connection table may trail the fake's log. The
  // loop stops at the first reading of zero.
  for (int i = 0; i < 400; ++i) {
    left = client_connections_to(spawned[0].second);
    if (left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(left, 0u);
}

TEST(OpencodeTurn, HowATurnEnds) {
  struct Case {
    const char* events;
    std::string error;
  };
  const Case cases[] = {
      {"", ""},                                      // idle, then the stream stays open
      {"close", "opencode 事件流中断,本轮结果未知"},  // the stream ends before idle
      {"error", "model overloaded"},                 // session.error
  };
  for (const auto& c : cases) {
    OpencodeTurnFixture f("ok");
    platform::env::set("FAKE_OPENCODE_EVENTS", c.events);
    auto events = f.finished_events(f.run(std::string("oc-end-") + c.events));
    platform::env::unset("FAKE_OPENCODE_EVENTS");
    EXPECT_EQ(error_text_of(events), c.error) << c.events << ": " << kinds_of(events);
    std::string text;
    for (auto& e : events)
      if (e["kind"] == "delta") text += e["data"].get<std::string>();
    // Text that arrived before the turn ended is kept in all three cases, also when the turn ends
    // in an error.
    EXPECT_EQ(text, "Hello") << c.events;
    // An error ends the run itself: no done follows it.
    auto done = done_of(events);
    if (c.error.empty()) {
      ASSERT_NE(done, nullptr) << c.events << ": " << kinds_of(events);
      EXPECT_EQ((*done)["data"]["usage"]["input"], 7) << done->dump();
    } else {
      // The error has to be the very last event, which also rules out a done after it.
      EXPECT_EQ(events.back()["kind"], "error") << c.events << ": " << kinds_of(events);
    }
  }
}

TEST(OpencodeTurn, AResumedRunCreatesNoSessionAndEveryRequestNamesTheDirectory) {
  OpencodeTurnFixture f("ok");
  // Built by hand because run() always uses the scratch folder and sets no session id, and this
  // test needs both to differ.
  auto request = std::make_shared<LaunchRequest>();
  // The space makes the escaping count: a folder name put into the query as it stands would not
  // match the expected text.
  request->workspace = f.dir.path() / "a b";
  std::filesystem::create_directories(request->workspace);
  request->prompt = "again";
  request->session_id = "ses_1";
  SessionTaskInputs in;
  in.engine = "opencode";
  in.run_id = "oc-resume";
  in.request = request;
  in.program = testing_support::peer_program("fake_opencode").string();
  in.sink = f.state->engine_sink;
  in.registry = f.state->runs;
  in.cancel = std::make_shared<std::atomic<bool>>(false);
  in.pid = 78;
  auto events = f.finished_events(opencode_session::run_task(in));
  ASSERT_NE(done_of(events), nullptr) << kinds_of(events);
  // The known id is announced before anything else, though no session is created on the server.
  EXPECT_EQ(events.front()["kind"], "session") << kinds_of(events);
  EXPECT_EQ(events.front()["data"], "ses_1");
  EXPECT_EQ(f.count_lines("POST /session?"), 0u);
  const auto directory = "?directory=" + util::url::query_escape(request->workspace.string());
  std::size_t requests = 0;
  for (auto& line : f.log_lines()) {
    // Spawn lines are not requests, and the health check concerns the server and not a workspace,
    // so neither names a directory.
    if (line.starts_with("spawn ") || line.find(" /global/health") != std::string::npos) continue;
    ++requests;
    EXPECT_NE(line.find(directory), std::string::npos) << line;
  }
  EXPECT_GE(requests, 3u);  // config, event stream, prompt
}
