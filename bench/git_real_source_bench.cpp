// git status and git diff on a repository of real source text: the C and C++
// headers and the scripts this machine's packages install, at the head of a
// history of 80,000 commits of real-looking edits, packed with
// `git gc --aggressive` (a deltified pack, as a project's clone has), side by side with the git command line doing the
// same work in the same run. The whole answers are compared, row by row and
// patch byte for patch byte. Figures print; nothing fails.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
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
#include "util/utf8.hpp"
#include "common.hpp"
#include "git_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_common::median;
using bench_common::ms_since;

// The repository's shape: files of real source text at its head, commits of
// its history (one line of history, no merges), and the working-tree changes
// of the busy case.
constexpr int kFiles = 4800, kScripts = 600, kCommits = 80000;
constexpr int kChanged = 1000, kUntracked = 1000;
// The cached repository's folder; a new name whenever what it holds changes.
constexpr const char* kCacheName = "git-history-80k-v1";

// git in `dir`, reading no settings of this machine's.
platform::process::SpawnOptions git_options(const fs::path& dir, std::vector<std::string> args) {
  namespace process = platform::process;
  process::SpawnOptions o;
  o.program = process::find_program("git").value_or("/usr/bin/git");
  o.args = std::move(args);
  auto env = platform::env::child_environment();
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  o.env = std::move(env);
  o.cwd = dir;
  return o;
}

std::optional<std::string> git_out(const fs::path& dir, std::vector<std::string> args) {
  namespace process = platform::process;
  auto o = git_options(dir, std::move(args));
  o.stdout_mode = process::Stdio::Pipe;
  o.stderr_mode = process::Stdio::Pipe;
  auto r = process::run_with_timeout(o, std::chrono::minutes(10), 512 * 1024 * 1024);
  if (!r || !r->status.success()) return std::nullopt;
  return std::move(r->stdout_text);
}

// A fixed sequence of draws, so every build of the cache holds the same history.
struct Draws {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n ? std::size_t(next() % n) : 0; }
  double unit() { return double(next() >> 11) * 0x1.0p-53; }
  double gauss() { return std::sqrt(-2 * std::log(1 - unit())) * std::cos(6.283185307179586 * unit()); }
};

// Text a repository of source would hold: UTF-8, plain line feeds, no NUL,
// ending with a line feed.
bool plain_text(const std::string& text) {
  return !text.empty() && text.back() == '\n' && text.find_first_of(std::string_view("\r\0", 2)) == std::string::npos &&
         util::valid_utf8(text);
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.eof() && in.fail()) return std::nullopt;
  return plain_text(text) ? std::optional(std::move(text)) : std::nullopt;
}

// Source files of 1 to 256 KB under `root` with one of `suffixes`, sorted.
std::vector<fs::path> source_files(const fs::path& root, std::initializer_list<std::string_view> suffixes) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto size = it->file_size(ec);
    if (ec || size <= 1024 || size >= 256 * 1024) continue;
    auto ext = it->path().extension().string();
    if (std::find(suffixes.begin(), suffixes.end(), ext) != suffixes.end()) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Where a machine's file sits in the repository: a project keeps its files
// a few folders deep, so the folders past the third are folded into the name
// (/usr/include/c++/12/bits/x.h -> include/c++/12/bits-x.h).
std::string repo_path(const fs::path& file) {
  std::vector<std::string> parts;
  for (const auto& part : file.lexically_relative("/usr")) parts.push_back(part.string());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += i < 4 ? '/' : '-';
    out += parts[i];
  }
  return out;
}

struct SourceFile {
  std::string path;
  std::vector<std::string_view> lines;  // into `texts`, which outlive them
  double weight;                        // how often commits touch it
};

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end + 1));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The history as a fast-import stream, written to `out` as it is made: a
// first commit of two files in five, the others added one by one over the
// first nine tenths of the history, and each commit editing one to eight
// files (most one or two, some files far more often than others) in one to
// three places: lines dropped, lines taken from other real files put in or
// put in place of some, as a project's changes do. Files grow a little over
// the years. The blobs come first, each file's versions one after another,
// so that fast-import stores each as a delta of the one before (it deltifies
// a blob against the blob written just before it); the commits then name them
// by mark. False where a write failed.
class HistoryWriter {
 public:
  HistoryWriter(std::vector<SourceFile> files, std::vector<std::vector<std::string_view>> donors)
      : files_(std::move(files)), donors_(std::move(donors)) {}

  bool write(int fd) {
    fd_ = fd;
    struct Commit {
      std::int64_t when;
      std::string subject;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> touched;  // (file, version)
    };
    std::vector<Commit> commits(kCommits);
    std::vector<std::uint32_t> versions(files_.size(), 0);
    const std::size_t initial = files_.size() * 2 / 5;
    std::vector<double> reach;  // running sum of the weights of the files present
    for (std::size_t i = 0; i < initial; ++i) reach.push_back((reach.empty() ? 0 : reach.back()) + files_[i].weight);
    std::size_t present = initial;
    std::int64_t when = 1112911993;
    for (int c = 0; c < kCommits; ++c) {
      auto& commit = commits[std::size_t(c)];
      when += 60 + std::int64_t(draw_.below(7200));
      commit.when = when;
      auto touch = [&](std::size_t i) { commit.touched.emplace_back(std::uint32_t(i), versions[i]++); };
      if (c == 0) {
        for (std::size_t i = 0; i < initial; ++i) touch(i);
        commit.subject = "Initial import";
        continue;
      }
      // The files the history adds, spread evenly over its first nine tenths.
      const auto due = initial + std::size_t(double(files_.size() - initial) * c / (kCommits * 0.9));
      while (present < std::min(due, files_.size())) {
        reach.push_back(reach.back() + files_[present].weight);
        commit.subject = fmt::format("Add {}", fs::path(files_[present].path).filename().string());
        touch(present++);
      }
      std::size_t edits = 1;
      while (edits < 8 && draw_.unit() < 0.45) ++edits;
      for (std::size_t e = 0; e < edits; ++e) {
        auto at = std::upper_bound(reach.begin(), reach.end(), draw_.unit() * reach.back()) - reach.begin();
        auto i = std::min(std::size_t(at), present - 1);
        if (std::any_of(commit.touched.begin(), commit.touched.end(), [&](auto& t) { return t.first == i; })) continue;
        touch(i);
      }
      if (commit.subject.empty()) commit.subject = message(files_[commit.touched.front().first], commit.touched.size());
    }
    // Each file's versions: the real text first, then one edit per commit that touches it.
    std::vector<std::uint32_t> first_mark(files_.size());
    std::uint32_t mark = 1;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      first_mark[i] = mark;
      Draws draw{0x5eed0000 + i};
      for (std::uint32_t v = 0; v < versions[i]; ++v, ++mark) {
        if (v) edit(files_[i], draw);
        std::size_t size = 0;
        for (auto l : files_[i].lines) size += l.size();
        if (!put(fmt::format("blob\nmark :{}\ndata {}\n", mark, size))) return false;
        for (auto l : files_[i].lines)
          if (!put(l)) return false;
        if (!put("\n")) return false;
      }
      files_[i].lines = {};
    }
    for (const auto& commit : commits) {
      const auto who = draw_.below(40);
      const auto ident = fmt::format("Developer {0} <dev{0}@example.invalid> {1} +0000", who, commit.when);
      if (!put(fmt::format("commit refs/heads/main\nauthor {0}\ncommitter {0}\ndata {1}\n{2}\n", ident,
                           commit.subject.size() + 1, commit.subject)))
        return false;
      for (auto [i, v] : commit.touched)
        if (!put(fmt::format("M 100644 :{} {}\n", first_mark[i] + v, files_[i].path))) return false;
      if (!put("\n")) return false;
    }
    return put("done\n") && flush();
  }

 private:
  static constexpr std::array<std::string_view, 12> kVerbs = {
      "fix", "teach", "clean up", "simplify", "document", "avoid a leak in", "tighten", "refactor",
      "drop a stale check from", "handle an empty input in", "rename a helper in", "speed up"};

  std::string message(const SourceFile& f, std::size_t count) {
    auto stem = fs::path(f.path).stem().string();
    auto text = fmt::format("{}: {} {}", stem, kVerbs[draw_.below(kVerbs.size())], stem);
    if (count > 1) text += fmt::format(" and {} more", count - 1);
    return text;
  }

  // One to three places of the file, each given one of the changes below.
  void edit(SourceFile& f, Draws& draw) {
    const int places = 1 + (draw.unit() < 0.35) + (draw.unit() < 0.1);
    for (int p = 0; p < places; ++p) {
      auto& lines = f.lines;
      const auto at = draw.below(lines.size() + 1);
      const double kind = draw.unit();
      std::size_t drop = 0, add = 0;
      if (kind < 0.30) drop = 1 + draw.below(3), add = 1 + draw.below(3);  // lines rewritten
      else if (kind < 0.65) add = 1 + draw.below(8);                      // lines added
      else if (kind < 0.85) drop = 1 + draw.below(5);                     // lines dropped
      else drop = add = 1;                                                // a line changed
      drop = std::min(drop, lines.size() - at);
      if (lines.size() - drop == 0 && add == 0) add = 1;
      const auto& donor = donors_[draw.below(donors_.size())];
      const auto from = draw.below(donor.size() - std::min(donor.size(), add) + 1);
      lines.erase(lines.begin() + std::ptrdiff_t(at), lines.begin() + std::ptrdiff_t(at + drop));
      lines.insert(lines.begin() + std::ptrdiff_t(at), donor.begin() + std::ptrdiff_t(from),
                   donor.begin() + std::ptrdiff_t(std::min(donor.size(), from + add)));
    }
  }

  bool put(std::string_view text) {
    buf_ += text;
    return buf_.size() < (1 << 20) || flush();
  }
  bool flush() {
    std::string_view rest = buf_;
    while (!rest.empty()) {
      auto n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(std::size_t(n));
    }
    buf_.clear();
    return true;
  }

  std::vector<SourceFile> files_;
  std::vector<std::vector<std::string_view>> donors_;
  Draws draw_{20050407};
  std::string buf_;
  int fd_ = -1;
};

// Built once into the benchmarks' scratch folder and kept there for later
// runs: about four minutes on two cores, one of fast-import and three of the
// aggressive repack, which leaves 647k objects (80k commits, 418k trees, 149k
// blobs) in a 72 MB pack, two in three of them deltas on chains of up to 50,
// the head's files mostly whole or a few deltas deep, as git packs a
// project's history. "ok" false (with the reason printed)
// where the machine has too little source text or git failed.
struct RealSourceRepo {
  fs::path root, repo;
  bool ok = false;
  RealSourceRepo() {
    root = fs::path(ORVANE_DESK_EXE).parent_path() / "bench-scratch" / kCacheName;
    repo = root / "repo";
    std::error_code ec;
    if (fs::exists(root / "built", ec)) {
      ok = make_clean();
      return;
    }
    fs::remove_all(root, ec);
    const auto building = root.string() + ".part";
    fs::remove_all(building, ec);
    fs::create_directories(fs::path(building) / "repo", ec);
    const auto t0 = Clock::now();
    if (!build(building)) return;
    fs::rename(building, root, ec);
    if (ec) return;
    std::ofstream(root / "built") << "\n";
    std::fprintf(stderr, "[bench] built the %d-commit repository in %.1f s\n", kCommits, ms_since(t0) / 1000);
    ok = true;
  }

  // Changes every tenth line of kChanged tracked files and copies kUntracked
  // source files the repository lacks into a new folder.
  bool make_busy() const {
    return bench_git::sh(repo, fmt::format(R"SH(
awk 'NR % 4 == 0 && c < {changed} {{print; c++}}' ../files.txt | while IFS= read -r f; do
  awk 'NR % 10 == 0 {{print "/* changed */ " $0; next}} {{print}}' "$f" > "$f.tmp" && mv "$f.tmp" "$f"
done
mkdir -p extra
head -n {untracked} ../rest.txt | awk '{{print NR, $0}}' | while read -r n f; do cp "$f" "extra/$n-$(basename "$f")"; done
)SH",
                                                   fmt::arg("changed", kChanged), fmt::arg("untracked", kUntracked)));
  }
  bool make_clean() const {
    return bench_git::sh(repo, "git checkout -q -- . && rm -rf extra && git status -s >/dev/null");
  }

 private:
  static bool build(const fs::path& at) {
    // The files: every text header of 1 to 256 KB under /usr/include and the
    // scripts under /usr/share, a fixed stride through each list; the rest
    // give the lines the edits put in, and the untracked files of the busy case.
    auto t0 = Clock::now();
    auto headers = source_files("/usr/include", {".h", ".hpp", ".tcc"});
    auto scripts = source_files("/usr/share", {".py", ".sh", ".pl", ".pm", ".rb", ".lua", ".cmake", ".tcl", ".el"});
    std::deque<std::string> texts;
    std::vector<SourceFile> files;
    std::vector<fs::path> rest;
    std::set<std::string> paths;
    Draws draw{48};
    auto take = [&](const std::vector<fs::path>& list, std::size_t want) {
      const std::size_t stride = std::max<std::size_t>(1, list.size() / std::max<std::size_t>(1, want));
      std::size_t got = 0;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (got < want && i % stride == 0) {
          auto path = repo_path(list[i]);
          auto text = paths.contains(path) ? std::nullopt : read_text(list[i]);
          if (text) {
            paths.insert(path);
            texts.push_back(std::move(*text));
            files.push_back({std::move(path), split_lines(texts.back()), std::exp(1.6 * draw.gauss())});
            ++got;
            continue;
          }
        }
        rest.push_back(list[i]);
      }
      return got == want;
    };
    if (!take(headers, kFiles - kScripts) || !take(scripts, kScripts)) {
      std::fprintf(stderr, "[bench] too few source files under /usr/include and /usr/share (%zu headers, %zu scripts)\n",
                   headers.size(), scripts.size());
      return false;
    }
    // The order files join the history in, the first commit's among them.
    for (std::size_t i = files.size(); i > 1; --i) std::swap(files[i - 1], files[draw.below(i)]);
    std::vector<std::vector<std::string_view>> donors;
    for (std::size_t i = 0; i < rest.size() && donors.size() < 2000; i += 7)
      if (auto text = read_text(rest[i])) {
        texts.push_back(std::move(*text));
        donors.push_back(split_lines(texts.back()));
      }
    std::sort(rest.begin(), rest.end(), [](const fs::path& a, const fs::path& b) {
      return std::hash<std::string>{}(a.string()) < std::hash<std::string>{}(b.string());
    });
    {
      std::ofstream out(at / "rest.txt");
      for (const auto& p : rest) out << p.string() << '\n';
    }
    std::fprintf(stderr, "[bench] read %zu source files and %zu donors in %.1f s\n", files.size(), donors.size(),
                 ms_since(t0) / 1000);

    t0 = Clock::now();
    const auto repo = at / "repo";
    if (!bench_git::sh(repo, "git init -q -b main . && git config gc.auto 0")) return false;
    namespace process = platform::process;
    auto o = git_options(repo, {"fast-import", "--quiet", "--done"});
    o.stdin_mode = process::Stdio::Pipe;
    o.stderr_mode = process::Stdio::Inherit;
    auto child = process::spawn(o);
    if (!child) return false;
    HistoryWriter writer(std::move(files), std::move(donors));
    const bool written = writer.write(child->stdin_fd());
    child->close_stdin();
    auto status = child->wait();
    if (!written || !status || !status->success()) {
      std::fprintf(stderr, "[bench] git fast-import failed\n");
      return false;
    }
    std::fprintf(stderr, "[bench] fast-import of %d commits: %.1f s\n", kCommits, ms_since(t0) / 1000);
    t0 = Clock::now();
    if (!bench_git::sh(repo, "git reset -q --hard && git ls-files > ../files.txt")) return false;
    std::fprintf(stderr, "[bench] checkout: %.1f s\n", ms_since(t0) / 1000);
    t0 = Clock::now();
    if (!bench_git::sh(repo, kPack)) return false;
    std::fprintf(stderr, "[bench] pack (%s): %.1f s\n", kPack, ms_since(t0) / 1000);
    return true;
  }
  static constexpr const char* kPack = "git gc -q --aggressive";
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

// 4,800 files of real source at the head of a packed history of 80,000
// commits, clean.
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
  std::ifstream tracked(real.root / "files.txt");
  for (std::string line; std::getline(tracked, line);)
    if (std::error_code ec; fs::file_size(real.repo / line, ec) > largest && !ec) {
      largest = fs::file_size(real.repo / line);
      file = line;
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
  if (!same) {
    // Both kept beside the repository for a person to compare.
    std::ofstream(real.root / "diff-ours.patch", std::ios::binary) << ours;
    std::ofstream(real.root / "diff-git.patch", std::ios::binary) << theirs.value_or("");
    state.SetLabel("the patch differs from git's (both beside the repository)");
  }
  state.counters["file_KiB"] = double(largest) / 1024;
  state.counters["patch_matches_git"] = same ? 1 : 0;
  real.make_clean();
}
BENCHMARK(BM_GitDiffRealSourceFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace
