// The hub's fan-out against the loopback fake, every reply held back 50 ms:
// discovery of four repositories of 200 manifests each (4 tree listings, 800
// raw files), with the most requests the fake saw at once, beside `curl
// --parallel` fetching the same 804 addresses 16 at a time; and the popular
// list's twelve searches beside `curl --parallel` of the same twelve, 4 at a
// time. Each call starts cold: its cache file is removed first.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "platform/env.hpp"
#include "skills_hub/home.hpp"
#include "skills_hub/remote.hpp"
#include "skills_hub/services.hpp"
#include "support/skills_fake.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// One list for both the constructor and the destructor below, so that what is hidden is also what
// gets restored.
constexpr const char* kRemoteBenchMoved[] = {"PALLIX_SKILLS_HUB_HOME", "http_proxy", "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// HOME in the bench folder, the proxies hidden, the hub aimed at the fake.
struct RemoteBenchEnv {
  // HOME has to be in place before the benchmarks ask for the registry or cache paths, so this
  // object is made before they write anything. Declared after the fake, it is also destroyed
  // before it, and the services stop pointing at the fake while it still runs.
  explicit RemoteBenchEnv(const bench_common::BenchDir& dir, const testing_support::SkillsFake& fake) {
    platform::env::set("HOME", (dir.path / "home").string());
    for (auto* v : kRemoteBenchMoved) platform::env::unset(v);
    auto& s = skills_hub::services();
    s.github_api_base = fake.base_url();
    // The prefixes /raw and /svc let one server stand in for three services; the replies
    // registered below carry the same prefixes.
    s.github_raw_base = fake.base_url() + "/raw";
    s.search_base = fake.base_url() + "/svc";
  }
  // Being a destructor, this also runs when a benchmark leaves its loop early on an error.
  ~RemoteBenchEnv() {
    for (auto* v : kRemoteBenchMoved) platform::env::reset(v);
    platform::env::reset("HOME");
    skills_hub::services() = skills_hub::default_services();
  }
};

// The most requests of a kind the fake was answering at once.
int most_in_flight(const testing_support::SkillsFake& fake, bool trees) {
  int most = 0;
  for (const auto& r : fake.requests()) {
    // With `trees` false this takes every request that isn't a tree listing, whatever it is. A
    // request logged without an "inflight" value counts as 0.
    const bool tree = r["target"].get<std::string>().find("/git/trees/") != std::string::npos;
    if (tree == trees) most = std::max(most, r.value("inflight", 0));
  }
  return most;
}

// Registers the replies and builds the `curl` arguments in the same loop, so both sides fetch the
// same addresses.
void BM_SkillsDiscover4x200(benchmark::State& state) {
  bench_common::BenchDir dir{"orvane-hub-discover"};
  testing_support::SkillsFake fake(dir.path);
  RemoteBenchEnv env(dir, fake);
  ojson repos = ojson::array();
  std::vector<std::string> curl_args{"curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", "16"};
  for (int r = 0; r < 4; ++r) {
    const std::string name = fmt::format("repo{}", r);
    ojson tree = ojson::array();
    for (int i = 0; i < 200; ++i) {
      const std::string path = fmt::format("skills/s{:03}/SKILL.md", i);
      tree.push_back({{"path", path}, {"type", "blob"}, {"sha", fmt::format("{:040}", i)}});
      // File 7 of repo2 becomes /raw/o/repo2/main/skills/s007/SKILL.md, which joins the raw
      // prefix, owner, name, branch and the path from the tree listing.
      const std::string target = "/raw/o/" + name + "/main/" + path;
      fake.reply(target, {{"body", fmt::format("---\nname: skill {} of {}\ndescription: one of many\n---\n{}", i, name,
                                               bench_common::code_text(2000, i))},
                          {"content_type", "text/plain"},
                          {"delay", 0.05}});
      curl_args.insert(curl_args.end(), {fake.base_url() + target, "-o", "/dev/null"});
    }
    const std::string tree_target = "/repos/o/" + name + "/git/trees/main?recursive=1";
    // In series, 804 replies of 50 ms would take 40.2 seconds. Sixteen at a time makes 51 rounds,
    // or about 2.6 seconds, which is the floor for the `curl` run.
    fake.reply(tree_target, {{"body", ojson{{"tree", tree}}.dump()}, {"delay", 0.05}});
    curl_args.insert(curl_args.end(), {fake.base_url() + tree_target, "-o", "/dev/null"});
    repos.push_back({{"owner", "o"}, {"name", name}, {"branch", "main"}});
  }
  // Discovery gets its repositories from this file rather than from an argument. The path depends
  // on HOME, so the environment has to be set first.
  bench_common::put(skills_hub::registry_path(), ojson{{"repos", repos}, {"skills", ojson::array()}}.dump());

  double ours_s = 0, curl_s = 0;
  std::size_t listed = 0;
  int trees = 0, raws = 0;
  std::size_t connections = 0;
  for (auto _ : state) {
    fs::remove(skills_hub::discover_cache_path());
    // Empties the log so that the peaks and the connection count describe this pass alone.
    fake.clear_log();
    auto start = Clock::now();
    auto got = skills_hub::discover::discover_skills(false);
    ours_s += bench_tool::seconds_since(start);
    if (!got) {
      state.SkipWithError(got.error().error.message.c_str());
      break;
    }
    listed = (*got)["skills"].size();
    // The log is read before `curl` runs, since `curl` asks the same fake and its 16 parallel
    // requests would show up in these peaks. Listings and files are counted apart, so a change to
    // the fan-out of one isn't hidden by the other.
    trees = most_in_flight(fake, true);
    raws = most_in_flight(fake, false);
    std::set<int> seen;
    for (const auto& r : fake.requests()) seen.insert(r.value("connection", 0));
    connections = seen.size();
    state.PauseTiming();
    curl_s += bench_tool::run_tool(curl_args, dir.path).seconds;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["ours_ms"] = ours_s * 1000 / n;
  state.counters["curl_parallel16_ms"] = curl_s * 1000 / n;
  state.counters["ratio_to_curl"] = curl_s > 0 ? ours_s / curl_s : 0;
  state.counters["peak_trees_in_flight"] = trees;
  state.counters["peak_raw_in_flight"] = raws;
  state.counters["connections"] = static_cast<double>(connections);
}
BENCHMARK(BM_SkillsDiscover4x200)->Unit(benchmark::kMillisecond)->Iterations(3);

// Follows the same pattern as the discovery benchmark, with searches in place of listings and
// files.
void BM_SkillsPopular12Terms(benchmark::State& state) {
  bench_common::BenchDir dir{"orvane-hub-popular"};
  testing_support::SkillsFake fake(dir.path);
  RemoteBenchEnv env(dir, fake);
  std::vector<std::string> curl_args{"curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", "4"};
  for (auto term : skills_hub::updates_popular::kPopularTerms) {
    ojson hits = ojson::array();
    // Each term gets a full page of 30 hits, matching the limit in the address. The ids contain
    // the term, so hits of different terms stay distinct, and the installs fall from 1000 to 971.
    for (int i = 0; i < 30; ++i)
      hits.push_back({{"id", fmt::format("{}-{}", term, i)}, {"name", std::string(term)}, {"source", "o/r"},
                      {"installs", 1000 - i}});
    const std::string target = fmt::format("/svc/api/search?q={}&limit=30&offset=0", term);
    // Twelve replies of 50 ms, four at a time, make three rounds, so the `curl` run can't take
    // less than 150 ms.
    fake.reply(target, {{"body", ojson{{"skills", hits}}.dump()}, {"delay", 0.05}});
    curl_args.insert(curl_args.end(), {fake.base_url() + target, "-o", "/dev/null"});
  }
  double ours_s = 0, curl_s = 0;
  int peak = 0;
  for (auto _ : state) {
    fs::remove(skills_hub::popular_cache_path());
    fake.clear_log();
    auto start = Clock::now();
    auto got = skills_hub::updates_popular::popular_skills(60, false);
    ours_s += bench_tool::seconds_since(start);
    if (!got) {
      state.SkipWithError(got.error().error.message.c_str());
      break;
    }
    // No search address contains /git/trees/, so passing false covers every request of this pass.
    // It has to be read before `curl` adds its own.
    peak = most_in_flight(fake, false);
    state.PauseTiming();
    curl_s += bench_tool::run_tool(curl_args, dir.path).seconds;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s * 1000 / n;
  state.counters["curl_parallel4_ms"] = curl_s * 1000 / n;
  state.counters["ratio_to_curl"] = curl_s > 0 ? ours_s / curl_s : 0;
  state.counters["peak_in_flight"] = peak;
}
BENCHMARK(BM_SkillsPopular12Terms)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
