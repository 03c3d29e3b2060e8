// Starting a run: admission into the registry, the remote argument reader and
// the shortcut into a live Claude Code process.
#include "engine/start_run.hpp"

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "engine/run/registry.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace sj = util::strict_json;
using nlohmann::ordered_json;

namespace {

// A state with a registry whose runs never reach a real spawner: the hook
// records each spawn request and answers for it.
struct StartRun : ::testing::Test {
  std::shared_ptr<app::AppState> state = app::make_app_state(nullptr, nullptr);
  // Guards spawned, because the start_run calls of one test may run on several threads. It is not
  // recursive, so spawn_count() must not be called while it is held.
  std::mutex mutex;
  std::vector<engine::SpawnRequest> spawned;

  void SetUp() override {
    state->runs = std::make_shared<engine::Registries>();
    state->runs->abort_delay = std::chrono::milliseconds(50);
    // The default answer echoes the request's own run and session ids. A start that returns
    // another run id therefore did not get its answer from here, which is how the shortcut test
    // tells a reused process from a new one.
    engine::set_spawn_for_tests([this](engine::SpawnRequest r) -> util::Result<engine::SendResult> {
      std::lock_guard lock(mutex);
      spawned.push_back(r);
      return engine::SendResult{r.run_id, r.session_id};
    });
  }
  // The hook captures this fixture, so it has to be unset before the fixture is destroyed; a later
  // call would otherwise reach a dead object.
  void TearDown() override { engine::set_spawn_for_tests(nullptr); }

  engine::RunStartRequest request(std::optional<std::string> run_id = std::nullopt) {
    engine::RunStartRequest r;
    r.engine = "claude";
    r.workspace_path = "/w";
    r.prompt = "p";
    r.run_id = std::move(run_id);
    r.state = state;
    r.sink = state->engine_sink;
    return r;
  }
  std::size_t spawn_count() {
    std::lock_guard lock(mutex);
    return spawned.size();
  }
};

}  // namespace

// Fills the registry with 64 runs under 86 keys: i = 0, 3, ... 63 adds a second, session key to 22
// of them. The limit has to count runs, not keys, and a freed run has to make room for exactly one
// more.
TEST_F(StartRun, AdmissionLimitCountsDistinctRuns) {
  auto& reg = *state->runs;
  for (int i = 0; i < 64; ++i) {
    auto run = engine::RunHandles::placeholder("run-" + std::to_string(i));
    run.pid = 1000 + i;
    engine::registry::insert_live_session(reg, run.run_id, run);
    if (i % 3 == 0) engine::registry::insert_live_session(reg, "session-" + std::to_string(i), run);
  }
  auto refused = engine::start_run(request("one-more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many concurrent runs (64); wait for one to finish");
  EXPECT_EQ(spawn_count(), 0u);

  engine::registry::remove_run_entry_if_current(reg, "run-0", 1000);  // its session key goes with it
  // 63 runs are left, still under 84 keys. Counting keys would refuse this start.
  auto admitted = engine::start_run(request("one-more"));
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(admitted->run_id, "one-more");
  // With 64 runs held again, a duplicate id is reported as such and not as a full registry, so the
  // id is looked up before the limit is applied.
  EXPECT_EQ(engine::start_run(request("run-5")).error(), "run id already active");
  // The hook registers nothing itself, yet the registry is full: admission has already entered
  // one-more under its id.
  EXPECT_EQ(engine::start_run(request("another")).error(), "too many concurrent runs (64); wait for one to finish");
  EXPECT_EQ(spawn_count(), 1u);
}

// Two rules of ids: one is generated when the caller gives none, and an id taken at admission is
// given back when the spawn fails.
TEST_F(StartRun, FreshIdsAndAFailedSpawnFreesTheId) {
  auto a = engine::start_run(request());
  auto b = engine::start_run(request());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->run_id.size(), 36u);
  EXPECT_NE(a->run_id, b->run_id);
  for (char c : a->run_id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << a->run_id;

  engine::set_spawn_for_tests([](engine::SpawnRequest) -> util::Result<engine::SendResult> {
    return util::fail("failed to spawn /nowhere/agent: No such file or directory");
  });
  EXPECT_EQ(engine::start_run(request("retry-me")).error(), "failed to spawn /nowhere/agent: No such file or directory");
  EXPECT_FALSE(engine::registry::get_live_session(*state->runs, "retry-me"));
  // The same spawn error again, and not "run id already active", shows that the first failure left
  // no entry behind.
  EXPECT_EQ(engine::start_run(request("retry-me")).error(), "failed to spawn /nowhere/agent: No such file or directory");
}

// Eight threads ask for the same id while the winner is held inside the spawn hook, when it has no
// process yet. The id has to be reserved before that step, or more than one would get through.
TEST_F(StartRun, ConcurrentStartsOfOneIdAdmitOne) {
  std::promise<void> release;
  // Shared, so that more than one hook call could wait on it: a second start let in by mistake
  // would show in the entered counter instead of failing on a used-up future.
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  engine::set_spawn_for_tests([&](engine::SpawnRequest r) -> util::Result<engine::SendResult> {
    ++entered;
    released.wait();  // held in its spawn step
    return engine::SendResult{r.run_id, std::nullopt};
  });
  std::vector<std::future<util::Result<engine::SendResult>>> starts;
  for (int i = 0; i < 8; ++i)
    starts.push_back(std::async(std::launch::async, [&] { return engine::start_run(request("same-id")); }));
  // Seven answer while the eighth is held in its spawn step.
  int refused = 0;
  // get() empties a std::future and waiting on an emptied one is undefined, so finished entries
  // are marked and skipped.
  std::vector<bool> done(starts.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (refused < 7 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < starts.size(); ++i) {
      if (done[i] || starts[i].wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) continue;
      done[i] = true;
      auto r = starts[i].get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "run id already active");
      ++refused;
    }
  }
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < starts.size(); ++i)
    if (!done[i]) pending.push_back(i);
  EXPECT_EQ(refused, 7);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(entered.load(), 1);
  release.set_value();
  EXPECT_TRUE(starts[pending[0]].get());
}

