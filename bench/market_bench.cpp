// The plugin marketplace against the loopback Git-host fake: loading an index
// of 1,000 plugins whose details each take 30 ms (with the most detail
// requests the fake saw at once), beside `curl --parallel` of the same
// documents 16 at a time; and installing a plugin whose main.js is a 16 MiB
// release asset (time and growth of resident memory), beside curl fetching
// that asset through the same redirect.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "platform/env.hpp"
#include "plugins/market.hpp"
#include "support/git_host_fake.hpp"
#include "tool_run.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace market = plugins::market;
using nlohmann::json;

// Times the marketplace code and curl in turn on the same documents of a local fake host, and
// reports both with their ratio. Each benchmark fills the fake with replies, aims the process-wide
// market services at it, and after its loop puts the default services back and clears the caches.
// The replies have to agree with one another, since ids, repos, versions and digests recur in the
// index, the details and the release paths. The resident size read here is the baseline from which
// the install's memory growth is counted.
long market_rss_kib() { return bench_common::status_kib("VmRSS:"); }

// Has to run before the first market call of a benchmark: services() hands out a reference, so
// what is set here holds for the calls that follow.
void aim_market_at(const testing_support::GitHostFake& fake, const fs::path& scratch) {
  // Both spellings go, since HTTP clients such as curl read these variables and would send the
  // loopback requests through a proxy.
  for (auto* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    platform::env::unset(v);
  auto& s = market::services();
  s.index_base = fake.base_url() + "/index";
  s.raw_base = fake.base_url() + "/raw";
  s.release_base = fake.base_url() + "/gh";
  s.https_only = false;
  s.temp_parent = scratch / "tmp";
}

// One at a time, the details alone would take 1000 x 30 ms = 30 s. Sixteen at a time they need 63
// rounds, so about 1.9 s is the least curl can take.
void BM_MarketIndex1000SlowDetails(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-market-bench");
  testing_support::GitHostFake fake(dir.path / "fake");
  aim_market_at(fake, dir.path);
  json rows = json::array();
  std::vector<std::string> curl_args{"curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", "16"};
  for (int i = 0; i < 1000; ++i) {
    // Padded to four digits, as in bench.p0007; the same id names the index row, the detail
    // document and its address.
    const auto id = fmt::format("bench.p{:04}", i);
    rows.push_back({{"id", id}, {"repo", "o/" + id}, {"name", id}});
    const auto target = "/index/plugins/" + id + ".json";
    fake.reply(target, {{"body", json{{"id", id}, {"version", "1.0.0"}}.dump()}, {"delay", 0.03}});
    // curl pairs each -o with one address, so it is given again for each of the 1,000; a body
    // without one would go to standard output.
    curl_args.insert(curl_args.end(), {fake.base_url() + target, "-o", "/dev/null"});
  }
  fake.reply("/index/community-plugins.json", {{"body", rows.dump()}});
  fake.reply("/index/download-counts.json", {{"body", "{}"}});
  double ours_s = 0, curl_s = 0;
  int n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto list = market::load_index(true);
    ours_s += bench_tool::seconds_since(start);
    // A shorter list would have cost fewer requests than curl's 1,000 documents, and the ratio
    // would compare unequal work.
    if (!list || (*list)->size() != 1000) return state.SkipWithError("index did not load");
    curl_s += bench_tool::run_tool(curl_args, dir.path).seconds;
    ++n;
  }
  state.counters["load_ms"] = ours_s * 1000 / n;
  state.counters["max_detail_requests_at_once"] = fake.max_inflight();
  state.counters["curl_parallel16_ms"] = curl_s * 1000 / n;
  // Above 1 means slower than curl: 2.4 s against 2.0 s gives 1.2. The guard avoids a division by
  // zero.
  state.counters["ratio_to_curl"] = curl_s > 0 ? ours_s / curl_s : 0;
  market::services() = market::default_services();
  market::clear_caches();
}
BENCHMARK(BM_MarketIndex1000SlowDetails)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MarketInstall16MiBAsset(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-market-bench");
  testing_support::GitHostFake fake(dir.path / "fake");
  aim_market_at(fake, dir.path);
  const std::string id = "bench.big";
  // Exactly as long as the market's own cap, so this is the largest asset that stays within it.
  // The string lives through the whole benchmark and is thus already in the baseline of the memory
  // reading.
  const std::string big(market::kAssetCap, 'j');
  const auto big_file = dir.path / "main.js";
  std::ofstream(big_file, std::ios::binary) << big;
  const std::string manifest =
      json{{"id", id}, {"name", "Big"}, {"version", "1.0.0"}, {"tier", "js"}}.dump();
  // Built from the repo `o/big` and the version 1.0.0, which the index row, the manifest and the
  // details repeat; a change to one has to be made in all of them.
  const std::string release = "/gh/o/big/releases/download/1.0.0/";
  fake.reply(release + "main.js", {{"body_file", big_file.string()}});
  fake.reply(release + "manifest.json", {{"body", manifest}});
  fake.reply("/index/community-plugins.json", {{"body", json::array({{{"id", id}, {"repo", "o/big"}, {"name", "Big"}}}).dump()}});
  fake.reply("/index/download-counts.json", {{"body", "{}"}});
  fake.reply("/index/plugins/" + id + ".json",
             {{"body", json{{"id", id}, {"version", "1.0.0"},
                            {"sha256", {{"main.js", util::sha256_hex(big)}, {"manifest.json", util::sha256_hex(manifest)}}}}
                           .dump()}});
  // Loaded ahead of the loop, so that install_ms holds the install alone.
  if (!market::load_index(true)) return state.SkipWithError("index did not load");
  // Without -L curl would stop at the redirect and time only that short answer.
  const std::vector<std::string> curl_args{"curl", "-s", "-L", "--no-progress-meter", fake.base_url() + release + "main.js",
                                           "-o", "/dev/null"};
  double ours_s = 0, curl_s = 0;
  long growth = 0;
  int n = 0;
  for (auto _ : state) {
    market::MarketInstallRequest request;
    request.id = id;
    request.root = dir.path / "plugins";
    request.state_path = dir.path / "plugins.json";
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
    // Read after the reset, whose temporary stream is flushed and closed at the end of its own
    // statement. An install that held the whole asset in memory would show a growth of at least 16
    // x 1024 = 16,384 KiB.
    const long before = market_rss_kib();
    auto start = std::chrono::steady_clock::now();
    auto installed = market::plugin_install_from_marketplace(request);
    ours_s += bench_tool::seconds_since(start);
    // The largest growth of the three passes is kept, not their mean.
    growth = std::max(growth, bench_common::peak_rss_kib() - before);
    if (!installed) return state.SkipWithError(installed.error().c_str());
    curl_s += bench_tool::run_tool(curl_args, dir.path).seconds;
    ++n;
  }
  state.counters["install_ms"] = ours_s * 1000 / n;
  state.counters["peak_rss_growth_kib"] = static_cast<double>(growth);
  state.counters["curl_download_ms"] = curl_s * 1000 / n;
  state.counters["ratio_to_curl"] = curl_s > 0 ? ours_s / curl_s : 0;
  market::services() = market::default_services();
  market::clear_caches();
}
BENCHMARK(BM_MarketInstall16MiBAsset)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
