// The OpenCode turn against a scripted local server started as `opencode serve`.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/state.hpp"
#include "engine/launch.hpp"
#include "engine/opencode_server.hpp"
#include "engine/opencode_session.hpp"
#include "engine/registry.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace engine;
namespace srv = engine::opencode_server;

namespace {

// Runs whole OpenCode turns against the fake_opencode program and judges them by two traces: the
// events collected in the recorder and the request log. The mode, log path and prompt behaviour
// travel through environment variables of the test process, and the server object is shared, so
// two fixtures must not be alive at once. A turn is started with run, awaited with finished_events
// and then inspected through log_lines. The last test starts listeners of its own to see which
// running server ensure_server takes over.
struct Fixture {
  testing_support::ScratchDir dir{"opencode-turn"};
  std::shared_ptr<engine_test::Recorder> recorder = std::make_shared<engine_test::Recorder>();
  // Built from recorder, so it has to stay declared after it: members are initialised in
  // declaration order.
  std::shared_ptr<app::AppState> state = app::make_app_state(nullptr, recorder);
  fs::path log = dir.path() / "requests.log";

  explicit Fixture(const std::string& mode, const std::string& prompt_mode = "") {
    state->runs = std::make_shared<Registries>();
    // A child process gets its environment when it is started, so these must be set before the
    // first run launches the server.
    platform::env::set("FAKE_OPENCODE_MODE", mode);
    platform::env::set("FAKE_OPENCODE_LOG", log.string());
    platform::env::set("FAKE_OPENCODE_PROMPT", prompt_mode);
    auto& server = srv::shared_server();
    // The shared server outlives a fixture. One left from an earlier test would still work with
    // that test's mode and log file.
    srv::kill_server_on_exit(server);
    // Nothing listens on the adoption port: every run starts its own server.
    server.params.default_port = *srv::free_port();
    // Short limits keep the case of a server that never becomes healthy quick: it gives up after
    // 1.5 seconds.
    server.params.start_deadline = std::chrono::milliseconds(1500);
    server.params.health_pause = std::chrono::milliseconds(20);
  }
  // The body runs before the members are destroyed, so the server is stopped while the scratch
  // directory with its log still exists.
  ~Fixture() { srv::kill_server_on_exit(srv::shared_server()); }

  // Starts one turn and returns its handle without waiting for the end. Without a cancel flag the
  // turn gets a fresh one set to false.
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
    in.cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
    in.pid = 77;
    RunHandles handles;
    handles.run_id = run_id;
    handles.pid = 77;
    // The session is registered before the task starts, so the task finds it there from its first
    // step.
    registry::insert_live_session(*state->runs, run_id, handles);
    return opencode_session::run_task(in);
  }

