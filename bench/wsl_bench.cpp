// Remote WSL workspaces over a loopback sshd: the round trip of a one-off
// script (upload, then run: two ssh connections), and the time from starting a
// remote agent turn to its first run event. Loopback only, so the figures are
// this machine's ssh cost, not a network's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/event_sink.hpp"
#include "engine/agents/agy/adapter.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/wsl_transport.hpp"
#include "engine/spawn_run.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/loopback_sshd.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace wt = engine::wsl_transport;

// Both statics are set up on the first call only, so the benchmarks share one sshd and PATH is
// replaced a single time, however often target() comes through here. Their order matters: the new
// PATH is built from sshd, which has to exist by then.
testing_support::LoopbackSshd& server() {
  static testing_support::LoopbackSshd sshd;
  static bool once = [] {
    platform::env::set("PATH", sshd.path_with(sshd.client_dir()));
    return true;
  }();
  (void)once;
  return sshd;
}

// Without an argument the target names no workspace, as the two script benchmarks want it; the
// agent turn passes its folder.
wt::RemoteTarget target(std::optional<std::string> workspace = std::nullopt) {
  auto& s = server();
  return {"127.0.0.1", s.user(), s.distro(), std::nullopt, std::move(workspace), {}, s.port()};
}

void BM_RunRemoteScriptRoundTrip(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError(server().error().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = wt::run_remote_script(target(), "echo hi");
    // The comparison is exact, newline included, so a run that failed or printed something else
    // ends the benchmark and is not counted as a quick round trip. The message is the unexpected
    // output if there is any, else the error.
    if (!out || *out != "hi\n") {
      state.SkipWithError(out ? out->c_str() : out.error().c_str());
      return;
    }
  }
}
// Five repetitions of five iterations make 25 round trips. Real time is used because most of the
// work is done in other processes, which this process's CPU time would leave out.
BENCHMARK(BM_RunRemoteScriptRoundTrip)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// The same two connections with ssh alone (write a file, run it), for the ratio.
void BM_PlainSshTwice(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError(server().error().c_str());
    return;
  }
  auto ssh = wt::ssh_command(target());
  namespace proc = platform::process;
  // One ssh connection per call: the remote command goes last, after the shared arguments, and
  // `input` is fed to its stdin.
  auto run = [&](std::string remote, std::string input) {
    proc::SpawnOptions o;
    o.program = proc::find_program("ssh").value_or("ssh");
    o.args = ssh.args;
    o.args.push_back(std::move(remote));
    o.stdin_mode = proc::Stdio::Pipe;
    return proc::run_with_timeout(o, std::chrono::seconds(30), 1 << 20, std::move(input));
  };
  // The pid keeps two bench processes running at once from writing over each other's script.
  const std::string path = "/tmp/orvane-bench-plain-" + std::to_string(::getpid()) + ".sh";
  for (auto _ : state) {
    auto up = run("cat > " + path, "echo hi\n");
    auto out = run("bash " + path, "");
    if (!up || !out || out->stdout_text != "hi\n") {
      state.SkipWithError("plain ssh failed");
      return;
    }
  }
  // A local remove reaches the remote file because the sshd is on this machine; with the error
  // code, a failed removal does not throw.
  std::error_code ec;
  fs::remove(path, ec);
}
BENCHMARK(BM_PlainSshTwice)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// Notes when the first batch of run events arrives.
class FirstEvent : public event_sink::EmitTarget {
 public:
  // Only the first call sets the time, so later batches cannot move it. Time and flag change under
  // the mutex that the waiting benchmark holds when it tests the flag.
  void emit(std::string_view, std::string_view) override {
    std::lock_guard lock(mutex);
    if (!seen) at = Clock::now();
    seen = true;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool seen = false;
  Clock::time_point at;
};

void BM_RemoteTurnToFirstEvent(benchmark::State& state) {
  auto& s = server();
  if (!s.running()) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  auto agy = s.peer_dir() / "agy";
  std::error_code ec;
  // The function runs again for each repetition with the same sshd, and create_symlink throws when
  // the link is already there.
  fs::remove(agy, ec);
  fs::create_symlink(ORVANE_BENCH_AGENT_PEER, agy);
  std::ofstream(agy.string() + ".convo") << R"({"out": "{\"type\":\"result\",\"status\":\"success\"}"})" << "\n";
  auto ws = s.dir() / "ws";
  fs::create_directories(ws);
  for (auto _ : state) {
    auto first = std::make_shared<FirstEvent>();
    auto sink = event_sink::engine_event_sink(first);
    auto slot = std::make_shared<engine::TaskSlot>();
    engine::LaunchRequest request;
    request.prompt = "go";
    request.workspace = ws;
    engine::PerTurnLaunch l;
    l.engine = "agy";
    l.run_id = "bench-remote";
    l.workspace_path = ws.string();
    l.program = "agy";
    l.command = engine::agy_turn_command(request, "agy");
    l.adapter = engine::new_agy_adapter();
    l.sink = sink;
    l.registry = std::make_shared<engine::Registries>();
    l.task_slot = slot;
    // The clock starts once the request, adapter and sink are built, so their cost stays out of
    // the figure.
    auto started_at = Clock::now();
    if (auto r = engine::start_remote_per_turn_process(std::move(l), target(ws.string())); !r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    {
      std::unique_lock lock(first->mutex);
      // Testing the flag lets the wait return at once when the event came before the lock was
      // taken.
      first->cv.wait_for(lock, std::chrono::seconds(30), [&] { return first->seen; });
    }
    // The polling after this is not timed; it lets the turn end before the next iteration reuses
    // its run id and workspace.
    state.SetIterationTime(std::chrono::duration<double>(first->at - started_at).count());
    while (!(slot->get() && slot->get()->finished())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
BENCHMARK(BM_RemoteTurnToFirstEvent)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime();

}  // namespace
