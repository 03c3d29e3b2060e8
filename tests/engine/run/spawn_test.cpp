// The spawner's session transport, in a child process with a fresh HOME (the
// launch preparation reads the user's provider and settings files).
#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "core/state.hpp"
#include "engine/run/spawn.hpp"
#include "engine/start_run.hpp"
#include "platform/env.hpp"
#include "engine/support.hpp"
#include "support/temp_home.hpp"

// POSIX leaves this declaration to the program. run_in_fresh_home walks the array to copy the
// variables to its child.
extern char** environ;

namespace fs = std::filesystem;
using namespace engine;
using engine_test::Recorder;

namespace {

// A session task that stays alive until released, then ends like the real ones.
struct HeldTasks {
  // Guards started, which is filled inside the task call and read by the test.
  std::mutex mutex;
  std::vector<SessionTaskInputs> started;
  std::promise<void> release;
  // A shared future lets several session threads wait for one promise, so a single set_value ends
  // them all. It is initialised from release and must stay declared after it.
  std::shared_future<void> released = release.get_future().share();

  SessionTask task() {
    // Captures this, so the HeldTasks must still exist whenever a registered task is started.
    return [this](SessionTaskInputs in) {
      auto handle = std::make_shared<TaskHandle>();
      {
        std::lock_guard lock(mutex);
        started.push_back(in);
      }
      // The thread is detached and owns copies of all it uses, so it does not touch the HeldTasks
      // after the test has returned.
      std::thread([in, handle, released = released] {
        released.wait();
        // A run can be listed under its session id as well as its run id. Passing the pid ties
        // each removal to this run: when mm-3 ends, it must not take away the entry for S that
        // belongs to mm-2.
        if (in.session_id) registry::remove_live_session_if_current(*in.registry, *in.session_id, in.pid);
        registry::remove_live_session_if_current(*in.registry, in.run_id, in.pid);
        // Comes last, so whoever sees the handle finished no longer finds this run's entries.
        handle->mark_finished();
      }).detach();
      return handle;
    };
  }
};

}  // namespace

