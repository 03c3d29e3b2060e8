// The skills hub's heavy paths: the content hash of a large skill folder (2,000
// files, 200 MB) beside `cat` of the same files, and one repository tree of
// 100,000 entries (about 20 MB of JSON) through parse, the manifest paths, the
// folder lookup by name and the merge, with the process's peak memory.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "skills_hub/discover.hpp"
#include "skills_hub/fsutil.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

void BM_SkillsContentHash(benchmark::State& state) {
  bench_common::BenchDir dir{"orvane-hub-hash"};
  const fs::path skill = dir.path / "skill";
  std::string block(100'000, 'x');
  for (int f = 0; f < 20; ++f)
    for (int i = 0; i < 100; ++i) {
      block.replace(0, 12, fmt::format("{:06}-{:05}", f, i));
      bench_common::put(skill / fmt::format("d{:02}", f) / fmt::format("f{:03}.txt", i), block);
    }
  double ours_s = 0, cat_s = 0;
  std::string hash;
  for (auto _ : state) {
    auto start = Clock::now();
    hash = skills_hub::fsutil::content_hash(skill);
    ours_s += bench_tool::seconds_since(start);
    state.PauseTiming();
    auto t = bench_tool::run_tool({"sh", "-c", "cat d*/f*.txt > /dev/null"}, skill);
    if (!t.ok) state.SkipWithError("cat failed");
    cat_s += t.seconds;
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(hash);
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s * 1000 / n;
  state.counters["cat_ms"] = cat_s * 1000 / n;
  state.counters["ratio_to_cat"] = cat_s > 0 ? ours_s / cat_s : 0;
  state.counters["MB"] = 200;
}
BENCHMARK(BM_SkillsContentHash)->Unit(benchmark::kMillisecond)->Iterations(3);

// A GitHub tree listing as the API sends it: one skill manifest in twenty
// entries, the skills spread over nested folders.
std::string tree_json(std::size_t entries) {
  std::string out = R"({"sha":"root","url":"https://api.github.com/x","tree":[)";
  for (std::size_t i = 0; i < entries; ++i) {
    const auto sha = fmt::format("{:040x}", i * 2654435761u);
    const auto path = i % 20 == 0 ? fmt::format("skills/group-{}/skill-{}/SKILL.md", i % 97, i)
                                  : fmt::format("skills/group-{}/skill-{}/ref/file-{}.md", i % 97, i - i % 20, i);
    if (i) out += ',';
    out += fmt::format(R"({{"path":"{}","mode":"100644","type":"blob","sha":"{}","size":{},)"
                       R"("url":"https://api.github.com/repos/owner/repo/git/blobs/{}"}})",
                       path, sha, 1000 + i % 5000, sha);
  }
  return out + R"(],"truncated":false})";
}

void BM_SkillsTree100k(benchmark::State& state) {
  const std::string text = tree_json(100'000);
  double parse_s = 0, paths_s = 0, find_s = 0, merge_s = 0;
  std::size_t manifests = 0, merged = 0;
  const long rss_before = bench_common::status_kib("VmRSS:");
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto doc = ojson::parse(text);
    std::vector<ojson> entries(std::make_move_iterator(doc["tree"].begin()), std::make_move_iterator(doc["tree"].end()));
    doc = nullptr;
    auto t1 = Clock::now();
    std::vector<std::string> folders;
    for (const auto& e : entries) {
      const auto* p = e.find("path") != e.end() && e["path"].is_string() ? &e["path"].get_ref<const std::string&>() : nullptr;
      if (p && e["type"] == "blob" && skills_hub::discover::is_manifest_path(*p))
        folders.emplace_back(skills_hub::discover::manifest_dir(*p));
    }
    auto t2 = Clock::now();
    auto found = skills_hub::discover::find_dir_by_name(entries, "skill-99980");
    if (!found) state.SkipWithError("the lookup found nothing");
    auto t3 = Clock::now();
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

}  // namespace
