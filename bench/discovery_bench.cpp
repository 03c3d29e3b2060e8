// Discovery as every scan pass pays it: one discover_sessions call over 30
// workspaces, 10,000 transcripts across the engines, an OpenCode storage of
// 64 x 512 session files and a 10,000-session opencode.db (median, and how many
// files and databases the call opens, counted by strace in a child), beside
// `find` listing the same HOME. And the transcript heads the prune reads:
// read_transcript_head over 10,000 Codex transcripts with real-sized first
// lines, beside `head -n 8` on the same files.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "history/discovery.hpp"
#include "history/identify.hpp"
#include "support/history_home.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using testing_support::HistoryHome;
using testing_support::ScopedHistoryEnvironment;

// The generator below also writes 30 as a bare modulus when it indexes the workspaces, so this
// count and those literals must change together. Each workspace gets 199 transcripts, 5,970 in
// all, and the global engines fill up the rest of the 10,000.
constexpr int workspace_count = 30;

// Pads with zeros and never cuts: num(7, 2) is "07" and num(12345) stays "12345". The width is
// compared as a signed number first, because width - s.size() is unsigned and would wrap to a huge
// count for a longer number.
std::string num(int i, int width = 4) {
  std::string s = std::to_string(i);
  return std::string(width > int(s.size()) ? width - s.size() : 0, '0') + s;
}

