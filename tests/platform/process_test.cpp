#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process_internal.hpp"
#include "support/temp_home.hpp"

namespace proc = platform::process;
using namespace std::chrono_literals;
using testing_support::peer_program;
using testing_support::ScratchDir;

namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

nlohmann::json probe(proc::SpawnOptions opts) {
  opts.program = peer_program("proc_probe");
  opts.stdout_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(opts);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  std::string text = read_all(child->stdout_fd());
  auto st = child->wait();
  EXPECT_TRUE(st && st->success());
  return nlohmann::json::parse(text);
}

using Key = std::pair<pid_t, std::uint64_t>;

Key key_of(pid_t pid) {
  auto st = platform::process::detail::read_stat(pid);
  return {pid, st ? st->start : 0};
}

// A process still running under that identity (a zombie or a new owner of the
// pid does not count).
bool alive(const Key& k) {
  auto st = platform::process::detail::read_stat(k.first);
  return st && st->start == k.second && !st->dead();
}

// Waits up to 3 s for every process to be gone; answers the survivors.
std::vector<pid_t> survivors_after(const std::vector<Key>& keys, std::chrono::milliseconds limit = 3s) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pid_t> left;
    for (auto& k : keys)
      if (alive(k)) left.push_back(k.first);
    if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
    std::this_thread::sleep_for(10ms);
  }
}

// Starts proc_tree with the given levels and reads back "pid pgid" per level.
struct ProcTree {
  proc::Child root;
  std::vector<Key> members;
  std::vector<pid_t> pgids;
};

ProcTree start_tree(const std::vector<std::string>& levels, std::shared_ptr<proc::KillGroup> group = nullptr) {
  proc::SpawnOptions opts;
  opts.program = peer_program("proc_tree");
  opts.args = levels;
  opts.stdout_mode = proc::Stdio::Pipe;
  opts.group = group;
  auto child = proc::spawn(opts);
  EXPECT_TRUE(child) << child.error();
  ProcTree t;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    std::istringstream in(read_line(child->stdout_fd()));
    pid_t pid = 0, pgid = 0;
    in >> pid >> pgid;
    t.members.push_back(key_of(pid));
    t.pgids.push_back(pgid);
  }
  t.root = std::move(*child);
  return t;
}

}  // namespace

TEST(Process, ChildGetsArgumentsEnvironmentFolderAndNothingElse) {
  ScratchDir dir("proc");
  // A descriptor leaked without close-on-exec must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);

  proc::SpawnOptions opts;
  opts.args = {"two words", "", "$HOME;|x"};
  opts.env = platform::env::Environment{{"ONLY", "this"}, {"EMPTY", ""}};
  opts.cwd = dir.path();
  auto got = probe(opts);
  ::close(leaked);

  EXPECT_EQ(got["args"], nlohmann::json::array({peer_program("proc_probe").string(), "two words", "", "$HOME;|x"}));
  EXPECT_EQ(got["env"], nlohmann::json({{"ONLY", "this"}, {"EMPTY", ""}}));
  EXPECT_EQ(std::filesystem::path(got["cwd"].get<std::string>()), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(got["fds"], nlohmann::json::array({0, 1, 2}));
  EXPECT_EQ(got["stdin"], "/dev/null");
  EXPECT_EQ(got["leader"], true);
  // SIGPIPE is ignored here but must be back to the default in the child.
  EXPECT_EQ(got["sigign"], "0000000000000000");
}

TEST(Process, DefaultEnvironmentIsTheChildEnvironment) {
  platform::env::set("ORVANE_PROCESS_TEST", "overlay");
  auto got = probe({});
  platform::env::reset("ORVANE_PROCESS_TEST");
  EXPECT_EQ(got["env"]["ORVANE_PROCESS_TEST"], "overlay");
  EXPECT_EQ(::getenv("ORVANE_PROCESS_TEST"), nullptr);
}

TEST(Process, StartFailuresAreReportedAndLeakNothing) {
  ScratchDir dir("proc");
  testing_support::write_file(dir / "not-executable", "#!/bin/sh\n");
  // The spawner's descriptors, made once, live as long as the process.
  proc::init();
  auto fds_before = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  struct Case {
    std::filesystem::path program;
    std::optional<std::filesystem::path> cwd;
    std::string expect;
  } cases[] = {
      {dir / "missing", std::nullopt, "cannot execute: No such file or directory"},
      {dir / "not-executable", std::nullopt, "cannot execute: Permission denied"},
      {"/bin/true", dir / "no-such-folder", "cannot enter the working folder: No such file or directory"},
  };
  for (auto& c : cases) {
    proc::SpawnOptions opts;
    opts.program = c.program;
    opts.cwd = c.cwd;
    opts.stdout_mode = proc::Stdio::Pipe;
    opts.stdin_mode = proc::Stdio::Pipe;
    auto child = proc::spawn(opts);
    ASSERT_FALSE(child) << c.program;
    EXPECT_NE(child.error().find(c.expect), std::string::npos) << child.error();
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}), fds_before);
}

