// git status and git diff on a repository of real source text: the C and C++
// headers this machine's packages install, committed over many revisions of
// real-looking edits and packed with `git gc --aggressive` (a deltified pack,
// as a project's clone has), side by side with the git command line doing the
// same work in the same run. The whole answers are compared, row by row and
// patch byte for patch byte. Figures print; nothing fails.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "git/diff.hpp"
#include "git/status.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "common.hpp"
#include "git_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_common::median;
using bench_common::ms_since;

// Files of the repository, revisions after the first, files each revision edits.
constexpr int kFiles = 5000, kRevisions = 40, kEditsPerRevision = 150;
// The working-tree changes of the busy case.
constexpr int kChanged = 1000, kUntracked = 1000;

std::optional<std::string> git_out(const fs::path& dir, std::vector<std::string> args) {
  namespace process = platform::process;
  process::SpawnOptions o;
  o.program = process::find_program("git").value_or("/usr/bin/git");
  o.args = std::move(args);
  auto env = platform::env::child_environment();
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  o.env = std::move(env);
  o.cwd = dir;
  o.stdout_mode = process::Stdio::Pipe;
  o.stderr_mode = process::Stdio::Pipe;
  auto r = process::run_with_timeout(o, std::chrono::minutes(10), 512 * 1024 * 1024);
  if (!r || !r->status.success()) return std::nullopt;
  return std::move(r->stdout_text);
}

