/*
 * Starts real process trees and checks that they end, then drives the run registry that tracks
 * them. The process tests spawn a three-level shell tree, collect its pids from a pipe, kill it by
 * one route and poll until the pids are gone. The npm test runs the real prefix probe against a
 * fake program. The registry tests store one run under both its run id and its session id; the
 * copies share their handles, so a write, a cancel flag or a kill made through one key is seen
 * through the other.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/dispatch_registry.hpp"
#include "core/state.hpp"
#include "engine/run/child.hpp"
#include "engine/run/registry.hpp"
#include "engine/run/resolve.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace proc = platform::process;
using testing_support::ScratchDir;

namespace {

// A named function so that it can serve as the predicate of the ranges algorithms below.
bool pid_alive(pid_t pid) { return !testing_support::process_gone(pid); }

// Polls every 10 ms until the limit has passed.
bool all_gone_within(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::ranges::none_of(pids, pid_alive)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a zero or negative limit still gets one honest check.
  return std::ranges::none_of(pids, pid_alive);
}

// Reads `count` decimal pids, one per line, from the child's standard output.
std::vector<pid_t> read_pids(int fd, std::size_t count) {
  std::vector<pid_t> pids;
  std::string buf;
  // Bounds the whole read, not each line. A tree that prints too little gives a short list, which
  // the callers catch by checking the size.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pids.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Wakes at least every 100 ms so that the loop can check its deadline again.
    if (::poll(&p, 1, 100) <= 0) continue;
    char tmp[256];
    auto n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, std::size_t(n));
    // A read can end in the middle of a line, so only whole lines are taken. From "12\n34" this
    // takes 12 and keeps "34" in the buffer for the next read.
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      pids.push_back(std::stoi(buf.substr(0, nl)));
      buf.erase(0, nl + 1);
    }
  }
  return pids;
}

// bash -> bash -> sleep, printing the pids of the lower two levels.
proc::Child spawn_tree(std::shared_ptr<proc::KillGroup> group = nullptr) {
  proc::SpawnOptions o;
  o.program = "/bin/bash";
  // Each shell starts its child in the background, prints that child's pid and waits, so all three
  // levels stay alive until something kills them. The two shells print independently, so the order
  // of the pids is not fixed.
  o.args = {"-c", "bash -c 'sleep 1000 & echo $!; wait' & echo $!; wait"};
  o.stdout_mode = proc::Stdio::Pipe;
  o.group = std::move(group);
  auto child = proc::spawn(o);
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

}  // namespace

TEST(ChildProcesses, ReleasingTheGroupKillsChildAndGrandchildren) {
  // The pids are read before the group is attached, so the grandchildren already exist by then and
  // the group must still reach them.
  auto child = spawn_tree();
  auto pids = read_pids(child.stdout_fd(), 2);
  ASSERT_EQ(pids.size(), 2u);
  // The top shell does not print its own pid.
  pids.push_back(child.pid());
  testing::internal::CaptureStderr();
  auto group = engine::attach_kill_on_close_job(child);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(group, nullptr);
  // Nothing is killed explicitly: giving up the handle is what ends the tree.
  group.reset();
  (void)child.wait_for(std::chrono::seconds(3));
  EXPECT_TRUE(all_gone_within(pids, std::chrono::seconds(3)));
}

TEST(ChildProcesses, TreeKillEndsThreeLevelsAndExitedChildrenGetNoGroup) {
  auto child = spawn_tree();
  auto pids = read_pids(child.stdout_fd(), 2);
  ASSERT_EQ(pids.size(), 2u);
  pids.push_back(child.pid());
  auto start = std::chrono::steady_clock::now();
  engine::registry::kill_process_tree(child);
  (void)child.wait_for(std::chrono::seconds(1));
  // The three seconds count from before the kill, so the time already spent is subtracted. If none
  // is left, the helper still checks once.
  EXPECT_TRUE(all_gone_within(
      pids, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(3) - (std::chrono::steady_clock::now() - start))));

  proc::SpawnOptions o;
  o.program = "/bin/true";
  auto done = proc::spawn(o);
  ASSERT_TRUE(done);
  // Waiting first makes sure the child has exited before a group is requested for it. The answer
  // is then null, with nothing written to standard error.
  ASSERT_TRUE(done->wait());
  testing::internal::CaptureStderr();
  EXPECT_EQ(engine::attach_kill_on_close_job(*done), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  engine::registry::kill_process_tree(*done);  // a child that is gone: returns quietly
}

TEST(ChildProcesses, OutputWithATimeLimit) {
  proc::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "printf out; printf err >&2; exit 3"};
  auto out = engine::output_with_time_limit(o, std::chrono::seconds(5));
  ASSERT_TRUE(out) << out.error();
  // A nonzero exit is an ordinary result here; the error side is not used for it. The two output
  // streams are kept apart.
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->stdout_bytes, "out");
  EXPECT_EQ(out->stderr_bytes, "err");
  o.args = {"-c", "sleep 30"};
  // Reaching the limit is also a successful result, marked by timed_out, so callers must look at
  // the flag as well.
  auto slow = engine::output_with_time_limit(o, std::chrono::milliseconds(200));
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
}

// The real probe against a fake npm in a fake HOME.
TEST(NpmProbe, PrefixUndefinedSlowAndTooLarge) {
  ScratchDir dir("npm");
  // The probe finds npm here through HOME, since the PATH it is given leads to an empty folder.
  auto bin = dir / "home" / ".local" / "bin";
  fs::create_directories(bin);
  fs::create_symlink(testing_support::peer_program("fake_npm"), bin / "npm");
  // PATH comes first in the probe's search, so it must not reach a real npm.
  fs::create_directories(dir / "empty");
  std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()}, {"PATH", (dir / "empty").string()}};
  engine::resolve::ResolverConfig config;
  // Everything except HOME and PATH reads as unset, so the settings of the machine running the
  // test cannot change the search. The lambda refers to vars, which must outlive the config.
  config.env = [&](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  config.npm_probe = engine::resolve::run_npm_prefix_probe;

  // `added` is the folder expected at the end of the list; without a value, the probe must add
  // nothing.
  struct Case {
    std::string behaviour;
    std::optional<fs::path> added;
  };
  // npm reports a prefix, and its programs live in the prefix's bin folder, so "global" becomes
  // "global/bin". The other four behaviours give no usable prefix.
  for (auto& c : std::vector<Case>{{"prefix " + (dir / "global").string(), dir / "global" / "bin"},
                                   {"undefined", std::nullopt},
                                   {"big", std::nullopt},
                                   {"fail", std::nullopt},
                                   {"sleep", std::nullopt}}) {
    testing_support::write_file(bin / "npm.behaviour", c.behaviour);
    // A new resolver for each case, so that the probe runs again and its count starts at zero.
    engine::resolve::Resolver r(config);
    auto start = std::chrono::steady_clock::now();
    auto dirs = r.default_search_dirs();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.probe_runs(), 1u) << c.behaviour;
    // The probed folder goes after the built-in ones. When the probe fails, the list still ends in
    // /usr/local/bin, so a broken npm costs one folder and nothing more.
    if (c.added)
      EXPECT_EQ(dirs.back(), *c.added);
    else
      EXPECT_EQ(dirs.back(), fs::path("/usr/local/bin")) << c.behaviour;
    // Holds for the sleeping npm too: the probe must give up on it instead of waiting for it to
    // end.
    EXPECT_LT(took, std::chrono::milliseconds(2900)) << c.behaviour;
  }
}

namespace {

// The group exists before the child, so the shell and its descendants start inside it. On success
// `tree` holds three pids: the two printed ones and the shell's.
engine::RunHandles spawned_run(const std::string& run_id, std::vector<pid_t>* tree) {
  auto group = proc::KillGroup::create();
  EXPECT_TRUE(group);
  auto child = spawn_tree(*group);
  *tree = read_pids(child.stdout_fd(), 2);
  // Read before the child is moved into the handles on the next line.
  tree->push_back(child.pid());
  return engine::RunHandles::for_child(run_id, std::move(child), *group, nullptr);
}

}  // namespace

TEST(RunRegistry, StdinWritesAndTheirFailures) {
  auto reg = std::make_shared<engine::Registries>();
  int fds[2];
  // A plain pipe stands in for an agent's standard input; no process is started here.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto run = engine::RunHandles::placeholder("run-1");
  run.pid = 4242;
  // The slot takes over the write end, so the test closes it through the slot and only closes the
  // read end itself.
  run.stdin_slot = std::make_shared<engine::reader::StdinSlot>(fds[1]);
  engine::registry::insert_live_session(*reg, "run-1", run);
  engine::registry::insert_live_session(*reg, "sess-1", run);

  // Each text is larger than the 65536 bytes a Linux pipe holds by default, so no write fits in
  // one go and unguarded writers would mix their bytes.
  std::string big_a(100000, 'a'), big_b(100000, 'b');
  std::string received;
  // Must run while the writers do; with nobody reading, they would block on the full pipe.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, std::size_t(n));
  });
  std::thread w1([&] { EXPECT_TRUE(engine::registry::write_session_stdin(*reg, "run-1", big_a)); });
  // Uses the other key of the same run, so the writes must be kept apart per slot, not per key.
  std::thread w2([&] { EXPECT_TRUE(engine::registry::write_session_stdin(*reg, "sess-1", big_b)); });
  w1.join();
  w2.join();
  EXPECT_EQ(engine::registry::write_session_stdin(*reg, "nobody", "x").error(),
            "the session is no longer accepting input");
  // Closing the last write end gives the reader its end of file, so this must come before the
  // join. The entry stays registered, which is why the next error differs from the one for an
  // unknown session.
  run.stdin_slot->close();
  EXPECT_EQ(engine::registry::write_session_stdin(*reg, "run-1", "x").error(),
            "the session's stdin is already closed");
  reader.join();
  ::close(fds[0]);
  // Two whole lines, never interleaved.
  EXPECT_TRUE(received == big_a + "\n" + big_b + "\n" || received == big_b + "\n" + big_a + "\n");
}

TEST(RunRegistry, EntriesRepliesAndRuntime) {
  engine::Registries reg;
  auto older = engine::RunHandles::placeholder("run-old");
  older.pid = 10;
  auto newer = engine::RunHandles::placeholder("run-new");
  newer.pid = 11;
  engine::registry::insert_live_session(reg, "sess", older);
  engine::registry::insert_live_session(reg, "sess", newer);
  // Removal compares pids: the entry now holds 11, so the older run's clean-up with 10 must leave
  // it alone.
  engine::registry::remove_live_session_if_current(reg, "sess", 10);  // the older run ends
  EXPECT_EQ(engine::registry::get_live_session(reg, "sess")->run_id, "run-new");
  EXPECT_FALSE(engine::registry::insert_live_session_if_absent(reg, "sess", older));
  engine::registry::insert_live_session(reg, "run-x", engine::RunHandles::placeholder("run-x"));
  // Both entries began as placeholders, but "sess" has since been given a pid and now counts as a
  // started run.
  engine::registry::remove_placeholder(reg, "sess");  // not a placeholder: stays
  engine::registry::remove_placeholder(reg, "run-x");
  EXPECT_TRUE(engine::registry::get_live_session(reg, "sess"));
  EXPECT_FALSE(engine::registry::get_live_session(reg, "run-x"));

  // The registered entry is a copy of `newer` that shares its question table, so what is added
  // here is visible through the registry.
  newer.pending_questions->entries["q2"] = 1;
  newer.pending_questions->entries["q1"] = 2;
  // The ids come back sorted, although q2 was added first. Taking them also removes them, so the
  // second call returns nothing.
  EXPECT_EQ(engine::registry::take_pending_requests(reg, "sess"), (std::vector<std::string>{"q1", "q2"}));
  EXPECT_TRUE(engine::registry::take_pending_requests(reg, "sess").empty());

  auto first = engine::registry::park_reply(reg, "run-new", "7");
  ASSERT_TRUE(first);
  EXPECT_EQ(engine::registry::park_reply(reg, "run-new", "7").error(), "a reply is already pending for this RPC request");
  // Frees the key as well, so the same request id can be parked again below.
  engine::registry::unpark_reply(reg, "run-new", "7");
  EXPECT_THROW(first->get(), std::future_error);  // the waiting side sees the channel closed
  auto again = engine::registry::park_reply(reg, "run-new", "7");
  ASSERT_TRUE(again);
  // Unlike unparking, this delivers an error as the reply, so the waiting side gets a message and
  // no exception.
  engine::registry::fail_replies_of_run(reg, "run-new", "Codex turn ended before the answer was acknowledged");
  EXPECT_EQ(again->get().error(), "Codex turn ended before the answer was acknowledged");

  using engine::registry::session_mcp_runtime;
  auto ws = std::string("/work/ws-runtime-test");
  EXPECT_EQ(session_mcp_runtime(reg, ws).status, "no_session");
  engine::registry::record_run_session(reg, "run-a", ws);
  // This call names the run but not the workspace, so the run must have been recorded with its
  // workspace first.
  engine::registry::record_session_mcp_servers(reg, "run-a", nlohmann::json::array({"m1"}), "s1", 100);
  EXPECT_EQ(session_mcp_runtime(reg, ws).status, "ready");
  engine::registry::mark_session_runtime_ended(reg, "run-a");
  EXPECT_EQ(session_mcp_runtime(reg, ws).status, "session_ended");
  // An ended session keeps its server list; only the status changes.
  EXPECT_EQ(session_mcp_runtime(reg, ws).servers, nlohmann::ordered_json::array({"m1"}));
  engine::registry::record_run_session(reg, "run-b", ws);
  engine::registry::record_session_mcp_servers(reg, "run-b", nlohmann::json::array({"m2"}), "s2", 200);
  // The newer run decides the status, although run-a of the same workspace has ended.
  EXPECT_EQ(session_mcp_runtime(reg, ws).status, "ready");
  EXPECT_EQ(session_mcp_runtime(reg, std::nullopt).status, "no_session");
  // The table is its registries' own: another set has heard of no session.
  engine::Registries other;
  EXPECT_EQ(session_mcp_runtime(other, ws).status, "no_session");
}

TEST(RunRegistry, InterruptSessionThroughTheCommandEndsTheTree) {
  app::AppState state;
  state.runs = std::make_shared<engine::Registries>();
  std::vector<pid_t> tree;
  auto run = spawned_run("run-int", &tree);
  ASSERT_EQ(tree.size(), 3u);
  engine::registry::insert_live_session(*state.runs, "run-int", run);
  engine::registry::insert_live_session(*state.runs, "sess-int", run);

  // Goes through the command table instead of calling the registry, so the command's name and the
  // shape of its arguments are checked too.
  auto* handler = dispatch::find_bound("interrupt_session");
  ASSERT_NE(handler, nullptr);
  dispatch::Caller caller;
  dispatch::Context ctx{state, caller, "interrupt_session"};
  auto unknown = dispatch::json{{"sessionId", "nobody"}};
  // An unknown session is no error: the reply is null, the same as for a real stop, and the tree
  // stays untouched.
  EXPECT_EQ((*handler)(ctx, unknown).value(), nullptr);
  EXPECT_TRUE(std::ranges::all_of(tree, pid_alive));

  auto args = dispatch::json{{"sessionId", "sess-int"}};
  auto reply = (*handler)(ctx, args);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  // The flag is read through the test's own copy of the run, which shares it with the registered
  // entries.
  EXPECT_TRUE(run.cancel->load());
  EXPECT_TRUE(all_gone_within(tree, std::chrono::seconds(3)));
  // The stop leaves removal to the run's own reader.
  EXPECT_TRUE(engine::registry::get_live_session(*state.runs, "run-int"));
}

TEST(RunRegistry, StopWhileTheReaderHoldsTheChildAndTheDelayedAbort) {
  auto reg = std::make_shared<engine::Registries>();
  // Shortened so that the forced abort falls well within the polling loops below.
  reg->abort_delay = std::chrono::milliseconds(100);
  std::vector<pid_t> tree;
  auto run = spawned_run("run-busy", &tree);
  std::atomic<bool> woke{false};
  // The callback runs when the task is aborted; here it just records that.
  auto task = std::make_shared<engine::TaskHandle>([&] { woke = true; });
  run.task->set(task);
  engine::registry::insert_live_session(*reg, "run-busy", run);
  // The run's reader waits for the exit while it holds the child.
  std::thread reader([slot = run.child] {
    // The lock is held for the whole wait, so a stop that needed this mutex to reach the child
    // would hang. It has to kill the tree by another way.
    std::lock_guard lock(slot->mutex);
    (void)slot->child->wait();
  });
  // Gives the reader time to take the lock, otherwise the case under test would not arise.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(engine::registry::stop_run(reg, "run-busy"));
  EXPECT_TRUE(all_gone_within(tree, std::chrono::seconds(3)));
  // Returns only because the stop killed the child; the tree would otherwise sleep for 1000
  // seconds.
  reader.join();
  for (int i = 0; i < 100 && !woke; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(woke);
  EXPECT_TRUE(task->aborted());
  // This run has no engine reader to remove its entry, so the delayed step must do that too, after
  // the abort.
  for (int i = 0; i < 100 && engine::registry::get_live_session(*reg, "run-busy"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(engine::registry::get_live_session(*reg, "run-busy"));

  // A session run (no child): the flag is raised and its task cut off after the delay.
  auto session = engine::RunHandles::placeholder("run-session");
  // Far above the highest pid Linux hands out, so the entry counts as started while a signal to
  // this pid reaches no process.
  session.pid = 2147483647u;
  auto session_task = std::make_shared<engine::TaskHandle>();
  session.task->set(session_task);
  engine::registry::insert_live_session(*reg, "run-session", session);
  engine::registry::stop_run(reg, "run-session");
  EXPECT_TRUE(session.cancel->load());
  for (int i = 0; i < 100 && !session_task->aborted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(session_task->aborted());
}

TEST(RunRegistry, ExitHookKillsEveryRunOnce) {
  engine::Registries reg;
  std::vector<pid_t> all;
  // Four trees of three processes under eight keys. The local handles go at the end of each round,
  // so the registry's copies are what keep the runs.
  for (int i = 0; i < 4; ++i) {
    std::vector<pid_t> tree;
    auto run = spawned_run("run-" + std::to_string(i), &tree);
    all.insert(all.end(), tree.begin(), tree.end());
    engine::registry::insert_live_session(reg, run.run_id, run);
    engine::registry::insert_live_session(reg, "sess-" + std::to_string(i), run);
  }
  auto start = std::chrono::steady_clock::now();
  engine::registry::kill_all_children(reg);
  // One limit for all runs together, so the call may not spend several seconds on each.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(all_gone_within(all, std::chrono::seconds(1)));
  std::lock_guard lock(reg.runs_mutex);
  EXPECT_TRUE(reg.runs.empty());
}
