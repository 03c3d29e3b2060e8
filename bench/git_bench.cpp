// The git read side on a generated repository, side by side with the git
// command line on the same tree in the same run. Figures print; nothing fails.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <git2.h>
#include <fmt/format.h>

#include "git/diff.hpp"
#include "git/repo.hpp"
#include "git/status.hpp"
#include "git/tree.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "common.hpp"
#include "git_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_common::ms_since;
bool run_git(const fs::path& dir, std::vector<std::string> args, std::string* out = nullptr) {
  namespace process = platform::process;
  process::SpawnOptions o;
  o.program = process::find_program("git").value_or("/usr/bin/git");
  o.args = {"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "-c", "init.defaultBranch=main",
            "-c", "commit.gpgsign=false"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto env = platform::env::child_environment();
  const std::string no_user = "GIT_CONFIG_GLOBAL", no_system = "GIT_CONFIG_NOSYSTEM";
  env.insert_or_assign(no_user, std::string("/dev/null"));
  env.insert_or_assign(no_system, std::string("1"));
  o.env = std::move(env);
  o.cwd = dir;
  o.stdout_mode = process::Stdio::Pipe;
  o.stderr_mode = process::Stdio::Pipe;
  auto r = process::run_with_timeout(o, std::chrono::minutes(10), 512 * 1024 * 1024);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "[bench] git %s failed: %s\n", args.empty() ? "" : args.back().c_str(),
                 r ? r->stderr_text.c_str() : r.error().c_str());
    return false;
  }
  if (out) *out = std::move(r->stdout_text);
  return true;
}

using bench_common::put;

constexpr const char* kLargeFile = "large.h";

// `folders` x 20 folders of 50 files tracked (50 of them: 50,000 files), 2,000
// of them modified, 5,000 small untracked files, and a 4.2 MB file of real
// source text committed as it is (the diff benchmark changes it and puts it
// back). Made once per run.
struct BigRepo {
  fs::path root;
  fs::path repo;
  std::string large;  // kLargeFile as committed
  bool ok = false;
  explicit BigRepo(int folders) {
    auto pattern = (fs::temp_directory_path() / "orvane-git-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    root = pattern;
    repo = root / "repo";
    fs::create_directories(repo);
    if (!run_git(repo, {"init", "-q"})) return;
    int n = 0;
    for (int a = 0; a < folders; ++a)
      for (int b = 0; b < 20; ++b)
        for (int f = 0; f < 50; ++f, ++n)
          put(file(a, b, f), fmt::format("line one of {}\nline two\nline three\n", n));
    large = bench_git::header_text(4'200'000);
    if (large.empty()) return;
    put(repo / kLargeFile, large);
    // Packed, as git's own automatic housekeeping leaves a repository of this size.
    if (!run_git(repo, {"add", "-A"}) || !run_git(repo, {"-c", "gc.auto=0", "commit", "-q", "-m", "tree"}) || !run_git(repo, {"gc", "-q"}))
      return;
    for (int i = 0; i < 2000; ++i) put(file(i % 50, (i / 50) % 20, i / 1000), "changed\nline two\nline three\nmore\n");
    for (int i = 0; i < 5000; ++i)
      put(repo / (fmt::format("d{}", i % 50)) / (fmt::format("new{}", i % 7)) / (fmt::format("u{}.txt", i)),
            fmt::format("untracked {}\n", i));
    ok = true;
  }
  ~BigRepo() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  fs::path file(int a, int b, int f) const {
    return repo / (fmt::format("d{}", a)) / (fmt::format("s{}", b)) / (fmt::format("f{}.txt", f));
  }
};

BigRepo& big_repo() {
  static BigRepo repo(50);
  return repo;
}

BigRepo& huge_repo() {
  static BigRepo repo(200);
  return repo;
}

BigRepo& repo_of(std::int64_t thousand_files) { return thousand_files >= 200 ? huge_repo() : big_repo(); }

// The fastest and slowest of `v` as fractions of its median.
void put_spread(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  if (v.empty()) return;
  double m = bench_common::median(v);
  state.counters[name + "_min_of_median"] = *std::min_element(v.begin(), v.end()) / m;
  state.counters[name + "_max_of_median"] = *std::max_element(v.begin(), v.end()) / m;
}

// Times `ours` (the benchmark's manual time) and the git command lines in
// `git_runs`, run one after the other as git's share of the same work, on the
// same repository, alternating once each per iteration; medians, the ratio
// ours/git in that unit, and the spread of each side and of the ratio.
template <class Ours>
void against_git(benchmark::State& state, const fs::path& repo, const std::vector<std::vector<std::string>>& git_runs,
                 const char* git_counter, Ours&& ours) {
  auto run_all = [&] {
    for (const auto& args : git_runs)
      if (!run_git(repo, args)) return false;
    return true;
  };
  // Warm the caches on both sides first.
  if (!ours() || !run_all()) return state.SkipWithError("the first run failed");
  std::vector<double> mine, theirs, ratios;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = ours();
    double t = ms_since(t0);
    state.SetIterationTime(t / 1000);
    mine.push_back(t);
    t0 = Clock::now();
    ok = run_all() && ok;
    theirs.push_back(ms_since(t0));
    ratios.push_back(mine.back() / theirs.back());
    if (!ok) return state.SkipWithError("a run failed");
  }
  double m = bench_common::median(mine), g = bench_common::median(theirs);
  state.counters["ours_median_ms"] = m;
  state.counters[git_counter] = g;
  state.counters["ratio_ours_over_git"] = m / g;
  put_spread(state, "ours", mine);
  put_spread(state, "git", theirs);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

int count_library_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  if (line->origin == GIT_DIFF_LINE_ADDITION || line->origin == GIT_DIFF_LINE_DELETION) ++*static_cast<long*>(payload);
  return 0;
}

