// The git write side beside the git command line on the same data in the
// same run: staging 2,000 modified files, and a pull fast-forwarding 1,000
// commits through file:// and through a loopback smart-HTTP origin. Figures
// print; nothing fails.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "git/index.hpp"
#include "git/remote.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

#include "git_fixture.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;

using bench_common::ms;
using bench_git::sh;

// A temporary directory that lives as long as the benchmark function. If mkdtemp fails, root stays
// empty and the destructor removes nothing.
struct GitScratch {
  fs::path root;
  GitScratch() {
    auto pattern = (fs::temp_directory_path() / "orvane-git-write-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data())) root = pattern;
  }
  ~GitScratch() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// Times our staging and then git's on the same repository. Both must start with 2,000 files
// changed on disk and none staged, which is why a reset follows each timing.
void BM_GitStage2000ModifiedFiles(benchmark::State& state) {
  GitScratch s;
  auto repo = s.root / "repo";
  std::vector<std::string> files;
  // Must give the same paths as the shell loops below: i = 45 is d5/f45.txt, with 100 files in
  // each directory.
  for (int i = 0; i < 2000; ++i) files.push_back(fmt::format("d{}/f{}.txt", i % 20, i));
  // The last loop appends a line after the commit and does not add it, which leaves every file
  // modified but unstaged.
  if (!sh(s.root, "git init -q -b main repo && cd repo && for d in $(seq 0 19); do mkdir d$d; done && "
                  "i=0; while [ $i -lt 2000 ]; do echo \"line $i\" > d$((i % 20))/f$i.txt; i=$((i+1)); done && "
                  "git add -A && git commit -q -m base && "
                  "i=0; while [ $i -lt 2000 ]; do echo changed >> d$((i % 20))/f$i.txt; i=$((i+1)); done"))
    return state.SkipWithError("fixture");
  {
    // The list sits beside the repository, not in it, so git does not see it as an untracked file.
    // The block closes the stream, which flushes it before xargs reads it.
    std::ofstream list(s.root / "list");
    for (auto& f : files) list << f << '\n';
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // The command runs whole on the thread of synchronous commands: its time
    // is how long that thread is held.
    auto t0 = Clock::now();
    auto done = git::stage_paths(repo.string(), files);
    // The clock is read before the result is checked and before the reset, so neither counts.
    auto t = Clock::now() - t0;
    state.SetIterationTime(ms(t) / 1000);
    ours += ms(t);
    if (!done) return state.SkipWithError(done.error().c_str());
    // Puts the index back to the commit and leaves the files changed. Without it git add would
    // find its work already done.
    if (!sh(repo, "git reset -q")) return state.SkipWithError("reset");
    t0 = Clock::now();
    // The path is relative to the repository, and "--" ends the options. This figure includes
    // starting xargs and git, while ours is a call within the process.
    if (!sh(repo, "xargs git add -- < ../list")) return state.SkipWithError("git add");
    theirs += ms(Clock::now() - t0);
    // Clears what git staged, so the next iteration starts from the same state.
    if (!sh(repo, "git reset -q")) return state.SkipWithError("reset");
  }
  double n = double(state.iterations());
  state.counters["sync_thread_held_ms"] = ours / n;
  state.counters["git_add_ms"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_GitStage2000ModifiedFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// origin.git holds 1,000 commits more than `clone`; each iteration pulls into
// a fresh copy of the clone with us and with `git pull --ff-only`.
void pull_against_git(benchmark::State& state, bool http) {
  GitScratch s;
  std::string stream = "";
  // Builds a fast-import stream. Only the first commit names its parent, the existing main; later
  // ones continue from the branch tip. For i = 123 the message is "c3", and f23.txt gets the 13
  // bytes "revision 123" and a newline. Taking i % 10 keeps the message at one digit, so "data 3"
  // is right for every commit.
  for (int i = 0; i < 1000; ++i)
    stream += fmt::format("commit refs/heads/main\ncommitter Bench <bench@example.invalid> {} +0000\ndata 3\nc{}\n"
                          "{}M 100644 inline f{}.txt\ndata {}\nrevision {}\n\n",
                          1700000000 + i, i % 10, i == 0 ? "from refs/heads/main^0\n" : "", i % 50,
                          fmt::format("revision {}\n", i).size(), i);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // shell reads it.
  std::ofstream(s.root / "stream") << stream;
  // The clone is taken before fast-import runs, so it stays at the base commit and is 1,000
  // commits behind with nothing of its own, which a fast-forward needs.
  if (!sh(s.root, "git init -q -b main seed && cd seed && for i in $(seq 0 49); do echo base > f$i.txt; done && "
                  "git add -A && git commit -q -m base && cd .. && mkdir -p srv/owner && "
                  "git clone -q --bare seed srv/owner/repo.git && git clone -q srv/owner/repo.git clone && "
                  "git -C srv/owner/repo.git fast-import --quiet < stream && "
                  "git -C srv/owner/repo.git config http.receivepack true"))
    return state.SkipWithError("fixture");
  // Declared outside the branch so the server handle and its group last through the measuring
  // loop.
  process::Child server;
  std::shared_ptr<process::KillGroup> group;
  std::string url = "file://" + (s.root / "srv/owner/repo.git").string();
  if (http) {
    group = *process::KillGroup::create();
    process::SpawnOptions o;
    o.program = process::find_program("python3").value_or("/usr/bin/python3");
    // The login given here must be the one the credential helper in setup prints.
    o.args = {std::string(ORVANE_SOURCE_DIR) + "/tests/git/smart_http_server.py", (s.root / "srv").string(),
              "alice:secret", (s.root / "requests.log").string()};
    o.stdout_mode = process::Stdio::Pipe;
    o.group = group;
    auto child = process::spawn(o);
    if (!child) return state.SkipWithError(child.error().c_str());
    server = std::move(*child);
    // The server's first output line is taken as its port. The read blocks until that line is
    // written, and end of file also ends the loop.
    std::string port;
    char c;
    while (::read(server.stdout_fd(), &c, 1) == 1 && c != '\n') port += c;
    url = "http://127.0.0.1:" + port + "/owner/repo";
  }
  // Run before every iteration, since a pulled copy has nothing left to fetch. Both copies get the
  // same remote and credential helper. The doubled braces come out of fmt as single ones, and the
  // leading "!" makes git run the helper as a shell snippet.
  auto setup = fmt::format(
      "rm -rf ours theirs && cp -a clone ours && cp -a clone theirs && for r in ours theirs; do "
      "git -C $r config remote.origin.url '{}' && "
      "git -C $r config credential.helper '!f() {{ echo username=alice; echo password=secret; }}; f'; done",
      url);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    if (!sh(s.root, setup)) return state.SkipWithError("copy");
    // The copying above stays outside both timings.
    auto t0 = Clock::now();
    auto done = git::pull_fast_forward((s.root / "ours").string());
    auto t = Clock::now() - t0;
    state.SetIterationTime(ms(t) / 1000);
    ours += ms(t);
    if (!done) return state.SkipWithError(done.error().c_str());
    t0 = Clock::now();
    // Works on its own copy, so our pull has not already brought the commits in.
    if (!sh(s.root / "theirs", "git pull -q --ff-only origin main")) return state.SkipWithError("git pull");
    theirs += ms(Clock::now() - t0);
  }
  double n = double(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["git_pull_ms"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
}

void BM_GitPull1000CommitsFile(benchmark::State& state) { pull_against_git(state, false); }
void BM_GitPull1000CommitsHttp(benchmark::State& state) { pull_against_git(state, true); }
BENCHMARK(BM_GitPull1000CommitsFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_GitPull1000CommitsHttp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
