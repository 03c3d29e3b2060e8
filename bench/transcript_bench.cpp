// Whole-session reads of large transcripts: summarize_session and read_session
// over 200 MB Claude and Codex transcripts and a DSH .jsonl.zstd of the same
// text, beside `cat FILE > /dev/null` (`zstd -dc` for DSH) on the same files,
// warm cache, with each reader's peak RSS (measured in a forked child); each
// figure is the fastest of three runs.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_run.hpp"
#include "history/session_read.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::in_child;
using bench_support::Run;
using bench_support::shell;
// Members in the order written, as the CLIs write them (the record's type
// near the start, before the large values).
using ojson = nlohmann::ordered_json;

// Builds three synthetic transcripts on first use and times how fast the history code reads each
// one. files() calls a per-format turn function with rising turn numbers until enough bytes are
// written, and hands out the paths. Each benchmark passes its engine name and path to readers(),
// which runs the baseline command, the summary and the full read in turn and publishes the best of
// each as counters. Generation ends before timing starts, because the path argument itself comes
// from files().
constexpr std::size_t target_bytes = 200u * 1024 * 1024;

// A linear congruential generator that relies on unsigned wrap-around, so a seed gives the same
// text on each run. The index comes from bits 24 to 29, because the low bits of such a generator
// repeat quickly. With seed 0, x starts at 1 and becomes 1015568748; shifted by 24 that is 60,
// which picks '8'. No character of the alphabet needs a JSON escape, so n characters stay n bytes
// in the file.
std::string filler(std::size_t n, unsigned seed) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = alphabet[(x >> 24) & 63];
  }
  return s;
}

using bench_common::code_text;

// A turn of the captured shape: prompt, thinking, text, a tool call, its large
// result, usage; every tenth turn carries a base64 image.
void claude_turn(std::string& out, int i) {
  // The minute stays two digits wide: turn 49 gives 59 and turn 50 starts again at 10, so
  // timestamps repeat and are not in rising order across the file.
  std::string ts = "2026-01-05T10:" + std::to_string(10 + i % 50) + ":00.000Z";
  ojson content = ojson::array({{{"type", "text"}, {"text", "Please fix issue " + std::to_string(i)}}});
  if (i % 10 == 0)
    content.push_back({{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", filler(300'000, i)}}}});
  // dump() without an indent escapes newlines inside strings, so the appended one is the only raw
  // newline and each record stays on one line.
  out += ojson{{"type", "user"}, {"uuid", "u" + std::to_string(i)}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", content}}}}.dump() + "\n";
  out += ojson{{"type", "assistant"}, {"timestamp", ts},
              {"message", {{"role", "assistant"}, {"model", "m-1"},
                           {"content", ojson::array({{{"type", "thinking"}, {"thinking", code_text(600, i)}},
                                                    {{"type", "text"}, {"text", "Reading the file now."}},
                                                    {{"type", "tool_use"}, {"id", "toolu_" + std::to_string(i)}, {"name", "Read"},
                                                     {"input", {{"file_path", "src/m" + std::to_string(i) + ".rs"}}}}})},
                           {"usage", {{"input_tokens", 1200 + i}, {"cache_read_input_tokens", 30000}, {"output_tokens", 90}}}}}}
             .dump() + "\n";
  // The result names the same "toolu_" id as the call above; the two must change together to stay
  // a pair.
  out += ojson{{"type", "user"}, {"timestamp", ts},
              {"message", {{"role", "user"}, {"content", ojson::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_" + std::to_string(i)}, {"content", code_text(30'000, i)}}})}}}}
             .dump() + "\n";
}

// The same turn as claude_turn, but each step is a record of its own: call and output are joined
// by call_id, and usage comes last as an event_msg.
void codex_turn(std::string& out, int i) {
  std::string ts = "2026-02-01T08:" + std::to_string(10 + i % 50) + ":00.000Z";
  ojson content = ojson::array({{{"type", "input_text"}, {"text", "Please fix issue " + std::to_string(i)}}});
  if (i % 10 == 0) content.push_back({{"type", "input_image"}, {"image_url", "data:image/png;base64," + filler(300'000, i)}});
  auto item = [&](ojson payload) { out += ojson{{"timestamp", ts}, {"type", "response_item"}, {"payload", payload}}.dump() + "\n"; };
  item({{"type", "message"}, {"role", "user"}, {"content", content}});
  item({{"type", "reasoning"}, {"summary", ojson::array({{{"type", "summary_text"}, {"text", code_text(600, i)}}})}});
  // The arguments are JSON text held in a string, so dump() escapes their quotes once more.
  item({{"type", "function_call"}, {"name", "shell"}, {"arguments", "{\"command\":[\"cat\",\"src/m.rs\"]}"}, {"call_id", "c" + std::to_string(i)}});
  item({{"type", "function_call_output"}, {"call_id", "c" + std::to_string(i)}, {"output", code_text(30'000, i)}});
  item({{"type", "message"}, {"role", "assistant"}, {"content", ojson::array({{{"type", "output_text"}, {"text", "Reading the file now."}}})}});
  out += ojson{{"timestamp", ts}, {"type", "event_msg"},
              {"payload", {{"type", "token_count"}, {"info", {{"last_token_usage", {{"input_tokens", 1200 + i}, {"total_tokens", 1300 + i}}}, {"model_context_window", 258400}}}}}}
             .dump() + "\n";
}

// Only two records a turn: the image filler is appended to the prompt's text, and the short and
// the large text are two blocks of one assistant message.
void dsh_turn(std::string& out, int i) {
  auto rec = [&](const char* type, ojson data) { out += ojson{{"type", type}, {"time", 1767700000 + i}, {"data", data}}.dump() + "\n"; };
  rec("user/message", {{"content", "Please fix issue " + std::to_string(i) + (i % 10 == 0 ? filler(300'000, i) : "")}});
  rec("assistant/message", {{"message", {{"content", ojson::array({{{"type", "text"}, {"text", code_text(600, i)}}, {{"type", "text"}, {"text", code_text(30'000, i)}}})}}}});
}

struct Files {
  fs::path dir, claude, codex, dsh;
};

// The static's initializer runs once, on the first call, and writes all three transcripts even
// when a single benchmark is selected.
const Files& files() {
  static Files f = [] {
    Files f;
    f.dir = fs::temp_directory_path() / ("orvane-transcript-bench-" + std::to_string(::getpid()));
    fs::create_directories(f.dir);
    auto make = [&](const fs::path& path, void (*turn)(std::string&, int)) {
      std::ofstream out(path, std::ios::binary);
      std::string chunk;
      std::size_t written = 0;
      // The size is tested before each turn, so a file ends on a whole turn, at or just past the
      // target.
      for (int i = 0; written < target_bytes; ++i) {
        chunk.clear();
        turn(chunk, i);
        out << chunk;
        written += chunk.size();
      }
    };
    f.claude = f.dir / "claude.jsonl";
    f.codex = f.dir / "codex.jsonl";
    f.dsh = f.dir / "dsh.jsonl.zstd";
    make(f.claude, claude_turn);
    make(f.codex, codex_turn);
    // make's stream closes when it returns, so the data is flushed before zstd opens the file. The
    // target counts plain bytes, before compression.
    make(f.dir / "dsh.jsonl", dsh_turn);
    std::string cmd = "zstd -q -3 -f '" + (f.dir / "dsh.jsonl").string() + "' -o '" + f.dsh.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "zstd failed\n");
    fs::remove(f.dir / "dsh.jsonl");
    // atexit takes a plain function, so the lambda can't capture f.dir and rebuilds the path from
    // the process id. A forked child running this handler would name its own id, not the parent's
    // folder.
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("orvane-transcript-bench-" + std::to_string(::getpid()))); });
    return f;
  }();
  return f;
}

void readers(benchmark::State& state, const char* engine, const fs::path& path) {
  const auto& f = files();
  (void)f;
  // Size on disk: for DSH this is the compressed size, so its MBps figures count compressed data.
  double mb = static_cast<double>(fs::file_size(path)) / (1024 * 1024);
  bool dsh = std::string_view(engine) == "dsh";
  std::string tool = dsh ? "zstd -dc '" + path.string() + "' > /dev/null" : "cat '" + path.string() + "' > /dev/null";
  shell(tool);  // warm the cache
  // The fastest of three runs each, taken in turn, so a burst of load on a
  // shared machine lands on neither side alone.
  auto fastest = [](Run a, const Run& b) { return b.seconds < a.seconds ? b : a; };
  for (auto _ : state) {
    Run base, summary, read;
    for (int i = 0; i < 3; ++i) {
      Run b = shell(tool);
      Run s = in_child([&] { benchmark::DoNotOptimize(history::summarize_session(engine, path, {})); });
      Run r = in_child([&] { benchmark::DoNotOptimize(history::read_session(engine, path, {})); });
      // The first run is taken as it stands, so Run's default values never enter the comparison.
      // The whole Run is kept, so the peak RSS belongs to the fastest run and is not the highest
      // of the three.
      base = i == 0 ? b : fastest(base, b);
      summary = i == 0 ? s : fastest(summary, s);
      read = i == 0 ? r : fastest(read, r);
    }
    // What the read's memory alone costs: as many fresh bytes as its peak
    // RSS, allocated and written in 256 KiB blocks.
    Run touch = in_child([&] {
      std::vector<std::string> blocks;
      // Rounds up to whole blocks: a peak of 1000 KiB gives four blocks, 1024 KiB.
      for (long kb = 0; kb < read.peak_rss_kb; kb += 256) blocks.emplace_back(256 * 1024, 'x');
      benchmark::DoNotOptimize(blocks);
    });
    // The reported time is the two fastest reads added together; baseline and memory touch stay
    // out of it.
    state.SetIterationTime(summary.seconds + read.seconds);
    state.counters["rss_touch_ms"] = touch.seconds * 1000;
    state.counters["read_ms"] = read.seconds * 1000;
    state.counters["tool_ms"] = base.seconds * 1000;
    state.counters["file_MB"] = mb;
    state.counters["tool_MBps"] = mb / base.seconds;
    state.counters["summary_MBps"] = mb / summary.seconds;
    state.counters["read_MBps"] = mb / read.seconds;
    // Baseline time over ours, so higher is better: 50 ms against 200 ms gives 0.25.
    state.counters["summary_ratio"] = base.seconds / summary.seconds;
    state.counters["read_ratio"] = base.seconds / read.seconds;
    state.counters["summary_rss_MB"] = summary.peak_rss_kb / 1024.0;
    state.counters["read_rss_MB"] = read.peak_rss_kb / 1024.0;
  }
}

void BM_TranscriptClaude(benchmark::State& s) { readers(s, "claude", files().claude); }
void BM_TranscriptCodex(benchmark::State& s) { readers(s, "codex", files().codex); }
void BM_TranscriptDsh(benchmark::State& s) { readers(s, "dsh", files().dsh); }
// Manual time makes the library use the value from SetIterationTime. One iteration is enough,
// since it already repeats each reader three times.
BENCHMARK(BM_TranscriptClaude)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscriptCodex)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscriptDsh)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