// The whole answer the way it was made before the raw-byte counts: the status
// list, then one narrowed index-to-working-tree diff with line callbacks for
// the modified rows, then the untracked files' lines.
bool library_path(const fs::path& repo_dir) {
  auto repo = git::open_repo(repo_dir.string());
  if (!repo) return false;
  git_status_options status_options = GIT_STATUS_OPTIONS_INIT;
  status_options.flags |= GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* list = nullptr;
  if (git_status_list_new(&list, repo->get(), &status_options) != 0) return false;
  std::vector<std::string> modified, untracked;
  for (std::size_t i = 0, n = git_status_list_entrycount(list); i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list, i);
    if (e->index_to_workdir && e->index_to_workdir->status == GIT_DELTA_MODIFIED)
      modified.push_back(e->index_to_workdir->old_file.path);
    if (e->index_to_workdir && e->index_to_workdir->status == GIT_DELTA_UNTRACKED)
      untracked.push_back(e->index_to_workdir->old_file.path);
  }
  git_status_list_free(list);
  std::vector<const char*> paths;
  for (auto& p : modified) paths.push_back(p.c_str());
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.pathspec.strings = const_cast<char**>(paths.data());
  options.pathspec.count = paths.size();
  options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  git_diff* diff = nullptr;
  if (git_diff_index_to_workdir(&diff, repo->get(), nullptr, &options) != 0) return false;
  long lines = 0;
  int rc = git_diff_foreach(diff, nullptr, nullptr, nullptr, count_library_line, &lines);
  git_diff_free(diff);
  for (auto& u : untracked) benchmark::DoNotOptimize(git::count_untracked_lines(repo_dir / u));
  return rc == 0;
}

void compare_with_git(benchmark::State& state, const fs::path& repo) {
  std::size_t rows = 0;
  // git needs its status, every untracked file listed, and both line counts
  // for what one answer holds.
  against_git(state, repo,
              {{"status", "--porcelain=v2", "-uall"}, {"diff", "--numstat"}, {"diff", "--cached", "--numstat"}},
              "git_status_and_numstat_median_ms", [&] {
                auto status = git::read_status(repo.string());
                if (status) rows = status->staged.size() + status->unstaged.size() + status->untracked.size();
                return status.has_value();
              });
  state.counters["rows"] = double(rows);
  // For reference: the status alone, which does less.
  auto t0 = Clock::now();
  if (run_git(repo, {"status", "--porcelain"})) state.counters["git_status_alone_ms"] = ms_since(t0);
  // For reference, in the same run: the answer made as before, its counts
  // from the library's own working-tree diff of the modified rows.
  std::vector<double> library_ms;
  for (int i = 0; i < 3; ++i) {
    t0 = Clock::now();
    if (!library_path(repo)) break;
    library_ms.push_back(ms_since(t0));
  }
  if (!library_ms.empty()) state.counters["before_library_diff_median_ms"] = bench_common::median(library_ms);
  // git lstat()s the index in parallel; libgit2 scans on one thread.
  t0 = Clock::now();
  if (run_git(repo, {"-c", "core.preloadIndex=false", "status", "--porcelain"}))
    state.counters["git_one_thread_ms"] = ms_since(t0);
}

