// The model catalog: Claude's list through the bridge with a 200 MB executable
// to scan (the first call, then the cached ones), beside grep scanning the same
// file; and the local listing runner reading and parsing a 1 MB listing,
// beside the same runner only copying the file with cat.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desk_channel.hpp"
#include "desk_launch.hpp"
#include "engine/models/pi.hpp"
#include "engine/models/runner.hpp"
#include "platform/env.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

using bench_common::ms_since;
using bench_common::median;
// Program paths in a temporary folder are refused by the settings, so the
// executable lives under the source tree's build folder.
fs::path work_dir(const std::string& label) {
  // The pid separates parallel runs and the label separates the benchmarks. Clearing first drops
  // leftovers from an earlier process that had the same pid.
  auto dir = fs::path(ORVANE_SOURCE_DIR) / "build" / ("models-bench-" + std::to_string(::getpid()) + "-" + label);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// 200 MB of minified-script-like text with the model tables near the end.
void write_bundle(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const std::string filler =
      "function q(e,t){return e&&t?Object.assign({},e,{id:t.id,kind:\"x\"}):null}var a1=[1,2,3],b2=\"text\";";
  std::string block;
  while (block.size() < 1 << 20) block += filler;
  std::size_t written = 0;
  // Stops before a block would reach `bytes`, so the filler ends a little short of it: for 200
  // MiB, 199 blocks of just over 1 MiB each.
  while (written + block.size() < bytes) {
    out.write(block.data(), std::streamsize(block.size()));
    written += block.size();
  }
  // Written last, so a scan from the start passes all the filler first. Two later checks rest on
  // this text: the bridge's answer must contain "Opus 9", and grep looks for `aliases:{`.
  out << R"(id:"claude-opus-9",family:"opus",display_name:"Opus 9",)"
      << R"(aliases:{opus:{default:"claude-opus-9",per_provider:{bedrock:"us.opus-9"}},sonnet:{default:"claude-sonnet-8"}},best:"claude-opus-9")";
}

void BM_ClaudeModelsThroughBridge(benchmark::State& state) {
  auto dir = work_dir("claude");
  auto home = dir / "home";
  fs::create_directories(home / ".orvane-desk");
  const auto exe = dir / "claude";
  write_bundle(exe, 200u << 20);
  // The temporary stream closes at the end of this statement, so the settings are complete on disk
  // before the desktop is spawned.
  std::ofstream(home / ".orvane-desk" / "settings.json") << nlohmann::json{{"claudeBin", exe.string()}}.dump();
  pid_t pid = bench_desk::spawn(home);
  // Every exit after the spawn goes through here. The desktop is reaped before the folder is
  // removed, because its home and the executable it scans are inside.
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
  };
  auto rt = bench_desk::wait_runtime_file(home, 20000);
  if (!bench_desk::is_up(rt)) {
    state.SkipWithError("the desktop did not come up");
    return stop();
  }
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  bench_desk::open_channel(ws, rt);
  ws.text(true);
  auto call = [&] {
    auto t0 = clock_type::now();
    ws.write(asio::buffer(std::string(R"({"type":"invoke","id":1,"cmd":"list_engine_models","args":{"engine":"claude"}})")));
    beast::flat_buffer answer;
    ws.read(answer);
    // Braces evaluate left to right, so the time is taken before the answer is copied into a
    // string.
    return std::pair{ms_since(t0), beast::buffers_to_string(answer.data())};
  };
  // Made outside the loop because only the first call pays for the scan; the loop then times
  // repeats alone.
  auto [first_ms, first_answer] = call();
  if (first_answer.find("Opus 9") == std::string::npos) {
    state.SkipWithError("the table was not found");
    return stop();
  }
  std::vector<double> cached;
  for (auto _ : state) cached.push_back(call().first);
  // grep looking for the alias block in the same bytes (one process, warm cache).
  auto t0 = clock_type::now();
  // `-a` makes grep treat the file as text. The bundle has no newline, so grep handles it as a
  // single line.
  auto cmd = "grep -caP 'aliases:\\{' '" + exe.string() + "' > /dev/null";
  int rc = std::system(cmd.c_str());
  double grep_ms = ms_since(t0);
  state.counters["first_ms"] = first_ms;
  state.counters["cached_median_ms"] = median(cached);
  // grep exits with 0 only on a match. Otherwise its time would not be that of a successful
  // search, and both counters are left out.
  if (rc == 0) {
    state.counters["grep_ms"] = grep_ms;
    state.counters["first_vs_grep"] = first_ms / grep_ms;
  }
  // Has to come after grep, since it deletes the executable that grep reads.
  stop();
}
BENCHMARK(BM_ClaudeModelsThroughBridge)->Unit(benchmark::kMillisecond)->Iterations(30);