  // Waits at most 2000 times 5 ms, about 10 seconds. The result holds everything the recorder has
  // seen, including earlier runs of the same fixture.
  std::vector<nlohmann::ordered_json> finished_events(const std::shared_ptr<TaskHandle>& task) {
    for (int i = 0; i < 2000 && !task->finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(task->finished());
    return recorder->events();
  }

  // Gives the lines of all runs so far, or an empty list when there is no log yet.
  std::vector<std::string> log_lines() {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

std::string kinds_of(const std::vector<nlohmann::ordered_json>& events) {
  std::string out;
  for (auto& e : events) out += e["kind"].get<std::string>() + " ";
  return out;
}

}  // namespace

TEST(OpencodeTurn, DeltasUsageAndDoneWithThePasswordOnEveryRequest) {
  Fixture f("ok");
  auto events = f.finished_events(f.run("oc-1"));
  std::string text;
  // Both stay null when no such event arrives, which is what the check on done relies on.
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
  // Without a minimum the loop below could pass on an empty log.
  ASSERT_GE(lines.size(), 5u);
  bool saw_prompt = false;
  for (auto& line : lines) {
    EXPECT_NE(line.find("auth=yes"), std::string::npos) << line;
    if (line.find("/prompt_async") != std::string::npos) {
      saw_prompt = true;
      // The model "p/m" is split at the slash, and p is sent as the provider.
      EXPECT_NE(line.find("\"providerID\":\"p\""), std::string::npos) << line;
    }
    // The match must be at position 0, so only the request that creates a session is checked; its
    // title is the prompt text.
    if (line.find("POST /session?") == 0) {
      EXPECT_NE(line.find("\"title\":\"hello there\""), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(saw_prompt);
  // A second turn reuses the running server.
  auto before = f.log_lines().size();
  f.finished_events(f.run("oc-2"));
  auto after = f.log_lines();
  // Looks only at lines added by the second turn. A health request among them would mean the
  // server was probed or started again.
  for (std::size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].find("GET /global/health"), std::string::npos);
}

TEST(OpencodeTurn, StartFailuresAndARefusedPrompt) {
  struct Case {
    const char* mode;
    const char* prompt;
    std::string error_part;
  };
  // The messages are compared in full. The 20s in the timeout text is fixed wording and does not
  // follow the shorter deadline set by the fixture.
  const Case cases[] = {
      {"exit1", "", "opencode serve 启动后立即退出（exit code: 1）。请检查 opencode 安装。"},
      {"never", "", "opencode serve 启动超时(20s 未通过健康检查)"},
      {"ok", "400", "opencode 任务下发失败（400 Bad Request）: " + std::string(300, 'e')},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, since the mode takes effect only in a newly started server.
    Fixture f(c.mode, c.prompt);
    auto events = f.finished_events(f.run(std::string("oc-") + c.mode));
    std::string error;
    for (auto& e : events)
      if (e["kind"] == "error") error = e["data"].get<std::string>();
    EXPECT_EQ(error, c.error_part) << c.mode << ": " << kinds_of(events);
  }
}

TEST(OpencodeTurn, InterruptPostsOneAbortAndDoneWithoutUsage) {
  Fixture f("ok");
  // Warm the server so the interrupt lands in the event loop.
  f.finished_events(f.run("warm"));
  // Replaced so that the events of the warm-up turn, its done event among them, are not counted
  // below.
  f.recorder = std::make_shared<engine_test::Recorder>();
  // Already true when the run starts, so the outcome does not depend on timing.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  // The sink in use still feeds the old recorder. This second state is made only to obtain a sink
  // bound to the new one; the run registry stays the same.
  auto fresh = app::make_app_state(nullptr, f.recorder);
  f.state->engine_sink = fresh->engine_sink;
  auto events = f.finished_events(f.run("oc-int", cancel));
  std::size_t aborts = 0;
  // Adds 0 or 1 per line. The log also holds the warm-up turn, which must not have sent an abort
  // either.
  for (auto& line : f.log_lines()) aborts += line.find("/abort") != std::string::npos;
  EXPECT_EQ(aborts, 1u);
  bool done = false;
  for (auto& e : events)
    if (e["kind"] == "done") {
      done = true;
      EXPECT_TRUE(e["data"]["usage"].is_null()) << e.dump();
    }
  EXPECT_TRUE(done) << kinds_of(events);
}

namespace {

// A fake server started by the test on `port`, as this account or, through
// setpriv, as another one.
platform::process::Child start_listener(std::uint16_t port, bool other_account) {
  platform::process::SpawnOptions o;
  auto fake = testing_support::peer_program("fake_opencode").string();
  if (other_account) {
    o.program = "/usr/bin/setpriv";
    // setpriv runs the arguments after its own options as a command, so the fake program comes
    // last here and its arguments are appended behind it.
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", fake};
  } else {
    o.program = fake;
  }
  for (auto a : {"serve", "--hostname", "127.0.0.1", "--port"}) o.args.push_back(a);
  o.args.push_back(std::to_string(port));
  auto env = platform::env::child_environment();
  // Removed so that the listener does not inherit a password from the test's environment.
  env.erase("OPENCODE_SERVER_PASSWORD");
  o.env = env;
  auto child = platform::process::spawn(o);
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

}  // namespace

TEST(OpencodeServer, AdoptsOnlyAServerOfThisAccount) {
  // Switching to another user id through setpriv needs root.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a listener as another account";
  Fixture f("ok");
  auto& server = srv::shared_server();
  for (bool other : {false, true}) {
    // Forgets the server of the previous round, so that ensure_server has to decide afresh.
    srv::kill_server_on_exit(server);
    auto port = *srv::free_port();
    // Replaces the unused port chosen by the fixture with the one the listener is about to take.
    server.params.default_port = port;
    auto listener = start_listener(port, other);
    const auto adopted = "http://127.0.0.1:" + std::to_string(port);
    // Wait until it answers, whoever owns it.
    for (int i = 0; i < 200 && !srv::check_health(adopted); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The health check succeeds for both owners, so the account is the only difference between the
    // two rounds.
    ASSERT_TRUE(srv::check_health(adopted)) << "the listener did not come up";
    auto url = srv::ensure_server(server, testing_support::peer_program("fake_opencode").string());
    ASSERT_TRUE(url) << url.error();
    if (other) {
      // The call still succeeds, but with a different address from the foreign listener's.
      EXPECT_NE(*url, adopted) << "a server of another account was adopted";
    } else {
      EXPECT_EQ(*url, adopted);
    }
    srv::kill_server_on_exit(server);
    // The listener belongs to the test, so it is ended here in each round.
    platform::process::kill_tree(listener, std::chrono::seconds(3));
    (void)listener.wait();
  }
}