TEST_F(StartRun, ReaderAndPromptContributions) {
  // Of the five entries three reach the prompt: v is visible and b holds only whitespace. The
  // unknown key extra and the free-form persistence values are accepted.
  const ordered_json contributions = ordered_json::parse(R"([
    {"id": "r", "content": "request text", "placement": "request-tail", "visibility": "internal", "persistence": "turn"},
    {"id": "s", "content": "system text", "placement": "system-tail", "visibility": "internal", "persistence": "x", "extra": 1},
    {"id": "v", "content": "shown", "placement": "system-tail", "visibility": "visible", "persistence": "x"},
    {"id": "b", "content": "  \n", "placement": "request-tail", "visibility": "internal", "persistence": "x"},
    {"id": "s2", "content": " second ", "placement": "system-tail", "visibility": "internal", "persistence": "x"}
  ])");
  // System-tail entries come first, in their given order, although r is listed before them, and
  // the content keeps its spaces, as in " second ".
  const std::string composed =
      "hi\n\n[PALLIX internal system-tail]\nsystem text\n\n[PALLIX internal system-tail]\n second "
      "\n\n[PALLIX internal request-tail]\nrequest text";
  struct Case {
    const char* label;
    ordered_json args;
    std::string expected;  // the composed prompt, or the reader's error
  };
  const ordered_json base = {{"engine", "kimi"}, {"workspacePath", "/w"}, {"prompt", "hi"}};
  auto with = [&](ordered_json extra) {
    auto o = base;
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  };
  // The array form takes the 14 fields by position. Where two things are wrong one error is given:
  // a missing prompt is named before the missing contributions, and so is a runId of the wrong
  // type.
  const Case cases[] = {
      {"object", with({{"promptContributions", contributions}}), composed},
      {"no contributions key", base, "missing field `promptContributions`"},
      {"array form", ordered_json::array({nullptr, "kimi", "/w", nullptr, "hi", contributions, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr}),
       composed},
      {"placement middle",
       with({{"promptContributions",
              ordered_json::array({{{"id", "m"}, {"content", "c"}, {"placement", "middle"}, {"visibility", "internal"},
                                    {"persistence", "x"}}})}}),
       "promptContributions[0].placement: unknown variant `middle`, expected `system-tail` or `request-tail`"},
      {"contribution without persistence",
       with({{"promptContributions",
              ordered_json::array({{{"id", "m"}, {"content", "c"}, {"placement", "system-tail"}, {"visibility", "internal"}}})}}),
       "promptContributions[0]: missing field `persistence`"},
      {"missing prompt", ordered_json{{"engine", "kimi"}, {"workspacePath", "/w"}}, "missing field `prompt`"},
      {"wrong type", with({{"runId", 5}}), "runId: invalid type: integer `5`, expected a string"},
      {"short array", ordered_json::array({nullptr, "kimi"}), "invalid length 2, expected struct SendMessageArgs with 14 elements"},
  };
  for (auto& c : cases) {
    auto args = engine::read_send_message_args(sj::from_json(c.args));
    if (!args) {
      EXPECT_EQ(args.error().render(), c.expected) << c.label;
      continue;
    }
    const auto before = spawn_count();
    auto sent = engine::send_message(std::move(*args), state);
    ASSERT_TRUE(sent) << c.label << ": " << sent.error();
    ASSERT_EQ(spawn_count(), before + 1) << c.label;
    // Taken only after spawn_count() above, which locks the same mutex, and held while r refers
    // into the vector.
    std::lock_guard lock(mutex);
    auto& r = spawned.back();
    // The request carries prompt and contributions apart; joining them here gives the text to
    // compare.
    EXPECT_EQ(engine::append_prompt_contributions(r.prompt, r.prompt_contributions), c.expected) << c.label;
    EXPECT_EQ(r.sink, state->engine_sink);
    EXPECT_FALSE(r.allowed_tools);
  }
}

