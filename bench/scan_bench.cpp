// The session scan against raw reading: a first full pass over generated
// Claude and Codex transcripts (some of 50 MB) and DSH .jsonl.zstd transcripts
// of the same text, on a fresh app.db, beside a plain read of the same files
// through one buffer and `zstd -dc` of the compressed ones; then an unchanged pass. And the index pass
// over the messages of those sessions, with the longest database-lock hold.
//
// ORVANE_BENCH_SCAN_MB sets the corpus size (default 2048 MB).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/db.hpp"
#include "history/helpers.hpp"
#include "history/scanner.hpp"
#include "history/search.hpp"
#include "support/history_home.hpp"
#include "tool_run.hpp"
#include "common.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using testing_support::HistoryHome;
using testing_support::ScopedHistoryEnvironment;

using bench_tool::seconds_since;

// Times one shell command, the shell's own start included. A non-zero status gives -1, a marker
// and not a duration.
double run_s(const std::string& command) {
  auto start = clock_type::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

// The files read start to end through one 256 KiB buffer: what any reader of
// them must at least do. (`cat` of many files pays for a buffer per file here,
// which made it look several times slower than the disk cache is.)
double one_buffer_read_s(const std::vector<fs::path>& files) {
  // Allocated before the clock starts, so that the time covers opening, reading and closing alone.
  std::vector<char> buffer(256 * 1024);
  auto start = clock_type::now();
  for (auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    // One file that can't be opened gives up the whole measurement with -1, since a partial read
    // would look too fast.
    if (fd < 0) return -1;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  return seconds_since(start);
}

// Whole sentences until at least `n` bytes are reached, so the result can run over by part of a
// sentence: text_of(400, 0) takes eight of 52 bytes and returns 416. The number rises with each
// sentence to vary the text. It holds no quotes, backslashes or newlines, which lets the callers
// splice it into JSON strings unescaped.
std::string text_of(std::size_t n, unsigned seed) {
  std::string s;
  while (s.size() < n) s += "Looking at item " + std::to_string(seed++) + ": the loop reads the buffer twice. ";
  return s;
}

// One turn as three JSON lines: the request, an answer with a tool call, and the tool's result.
// The call and its result share the id "t<i>", and `result_bytes` sets most of the turn's size.
std::string claude_turn(int i, std::size_t result_bytes) {
  // The minute stays between 10 and 59, two digits without padding: i = 49 gives 59 and i = 50
  // starts again at 10.
  std::string ts = "2026-01-05T10:" + std::to_string(10 + i % 50) + ":00.000Z";
  return "{\"type\":\"user\",\"uuid\":\"u" + std::to_string(i) + "\",\"timestamp\":\"" + ts +
         "\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"Please fix issue " +
         std::to_string(i) + "\"}]}}\n" + "{\"type\":\"assistant\",\"timestamp\":\"" + ts +
         "\",\"message\":{\"role\":\"assistant\",\"model\":\"m-1\",\"content\":[{\"type\":\"text\",\"text\":\"" +
         text_of(400, i) + "\"},{\"type\":\"tool_use\",\"id\":\"t" + std::to_string(i) +
         "\",\"name\":\"Read\",\"input\":{\"file_path\":\"/w/src/a.rs\"}}]}}\n" +
         "{\"type\":\"user\",\"timestamp\":\"" + ts + "\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":"
         "\"tool_result\",\"tool_use_id\":\"t" + std::to_string(i) + "\",\"content\":\"" + text_of(result_bytes, i) +
         "\"}]}}\n";
}

// One turn as four JSON lines: request, function call, its output, answer. The call and its output
// are paired by "c<i>". The arguments are a JSON text inside a JSON string, hence the doubled
// escaping.
std::string codex_turn(int i, std::size_t result_bytes) {
  std::string ts = "\"timestamp\":\"2026-02-01T08:00:01.000Z\"";
  return "{" + ts + ",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\",\"content\":[{"
         "\"type\":\"input_text\",\"text\":\"Run check " + std::to_string(i) + "\"}]}}\n" + "{" + ts +
         ",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":\"shell\",\"arguments\":\"{\\\"command\\\":[\\\"ls\\\"]}\",\"call_id\":\"c" +
         std::to_string(i) + "\"}}\n" + "{" + ts +
         ",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\",\"call_id\":\"c" +
         std::to_string(i) + "\",\"output\":\"" + text_of(result_bytes, i) + "\"}}\n" + "{" + ts +
         ",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":"
         "\"output_text\",\"text\":\"" + text_of(300, i) + "\"}]}}\n";
}

// Removes the generated corpus when the process ends.
struct RootCleanup {
  fs::path dir;
  ~RootCleanup() {
    // With an error code, remove_all reports a failure without throwing out of a destructor at
    // exit.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

struct ScanCorpus {
  fs::path root;
  std::string workspace;
  std::vector<fs::path> plain, compressed;
  // Both count text before compression, so throughput over the two kinds of file can be added up.
  std::uint64_t plain_bytes = 0, compressed_plain_bytes = 0;
};

// Built on the first call and shared by both benchmarks, so neither of them may change the
// transcripts.
ScanCorpus& scan_corpus() {
  static ScanCorpus c = [] {
    ScanCorpus c;
    std::size_t target_mb = 2048;
    // Text that is no number reads as 0 and is raised to 8, the smallest corpus.
    if (const char* mb = std::getenv("ORVANE_BENCH_SCAN_MB")) target_mb = std::max(8, std::atoi(mb));
    const std::uint64_t target = std::uint64_t(target_mb) << 20;
    c.root = fs::temp_directory_path() / ("orvane-scan-bench-" + std::to_string(::getpid()));
    fs::remove_all(c.root);
    // Keeps its own copy of the path: this static is finished before the outer `c`, so it is
    // destroyed after it, when c.root is already gone.
    static RootCleanup cleanup{c.root};
    HistoryHome h(c.root / "home");
    c.workspace = (c.root / "ws").string();
    fs::create_directories(c.workspace);
    // 2,000 transcripts: a few of 50 MB, the rest sharing what is left.
    const int files = 2000, big = std::max<int>(1, int(target / 10 / (50u << 20)));
    // The big files take about a tenth of the target. At 2048 MB that is 4 files of 50 MiB,
    // leaving about 970 KB for each of the other 1,996. At 8 MB it is a single file of about 839
    // KB.
    const std::uint64_t big_bytes = std::min<std::uint64_t>(50u << 20, target / 10);
    const std::uint64_t small_bytes = (target - big * big_bytes) / (files - big);
    for (int f = 0; f < files; ++f) {
      std::uint64_t want = f < big ? big_bytes : small_bytes;
      // Odd numbers become Codex transcripts and even ones Claude transcripts, the big files
      // included.
      bool codex = f % 2;
      std::string text;
      if (codex) {
        text = HistoryHome::codex_transcript("x" + std::to_string(f), c.workspace);
        text.resize(text.find('\n') + 1);  // its session_meta line
      }
      // Adds whole turns, since a cut one would leave a broken JSON line; a file therefore ends
      // somewhat above `want`.
      for (int t = 0; text.size() < want; ++t)
        text += codex ? codex_turn(t, 4000) : claude_turn(t, 4000);
      fs::path path = codex ? h.file(".orvane-desk/codex-home/sessions/rollout-" + std::to_string(f) + ".jsonl", text)
                            : h.claude(c.workspace, "c" + std::to_string(f), text);
      c.plain.push_back(path);
      c.plain_bytes += text.size();
    }
    // DSH transcripts of the same text (a tenth of the corpus), compressed by zstd.
    for (int f = 0; f < 20; ++f) {
      // These 20 files of ten small shares each come on top of the target size. `f` is the seed
      // for every added line, so the lines within a file are identical and compress very well.
      std::string text = HistoryHome::dsh_transcript("d" + std::to_string(f), c.workspace);
      while (text.size() < small_bytes * 10)
        text += "{\"type\":\"assistant/message\",\"time\":1767700010,\"data\":{\"message\":{\"content\":[{\"type\":"
                "\"text\",\"text\":\"" + text_of(2000, f) + "\"}]}}}\n";
      c.compressed.push_back(h.zstd_file(".dsh/sessions/g/s" + std::to_string(f) + "/session.jsonl.zstd", text));
      c.compressed_plain_bytes += text.size();
    }
    return c;
  }();
  return c;
}

void BM_ScanFullAgainstCat(benchmark::State& state) {
  auto& c = scan_corpus();
  HistoryHome h(c.root / "home");
  ScopedHistoryEnvironment env(h);
  double full = 0, unchanged = 0;
  for (auto _ : state) {
    // The -wal and -shm files go too: SQLite could otherwise bring old pages from a leftover log
    // into the new database.
    fs::remove(c.root / "app.db");
    fs::remove(c.root / "app.db-wal");
    fs::remove(c.root / "app.db-shm");
    auto db = db::Db::open_with_schema(c.root / "app.db").value();
    {
      auto locked = db->lock();
      // The path is the one the transcripts were generated with.
      locked.conn().exec("INSERT INTO workspaces(id, path, name) VALUES('w', '" + c.workspace + "', 'w')");
    }
    // Taken before the clock starts, so waiting for it isn't measured, and held through both
    // passes.
    std::lock_guard lock(history::write_lock());
    auto start = clock_type::now();
    auto r = history::scanner::scan(*db, nullptr);
    full = seconds_since(start);
    if (!r) state.SkipWithError(r.error().c_str());
    // Same files and same database as the pass before, so this is the cost of finding nothing new.
    start = clock_type::now();
    (void)history::scanner::scan(*db, nullptr);
    unchanged = seconds_since(start);
    // Only the first pass counts as the benchmark's time; the unchanged one is reported as a
    // counter.
    state.SetIterationTime(full);
  }
  double read = one_buffer_read_s(c.plain);
  std::string zfiles;
  for (auto& p : c.compressed) zfiles += " '" + p.string() + "'";
  double zstd = run_s("zstd -q -dc" + zfiles + " > /dev/null");
  double total_mb = double(c.plain_bytes + c.compressed_plain_bytes) / (1 << 20);
  state.counters["corpus_MB"] = total_mb;
  state.counters["full_pass_s"] = full;
  state.counters["full_MBps"] = total_mb / full;
  state.counters["one_buffer_read_MBps"] = double(c.plain_bytes) / (1 << 20) / read;
  state.counters["zstd_dc_MBps"] = double(c.compressed_plain_bytes) / (1 << 20) / zstd;
  // Above 1 the scan moves more text per second than the plain read. A scan at 500 MB/s beside a
  // read at 2,000 gives 0.25.
  state.counters["full_to_read_ratio"] = (total_mb / full) / (double(c.plain_bytes) / (1 << 20) / read);
  state.counters["unchanged_pass_ms"] = unchanged * 1000;
  // Worked out here, not asked of the scanner: 8 hardware threads give 5, 2 give 3.
  state.counters["threads"] = std::min(std::thread::hardware_concurrency(), 4u) + 1;
  state.counters["peak_rss_MB"] = double(bench_common::peak_rss_kib() / 1024);
}
BENCHMARK(BM_ScanFullAgainstCat)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Indexes the sessions that BM_ScanFullAgainstCat left in app.db, so that benchmark has to run
// first in the same process.
void BM_IndexPass(benchmark::State& state) {
  auto& c = scan_corpus();
  HistoryHome h(c.root / "home");
  ScopedHistoryEnvironment env(h);
  std::shared_ptr<db::Db> opened = db::Db::open_with_schema(c.root / "app.db").value();
  for (auto _ : state) {
    {
      auto locked = opened->lock();
      // Clears the index state along with the messages, so that the pass starts over from nothing.
      locked.conn().exec("DELETE FROM fts_state; DELETE FROM session_messages;");
    }
    auto start = clock_type::now();
    auto r = history::search::index_pending(*opened);
    // Read before the count below, which keeps that query out of the time.
    double s = seconds_since(start);
    if (!r) state.SkipWithError(r.error().c_str());
    state.SetIterationTime(s);
    std::int64_t messages = 0;
    {
      auto locked = opened->lock();
      SQLite::Statement q(locked.conn(), "SELECT count(*) FROM session_messages");
      q.executeStep();
      messages = q.getColumn(0).getInt64();
    }
    state.counters["messages"] = double(messages);
    state.counters["messages_per_s"] = double(messages) / s;
  }
  // Recent writes can still sit in the -wal file, so both sizes are added; the error code avoids
  // an exception if one is absent.
  std::error_code ec;
  state.counters["app_db_MB"] = double(fs::file_size(c.root / "app.db", ec) + fs::file_size(c.root / "app.db-wal", ec)) / (1 << 20);
}
BENCHMARK(BM_IndexPass)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