// Argument: thousands of tracked files (50 or 200), 5,000 of them untracked.
void BM_GitStatusAgainstGit(benchmark::State& state) {
  auto& big = repo_of(state.range(0));
  if (!big.ok) return state.SkipWithError("could not generate the repository");
  compare_with_git(state, big.repo);
}
BENCHMARK(BM_GitStatusAgainstGit)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// 10,000 untracked files in the 50,000-file repository.
void BM_GitStatus10kUntracked(benchmark::State& state) {
  auto& big = big_repo();
  if (!big.ok) return state.SkipWithError("could not generate the repository");
  for (int i = 0; i < 5000; ++i)
    put(big.repo / "more" / (fmt::format("m{}", i % 40)) / (fmt::format("u{}.txt", i)), fmt::format("more {}\n", i));
  compare_with_git(state, big.repo);
  std::error_code ec;
  fs::remove_all(big.repo / "more", ec);
}
BENCHMARK(BM_GitStatus10kUntracked)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_GitStatusWith200UntrackedMiBFiles(benchmark::State& state) {
  auto& big = big_repo();
  if (!big.ok) return state.SkipWithError("could not generate the repository");
  std::string mib;
  for (int i = 0; mib.size() < 1'048'576; ++i) mib += fmt::format("untracked line {}\n", i);
  mib.resize(1'048'576);  // exactly 1 MiB: still read and counted
  for (int i = 0; i < 200; ++i) put(big.repo / "large" / (fmt::format("m{}.txt", i)), mib);
  compare_with_git(state, big.repo);
  std::error_code ec;
  fs::remove_all(big.repo / "large", ec);
}
BENCHMARK(BM_GitStatusWith200UntrackedMiBFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_GitTreeStatus30Levels(benchmark::State& state) {
  auto& big = big_repo();
  if (!big.ok) return state.SkipWithError("could not generate the repository");
  std::vector<git::GitTreeLevel> levels;
  levels.push_back({big.repo.string(), {}, {}});
  for (int a = 0; a < 50; ++a) {
    levels[0].files.push_back(fmt::format("d{}", a));
    levels[0].directories.push_back(fmt::format("d{}", a));
  }
  for (int a = 0; a < 29; ++a) {
    git::GitTreeLevel level{(big.repo / (fmt::format("d{}", a))).string(), {}, {}};
    for (int b = 0; b < 20; ++b) {
      level.files.push_back(fmt::format("s{}", b));
      level.directories.push_back(fmt::format("s{}", b));
    }
    levels.push_back(std::move(level));
  }
  auto admit = [](const std::string& p) -> util::Result<fs::path> { return fs::path(p); };
  std::size_t colored = 0;
  for (auto _ : state) {
    auto tree = git::collect_tree_status(levels, admit);
    colored = 0;
    for (auto& [path, map] : tree.file_colors) colored += map.size();
    benchmark::DoNotOptimize(tree);
  }
  state.counters["levels"] = double(levels.size());
  state.counters["colored"] = double(colored);
}
BENCHMARK(BM_GitTreeStatus30Levels)->Unit(benchmark::kMillisecond)->Iterations(5);

using bench_common::status_kib;

// Whether `ours` is git's whole patch of one changed file up to where
// git_diff's contract cuts its answer: the same lines, a hunk header's
// trailing blanks aside (the library trims a function name before it cuts it
// to 80 bytes, git after; `blank_headers` counts them), then the notice just
// where git's next piece would not have fitted: the pieces the library prints
// (the file header whole, then each hunk header and each hunk line) are kept
// while the text so far, plus the piece's content, plus one stays within
// MAX_DIFF_TEXT_BYTES. A hunk line's content is the line without its origin
// character, so it costs its own length; a header one more than its own.
bool git_patch_to_the_cut(std::string_view ours, std::string_view patch, std::size_t* blank_headers) {
  const bool cut = ours.ends_with(git::kDiffTruncatedNotice);
  if (cut) ours.remove_suffix(git::kDiffTruncatedNotice.size());
  auto next_line = [](std::string_view& text) {
    const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end);
    return line;
  };
  auto trimmed = [](std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
  };
  *blank_headers = 0;
  const std::size_t kept = ours.size();
  while (!ours.empty()) {
    if (patch.empty()) return false;
    std::string_view mine = next_line(ours), theirs = next_line(patch);
    if (mine == theirs) continue;
    if (!mine.starts_with("@@ ") || !theirs.starts_with("@@ ") || trimmed(mine) != trimmed(theirs)) return false;
    ++*blank_headers;
  }
  if (!cut) return patch.empty();
  if (patch.empty() || patch.starts_with("diff --git ")) return false;
  const std::string_view piece = next_line(patch);
  const bool has_origin = piece[0] == ' ' || piece[0] == '+' || piece[0] == '-';
  // A hunk header the library would print with trailing blanks costs it
  // more than git's, so only one of hunk lines is held to the exact bound.
  return kept + (has_origin ? piece.size() : piece.size() + 1) > git::MAX_DIFF_TEXT_BYTES || !has_origin;
}