namespace {

// A live Claude Code process as the registry holds it: a child that appends
// whatever reaches its standard input to a file.
struct LiveClaude {
  std::string run_id = "live-run";
  std::shared_ptr<engine::ProcessRef> process;
  fs::path input;

  LiveClaude(engine::Registries& reg, const fs::path& dir, const engine::KeptAliveSession& settings) {
    input = dir / "stdin.log";
    platform::process::SpawnOptions o;
    o.program = "/bin/sh";
    // $0 is the first argument after the script, here the file's path, quoted so that spaces in it
    // do no harm. exec turns the shell into cat, so the registered process is the one that reads
    // the pipe.
    o.args = {"-c", "exec cat >> \"$0\"", input.string()};
    o.stdin_mode = platform::process::Stdio::Pipe;
    auto group = platform::process::KillGroup::create();
    EXPECT_TRUE(group);
    o.group = *group;
    auto child = platform::process::spawn(o);
    EXPECT_TRUE(child) << child.error();
    // Has to come before the child is moved into the run handles on the next line.
    auto slot = engine::reader::hand_off_stdin(*child, std::nullopt, true);
    auto run = engine::RunHandles::for_child(run_id, std::move(*child), *group, slot);
    process = run.process;
    engine::registry::insert_live_session(reg, run_id, run);
    engine::registry::insert_live_session(reg, "sess-1", run);
    engine::registry::keep_session_alive(reg, "sess-1", settings);
  }
  // The lines the child has written out, waiting up to a deadline for `count`.
  std::vector<std::string> lines(std::size_t count) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      // The whole file is read again on each round, so earlier lines must not stay. At the
      // deadline the caller gets what there is, perhaps fewer lines than count.
      out.clear();
      std::istringstream in(testing_support::read_file(input));
      for (std::string l; std::getline(in, l);) out.push_back(l);
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }
};

}  // namespace

TEST_F(StartRun, ClaudeShortcutIntoALiveProcess) {
  testing_support::ScratchDir dir("shortcut");
  const fs::path ws = fs::canonical(dir.path());
  testing_support::write_file(ws / "a.png", "A");
  engine::KeptAliveSession live_settings;
  live_settings.run_id = "live-run";
  live_settings.model = "opus";
  live_settings.effort = "high";
  live_settings.allowed_tools = std::vector<std::string>{"Read"};
  LiveClaude live(*state->runs, ws, live_settings);

  auto req = [&] {
    auto r = request("caller-id");
    r.workspace_path = ws.string();
    r.session_id = "sess-1";
    r.prompt = "next";
    r.model = "opus";
    r.effort = "high";
    r.allowed_tools = std::vector<std::string>{"Read"};
    r.image_paths = std::vector<std::string>{"a.png"};
    return r;
  };
  auto same = engine::start_run(req());
  ASSERT_TRUE(same) << same.error();
  // The caller asked for caller-id; the answer names the run already alive, and nothing is
  // spawned.
  EXPECT_EQ(same->run_id, "live-run");
  EXPECT_EQ(same->session_id, std::optional<std::string>("sess-1"));
  EXPECT_EQ(spawn_count(), 0u);
  auto lines = live.lines(1);
  ASSERT_EQ(lines.size(), 1u);
  // One message on one line, images before the text. The file's single byte A (0x41) is QQ== in
  // base64.
  EXPECT_EQ(lines[0], R"({"type":"user","message":{"role":"user","content":[)"
                      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}},)"
                      R"({"type":"text","text":"next"}]}})");

  // Never for computer use or another sink: those start afresh and leave the live run alone.
  auto cu = req();
  cu.computer_use = true;
  ASSERT_TRUE(engine::start_run(std::move(cu)));
  auto mission = req();
  // A new id, because caller-id is held by the computer use run just started.
  mission.run_id = "mission-1";
  mission.sink = state->mission_agent_sink;
  ASSERT_TRUE(engine::start_run(std::move(mission)));
  EXPECT_EQ(spawn_count(), 2u);
  EXPECT_FALSE(live.process->exited());
  auto bad_image = req();
  bad_image.image_paths = std::vector<std::string>{"../outside.png"};
  EXPECT_EQ(engine::start_run(std::move(bad_image)).error().rfind("image is outside the workspace", 0), 0u);
  EXPECT_FALSE(live.process->exited());
  // A missing model differs from the live run's filled-in one; so does a changed effort.
  auto changed = req();
  changed.run_id = "fresh";
  changed.effort = "low";
  auto fresh = engine::start_run(std::move(changed));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->run_id, "fresh");
  // Unlike the cases above, the changed effort ends the live process: it must exit within 5 s, and
  // a new run is spawned.
  EXPECT_TRUE(live.process->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(spawn_count(), 3u);
  // Still the one message from the first start: no later request was written to this process.
  EXPECT_EQ(live.lines(1).size(), 1u);
}