// A 1 MB `models --json` listing: spawning the peer, reading and parsing it.
void BM_LocalRunnerListing(benchmark::State& state) {
  auto dir = work_dir("runner");
  nlohmann::json listing = {{"models", nlohmann::json::array()}};
  std::size_t size = 0;
  for (int i = 0; size < (1u << 20); ++i) {
    nlohmann::json m = {{"provider", "provider-" + std::to_string(i % 40)}, {"id", "model-with-a-long-name-" + std::to_string(i)},
                        {"name", "Model With A Long Name " + std::to_string(i)}, {"contextWindow", 200000 + i}};
    // The extra 1 stands for the comma between entries, so `size` follows the length of the
    // compact dump without serializing the whole listing on each turn.
    size += m.dump().size() + 1;
    listing["models"].push_back(std::move(m));
  }
  const auto text = listing.dump();
  std::ofstream(dir / "listing.json") << text;
  // The same text as listing.json, here wrapped as a JSON string on one line, so both commands are
  // measured on the same listing.
  std::ofstream(dir / "peer.convo") << nlohmann::json{{"raw", text}}.dump() << "\n";
  platform::env::set("ORVANE_PEER_CONVO", (dir / "peer.convo").string());
  platform::env::set("ORVANE_PEER_RECORD", "/dev/null");
  const std::string peer = ORVANE_BENCH_AGENT_PEER;
  std::vector<double> ms, parse_ms;
  std::size_t models = 0;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    auto out = engine::models::run_model_command(peer, {"models", "--json"}, "models --json");
    if (!out) {
      state.SkipWithError(out.error().c_str());
      // Leaves by `break`, not `return`, so the environment resets and the folder removal below
      // still run.
      break;
    }
    // `t0` spans the command and the parse, `t1` the parse alone, so `parse_ms` is a part of `ms`
    // and not an addition to it.
    auto t1 = clock_type::now();
    auto parsed = engine::models::pi::parse_models_json(*out);
    ms.push_back(ms_since(t0));
    parse_ms.push_back(ms_since(t1));
    // Keeps the count from the last pass; a failed parse shows up as 0 models.
    models = parsed ? parsed->size() : 0;
  }
  std::vector<double> cat_ms;
  // Runs after the timed loop, with as many samples as the 30 iterations registered below, so the
  // medians compare like with like.
  for (int i = 0; i < 30; ++i) {
    auto t0 = clock_type::now();
    auto out = engine::models::run_model_command("/bin/cat", {(dir / "listing.json").string()}, "cat");
    benchmark::DoNotOptimize(out);
    cat_ms.push_back(ms_since(t0));
  }
  state.counters["median_ms"] = median(ms);
  state.counters["parse_median_ms"] = median(parse_ms);
  state.counters["cat_median_ms"] = median(cat_ms);
  // The numerator includes parsing and cat's side does not: medians of 12 ms and 4 ms would give
  // 3.
  state.counters["vs_cat"] = median(ms) / median(cat_ms);
  state.counters["listing_bytes"] = double(text.size());
  state.counters["models"] = double(models);
  platform::env::reset("ORVANE_PEER_CONVO");
  platform::env::reset("ORVANE_PEER_RECORD");
  fs::remove_all(dir);
}
BENCHMARK(BM_LocalRunnerListing)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