// The DISABLED_ prefix keeps a normal test run from executing this in the main process. The
// Spawner test at the end starts it in a child, which also gives the process id counter the fresh
// start that the exact numbers below need.
TEST(SpawnerChild, DISABLED_SessionRunsInAFreshHome) {
  auto recorder = std::make_shared<Recorder>();
  auto state = app::make_app_state(nullptr, recorder);
  state->runs = std::make_shared<Registries>();
  testing_support::ScratchDir ws("spawn-ws");
  auto request = [&](std::string engine, std::string run_id, std::optional<std::string> session,
                     std::shared_ptr<event_sink::EventSink> sink) {
    RunStartRequest r;
    r.engine = std::move(engine);
    r.workspace_path = ws.path().string();
    r.prompt = "hi";
    r.run_id = std::move(run_id);
    r.session_id = std::move(session);
    r.state = state;
    r.sink = std::move(sink);
    return r;
  };

  // Synthetic process ids: the first session run of the process takes 2147483647.
  HeldTasks held;
  // Must precede start_run. Only minimax gets a held task here, so the kimi and codex runs further
  // down take the path that ends at once with an error event.
  register_session_task("minimax", held.task());
  auto first = start_run(request("minimax", "mm-1", std::nullopt, state->engine_sink));
  ASSERT_TRUE(first) << first.error();
  // With no session id in the request there is none to report yet, and the run is known by its run
  // id alone.
  EXPECT_EQ(first->session_id, std::nullopt);
  auto second = start_run(request("minimax", "mm-2", std::string("S"), state->engine_sink));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->session_id, "S");  // the caller's session id, at once
  auto third = start_run(request("minimax", "mm-3", std::string("S"), state->engine_sink));
  ASSERT_TRUE(third) << third.error();
  {
    std::lock_guard lock(held.mutex);
    ASSERT_EQ(held.started.size(), 3u);
    // The first id is the largest signed 32-bit value and the next ones count up past it, so the
    // type that carries them has to hold more than a signed 32-bit integer.
    EXPECT_EQ(held.started[0].pid, 2147483647u);
    EXPECT_EQ(held.started[1].pid, 2147483648u);
    EXPECT_EQ(held.started[2].pid, 2147483649u);
    EXPECT_EQ(held.started[1].sink, state->engine_sink);
  }
  auto under_s = registry::get_live_session(*state->runs, "S");
  ASSERT_TRUE(under_s);
  EXPECT_EQ(under_s->run_id, "mm-2");  // a second run resuming S leaves S with the first
  EXPECT_EQ(registry::get_live_session(*state->runs, "mm-2")->pid, 2147483648u);
  // mm-3 did not get S, but it can still be reached under its own run id.
  ASSERT_TRUE(registry::get_live_session(*state->runs, "mm-3"));
  EXPECT_EQ(registry::get_live_session(*state->runs, "mm-1")->task->get()->finished(), false);
  // Lets all three minimax threads finish. Their registry entries go away some time later, which
  // is why the end of the test polls for an empty registry.
  held.release.set_value();

  // Session runs report to their caller's sink, with the stand-in's end.
  auto mission = start_run(request("kimi", "mission-1", std::string("K1"), state->mission_agent_sink));
  ASSERT_TRUE(mission) << mission.error();
  EXPECT_EQ(mission->session_id, "K1");
  auto plugin = start_run(request("codex", "pa-run-1", std::nullopt, state->plugin_agent_sink));
  ASSERT_TRUE(plugin) << plugin.error();
  std::vector<nlohmann::ordered_json> events;
  // Events may arrive from other threads, so this polls up to 2000 times with 2 ms waits, at least
  // four seconds, and stops early once both are there.
  for (int i = 0; i < 2000; ++i) {
    events = recorder->events();
    if (events.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(events.size(), 2u);
  std::map<std::string, std::string> stream_of;  // run id -> event name
  auto names = recorder->names();
  // The name shows which sink an event went through. The mission and plugin runs must each use
  // their own, and nothing may appear on the engine's stream.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_NE(names[i], "engine://event");
  EXPECT_EQ(std::count(names.begin(), names.end(), "mission-agent://event"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "plugin-agent://event"), 1);
  for (auto& e : events) {
    EXPECT_EQ(e["kind"], "error");
    EXPECT_EQ(e["data"], "engine " + e["engine"].get<std::string>() + " session is not available yet");
    // Both events carry 1, so the sequence is counted for each run and not across the process.
    EXPECT_EQ(e["seq"], 1);
  }
  // Every run removed its entries on its way out.
  for (int i = 0; i < 2000 && !state->runs->runs.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::lock_guard lock(state->runs->runs_mutex);
  EXPECT_TRUE(state->runs->runs.empty());
}

// A local Codex session gets what its private configuration's env_key names
// from the login shell before it starts; the application's environment does not.
TEST(SpawnerChild, DISABLED_CodexSessionGetsTheProbedVariable) {
  // In the child this is the scratch HOME, so the profile written next does not touch the real
  // user's files.
  const auto home = platform::env::home_dir();
  testing_support::write_file(fs::path(home) / ".bash_profile", "export PROBE_SPAWN_VAR='from the login shell'\n");
  testing_support::write_file(paths::codex_home_dir() / "config.toml",
                              "[model_providers.x]\nenv_key = \"PROBE_SPAWN_VAR\"\n");
  // Bash reads .bash_profile when it starts as a login shell, so the shell must be bash for the
  // export above to take effect.
  platform::env::set("SHELL", "/bin/bash");
  auto state = app::make_app_state(nullptr, std::make_shared<Recorder>());
  state->runs = std::make_shared<Registries>();
  testing_support::ScratchDir ws("spawn-ws");
  HeldTasks held;
  register_session_task("codex", held.task());
  RunStartRequest r;
  r.engine = "codex";
  r.workspace_path = ws.path().string();
  r.prompt = "hi";
  r.run_id = "cx-1";
  r.state = state;
  r.sink = state->engine_sink;
  auto started = start_run(std::move(r));
  ASSERT_TRUE(started) << started.error();
  {
    std::lock_guard lock(held.mutex);
    ASSERT_EQ(held.started.size(), 1u);
    const auto& env = held.started[0].command.command.env;
    // The environment is optional, so it is checked before it is dereferenced below.
    ASSERT_TRUE(env);
    EXPECT_EQ(env->at("PROBE_SPAWN_VAR"), "from the login shell");
  }
  // The probed value went into the session's command only. This process must not have gained it.
  EXPECT_FALSE(platform::env::get("PROBE_SPAWN_VAR"));
  held.release.set_value();
}

TEST(Spawner, CodexSessionGetsTheProbedVariable) {
  testing_support::ScratchDir home("spawn-home");
  EXPECT_TRUE(
      engine_test::run_in_fresh_home("SpawnerChild.DISABLED_CodexSessionGetsTheProbedVariable", home.path().string()));
}

// Runs one test of this same binary in a child process whose HOME is the given folder. True means
// that the child started, was waited for and exited with status 0.
bool engine_test::run_in_fresh_home(const std::string& test_name, const std::string& home) {
  // The new HOME goes in first and the inherited one is left out below, so the child sees exactly
  // one.
  std::vector<std::string> env_strings = {"HOME=" + home};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("HOME=")) env_strings.emplace_back(*e);
  // These pointers lead into env_strings, so they are collected only after that vector has stopped
  // growing. The closing null marks the end of the array for posix_spawn.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // On Linux this link names the running executable, whatever the working directory or argv[0].
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test_name;
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns an error number instead of -1, so anything but 0 means that no child was
  // started.
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal has no exit status, so WIFEXITED is checked first and a crash
  // counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Spawner, SessionRunsInAFreshHome) {
  // The scratch folder lives until the child has been waited for, because run_in_fresh_home
  // returns only then.
  testing_support::ScratchDir home("spawn-home");
  EXPECT_TRUE(engine_test::run_in_fresh_home("SpawnerChild.DISABLED_SessionRunsInAFreshHome", home.path().string()));
}