// Made once per run; "ok" false (with the script's error printed) where the
// machine has too few headers or git failed.
struct RealSourceRepo {
  fs::path root, repo;
  bool ok = false;
  RealSourceRepo() {
    auto pattern = (fs::temp_directory_path() / "orvane-git-real-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    root = pattern;
    repo = root / "repo";
    fs::create_directories(repo);
    // The files: every text header of 1 to 256 KB under /usr/include, sorted
    // by name, the first kFiles of a fixed stride through them; the rest of
    // the list, later, as the untracked files of the busy case.
    const std::string script = fmt::format(R"SH(
find /usr/include -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.tcc' \) -size +1k -size -256k | LC_ALL=C sort > ../all.txt
total=$(wc -l < ../all.txt)
[ "$total" -ge {files} ] || {{ echo "only $total headers under /usr/include" >&2; exit 1; }}
awk -v n={files} -v t="$total" 'BEGIN{{s=int(t/n); if(s<1)s=1}} (NR-1)%s==0 && c<n {{print; c++; next}} {{print > "../rest.txt"}}' ../all.txt > ../tracked.txt
git init -q -b main .
git config gc.auto 0
while IFS= read -r f; do d=src${{f#/usr/include}}; mkdir -p "$(dirname "$d")"; cp "$f" "$d"; done < ../tracked.txt
git add -A && git commit -q -m "import"
find src -type f | LC_ALL=C sort > ../files.txt
r=1
while [ $r -le {revisions} ]; do
  # Each revision edits files spread over the tree: drops a line in every
  # so many, doubles another, as a real change touches a few lines of each.
  awk -v r=$r -v k={edits} 'NR % 33 == r % 33 && c < k {{print; c++}}' ../files.txt | while IFS= read -r f; do
    awk -v r=$r 'NR % (17 + r % 5) == 0 {{next}} {{print}} NR % (29 + r % 7) == 0 {{print}}' "$f" > "$f.tmp" && mv "$f.tmp" "$f"
  done
  git commit -q -am "revision $r"
  r=$((r + 1))
done
git gc -q --aggressive
)SH",
                                           fmt::arg("files", kFiles), fmt::arg("revisions", kRevisions),
                                           fmt::arg("edits", kEditsPerRevision));
    ok = bench_git::sh(repo, script);
  }
  ~RealSourceRepo() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  // Changes every tenth line of kChanged tracked files and copies kUntracked
  // headers the repository lacks into a new folder.
  bool make_busy() const {
    return bench_git::sh(repo, fmt::format(R"SH(
awk 'NR % 5 == 0 && c < {changed} {{print; c++}}' ../files.txt | while IFS= read -r f; do
  awk 'NR % 10 == 0 {{print "/* changed */ " $0; next}} {{print}}' "$f" > "$f.tmp" && mv "$f.tmp" "$f"
done
mkdir -p extra
head -n {untracked} ../rest.txt | awk '{{print NR, $0}}' | while read -r n f; do cp "$f" "extra/$n-$(basename "$f")"; done
)SH",
                                                   fmt::arg("changed", kChanged), fmt::arg("untracked", kUntracked)));
  }
  bool make_clean() const { return bench_git::sh(repo, "git checkout -q -- . && rm -rf extra && git status -s >/dev/null"); }
};

RealSourceRepo& real_repo() {
  static RealSourceRepo repo;
  return repo;
}

// path -> (status word, additions, deletions); -1 for a count left out.
using Rows = std::map<std::string, std::tuple<std::string, long, long>>;

Rows our_rows(const git::GitStatus& s) {
  Rows rows;
  auto add = [&](const std::vector<git::GitFileEntry>& list, const char* side) {
    for (const auto& e : list)
      rows[fmt::format("{} {}", side, e.path)] = {e.status, e.additions ? long(*e.additions) : -1,
                                                  e.deletions ? long(*e.deletions) : -1};
  };
  add(s.staged, "staged");
  add(s.unstaged, "unstaged");
  add(s.untracked, "untracked");
  return rows;
}

// git's answer to the same question: the porcelain status, both numstats,
// and an untracked file's lines as git counts an added file's.
std::optional<Rows> git_rows(const fs::path& repo) {
  auto status = git_out(repo, {"status", "--porcelain=v2", "-uall", "-z"});
  auto unstaged = git_out(repo, {"diff", "--numstat", "-z"});
  auto staged = git_out(repo, {"diff", "--cached", "--numstat", "-z"});
  if (!status || !unstaged || !staged) return std::nullopt;
  Rows rows;
  auto word = [](char c) -> std::string {
    switch (c) {
      case 'D': return "deleted";
      case 'R': return "renamed";
      case 'A': return "added";
      case 'T': return "typechange";
      default: return "modified";
    }
  };
  std::string_view rest = *status;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view rec = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (rec.starts_with("? ")) {
      std::string path(rec.substr(2));
      long lines = -1;
      std::error_code ec;
      if (fs::file_size(repo / path, ec) <= 1'048'576 && !ec) {
        std::FILE* f = std::fopen((repo / path).c_str(), "rb");
        if (f) {
          char buf[65536];
          std::size_t n;
          lines = 0;
          char last = '\n';
          while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            lines += std::count(buf, buf + n, '\n');
            last = buf[n - 1];
          }
          if (last != '\n') ++lines;
          std::fclose(f);
        }
      }
      rows["untracked " + path] = {"added", lines, lines < 0 ? -1 : 0};
    } else if (rec.starts_with("1 ")) {
      // 1 XY sub mH mI mW hH hI path
      std::size_t at = 0;
      for (int field = 0; field < 8; ++field) at = rec.find(' ', at) + 1;
      std::string path(rec.substr(at));
      if (rec[2] != '.') rows["staged " + path] = {word(rec[2]), -1, -1};
      if (rec[3] != '.') rows["unstaged " + path] = {word(rec[3]), -1, -1};
    }
  }
  auto counts = [&](std::string_view text, const char* side) {
    while (!text.empty()) {
      auto end = text.find('\0');
      std::string_view rec = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      auto t1 = rec.find('\t'), t2 = rec.find('\t', t1 + 1);
      if (t1 == std::string_view::npos || t2 == std::string_view::npos) continue;
      auto it = rows.find(fmt::format("{} {}", side, rec.substr(t2 + 1)));
      if (it == rows.end() || rec[0] == '-') continue;
      std::get<1>(it->second) = std::stol(std::string(rec.substr(0, t1)));
      std::get<2>(it->second) = std::stol(std::string(rec.substr(t1 + 1, t2 - t1 - 1)));
    }
  };
  counts(*unstaged, "unstaged");
  counts(*staged, "staged");
  return rows;
}

void status_against_git(benchmark::State& state, bool busy) {
  auto& real = real_repo();
  if (!real.ok) return state.SkipWithError("could not build the repository of real source text");
  if (!(busy ? real.make_busy() : real.make_clean())) return state.SkipWithError("could not change the tree");
  const std::vector<std::vector<std::string>> git_runs = {
      {"status", "--porcelain=v2", "-uall"}, {"diff", "--numstat"}, {"diff", "--cached", "--numstat"}};
  std::optional<git::GitStatus> last;
  auto ours = [&] {
    auto s = git::read_status(real.repo.string());
    if (!s) return false;
    last = std::move(*s);
    return true;
  };
  auto theirs = [&] {
    for (const auto& args : git_runs)
      if (!git_out(real.repo, args)) return false;
    return true;
  };
  if (!ours() || !theirs()) return state.SkipWithError("the first run failed");
  if (!bench_git::alternate(state, ours, theirs, "git_status_and_numstat_median_ms")) return;
  auto expected = git_rows(real.repo);
  Rows got = our_rows(*last);
  std::size_t differ = 0;
  if (expected) {
    for (const auto& [key, value] : *expected)
      if (auto it = got.find(key); it == got.end() || it->second != value) ++differ;
    for (const auto& [key, value] : got)
      if (!expected->contains(key)) ++differ;
  }
  if (!expected || differ) state.SetLabel(fmt::format("{} rows differ from git's answer", expected ? differ : got.size()));
  state.counters["rows"] = double(got.size());
  state.counters["rows_differing_from_git"] = double(expected ? differ : got.size());
}

// 5,000 real headers in a packed history of 41 revisions, clean.
void BM_GitStatusRealSourceClean(benchmark::State& state) { status_against_git(state, false); }
BENCHMARK(BM_GitStatusRealSourceClean)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

// The same with 1,000 tracked files changed (every tenth line) and 1,000
// untracked headers.
void BM_GitStatusRealSourceBusy(benchmark::State& state) { status_against_git(state, true); }
BENCHMARK(BM_GitStatusRealSourceBusy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

// The diff of the largest tracked header with every tenth line changed,
// beside `git diff -- FILE`: the whole patch compared byte for byte.
void BM_GitDiffRealSourceFile(benchmark::State& state) {
  auto& real = real_repo();
  if (!real.ok) return state.SkipWithError("could not build the repository of real source text");
  if (!real.make_clean()) return state.SkipWithError("could not clean the tree");
  std::string file;
  std::uintmax_t largest = 0;
  for (const auto& e : fs::recursive_directory_iterator(real.repo / "src"))
    if (e.is_regular_file() && e.file_size() > largest) {
      largest = e.file_size();
      file = fs::relative(e.path(), real.repo).string();
    }
  if (!bench_git::sh(real.repo, fmt::format("awk 'NR % 10 == 0 {{print \"/* changed */ \" $0; next}} {{print}}' '{0}' > "
                                            "'{0}.tmp' && mv '{0}.tmp' '{0}'",
                                            file)))
    return state.SkipWithError("could not change the file");
  const std::vector<std::string> git_args = {"-c", "core.abbrev=7", "diff", "--no-color", "--", file};
  std::string ours;
  auto our_diff = [&] {
    auto text = git::collect_diff(real.repo.string(), file, false);
    if (!text) return false;
    ours = std::move(*text);
    return true;
  };
  auto git_diff = [&] { return git_out(real.repo, git_args).has_value(); };
  if (!bench_git::alternate(state, our_diff, git_diff, "git_diff_median_ms")) return;
  auto theirs = git_out(real.repo, git_args);
  const bool same = theirs && *theirs == ours;
  if (!same) state.SetLabel("the patch differs from git's");
  state.counters["file_KiB"] = double(largest) / 1024;
  state.counters["patch_matches_git"] = same ? 1 : 0;
  real.make_clean();
}
BENCHMARK(BM_GitDiffRealSourceFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace
