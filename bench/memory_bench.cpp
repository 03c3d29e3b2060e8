// The memory content scan over a 20,000-character text of Chinese and ASCII
// that holds no finding, beside grep -P searching the same file for the same
// patterns; and memory_add through the real desktop at a 20,000-character
// budget while a second process, with a connection of its own, adds to the
// same list: how long each call holds the main thread, median and longest.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "db/db.hpp"
#include "desk_channel.hpp"
#include "desk_launch.hpp"
#include "memory/store.hpp"
#include "platform/env.hpp"
#include "tool_run.hpp"
#include "util/utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Notes as a user keeps them, half Chinese, cut at exactly `chars` characters.
std::string mixed_notes(std::size_t chars) {
  const char* pieces[] = {"今天整理了项目的构建步骤，", "the build takes 42 seconds on two cores; ",
                          "下次继续优化编译时间和缓存。", "prefers short answers with examples. ",
                          "喜欢在周末读书，也喜欢喝绿茶。", "item 17: cache the unity batches\n"};
  std::string out;
  for (unsigned i = 0; util::count_chars(out) < chars; ++i) out += pieces[i % std::size(pieces)];
  return std::string(util::prefix_chars(out, chars));
}

void BM_MemoryScan20000Chars(benchmark::State& state) {
  const auto text = mixed_notes(20000);
  std::vector<double> us;
  for (auto _ : state) {
    auto start = Clock::now();
    auto finding = memory::store::scan_content(text);
    us.push_back(bench_common::ms_since(start) * 1000);
    if (finding) state.SkipWithError(finding->detail.c_str());
  }
  // The same patterns as one alternation, each in its own group so its flags stay its own.
  std::string alternation;
  for (auto source : memory::store::scan_pattern_sources())
    alternation += (alternation.empty() ? "(?:" : "|(?:") + std::string(source) + ")";
  bench_common::BenchDir dir("orvane-memory-bench");
  bench_common::put(dir.path / "notes.txt", text);
  std::vector<double> grep_ms;
  for (int i = 0; i < 20; ++i) {
    auto t = bench_tool::run_tool({"env", "LC_ALL=C.UTF-8", "grep", "-zcP", alternation, "notes.txt"}, dir.path);
    if (!t.ok) state.SkipWithError("grep -P failed");
    grep_ms.push_back(t.seconds * 1000);
  }
  const double ours = bench_common::median(us);
  state.counters["median_us"] = ours;
  state.counters["grep_P_median_us"] = bench_common::median(grep_ms) * 1000;
  state.counters["ratio_to_grep_P"] = ours / (bench_common::median(grep_ms) * 1000);
  state.counters["chars"] = static_cast<double>(util::count_chars(text));
}
BENCHMARK(BM_MemoryScan20000Chars)->Unit(benchmark::kMicrosecond)->Iterations(1000);

struct MemoryDeskChannel {
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws{io};
  int next = 1;
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args) {
    const int id = next++;
    ws.write(asio::buffer(nlohmann::json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    for (;;) {
      beast::flat_buffer buf;
      ws.read(buf);
      auto frame = nlohmann::json::parse(beast::buffers_to_string(buf.data()));
      if (frame["type"] == "response" && frame["id"] == id) return frame;
    }
  }
};

// Adds to the bot's list for ever over its own connection, making room when it is full.
[[noreturn]] void rival_adds(const fs::path& app_db, const std::string& bot) {
  auto db = db::Db::open_with_schema(app_db);
  if (!db) ::_exit(3);
  for (unsigned i = 0;; ++i) {
    auto added = memory::store::add_entry(**db, memory::MemoryTarget::Memory, bot,
                                          "rival note " + std::to_string(i) + " " + std::string(80, 'r'), "agent");
    if (added || added.error().code != "limit") continue;
    auto listed = memory::store::list_entries(**db, memory::MemoryTarget::Memory, bot);
    if (listed && !listed->empty()) (void)memory::store::delete_entry(**db, listed->front().id);
  }
}

void BM_MemoryAddUnderContention(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-memory-bench");
  const auto home = dir.path / "home";
  fs::create_directories(home);
  pid_t desk = bench_desk::spawn(home);
  auto rt = bench_desk::wait_runtime_file(home, 20000);
  if (!bench_desk::is_up(rt)) {
    state.SkipWithError("the desktop did not come up");
    ::kill(desk, SIGKILL);
    ::waitpid(desk, nullptr, 0);
    return;
  }
  MemoryDeskChannel ch;
  bench_desk::open_channel(ch.ws, rt);
  const std::string bot = ch.call("bot_create", {{"input", {{"name", "Bench"}}}})["payload"]["id"];
  ch.call("bot_update", {{"id", bot},
                         {"patch",
                          {{"memory",
                            {{"enabled", true},
                             {"writeApproval", false},
                             {"memoryCharLimit", 20000},
                             {"reviewEnabled", true},
                             {"reviewEveryNTurns", 5}}}}}});
  // The rival reads the bot's budget from the same home.
  platform::env::set("HOME", home.string());
  pid_t rival = ::fork();
  if (rival == 0) rival_adds(home / ".orvane-desk" / "app.db", bot);
  platform::env::reset("HOME");

  std::vector<double> ms;
  unsigned full = 0, failed = 0, i = 0;
  for (auto _ : state) {
    const nlohmann::json args{{"botId", bot}, {"target", "memory"}, {"content", "desk note " + std::to_string(i++) + " " + std::string(80, 'd')}};
    auto start = Clock::now();
    auto answer = ch.call("memory_add", args);
    ms.push_back(bench_common::ms_since(start));
    if (answer.value("ok", false)) continue;
    state.PauseTiming();
    if (answer["error"].is_object() && answer["error"].value("code", "") == "limit") {
      ++full;
      ch.call("memory_clear", {{"botId", bot}, {"target", "memory"}});
    } else {
      ++failed;
    }
    state.ResumeTiming();
  }
  ::kill(rival, SIGKILL);
  ::waitpid(rival, nullptr, 0);
  ::kill(desk, SIGTERM);
  ::waitpid(desk, nullptr, 0);
  if (failed) state.SkipWithError("memory_add failed other than by the budget");
  state.counters["median_ms"] = bench_common::median(ms);
  state.counters["longest_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  state.counters["full_lists"] = full;
}
BENCHMARK(BM_MemoryAddUnderContention)->Unit(benchmark::kMillisecond)->Iterations(1000);

}  // namespace