// Wall time of the command including the start of its shell. A non-zero exit status gives -1
// instead of a time.
double run_ms(const std::string& command) {
  auto start = clock_type::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Removes a generated corpus when the process ends.
struct Cleanup {
  std::vector<fs::path> dirs;
  ~Cleanup() {
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    for (auto& d : dirs) fs::remove_all(d, ec);
  }
};
Cleanup& cleanup() {
  // Built on first use and destroyed at a normal exit. std::_Exit skips it, so folders registered
  // here stay in place on that path.
  static Cleanup c;
  return c;
}

using bench_common::median;
struct DiscoveryCorpus {
  fs::path root;
  std::vector<std::string> workspaces;
};

// Built once per process (the strace child builds nothing: it is handed the root).
DiscoveryCorpus& discovery_corpus() {
  static DiscoveryCorpus corpus = [] {
    DiscoveryCorpus c;
    // A root that was handed in is not registered for cleanup: it belongs to the parent process,
    // which goes on using it.
    if (const char* given = std::getenv("ORVANE_BENCH_DISCOVERY_ROOT")) {
      c.root = given;
    } else {
      // The process id keeps runs at the same time apart, and the removal clears what an earlier
      // process with the same id may have left.
      c.root = fs::temp_directory_path() / ("orvane-discovery-bench-" + std::to_string(::getpid()));
      fs::remove_all(c.root);
      cleanup().dirs.push_back(c.root);
    }
    // The paths follow from the root alone, so the strace child gets the same list as its parent
    // without reading the disk. Workspace 3 is <root>/ws/project-03.
    for (int w = 0; w < workspace_count; ++w) c.workspaces.push_back((c.root / "ws" / ("project-" + num(w, 2))).string());
    if (std::getenv("ORVANE_BENCH_DISCOVERY_ROOT")) return c;

    HistoryHome h(c.root / "home");
    const std::string line = "{\"type\":\"x\"}\n";
    // Each SQL script is one transaction, closed by the COMMIT added when it is handed over, so
    // SQLite does not commit once per row.
    std::string kimi_index, agy_rows = "BEGIN;\n", minimax_rows = "BEGIN;\n", opencode_rows = "BEGIN;\n";
    // Counts on through every loop below, because the global engines stop by this total and not by
    // a count of their own.
    int transcripts = 0;
    for (int w = 0; w < workspace_count; ++w) {
      const std::string& ws = c.workspaces[w];
      fs::create_directories(ws);
      for (int i = 0; i < 100; ++i, ++transcripts) h.claude(ws, fmt::format("c{}{}", num(w), num(i)), line);
      for (int i = 0; i < 17; ++i, ++transcripts) h.qoder(ws, fmt::format("q{}{}", num(w), num(i)), i % 2, line);
      for (int i = 0; i < 33; ++i, ++transcripts) {
        std::string id = fmt::format("k{}{}", num(w), num(i));
        fs::path dir = h.home() / ".kimi/sessions" / id;
        h.kimi_session(".kimi/sessions/" + id, line);
        // The session's folder name holds only its id, so this index line is what ties it to the
        // workspace.
        kimi_index += "{\"workDir\":\"" + ws + "\",\"sessionId\":\"" + id + "\",\"sessionDir\":\"" + dir.string() + "\"}\n";
      }
      std::string encoded;
      // Only slashes are escaped: /tmp/ws becomes %2Ftmp%2Fws, which makes the whole path a single
      // folder name.
      for (char ch : ws) encoded += ch == '/' ? std::string("%2F") : std::string(1, ch);
      for (int i = 0; i < 33; ++i, ++transcripts) h.grok(encoded, fmt::format("g{}{}", num(w), num(i)), ".grok/sessions", line);
      for (int i = 0; i < 8; ++i, ++transcripts) {
        std::string id = "a" + num(w) + num(i);
        h.file(".gemini/antigravity-cli/conversations/" + id + ".db", "");
        // The conversation's file name does not tell the workspace; this row does, as a JSON list
        // holding one file URI.
        agy_rows += "INSERT INTO conversation_summaries(conversation_id, workspace_uris) VALUES ('" + id +
                    "', '[\"file://" + ws + "\"]');\n";
      }
      for (int i = 0; i < 8; ++i, ++transcripts) {
        std::string id = "m" + num(w) + num(i);
        h.file(".minimax/v2/sessions/" + id + "/messages.jsonl", line);
        minimax_rows += "INSERT INTO local_runtime_sessions(session_id, workspace_dir, history_relative_dir) VALUES ('" +
                        id + "', '" + ws + "', '" + id + "');\n";
      }
    }
    h.kimi_index(".kimi", {kimi_index});
    h.database(".gemini/antigravity-cli/conversation_summaries.db", "agy_summaries", agy_rows + "COMMIT;\n");
    h.database(".minimax/v2/sqlite/runtime-state.sqlite", "minimax_runtime", minimax_rows + "COMMIT;\n");
    // The global engines: the rest of the 10,000.
    for (int i = 0; transcripts < 10'000; ++i, ++transcripts) {
      // 4,030 files remain at this point. Two of the four cases write Codex rollouts, which gives
      // 2,016 of those and 1,007 for each of the other two.
      switch (i % 4) {
        case 0:
        case 1:
          // Month and day come from i and stay valid dates, as no day goes past 28: i = 13 lands
          // in 2026/02/14 as rollout-2026-000013.jsonl.
          h.file(".orvane-desk/codex-home/sessions/2026/" + num(i % 12 + 1, 2) + "/" + num(i % 28 + 1, 2) +
                     "/rollout-2026-" + num(i, 6) + ".jsonl",
                 line);
          break;
        case 2: h.file(".pi/agent/sessions/--p" + num(i % 30, 2) + "--/" + num(i, 6) + ".jsonl", line); break;
        default: h.file(".dsh/sessions/p" + num(i % 30, 2) + "/s" + num(i, 6) + "/session.jsonl.zstd", line); break;
      }
    }
    // OpenCode: 64 x 512 session files and a 10,000-session database.
    for (int p = 0; p < 64; ++p)
      for (int s = 0; s < 512; ++s)
        h.file(".local/share/opencode/storage/session/prj" + num(p, 2) + "/ses_" + num(p, 2) + num(s) + ".json",
               "{\"id\":\"ses_" + num(p, 2) + num(s) + "\",\"directory\":\"" + c.workspaces[(p * 512 + s) % 30] +
                   "\",\"title\":\"Session " + std::to_string(s) + "\",\"time\":{\"created\":1,\"updated\":2}}");
    // The db_ ids share nothing with the ses_ ids of the storage files, so the two sets do not
    // overlap. Sessions go round the workspaces in turn: the first ten get 334 each, the others
    // 333.
    for (int i = 0; i < 10'000; ++i) {
      std::string id = "db_" + num(i, 5);
      opencode_rows += "INSERT INTO session(id, directory, time_updated) VALUES ('" + id + "', '" +
                       c.workspaces[i % 30] + "', " + std::to_string(i) + ");\n";
      opencode_rows += "INSERT INTO message(id, session_id) VALUES ('msg_" + id + "', '" + id + "');\n";
    }
    h.database(".local/share/opencode/opencode.db", "opencode", opencode_rows + "COMMIT;\n");
    return c;
  }();
  return corpus;
}

// Files and databases a call opens, from an strace of one call in a child.
std::map<std::string, int> count_opens(const DiscoveryCorpus& c) {
  // Lies beside home and ws, not inside them, so neither the count below nor the `find` over home
  // sees it, and it goes away with the corpus.
  fs::path trace = c.root / "trace.txt";
  // The child runs this same program through /proc/<pid>/exe. The id is written out because
  // /proc/self would mean whichever process resolves it. The filter's trailing slash matches
  // because the registered name goes on with its iteration count.
  std::string command = "ORVANE_BENCH_DISCOVERY_ROOT='" + c.root.string() + "' ORVANE_BENCH_DISCOVER_ONCE=1 strace -f -qq -e trace=open,openat -o '" +
                        trace.string() + "' /proc/" + std::to_string(::getpid()) +
                        "/exe --benchmark_filter='^BM_DiscoverSessions/' > /dev/null 2>&1";
  std::map<std::string, int> counts;
  // An empty map when strace cannot run or the child found no sessions and exited with 1; the
  // counters are then absent, not zero.
  if (std::system(command.c_str()) != 0) return counts;
  std::ifstream in(trace);
  std::string home = (c.root / "home").string(), ws = (c.root / "ws").string(), l;
  while (std::getline(in, l)) {
    auto q = l.find('"');
    // Skips lines without a quoted path, such as exit notices, and opens that failed.
    if (q == std::string::npos || l.find("= -1") != std::string::npos) continue;
    std::string path = l.substr(q + 1, l.find('"', q + 1) - q - 1);
    // Drops what the process opens for itself, such as shared libraries. What is left counts
    // opens, so a file opened twice counts twice.
    if (path.rfind(home, 0) != 0 && path.rfind(ws, 0) != 0) continue;
    if (l.find("O_DIRECTORY") != std::string::npos)
      ++counts["folders listed"];
    else if (path.ends_with(".db") || path.ends_with(".sqlite"))
      ++counts["databases"];
    else if (path.ends_with("-wal") || path.ends_with("-shm") || path.ends_with("-journal"))
      ++counts["database side files"];
    else
      ++counts["files"];
  }
  return counts;
}

void BM_DiscoverSessions(benchmark::State& state) {
  auto& c = discovery_corpus();
  HistoryHome h(c.root / "home");
  ScopedHistoryEnvironment env(h);
  // The strace child ends here after one call. Going on would bring it to count_opens, which would
  // start another child, and the extra calls would inflate the trace. std::_Exit also leaves out
  // the destructors and the benchmark's report.
  if (std::getenv("ORVANE_BENCH_DISCOVER_ONCE")) {
    auto found = history::discovery::discover_sessions(c.workspaces);
    std::_Exit(found.empty() ? 1 : 0);
  }
  std::vector<double> ms;
  std::size_t found = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    auto sessions = history::discovery::discover_sessions(c.workspaces);
    double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    // SetIterationTime takes seconds, while the list for the median holds milliseconds.
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000);
    found = sessions.size();
  }
  state.counters["median_ms"] = median(ms);
  state.counters["sessions"] = double(found);
  std::vector<double> find_ms;
  for (int i = 0; i < 3; ++i) find_ms.push_back(run_ms("find '" + (c.root / "home").string() + "' -type f > /dev/null"));
  state.counters["find_ms"] = median(find_ms);
  state.counters["ratio_to_find"] = median(ms) / median(find_ms);
  // Runs after all timing, so the traced child does not compete with the measured calls.
  for (auto& [what, n] : count_opens(c)) state.counters[what] = n;
}
// Manual time makes the report use the value set in the loop. The fixed count gives the median
// seven samples.
BENCHMARK(BM_DiscoverSessions)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

// A Codex transcript shaped like a real one: a session_meta line carrying the
// base instructions (about 20 KB), then turns.
std::string codex_like(int i) {
  // The sentence has 81 characters, so 247 copies give 20,007. It goes into the JSON unescaped, so
  // it must hold no double quote, backslash or line break.
  std::string instructions;
  while (instructions.size() < 20'000)
    instructions += "You are a coding agent. Follow the repository's conventions; keep changes small. ";
  std::string out = "{\"timestamp\":\"2026-02-01T08:00:00.000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"0199-" +
                    std::to_string(i) + "\",\"timestamp\":\"2026-02-01T08:00:00.000Z\",\"cwd\":\"/home/u/project\","
                    "\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.50.0\",\"instructions\":\"" +
                    instructions + "\",\"source\":\"cli\",\"git\":{\"commit_hash\":\"abc\",\"branch\":\"main\"}}}\n";
  std::string env = "{\"timestamp\":\"2026-02-01T08:00:00.500Z\",\"type\":\"response_item\",\"payload\":{\"type\":"
                    "\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"<environment_context>"
                    "<cwd>/home/u/project</cwd></environment_context>\"}]}}\n";
  out += env;
  // Forty turns make 42 lines in all, far past the eight that `head` reads, so a reader that took
  // in whole files would show in the time. With 10,000 files the corpus needs more than 800 MB of
  // temporary space.
  for (int t = 0; t < 40; ++t)
    out += "{\"timestamp\":\"2026-02-01T08:00:01.000Z\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\","
           "\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"" +
           std::string(1500, 'x') + "\"}]}}\n";
  return out;
}

void BM_ReadTranscriptHeads(benchmark::State& state) {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("orvane-heads-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    cleanup().dirs.push_back(d);
    for (int i = 0; i < 10'000; ++i) {
      // Ten folders of 1,000 files each: i = 1234 becomes 01/rollout-01234.jsonl.
      fs::path p = d / num(i / 1000, 2) / ("rollout-" + num(i, 5) + ".jsonl");
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << codex_like(i);
    }
    return d;
  }();
  // The list is gathered before the clock starts, so the timed loop holds no folder walk. The
  // `head` figure further down does include the walk by `find` and the start of its processes.
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = clock_type::now();
    // The sum gives the results a use, and DoNotOptimize keeps the compiler from dropping the
    // work.
    std::size_t values = 0;
    for (auto& f : files) values += history::discovery::read_transcript_head(f, false).size();
    double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000);
    benchmark::DoNotOptimize(values);
  }
  // A single pass after the timed loop, over files that were just read, so this figure is one
  // sample and not a median.
  auto start = clock_type::now();
  std::size_t subagents = 0;
  for (auto& f : files) subagents += history::discovery::is_subagent_transcript("codex", f);
  benchmark::DoNotOptimize(subagents);
  state.counters["subagent_tests_ms"] = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
  state.counters["median_ms"] = median(ms);
  // Milliseconds for all files turned into microseconds for one: 500 ms over 10,000 files is 50.
  state.counters["us_per_file"] = median(ms) * 1000 / double(files.size());
  // The `+` form of -exec hands many files to each `head`, so the figure is not mostly process
  // starts, and -q leaves out the file name headers.
  std::vector<double> head_ms;
  for (int i = 0; i < 3; ++i)
    head_ms.push_back(run_ms("find '" + dir.string() + "' -name '*.jsonl' -exec head -q -n 8 {} + > /dev/null"));
  state.counters["head_n8_ms"] = median(head_ms);
  state.counters["ratio_to_head"] = median(ms) / median(head_ms);
}
BENCHMARK(BM_ReadTranscriptHeads)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