// One 4.2 MB file of real source text (C headers) with every tenth line
// changed, in a packed repository of 50,000 or 200,000 files (the argument,
// in thousands), beside `git diff -- FILE`, the sides alternating. The patch
// is 4.4 MB, past the 2 MiB at which git_diff's contract cuts its
// answer with a notice, so the whole answer is compared with git's whole
// patch cut by the same rule, line for line.
void BM_GitDiff4MBSourceFile(benchmark::State& state) {
  auto& big = repo_of(state.range(0));
  if (!big.ok) return state.SkipWithError("could not generate the repository");
  std::string after;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < big.large.size();) {
    std::size_t end = big.large.find('\n', at) + 1;
    if (++lines % 10 == 0) after += "/* changed */ ";
    after.append(big.large, at, end - at);
    at = end;
  }
  put(big.repo / kLargeFile, after);
  long peak_extra_kib = 0;
  std::string ours;
  // The library abbreviates ids to seven digits; git, left to itself, to more in a large repository.
  const std::vector<std::string> git_args = {"-c", "core.abbrev=7", "diff", "--no-color", "--", kLargeFile};
  auto our_diff = [&] {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
    long base = status_kib("VmRSS:");
    auto text = git::collect_diff(big.repo.string(), kLargeFile, false);
    peak_extra_kib = std::max(peak_extra_kib, status_kib("VmHWM:") - base);
    if (text) ours = std::move(*text);
    return text.has_value();
  };
  auto git_diff = [&] { return run_git(big.repo, git_args); };
  // Warm the caches on both sides first.
  if (!our_diff() || !git_diff()) return state.SkipWithError("the first run failed");
  if (!bench_git::alternate(state, our_diff, git_diff, "git_diff_median_ms")) return;
  std::string theirs;
  std::size_t blank_headers = 0;
  const bool same = run_git(big.repo, git_args, &theirs) && git_patch_to_the_cut(ours, theirs, &blank_headers);
  state.SetLabel(fmt::format("{}k files: ours {:.1f} ms, git diff -- FILE {:.1f} ms, ratio {:.2f} [{:.2f}-{:.2f}]; {}",
                             state.range(0), state.counters["ours_median_ms"].value,
                             state.counters["git_diff_median_ms"].value, state.counters["ratio_ours_over_git"].value,
                             state.counters["ratio_min"].value, state.counters["ratio_max"].value,
                             same ? "answer = git's patch cut at 2 MiB" : "THE ANSWER DIFFERS from git's patch cut at 2 MiB"));
  state.counters["file_MB"] = double(after.size()) / 1e6;
  state.counters["answer_matches_git"] = same ? 1 : 0;
  state.counters["answer_bytes"] = double(ours.size());
  state.counters["git_patch_bytes"] = double(theirs.size());
  state.counters["hunk_headers_differing_in_trailing_blanks"] = double(blank_headers);
  state.counters["peak_extra_MiB"] = double(peak_extra_kib) / 1024;
  put(big.repo / kLargeFile, big.large);
}
BENCHMARK(BM_GitDiff4MBSourceFile)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace
