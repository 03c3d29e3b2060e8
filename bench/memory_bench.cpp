// The memory content scan over a 20,000-character text of Chinese and ASCII
// that holds no finding, beside grep -P searching the same file for the same
// patterns; and memory_add through the real desktop at a 20,000-character
// budget while a second process, with a connection of its own, adds to the
// same list: how long each call holds the main thread, median and longest;
// and one memory_review through the desktop against the tests' fake model
// service, with the build of its prompt on its own.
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
#include "memory/review.hpp"
#include "memory/store.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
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

// A bot with memory and review on, writes applied at once.
std::string memory_bench_bot(MemoryDeskChannel& ch, const std::string& name, int char_limit) {
  const std::string bot = ch.call("bot_create", {{"input", {{"name", name}}}})["payload"]["id"];
  ch.call("bot_update", {{"id", bot},
                         {"patch",
                          {{"memory",
                            {{"enabled", true},
                             {"writeApproval", false},
                             {"memoryCharLimit", char_limit},
                             {"reviewEnabled", true},
                             {"reviewEveryNTurns", 5}}}}}});
  return bot;
}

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
  const std::string bot = memory_bench_bot(ch, "Bench", 20000);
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

namespace {

// The tests' loopback fake of the model services, answering every request with
// the same reply; its port, or 0 when it did not start.
struct BenchModelPeer {
  std::shared_ptr<platform::process::KillGroup> group;
  platform::process::Child child;
  int port = 0;
  BenchModelPeer(const fs::path& dir, const nlohmann::json& scenario) {
    bench_common::put(dir / "scenario.json", scenario.dump());
    auto made = platform::process::KillGroup::create();
    auto python = platform::process::find_program("python3");
    if (!made || !python) return;
    group = *made;
    platform::process::SpawnOptions o;
    o.program = *python;
    o.args = {std::string(ORVANE_SOURCE_DIR) + "/tests/peers/fake_model_api.py", (dir / "scenario.json").string(),
              (dir / "requests.jsonl").string()};
    o.stdout_mode = platform::process::Stdio::Pipe;
    o.group = group;
    auto spawned = platform::process::spawn(o);
    if (!spawned) return;
    child = std::move(*spawned);
    std::string line;
    char c;
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    port = line.empty() ? 0 : std::stoi(line);
  }
  ~BenchModelPeer() {
    if (group) group->kill();
  }
};

// One memory_review through the real desktop against the fake model, from the
// call to the outcome; the reply adds one note, which the next review replaces.
void BM_MemoryReviewAgainstPeer(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-review-bench");
  const auto home = dir.path / "home";
  fs::create_directories(home / ".orvane-desk");
  const std::string ops = R"({"memory_ops":[{"action":"add","target":"memory","content":"bench note"}]})";
  BenchModelPeer peer(dir.path, {{"default", {{"blocks", {{{"text", ops}}}}}}});
  if (!peer.port) return state.SkipWithError("the fake model service did not start");
  bench_common::put(home / ".orvane-desk" / "config.json",
                    nlohmann::json{{"claude",
                                    {{"providers",
                                      {{"p",
                                        {{"baseUrl", "http://127.0.0.1:" + std::to_string(peer.port) + "/v1"},
                                         {"apiKey", "sk-bench"},
                                         {"model", "bench-model"}}}}},
                                     {"current", "p"}}}}
                        .dump());
  pid_t desk = bench_desk::spawn(home);
  auto rt = bench_desk::wait_runtime_file(home, 20000);
  if (!bench_desk::is_up(rt)) {
    ::kill(desk, SIGKILL);
    ::waitpid(desk, nullptr, 0);
    return state.SkipWithError("the desktop did not come up");
  }
  MemoryDeskChannel ch;
  bench_desk::open_channel(ch.ws, rt);
  const std::string bot = memory_bench_bot(ch, "Review", 0);
  const nlohmann::json args{{"botId", bot}, {"engine", "claude"}, {"transcript", mixed_notes(4000)}};
  std::vector<double> ms;
  bool failed = false;
  for (auto _ : state) {
    auto start = Clock::now();
    auto answer = ch.call("memory_review", args);
    ms.push_back(bench_common::ms_since(start));
    failed |= !answer.value("ok", false) || answer["payload"].value("status", "") != "applied";
  }
  ::kill(desk, SIGTERM);
  ::waitpid(desk, nullptr, 0);
  if (failed) state.SkipWithError("a review did not apply its note");
  state.counters["median_ms"] = bench_common::median(ms);
}
BENCHMARK(BM_MemoryReviewAgainstPeer)->Unit(benchmark::kMillisecond)->Iterations(50);

// The instruction text with both ledgers at their budgets and a transcript of
// 12,000 characters, half Chinese.
void BM_MemoryReviewPromptBuild(benchmark::State& state) {
  const memory::review::PromptLedger bot{"- " + mixed_notes(2198), 2200, 2200};
  const memory::review::PromptLedger user{"- " + mixed_notes(1373), 1375, 1375};
  const auto transcript = mixed_notes(12000);
  std::vector<double> us;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto prompt = memory::review::build_prompt(bot, user, transcript);
    us.push_back(bench_common::ms_since(start) * 1000);
    bytes = prompt.size();
    benchmark::DoNotOptimize(prompt);
  }
  state.counters["median_us"] = bench_common::median(us);
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MemoryReviewPromptBuild)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
