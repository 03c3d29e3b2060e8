// The file index beside find listing the same entries, and text search beside
// ripgrep, on the same trees in the same run: the index of a git repository of
// 120,000 files (nested .gitignore files, a large node_modules ignored by the
// root's); a search of a tree of real source text (this machine's headers,
// Python, Perl, CMake and Vim files, linked into a scratch folder) for words
// that occur a few times; and a search of 300 MB of generated text in 40,000
// files for a needle that never occurs, so both read everything; and a
// search of a project with large translation catalogues for a Cyrillic word,
// on a quiet machine and on a busy one.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "db/db.hpp"
#include "files/index.hpp"
#include "files/search.hpp"
#include "tool_run.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_tool::seconds_since;

using bench_tool::run_tool;

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

// Resets the peak to the present size, so the peak after a call is the call's own.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Tree {
  fs::path dir;
  std::shared_ptr<db::Db> db;
  explicit Tree(const char* label) {
    auto pattern = (fs::temp_directory_path() / (std::string(label) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) dir = pattern;
    db = *db::Db::open_with_schema(dir / "app.db");
    auto locked = db->lock();
    SQLite::Statement q(locked.conn(), "INSERT INTO workspaces(id, path, name) VALUES('w', ?1, 'ws')");
    q.bind(1, (dir / "ws").string());
    q.exec();
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path ws() const { return dir / "ws"; }
};

using bench_common::put;
// 60,000 files in node_modules, 60,000 in src: 60 folders of 10 sub-folders of
// 100 files, each sub-folder's .gitignore ignoring its ten .tmp files.
Tree& index_tree() {
  static Tree tree = [] {
    Tree t("orvane-index-bench");
    auto ws = t.ws();
    fs::create_directories(ws);
    run_tool({"git", "init", "-q"}, ws);
    put(ws / ".gitignore", "node_modules/\n*.log\n/build/\n");
    for (int p = 0; p < 600; ++p) {
      auto pkg = ws / "node_modules" / fmt::format("pkg{}", p) / "lib";
      fs::create_directories(pkg);
      for (int f = 0; f < 100; ++f) put(pkg / fmt::format("m{}.js", f), "");
    }
    for (int a = 0; a < 60; ++a)
      for (int b = 0; b < 10; ++b) {
        auto d = ws / "src" / fmt::format("mod{}", a) / fmt::format("part{}", b);
        fs::create_directories(d);
        put(d / ".gitignore", "*.tmp\n!keep.tmp\n");
        for (int f = 0; f < 100; ++f) put(d / fmt::format("f{}{}", f, f % 10 == 0 ? ".tmp" : ".rs"), "");
      }
    return t;
  }();
  return tree;
}

// What the index lists of index_tree(), found by find: every file and folder
// that is neither hidden nor ignored there (node_modules, *.tmp), the first
// `cap` of them when capped as ours is. As a shell command run in the tree.
std::string index_listing_command(std::size_t cap) {
  std::string command = "find . -mindepth 1 \\( -name '.*' -o -name node_modules -o -name '*.tmp' \\) -prune -o -print";
  if (cap != SIZE_MAX) command += " | head -n " + std::to_string(cap);
  return command;
}

// The baseline's listing of `root`, "./" taken off each path.
std::vector<std::string> index_listing(const fs::path& root, std::size_t cap) {
  const auto out = root.parent_path() / "index-listing.txt";
  run_tool({"sh", "-c", index_listing_command(cap) + " > '" + out.string() + "'"}, root);
  std::vector<std::string> paths;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) paths.push_back(line.starts_with("./") ? line.substr(2) : line);
  fs::remove(out);
  return paths;
}

void BM_FileIndex(benchmark::State& state) {
  auto& tree = index_tree();
  const bool capped = state.range(0) == 1;
  const std::size_t cap = capped ? files::kIndexLimit : SIZE_MAX;
  double ours = 0, baseline = 0;
  std::vector<std::string> listed;
  for (auto _ : state) {
    auto start = Clock::now();
    std::vector<files::FileIndexEntry> entries;
    if (capped) {
      auto r = files::list_file_index(*tree.db, tree.ws().string(), false);
      if (!r) {
        state.SkipWithError(r.error().c_str());
        break;
      }
      entries = std::move(*r);
    } else {
      entries = files::build_file_index(tree.ws(), false, files::IgnoreEnv::from_process(), SIZE_MAX);
    }
    ours += seconds_since(start);
    state.PauseTiming();
    listed.clear();
    for (auto& e : entries) listed.push_back(std::move(e.rel));
    auto t = run_tool({"sh", "-c", index_listing_command(cap)}, tree.ws());
    baseline += t.seconds;
    state.ResumeTiming();
    if (!t.ok) {
      state.SkipWithError("find failed");
      break;  // no timing call may follow a skip
    }
  }
  // Both counts, and whether the uncapped lists are the same paths (a capped
  // walk's first entries depend on each side's order, so only their counts compare).
  auto theirs = index_listing(tree.ws(), cap);
  state.counters["entries"] = static_cast<double>(listed.size());
  state.counters["find_entries"] = static_cast<double>(theirs.size());
  if (!capped) {
    std::sort(listed.begin(), listed.end());
    std::sort(theirs.begin(), theirs.end());
    if (listed != theirs) state.SetLabel("the index and find list different paths");
  }
  bench_tool::ms_beside_tool(state, ours, baseline, "find");
}
BENCHMARK(BM_FileIndex)->Arg(1)->Arg(0)->ArgName("capped")->Unit(benchmark::kMillisecond)->Iterations(3);

// Words of plain text, lines of about 60 bytes.
std::string text_block(std::mt19937& rng, std::size_t bytes, bool non_ascii) {
  static const std::vector<std::string> ascii = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                                 "hotel", "india", "juliet", "kilo", "lima", "mike", "november",
                                                 "oscar", "papa", "quebec", "romeo", "sierra", "tango", "0x1f",
                                                 "return", "const", "auto", "{", "}", "();", "//"};
  static const std::vector<std::string> wide = {"Äpfel", "große", "Straße", "привет", "мир", "данные", "καλημέρα",
                                                "κόσμε", "日本語", "テキスト", "ünïcødé", "naïve", "façade", "Ωmega"};
  const auto& words = non_ascii ? wide : ascii;
  std::string out;
  out.reserve(bytes + 80);
  std::size_t line = 0;
  while (out.size() < bytes) {
    const auto& w = words[rng() % words.size()];
    out += w;
    line += w.size() + 1;
    if (line > 60) {
      out += '\n';
      line = 0;
    } else {
      out += ' ';
    }
  }
  return out;
}

Tree& search_tree() {
  static Tree tree = [] {
    Tree t("orvane-search-bench");
    std::mt19937 rng(7);
    const std::size_t files = 40'000, total = 300'000'000;
    std::vector<std::string> blocks;
    for (int i = 0; i < 16; ++i) blocks.push_back(text_block(rng, total / files, false));
    for (std::size_t i = 0; i < files; ++i) {
      auto d = t.ws() / "tree" / fmt::format("d{}", i / 100);
      if (i % 100 == 0) fs::create_directories(d);
      put(d / fmt::format("f{}.txt", i), blocks[i % blocks.size()]);
    }
    fs::create_directories(t.ws() / "wide");
    put(t.ws() / "wide" / "wide.txt", text_block(rng, files::kSearchFileLimit - 100, true));
    return t;
  }();
  return tree;
}

std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// range(0): 0 = the 300 MB ASCII tree, 1 and 2 = the one 4 MiB non-ASCII file.
void BM_SearchTextGenerated(benchmark::State& state) {
  auto& tree = search_tree();
  const bool wide = state.range(0) >= 1;
  const fs::path root = wide ? tree.ws() / "wide" : tree.ws() / "tree";
  // Row 2's needle is all cased letters, with no literal run to look for first.
  const std::string needle = !wide ? "zqxjv-never-there" : state.range(0) == 1 ? "Жёлтый-ЩЁЛК" : "ЖЁЛТЫЙ";
  static std::uint64_t ascii_bytes = tree_bytes(tree.ws() / "tree");
  const double mb = static_cast<double>(wide ? tree_bytes(root) : ascii_bytes) / 1e6;
  double ours = 0, rg1 = 0, rgn = 0;
  long ours_peak = 0, rg1_rss = 0, rgn_rss = 0, base = 0;
  for (auto _ : state) {
    base = status_kb("VmRSS:");
    reset_peak();
    auto start = Clock::now();
    auto r = files::search_text(*tree.db, root.string(), needle);
    ours += seconds_since(start);
    ours_peak = std::max(ours_peak, status_kb("VmHWM:"));
    if (!r || !r->empty()) state.SkipWithError("search failed or matched");
    state.PauseTiming();
    auto t1 = run_tool({"rg", "-j1", "--no-ignore", "-i", "-F", needle, "."}, root);
    auto tn = run_tool({"rg", "--no-ignore", "-i", "-F", needle, "."}, root);
    if (!t1.ok || !tn.ok) state.SkipWithError("rg failed (is ripgrep installed?)");
    rg1 += t1.seconds;
    rgn += tn.seconds;
    rg1_rss = std::max(rg1_rss, t1.max_rss_kb);
    rgn_rss = std::max(rgn_rss, tn.max_rss_kb);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MB"] = mb;
  state.counters["ours_MB_s"] = mb / (ours / n);
  state.counters["rg_j1_MB_s"] = mb / (rg1 / n);
  state.counters["rg_MB_s"] = mb / (rgn / n);
  state.counters["ratio_to_rg_j1"] = rg1 > 0 ? ours / rg1 : 0;
  state.counters["ours_peak_MB"] = static_cast<double>(ours_peak) / 1024;
  state.counters["ours_extra_MB"] = static_cast<double>(ours_peak - base) / 1024;
  state.counters["rg_j1_rss_MB"] = static_cast<double>(rg1_rss) / 1024;
  state.counters["rg_rss_MB"] = static_cast<double>(rgn_rss) / 1024;
}
BENCHMARK(BM_SearchTextGenerated)->Arg(0)->Arg(1)->Arg(2)->ArgName("wide")->Unit(benchmark::kMillisecond)->Iterations(3);

// The system folders of real source text the real tree is made of; those
// missing are left out, and the benchmark skips when none is there.
std::vector<fs::path> real_source_folders() {
  std::vector<fs::path> out;
  for (const char* d : {"/usr/include", "/usr/share/perl5", "/usr/share/vim"})
    if (fs::is_directory(d)) out.emplace_back(d);
  std::error_code ec;
  for (const char* parent : {"/usr/lib", "/usr/share"})
    for (auto& e : fs::directory_iterator(parent, ec)) {
      const std::string name = e.path().filename().string();
      const bool wanted = std::string_view(parent) == "/usr/lib" ? name.starts_with("python3") : name.starts_with("cmake");
      if (wanted && e.is_directory(ec) && !e.is_symlink(ec)) out.push_back(e.path());
    }
  std::sort(out.begin(), out.end());
  return out;
}

// Hard links where the scratch folder shares the file system, copies where not;
// links stay links, and what cannot be read is left out.
void link_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path dest = to / fs::relative(it->path(), from, ec);
    std::error_code e2;
    if (it->is_symlink(e2)) {
      fs::copy_symlink(it->path(), dest, e2);
    } else if (it->is_directory(e2)) {
      fs::create_directories(dest, e2);
    } else if (it->is_regular_file(e2)) {
      fs::create_hard_link(it->path(), dest, e2);
      if (e2) fs::copy_file(it->path(), dest, e2);
    }
  }
}

struct RealTree {
  Tree tree{"orvane-search-real"};
  fs::path root;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  RealTree() {
    root = tree.ws() / "src";
    for (const auto& d : real_source_folders()) {
      std::string name = d.string().substr(1);
      std::replace(name.begin(), name.end(), '/', '_');
      link_tree(d, root / name);
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
        ++files;
        bytes += it->file_size(ec);
      }
  }
};

RealTree& real_tree() {
  static RealTree tree;
  return tree;
}

int affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

double cpu_seconds_self() {
  rusage use {};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Each round searches `root` for `needle` and runs default rg on it beside,
// on the cores this process is given (pin it with taskset; rg's threads follow
// the same set), the sides alternating which goes first; one untimed run of
// each first, so both read from the page cache. The counters are medians with
// their spread, and each side's cores_busy, its CPU time over its wall time
// (the rounds' median). Answers false when a side failed, the state skipped.
bool search_beside_rg(benchmark::State& state, db::Db& db, const fs::path& root, const std::string& needle) {
  const std::vector<std::string> rg = {"rg", "--no-ignore", "-i", "-F", needle, "."};
  auto warm = files::search_text(db, root.string(), needle);
  if (!warm) {
    state.SkipWithError(warm.error().c_str());
    return false;
  }
  if (!run_tool(rg, root).ok) {
    state.SkipWithError("rg failed (is ripgrep installed?)");
    return false;
  }
  std::vector<double> ours, theirs, ours_cores, theirs_cores;
  std::size_t hits = 0;
  bool ok = true;
  for (auto _ : state) {
    auto ours_once = [&] {
      const double cpu = cpu_seconds_self();
      auto start = Clock::now();
      auto r = files::search_text(db, root.string(), needle);
      const double wall = seconds_since(start);
      ours.push_back(wall * 1000);
      ours_cores.push_back((cpu_seconds_self() - cpu) / wall);
      ok = ok && r.has_value();
      if (r) hits = r->size();
    };
    auto theirs_once = [&] {
      auto t = run_tool(rg, root);
      ok = ok && t.ok;
      theirs.push_back(t.seconds * 1000);
      theirs_cores.push_back(t.cpu_seconds / t.seconds);
    };
    if (ours.size() % 2 == 0) {
      ours_once();
      theirs_once();
    } else {
      theirs_once();
      ours_once();
    }
  }
  if (!ok) {
    state.SkipWithError("a search failed");
    return false;
  }
  state.counters["cores"] = affinity_cores();
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["ours_ms"] = bench_common::median(ours);
  state.counters["ours_min_ms"] = *std::min_element(ours.begin(), ours.end());
  state.counters["ours_max_ms"] = *std::max_element(ours.begin(), ours.end());
  state.counters["ours_cores_busy"] = bench_common::median(ours_cores);
  state.counters["rg_ms"] = bench_common::median(theirs);
  state.counters["rg_min_ms"] = *std::min_element(theirs.begin(), theirs.end());
  state.counters["rg_max_ms"] = *std::max_element(theirs.begin(), theirs.end());
  state.counters["rg_cores_busy"] = bench_common::median(theirs_cores);
  state.counters["ratio_to_rg"] = bench_common::median(ours) / bench_common::median(theirs);
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  char line[240];
  std::snprintf(line, sizeof line,
                "ours %.1f ms [%.1f-%.1f], %.2f cores busy; rg %.1f ms [%.1f-%.1f], %.2f cores busy; ratio %.2f; "
                "load %.1f",
                bench_common::median(ours), state.counters["ours_min_ms"].value, state.counters["ours_max_ms"].value,
                bench_common::median(ours_cores), bench_common::median(theirs), state.counters["rg_min_ms"].value,
                state.counters["rg_max_ms"].value, bench_common::median(theirs_cores),
                state.counters["ratio_to_rg"].value, load[0]);
  state.SetLabel(line);
  return true;
}

// range(0): 0 = a rare ASCII word, 1 = a Cyrillic word, each on the real tree,
// beside default rg.
void BM_SearchText(benchmark::State& state) {
  if (real_source_folders().empty()) {
    state.SkipWithError("no real source tree: none of /usr/include, /usr/share/perl5, /usr/lib/python3*, "
                        "/usr/share/vim, /usr/share/cmake* is on this machine");
    return;
  }
  auto& tree = real_tree();
  if (!search_beside_rg(state, *tree.tree.db, tree.root, state.range(0) == 0 ? "gizmo" : "буфер")) return;
  state.counters["files"] = static_cast<double>(tree.files);
  state.counters["MB"] = static_cast<double>(tree.bytes) / 1e6;
}
BENCHMARK(BM_SearchText)->Arg(0)->Arg(1)->ArgName("cyrillic")->Unit(benchmark::kMillisecond)->Iterations(5);

// A project with its translations: ordinary source (Perl modules and CMake's
// modules) and, in po/, this machine's own catalogues in Cyrillic, Greek and
// CJK locales, turned back into .po text by msgunfmt, those of 0.4-1.1 MB
// (each text once: some packages install one catalogue under two names).
struct CatalogueTree {
  Tree tree{"orvane-search-po"};
  fs::path root;
  std::size_t files = 0, catalogues = 0;
  std::uint64_t bytes = 0, catalogue_bytes = 0;
  CatalogueTree() {
    root = tree.ws() / "proj";
    std::error_code ec;
    std::vector<fs::path> source;
    if (fs::is_directory("/usr/share/perl5")) source.emplace_back("/usr/share/perl5");
    for (auto& e : fs::directory_iterator("/usr/share", ec))
      if (e.path().filename().string().starts_with("cmake") && fs::is_directory(e.path() / "Modules", ec)) {
        source.push_back(e.path() / "Modules");
        break;
      }
    for (const auto& d : source) link_tree(d, root / "src" / d.parent_path().filename() / d.filename());
    fs::create_directories(root / "po", ec);
    std::unordered_set<std::size_t> seen;
    for (const char* locale : {"ru", "uk", "bg", "sr", "el", "ja", "ko", "zh_CN", "zh_TW"}) {
      const fs::path folder = fs::path("/usr/share/locale") / locale / "LC_MESSAGES";
      std::vector<fs::path> mos;
      // A catalogue's text is about as long as its compiled form: only those
      // near the sizes wanted are turned back.
      for (auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".mo" && e.file_size(ec) > 300'000 && e.file_size(ec) < 1'400'000)
          mos.push_back(e.path());
      std::sort(mos.begin(), mos.end());
      for (const auto& mo : mos) {
        const fs::path po = root / "po" / (std::string(locale) + "-" + mo.stem().string() + ".po");
        if (!run_tool({"msgunfmt", "-o", po.string(), mo.string()}, root).ok) continue;
        std::ifstream in(po, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (text.size() < 400'000 || text.size() > 1'100'000 || !seen.insert(std::hash<std::string>{}(text)).second) {
          fs::remove(po, ec);
          continue;
        }
        ++catalogues;
        catalogue_bytes += text.size();
      }
    }
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
        ++files;
        bytes += it->file_size(ec);
      }
  }
};

CatalogueTree& catalogue_tree() {
  static CatalogueTree tree;
  return tree;
}

// Busy loops standing for the rest of the machine's work: one shell spinning on
// each CPU given, at the given niceness, killed with the object.
class CpuLoad {
 public:
  CpuLoad(const std::vector<int>& cpus, int niceness) {
    for (int cpu : cpus) {
      std::vector<std::string> argv = {"taskset", "-c", std::to_string(cpu), "nice", "-n", std::to_string(niceness),
                                       "sh", "-c", "while :; do :; done"};
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      pid_t pid = 0;
      if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) pids_.push_back(pid);
    }
    ::usleep(200'000);  // spinning before the first round
  }
  ~CpuLoad() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

std::vector<int> affinity_list(bool inside) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < std::min<int>(CPU_SETSIZE, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN))); ++c)
    if (static_cast<bool>(CPU_ISSET(c, &set)) == inside) out.push_back(c);
  return out;
}

// A Cyrillic word ("буфер", 146 lines in ten catalogues here) sought without
// regard to case in the catalogue project, beside default rg (pin the process:
// taskset -c 0,1). range(0) is the load the benchmark adds to the machine:
// 0 none (the machine as it is); 1 a busy loop at normal priority on every CPU
// outside the given ones ("the other cores busy"); 2 that, and a busy loop at
// the lowest priority on each given CPU as well.
void BM_SearchTextCatalogues(benchmark::State& state) {
  static CatalogueTree& tree = catalogue_tree();
  if (tree.catalogues == 0) {
    state.SkipWithError("no catalogue of 0.4-1.1 MB: msgunfmt missing, or no Cyrillic, Greek or CJK .mo files");
    return;
  }
  std::optional<CpuLoad> others, own;
  if (state.range(0) >= 1) others.emplace(affinity_list(false), 0);
  if (state.range(0) >= 2) own.emplace(affinity_list(true), 19);
  if (!search_beside_rg(state, *tree.tree.db, tree.root, "БУФЕР")) return;
  state.counters["files"] = static_cast<double>(tree.files);
  state.counters["MB"] = static_cast<double>(tree.bytes) / 1e6;
  state.counters["po_files"] = static_cast<double>(tree.catalogues);
  state.counters["po_MB"] = static_cast<double>(tree.catalogue_bytes) / 1e6;
  state.counters["loops"] = static_cast<double>((others ? others->size() : 0) + (own ? own->size() : 0));
}
BENCHMARK(BM_SearchTextCatalogues)->DenseRange(0, 2)->ArgName("busy")->Unit(benchmark::kMillisecond)->Iterations(7);

// The catalogue project again, for a Greek word ("χωρίς", in capitals) one of
// whose letters also lower-cases from a sign of another length (the omega,
// from the ohm sign), so that no byte form of the whole word screens the text;
// beside default rg, on the machine as it is.
void BM_SearchTextCataloguesGreek(benchmark::State& state) {
  static CatalogueTree& tree = catalogue_tree();
  if (tree.catalogues == 0) {
    state.SkipWithError("no catalogue of 0.4-1.1 MB: msgunfmt missing, or no Cyrillic, Greek or CJK .mo files");
    return;
  }
  if (!search_beside_rg(state, *tree.tree.db, tree.root, "ΧΩΡΊΣ")) return;
  state.counters["files"] = static_cast<double>(tree.files);
  state.counters["MB"] = static_cast<double>(tree.bytes) / 1e6;
}
BENCHMARK(BM_SearchTextCataloguesGreek)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