TEST(Process, WaitingAndSignalling) {
  proc::SpawnOptions opts;
  opts.program = "/bin/sleep";
  opts.args = {"1000"};
  auto child = proc::spawn(opts);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  EXPECT_EQ(child->wait_for(20ms).value(), std::nullopt);
  ASSERT_TRUE(child->signal(SIGTERM));
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_FALSE(st->code);
  // Reaped: the status stays, and no signal goes to whatever has the pid now.
  EXPECT_EQ(child->wait()->signal, SIGTERM);
  EXPECT_FALSE(child->signal(SIGKILL));

  opts.program = "/bin/sh";
  opts.args = {"-c", "exit 7"};
  auto seven = proc::spawn(opts);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->wait_for(5s).value()->code, 7);
}

namespace {

// A child started and dropped unreaped (-1 when it could not start), and
// whether the orphan reaper, which runs about once a second, took it in time.
pid_t dropped_child() {
  proc::SpawnOptions opts;
  opts.program = "/bin/true";
  auto child = proc::spawn(opts);
  return child ? child->pid() : -1;
}
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (platform::process::detail::read_stat(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  return !platform::process::detail::read_stat(pid);
}

}  // namespace

TEST(Process, DroppedChildIsReapedByTheOrphanReaper) {
  const pid_t pid = dropped_child();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(reaped_within(pid, 4s)) << "zombie " << pid << " left behind";
}

// A child this process forks by other means (system(), popen(), a test's own
// fork) stays in our group; its starter waits for it, and the reaper, running
// for a dropped Child meanwhile, must leave its exit status to that wait.
TEST(Process, TheReaperLeavesAChildForkedBesideTheSpawner) {
  const pid_t forked = ::fork();
  if (forked == 0) ::_exit(7);
  ASSERT_GT(forked, 0);
  auto is_zombie = [](pid_t pid) {
    auto st = platform::process::detail::read_stat(pid);
    return st && st->dead();
  };
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!is_zombie(forked) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(is_zombie(forked));
  // Reaped by the next round of the reaper, which sees both zombies at once.
  const pid_t dropped = dropped_child();
  ASSERT_GT(dropped, 0);
  ASSERT_TRUE(reaped_within(dropped, 5s)) << "zombie " << dropped << " left behind";
  int status = 0;
  ASSERT_EQ(::waitpid(forked, &status, WNOHANG), forked) << std::strerror(errno);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(KillGroup, ReleasingTheLastHolderKillsShellAndItsChildren) {
  auto group = proc::KillGroup::create().value();
  proc::SpawnOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", "sleep 1000 & sleep 1000"};
  opts.group = group;
  auto sh = proc::spawn(opts);
  ASSERT_TRUE(sh) << sh.error();
  opts.group.reset();

  // Both sleeps (the shell may have become the second one) in the child's group.
  std::vector<Key> members;
  auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    members.clear();
    int sleeps = 0;
    for (auto& e : platform::process::detail::scan_proc()) {
      if (e.pgid != sh->pid()) continue;
      members.push_back({e.pid, e.start});
      std::ifstream comm("/proc/" + std::to_string(e.pid) + "/comm");
      std::string name;
      comm >> name;
      sleeps += name == "sleep";
    }
    if (sleeps == 2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the sleeps did not start";
    std::this_thread::sleep_for(5ms);
  }

  auto other_holder = group;
  group.reset();
  EXPECT_TRUE(survivors_after(members, 50ms).size() == members.size()) << "a remaining holder keeps them";
  other_holder.reset();
  EXPECT_EQ(survivors_after(members), std::vector<pid_t>{});
  EXPECT_EQ(sh->wait()->signal, SIGKILL);
}

TEST(KillGroup, KillsDescendantsThatLeftTheGroupEvenAfterTheirParentDied) {
  auto group = proc::KillGroup::create().value();
  // root -> middle (own session, ends after 2.5 s) -> leaf (own group).
  ProcTree t = start_tree({"keep", "setsid,exit:2500", "setpgid"}, group);
  ASSERT_EQ(t.members.size(), 3u);
  EXPECT_NE(t.pgids[1], t.pgids[0]);
  EXPECT_NE(t.pgids[2], t.pgids[1]);
  // Once the middle has gone the leaf is reparented to us, outside every group
  // of the tree: only what was recorded about it while its parent lived ties it to us.
  ASSERT_EQ(survivors_after({t.members[1]}, 5s), std::vector<pid_t>{});
  auto leaf = platform::process::detail::read_stat(t.members[2].first);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->ppid, ::getpid());

  group.reset();
  EXPECT_EQ(survivors_after(t.members), std::vector<pid_t>{});
  EXPECT_EQ(t.root.wait()->signal, SIGKILL);
}

// A run whose program has ended and been reaped before its group is let go:
// whatever it left running, in its group or out of it, still ends with the group.
TEST(KillGroup, WhatAnEndedProgramLeftRunningEndsWithTheGroup) {
  struct Case {
    const char* what;
    std::vector<std::string> levels;
  } cases[] = {
      {"a child left in the program's group", {"keep,exit:100", "keep"}},
      // Reparented to us outside every group of the tree: found through the
      // lineage recorded while the program lived (the survey runs each second).
      {"a child in a group of its own", {"keep,exit:2500", "setpgid"}},
      {"a grandchild in a session of its own", {"keep,exit:2500", "keep", "setsid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto group = proc::KillGroup::create().value();
    ProcTree t = start_tree(c.levels, group);
    ASSERT_EQ(t.members.size(), c.levels.size());
    auto ended = t.root.wait();
    ASSERT_TRUE(ended && ended->code == 0);
    std::vector<Key> left(t.members.begin() + 1, t.members.end());
    ASSERT_EQ(survivors_after(left, 0ms).size(), left.size());
    group.reset();
    EXPECT_EQ(survivors_after(left), std::vector<pid_t>{});
  }
}

TEST(KillTree, KillsAThreeLevelTreeWhoseLevelsLeftTheGroup) {
  ProcTree t = start_tree({"keep", "setsid", "setpgid"});
  ASSERT_EQ(t.members.size(), 3u);
  // The usual shape: one thread waits for the child while another kills it.
  util::Result<proc::ExitStatus> waited = util::fail("not waited");
  std::thread waiter([&] { waited = t.root.wait(); });
  auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(proc::kill_tree(t.root));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  waiter.join();
  EXPECT_EQ(survivors_after(t.members, 0ms), std::vector<pid_t>{});
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(waited->signal, SIGKILL);
}

TEST(KillTree, ByPidLeavesUnrelatedProcessesAlone) {
  ProcTree bystander = start_tree({"keep"});
  ProcTree t = start_tree({"keep", "keep", "setpgid"});
  ASSERT_TRUE(proc::kill_tree_pid(t.root.pid()));
  EXPECT_EQ(survivors_after(t.members, 0ms), std::vector<pid_t>{});
  EXPECT_TRUE(alive(bystander.members[0]));
  EXPECT_FALSE(proc::kill_tree_pid(::getpid()));
  ASSERT_TRUE(proc::kill_tree(bystander.root));
  EXPECT_EQ(t.root.wait()->signal, SIGKILL);
  EXPECT_EQ(bystander.root.wait()->signal, SIGKILL);
}

TEST(Process, FindProgramOnPath) {
  ScratchDir dir("path");
  auto a = dir / "a", b = dir / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b / "tool-dir");
  testing_support::write_file(a / "tool", "#!/bin/sh\n");  // not executable
  testing_support::write_file(b / "tool", "#!/bin/sh\n");
  std::filesystem::permissions(b / "tool", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(a / "tool-dir");
  platform::env::Environment env{{"PATH", ":" + a.string() + "::" + b.string()}};

  EXPECT_EQ(proc::find_program("tool", &env), b / "tool");
  EXPECT_EQ(proc::find_program("tool-dir", &env), std::nullopt);
  EXPECT_EQ(proc::find_program("missing", &env), std::nullopt);
  EXPECT_EQ(proc::find_program((b / "tool").string(), &env), b / "tool");
  EXPECT_EQ(proc::find_program((a / "tool").string(), &env), std::nullopt);
  EXPECT_TRUE(proc::find_program("sh"));
}

TEST(RunWithTimeout, CollectsBothStreamsFeedsInputAndCapsOutput) {
  proc::SpawnOptions opts;
  opts.program = peer_program("proc_probe");

  // Far more than a pipe holds on both streams at once: no deadlock.
  opts.args = {"--flood", "1000000"};
  auto flood = proc::run_with_timeout(opts, 10s);
  ASSERT_TRUE(flood) << flood.error();
  EXPECT_TRUE(flood->status.success());
  EXPECT_EQ(flood->stdout_text.size(), 1000000u);
  EXPECT_EQ(flood->stderr_text.size(), 1000000u);

  auto capped = proc::run_with_timeout(opts, 10s, 1000);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->status.success());
  EXPECT_EQ(capped->stdout_text.size(), 1000u);
  EXPECT_EQ(capped->stderr_text.size(), 1000u);

  std::string input(3'000'000, 'y');
  opts.args = {"--cat"};
  auto echoed = proc::run_with_timeout(opts, 10s, 16 << 20, input);
  ASSERT_TRUE(echoed);
  EXPECT_FALSE(echoed->timed_out);
  EXPECT_EQ(echoed->stdout_text, input);
}

TEST(RunWithTimeout, KillsTheTreeAtTheLimitAndDoesNotWaitForLeftovers) {
  proc::SpawnOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", "echo started; sleep 1000 & sleep 1000"};
  auto begun = std::chrono::steady_clock::now();
  auto slow = proc::run_with_timeout(opts, 300ms);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->stdout_text, "started\n");
  EXPECT_EQ(slow->status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);

  // The shell ends at once but leaves a child holding the pipes.
  auto group = proc::KillGroup::create().value();
  opts.group = group;
  opts.args = {"-c", "echo done; sleep 1000 &"};
  begun = std::chrono::steady_clock::now();
  auto quick = proc::run_with_timeout(opts, 20s);
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->stdout_text, "done\n");
  EXPECT_TRUE(quick->status.success());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
}

TEST(Process, ANewSessionLeadsItsGroupHasNoTerminalAndDiesWithItsKillGroup) {
  auto group = proc::KillGroup::create().value();
  proc::SpawnOptions opts;
  opts.program = "/bin/sh";
  // Field 6 of /proc/self/stat is the session, 7 the controlling terminal (0: none).
  opts.args = {"-c", "read -r a b c d e f g rest < /proc/$$/stat; echo \"$e $f $g\"; exec sleep 1000"};
  opts.stdout_mode = proc::Stdio::Pipe;
  opts.new_session = true;
  opts.group = group;
  auto sh = proc::spawn(opts);
  ASSERT_TRUE(sh) << sh.error();
  opts.group.reset();
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(sh->stdout_fd(), &c, 1) == 1) line += c;
  auto pid = std::to_string(sh->pid());
  EXPECT_EQ(line, pid + " " + pid + " 0\n");  // group leader, session leader, no terminal
  group.reset();
  EXPECT_EQ(sh->wait()->signal, SIGKILL);
}
