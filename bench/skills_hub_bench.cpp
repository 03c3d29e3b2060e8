// The skills hub's heavy paths: the content hash of a large skill folder (2,000
// files, 200 MB) beside `cat` of the same files, and one repository tree of
// 100,000 entries (about 20 MB of JSON) through parse, the manifest paths, the
// folder lookup by name and the merge, with the process's peak memory; the
// installed view over sixteen agent skill folders beside `find` of the same
// manifests; the same tree fetched from the loopback fake, beside `curl`; an
// install of 200 files at 20 ms each, and its reinstall, beside `curl` of the
// same files over one connection.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "skills_hub/discover.hpp"
#include "platform/env.hpp"
#include "skills_hub/fsutil.hpp"
#include "skills_hub/home.hpp"
#include "skills_hub/http.hpp"
#include "skills_hub/lifecycle.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/target_sync.hpp"
#include "support/skills_fake.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Writes 20 folders of 100 files once, then on each pass hashes the folder and runs `cat` over the
// same files. Both sides are summed by hand in seconds, because the counters at the end need the
// two times apart, which the benchmark's own clock can't give.
void BM_SkillsContentHash(benchmark::State& state) {
  bench_common::BenchDir dir{"orvane-hub-hash"};
  const fs::path skill = dir.path / "skill";
  std::string block(100'000, 'x');
  for (int f = 0; f < 20; ++f)
    for (int i = 0; i < 100; ++i) {
      // The stamp is six digits, a dash and five digits, 12 characters in all, so it overwrites
      // exactly what it replaces and the block stays at 100,000 bytes. Folder 3, file 7 starts
      // with "000003-00007". No two files have the same content.
      block.replace(0, 12, fmt::format("{:06}-{:05}", f, i));
      bench_common::put(skill / fmt::format("d{:02}", f) / fmt::format("f{:03}.txt", i), block);
    }
  double ours_s = 0, cat_s = 0;
  std::string hash;
  for (auto _ : state) {
    auto start = Clock::now();
    hash = skills_hub::fsutil::content_hash(skill);
    ours_s += bench_tool::seconds_since(start);
    // The comparison run stays out of the benchmark's reported time; its own seconds come back
    // from run_tool.
    state.PauseTiming();
    // A shell is needed here to expand the globs and to do the redirection. The globs are
    // relative, so the command has to run in the skill folder.
    auto t = bench_tool::run_tool({"sh", "-c", "cat d*/f*.txt > /dev/null"}, skill);
    if (!t.ok) state.SkipWithError("cat failed");
    cat_s += t.seconds;
    state.ResumeTiming();
  }
  // Uses the last hash after the loop, so that the compiler can't treat the result as dead.
  benchmark::DoNotOptimize(hash);
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s * 1000 / n;
  state.counters["cat_ms"] = cat_s * 1000 / n;
  state.counters["ratio_to_cat"] = cat_s > 0 ? ours_s / cat_s : 0;
  // 20 folders × 100 files × 100,000 bytes, in decimal megabytes. Change it together with the
  // loops above.
  state.counters["MB"] = 200;
}
BENCHMARK(BM_SkillsContentHash)->Unit(benchmark::kMillisecond)->Iterations(3);

// A GitHub tree listing as the API sends it: one skill manifest in twenty
// entries, the skills spread over nested folders.
std::string tree_json(std::size_t entries) {
  std::string out = R"({"sha":"root","url":"https://api.github.com/x","tree":[)";
  for (std::size_t i = 0; i < entries; ++i) {
    // The products differ for different i, and padding them to 40 hex digits gives them the length
    // of a SHA-1 blob id.
    const auto sha = fmt::format("{:040x}", i * 2654435761u);
    // Entry 100 is a manifest, skills/group-3/skill-100/SKILL.md, since 100 % 97 is 3. Entry 101
    // is a reference file that carries the number of the last manifest before it, skill-100. A
    // listing of 100,000 entries so holds 5,000 manifests.
    const auto path = i % 20 == 0 ? fmt::format("skills/group-{}/skill-{}/SKILL.md", i % 97, i)
                                  : fmt::format("skills/group-{}/skill-{}/ref/file-{}.md", i % 97, i - i % 20, i);
    // The comma goes before every entry but the first, which keeps the array valid JSON without a
    // trailing comma.
    if (i) out += ',';
    out += fmt::format(R"({{"path":"{}","mode":"100644","type":"blob","sha":"{}","size":{},)"
                       R"("url":"https://api.github.com/repos/owner/repo/git/blobs/{}"}})",
                       path, sha, 1000 + i % 5000, sha);
  }
  return out + R"(],"truncated":false})";
}

// Times four stages back to back: each time point ends one stage and starts the next, so work
// placed between two stages is charged to the one whose end point follows it.
void BM_SkillsTree100k(benchmark::State& state) {
  const std::string text = tree_json(100'000);
  double parse_s = 0, paths_s = 0, find_s = 0, merge_s = 0;
  std::size_t manifests = 0, merged = 0;
  // Read once the listing text exists, so the text is already part of this figure and the distance
  // to the peak comes from the work after it.
  const long rss_before = bench_common::status_kib("VmRSS:");
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto doc = ojson::parse(text);
    // The move iterators take the entries out of the parsed array, where plain ones would copy
    // 100,000 objects and raise the peak memory.
    std::vector<ojson> entries(std::make_move_iterator(doc["tree"].begin()), std::make_move_iterator(doc["tree"].end()));
    // Frees the array of moved-from entries before t1, so its release counts as parsing and it
    // isn't held through the later stages.
    doc = nullptr;
    auto t1 = Clock::now();
    std::vector<std::string> folders;
    for (const auto& e : entries) {
      // The pointer refers to the string inside the entry, so no path is copied just to be tested.
      // The find has to come first: operator[] on a const object must not be given a missing key.
      // "type" is read without such a check, which holds because tree_json writes it into every
      // entry.
      const auto* p = e.find("path") != e.end() && e["path"].is_string() ? &e["path"].get_ref<const std::string&>() : nullptr;
      if (p && e["type"] == "blob" && skills_hub::discover::is_manifest_path(*p))
        folders.emplace_back(skills_hub::discover::manifest_dir(*p));
    }
    auto t2 = Clock::now();
    // 99,980 is a multiple of 20 and the last one below 100,000, so this is the last manifest in
    // the listing, with only 19 entries after it. The tree must keep at least 99,981 entries for
    // the name to exist.
    auto found = skills_hub::discover::find_dir_by_name(entries, "skill-99980");
    if (!found) state.SkipWithError("the lookup found nothing");
    auto t3 = Clock::now();
    // Building the summaries falls after t3, so merge_ms covers making these 10,000 objects as
    // well as merging them.
    std::vector<ojson> summaries;
    summaries.reserve(folders.size() * 2);
    for (int pass = 0; pass < 2; ++pass)  // every skill twice: the second replaces the first
      for (const auto& f : folders)
        summaries.push_back(ojson{{"name", f.substr(f.rfind('/') + 1)}, {"directory", f}, {"repoOwner", "Owner"},
                                  {"repoName", pass ? "REPO" : "repo"}});
    auto out = skills_hub::discover::merge_discovered(std::move(summaries));
    auto t4 = Clock::now();
    parse_s += std::chrono::duration<double>(t1 - t0).count();
    paths_s += std::chrono::duration<double>(t2 - t1).count();
    find_s += std::chrono::duration<double>(t3 - t2).count();
    merge_s += std::chrono::duration<double>(t4 - t3).count();
    manifests = folders.size();
    merged = out.size();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["json_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["parse_ms"] = parse_s * 1000 / n;
  state.counters["manifest_paths_ms"] = paths_s * 1000 / n;
  state.counters["find_dir_ms"] = find_s * 1000 / n;
  state.counters["merge_ms"] = merge_s * 1000 / n;
  state.counters["manifests"] = static_cast<double>(manifests);
  state.counters["merged"] = static_cast<double>(merged);
  state.counters["peak_rss_MiB"] = static_cast<double>(bench_common::peak_rss_kib()) / 1024;
  state.counters["rss_before_MiB"] = static_cast<double>(rss_before) / 1024;
}
BENCHMARK(BM_SkillsTree100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Sixteen agent skill folders (every target's) holding 300 skills of the user's,
// and 100 managed skills in the registry, each linked into two of them. The
// view is timed warm: its first run fills the page cache.
void BM_SkillsInstalledView(benchmark::State& state) {
  namespace ts = skills_hub::target_sync;
  bench_common::BenchDir dir{"orvane-hub-installed"};
  const fs::path home = dir.path / "home";
  // Taken out of the environment before a folder is looked up, and put back at the end. The setup
  // writes into the folders that the lookup returns and `find` starts at home, so both rely on
  // those folders lying under it.
  static constexpr const char* kMoved[] = {"PALLIX_SKILLS_HUB_HOME", "CLAUDE_CONFIG_DIR", "KIMI_CODE_HOME",
                                           "GROK_HOME", "PI_CODING_AGENT_DIR", "OMP_CODING_AGENT_DIR", "DSH_HOME",
                                           "ANTIGRAVITY_HOME", "GEMINI_DIR", "XDG_CONFIG_HOME", "HERMES_HOME",
                                           "CODEX_HOME"};
  platform::env::set("HOME", home.string());
  for (auto* v : kMoved) platform::env::unset(v);
  // One flat list, since a target can have more than one skill folder.
  std::vector<fs::path> folders;
  for (const auto& t : ts::targets())
    for (auto& f : ts::target_skill_dirs(t)) folders.push_back(f);
  // The remainder deals the skills out in turn: with sixteen folders, skill 17 lands in folder 1,
  // the first twelve folders get 19 skills and the other four 18. The description is a folded YAML
  // block over two lines, so reading it takes more than splitting one line at the colon.
  for (int i = 0; i < 300; ++i)
    bench_common::put(folders[i % folders.size()] / fmt::format("user-skill-{:03}", i) / "SKILL.md",
                      fmt::format("---\nname: User skill {}\ndescription: >\n  one of the user's\n  own skills\n---\n{}",
                                  i, bench_common::code_text(2000, i)));
  ojson skills = ojson::array();
  for (int i = 0; i < 100; ++i) {
    const std::string name = fmt::format("hub-skill-{:03}", i);
    bench_common::put(skills_hub::managed_dir() / name / "SKILL.md", "---\nname: " + name + "\n---\nbody\n");
    // Creating a link fails if its parent folder is absent. The loop above has already put a user
    // skill into each folder, so it has to run first.
    for (const char* target : {"claude", "codex"}) fs::create_directory_symlink(skills_hub::managed_dir() / name,
                                                                                ts::target_skill_dirs(*ts::find_target(target))[0] / name);
    // The record names three targets, while links were made for two of them, claude and codex.
    skills.push_back({{"id", "o/r:" + name}, {"name", name}, {"directory", name},
                      {"targets", {"claude", "codex", "kimi"}}, {"installedAt", 1}});
  }
  // The registry has to be on disk before the first listing below, the untimed one that warms the
  // cache.
  bench_common::put(skills_hub::registry_path(), ojson{{"repos", ojson::array()}, {"skills", skills}}.dump(2));

  std::size_t listed = ts::list_installed_skills().size();
  double ours_s = 0, find_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    listed = ts::list_installed_skills().size();
    ours_s += bench_tool::seconds_since(start);
    state.PauseTiming();
    // -L follows the links, so a managed manifest is also read through each folder that links to
    // it. The closing + hands many paths to one `cat`, which keeps process starts from dominating
    // the time.
    auto t = bench_tool::run_tool({"sh", "-c", "find -L . -maxdepth 8 -name SKILL.md -exec cat {} + > /dev/null"}, home);
    if (!t.ok) state.SkipWithError("find failed");
    find_s += t.seconds;
    state.ResumeTiming();
  }
  // Restored only after the loop, because the listing inside it still has to see the bench's HOME.
  // Benchmarks that run later in this process get the earlier values back.
  platform::env::reset("HOME");
  for (auto* v : kMoved) platform::env::reset(v);
  const double n = static_cast<double>(state.iterations());
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["ours_ms"] = ours_s * 1000 / n;
  state.counters["find_cat_ms"] = find_s * 1000 / n;
  state.counters["ratio_to_find_cat"] = find_s > 0 ? ours_s / find_s : 0;
}
BENCHMARK(BM_SkillsInstalledView)->Unit(benchmark::kMillisecond)->Iterations(20);

// fetch_repo_tree of a 100,000-entry tree (about 20 MB) from the loopback fake:
// the transfer, the parse and the move into entries, with the peak memory.
void BM_SkillsFetchRepoTree100k(benchmark::State& state) {
  bench_common::BenchDir dir{"orvane-hub-fetch"};
  const fs::path body = dir.path / "tree.json";
  // The listing goes to a file that the fake serves, and the string made here is a temporary that
  // is gone before the memory is first read.
  bench_common::put(body, tree_json(100'000));
  const auto bytes = fs::file_size(body);
  testing_support::SkillsFake fake(dir.path);
  // The path is registered with its query string, in the same form `curl` asks for below.
  fake.reply("/repos/o/r/git/trees/main?recursive=1", {{"body_file", body.string()}});
  skills_hub::services().github_api_base = fake.base_url();
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) platform::env::unset(v);
  const long rss_before = bench_common::status_kib("VmRSS:");
  double ours_s = 0, curl_s = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // The client is built inside the timed span, so its setup is part of ours_ms, as process start
    // is part of a `curl` run.
    auto client = skills_hub::http::build_client();
    auto tree = skills_hub::http::fetch_repo_tree(*client, "o", "r", "main");
    ours_s += bench_tool::seconds_since(start);
    if (!tree) {
      state.SkipWithError(tree.error().error.message.c_str());
      // Leaves the loop because the lines below read the tree, which a failed result doesn't hold.
      break;
    }
    entries = tree->tree.size();
    state.PauseTiming();
    auto t = bench_tool::run_tool({"curl", "-s", "-o", "/dev/null", fake.base_url() + "/repos/o/r/git/trees/main?recursive=1"},
                                  dir.path);
    curl_s += t.seconds;
    state.ResumeTiming();
  }
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) platform::env::reset(v);
  // The services are shared by the whole process. Left alone, they would point later benchmarks at
  // a fake that ends with this function.
  skills_hub::services() = skills_hub::default_services();
  const double n = static_cast<double>(state.iterations());
  state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["ours_ms"] = ours_s * 1000 / n;
  state.counters["curl_ms"] = curl_s * 1000 / n;
  state.counters["ratio_to_curl"] = curl_s > 0 ? ours_s / curl_s : 0;
  state.counters["peak_rss_MiB"] = static_cast<double>(bench_common::peak_rss_kib()) / 1024;
  state.counters["rss_before_MiB"] = static_cast<double>(rss_before) / 1024;
}
BENCHMARK(BM_SkillsFetchRepoTree100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// An install of a 200-file skill from the fake, each file answered after 20 ms,
// and the same reinstall without force, where the content-hash check of the
// managed copy runs first. The downloads go one after another over one pooled
// connection; `curl` fetches the same 200 addresses in one run.
void BM_SkillsInstall200Files(benchmark::State& state) {
  bench_common::BenchDir dir{"orvane-hub-install"};
  static constexpr const char* kMoved[] = {"PALLIX_SKILLS_HUB_HOME", "CLAUDE_CONFIG_DIR", "http_proxy", "HTTP_PROXY",
                                           "all_proxy", "ALL_PROXY"};
  // Set before the first install, which puts its files under this home; the loop deletes the same
  // folder between passes.
  platform::env::set("HOME", (dir.path / "home").string());
  for (auto* v : kMoved) platform::env::unset(v);
  testing_support::SkillsFake fake(dir.path);
  ojson tree = ojson::array();
  std::vector<std::string> curl_args{"curl", "-s"};
  for (int i = 0; i < 200; ++i) {
    // File 0 is the manifest that makes the folder a skill; the others run from part-001.md to
    // part-199.md.
    const std::string path = i == 0 ? "skills/big/SKILL.md" : fmt::format("skills/big/part-{:03}.md", i);
    tree.push_back({{"path", path}, {"type", "blob"}, {"sha", fmt::format("{:040}", i)}});
    const std::string body = i == 0 ? "---\nname: big\ndescription: many files\n---\n" : bench_common::code_text(4000, i);
    // 200 replies of 20 ms, fetched one after another, take at least 4 seconds, so waiting
    // outweighs the small bodies in both install_ms and curl_ms.
    fake.reply("/raw/o/r/main/" + path, {{"body", body}, {"content_type", "text/plain"}, {"delay", 0.02}});
    // `curl` pairs each -o with one address, so it is repeated for every file.
    curl_args.insert(curl_args.end(), {fake.base_url() + "/raw/o/r/main/" + path, "-o", "/dev/null"});
  }
  // The listing is answered without a delay, so the 20 ms waits belong to the files alone.
  fake.reply("/repos/o/r/git/trees/main?recursive=1", {{"body", ojson{{"tree", tree}}.dump()}});
  auto& s = skills_hub::services();
  s.github_api_base = fake.base_url();
  // The /raw prefix has to match the one in the replies registered above, which keeps files and
  // API calls apart on one server.
  s.github_raw_base = fake.base_url() + "/raw";
  const ojson skill{{"directory", "skills/big"}, {"repoOwner", "o"}, {"repoName", "r"}, {"repoBranch", "main"}};
  const std::vector<std::string> targets{"claude"};
  double install_s = 0, reinstall_s = 0, curl_s = 0;
  std::size_t connections = 0;
  for (auto _ : state) {
    // Drops what the previous pass installed. Without this, from the second pass on the first call
    // would be a reinstall too.
    fs::remove_all(dir.path / "home");
    fake.clear_log();
    auto start = Clock::now();
    auto first = skills_hub::lifecycle::install_skill(skill, targets, false);
    install_s += bench_tool::seconds_since(start);
    std::set<int> seen;
    // Counts distinct connection numbers, so 1 means that a single connection carried the whole
    // install. The log is read before the reinstall, whose requests would otherwise be counted as
    // well.
    for (const auto& r : fake.requests()) seen.insert(r.value("connection", 0));
    connections = seen.size();
    start = Clock::now();
    // The arguments are the same as in the first call; only the copy now on disk makes this a
    // reinstall.
    auto again = skills_hub::lifecycle::install_skill(skill, targets, false);
    reinstall_s += bench_tool::seconds_since(start);
    if (!first || !again) {
      // Picks the result that failed: if the first install succeeded, the error must be in the
      // second.
      state.SkipWithError((first ? again : first).error().error.message.c_str());
      break;
    }
    state.PauseTiming();
    curl_s += bench_tool::run_tool(curl_args, dir.path).seconds;
    state.ResumeTiming();
  }
  for (auto* v : kMoved) platform::env::reset(v);
  platform::env::reset("HOME");
  skills_hub::services() = skills_hub::default_services();
  const double n = static_cast<double>(state.iterations());
  state.counters["install_ms"] = install_s * 1000 / n;
  state.counters["reinstall_ms"] = reinstall_s * 1000 / n;
  state.counters["curl_ms"] = curl_s * 1000 / n;
  // Compares the first install only; the reinstall has no `curl` counterpart.
  state.counters["ratio_to_curl"] = curl_s > 0 ? install_s / curl_s : 0;
  state.counters["connections"] = static_cast<double>(connections);
}
BENCHMARK(BM_SkillsInstall200Files)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
