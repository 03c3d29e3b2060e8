// The session list over 20,000 indexed sessions (through the bridge, and the
// share of it the main thread spends), beside sqlite3 answering the same query
// as JSON; and timestamp parsing per call.
#include <signal.h>
#include <spawn.h>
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
#include <iterator>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "desk_channel.hpp"
#include "desk_launch.hpp"

#include "core/state.hpp"
#include "db/db.hpp"
#include "history/helpers.hpp"
#include "history/sessions.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

// Must equal the limit written into seed_sql, because the in-process benchmark compares the list's
// size with it.
constexpr int session_rows = 20'000;

// Mixes the rows so that optional columns are both set and null: every 7th session is pinned,
// every 5th has a custom title, and a third have a model. Session 35, for example, is pinned, is
// titled "mine 35" and counts 35 messages. updated_at grows by 7 ms a row, so the newest-first
// order is the reverse of insertion.
const char* seed_sql =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)\n"
    "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, title, preview,\n"
    "                     created_at, updated_at, message_count, pinned, custom_title)\n"
    "SELECT 'codex', 'session-' || i, '/home/u/project', '/home/u/.codex/sessions/rollout-' || i || '.jsonl',\n"
    "       1000 + i, 1700000000000 + i, 'Fix the flaky test in module ' || i,\n"
    "       'The test fails about one run in twenty because the fixture reuses a port ' || i,\n"
    "       1700000000000, 1700000000000 + i * 7, i % 50, i % 7 = 0, CASE WHEN i % 5 = 0 THEN 'mine ' || i END\n"
    "FROM n;\n"
    "INSERT INTO session_models SELECT engine, session_id, 'gpt-5', 1 FROM sessions WHERE rowid % 3 = 0;\n";

// Run only by the sqlite3 tool, so a change to the query behind list_sessions has to be repeated
// here for the comparison to hold. The left joins keep sessions that have no model, effort or
// provider, and COALESCE sorts a null updated_at last.
const char* list_sql =
    "SELECT s.engine, s.session_id, s.workspace_path, s.file_path, s.file_size, s.file_mtime_ms, s.title, "
    "s.preview, s.created_at, s.updated_at, s.message_count, s.pinned, s.custom_title, m.model, e.effort, "
    "p.provider_id FROM sessions s LEFT JOIN session_models m ON m.engine = s.engine AND m.session_id = "
    "s.session_id LEFT JOIN session_efforts e ON e.engine = s.engine AND e.session_id = s.session_id LEFT JOIN "
    "session_providers p ON p.engine = s.engine AND p.session_id = s.session_id WHERE NOT EXISTS (SELECT 1 FROM "
    "session_archives a WHERE a.engine = s.engine AND a.session_id = s.session_id) ORDER BY "
    "COALESCE(s.updated_at, 0) DESC";

// Process id and label together keep runs and benchmarks apart. Anything left under the same name
// is deleted first, so the database starts empty; the caller removes the directory at the end.
fs::path scratch(const std::string& label) {
  auto dir = fs::temp_directory_path() / ("orvane-history-bench-" + std::to_string(::getpid()) + "-" + label);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Takes a copy because it sorts. With 30 samples the median is index 15 and p99 is index 30 * 99 /
// 100 = 29, which is the slowest run.
void percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// In-process: what a list_sessions call holds the main thread for (the query,
// the records and the answer's text, which the bridge makes on that thread).
void BM_ListSessionsMainThread(benchmark::State& state) {
  auto dir = scratch("inproc");
  auto db = db::Db::open_with_schema(dir / "app.db");
  if (!db) return state.SkipWithError(db.error().c_str());
  (*db)->lock().conn().exec(seed_sql);
  app::AppState app;
  app.db = *db;
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    auto list = history::list_sessions(app);
    // Making the text is part of the measured time, as it is part of the hold on the main thread.
    std::string text = list->dump();
    benchmark::DoNotOptimize(text);
    // The sample ends here, before the list and the text are freed. The time the library itself
    // reports for the loop includes that and the size check.
    ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
    if (list->size() != session_rows) state.SkipWithError("wrong row count");
  }
  percentiles(state, ms);
  fs::remove_all(dir);
}
BENCHMARK(BM_ListSessionsMainThread)->Unit(benchmark::kMillisecond)->Iterations(30);

// Same data and same call as the benchmark above but without the dump, so the difference between
// them is roughly the cost of making the text. It still includes building the records, not just
// the SQL.
void BM_ListSessionsQueryOnly(benchmark::State& state) {
  auto dir = scratch("query");
  auto db = db::Db::open_with_schema(dir / "app.db");
  if (!db) return state.SkipWithError(db.error().c_str());
  (*db)->lock().conn().exec(seed_sql);
  app::AppState app;
  app.db = *db;
  for (auto _ : state) {
    auto list = history::list_sessions(app);
    benchmark::DoNotOptimize(list);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ListSessionsQueryOnly)->Unit(benchmark::kMillisecond)->Iterations(30);

// The same query answered as JSON by the sqlite3 tool (a process per run).
void BM_ListSessionsSqlite3Json(benchmark::State& state) {
  auto dir = scratch("sqlite3");
  auto db = db::Db::open_with_schema(dir / "app.db");
  if (!db) return state.SkipWithError(db.error().c_str());
  (*db)->lock().conn().exec(seed_sql);
  // Drops the database handle before the tool opens the file, so the seeding connection is not
  // kept through the runs.
  db->reset();
  // The dot command makes the tool print JSON, and the closing semicolon is what makes it run the
  // statement.
  std::ofstream(dir / "q.sql") << ".mode json\n" << list_sql << ";\n";
  // The tool still formats every row, but no terminal or disk slows the output. Each run also pays
  // for a shell, a new process and opening the database.
  auto cmd = "sqlite3 '" + (dir / "app.db").string() + "' < '" + (dir / "q.sql").string() + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  fs::remove_all(dir);
}
BENCHMARK(BM_ListSessionsSqlite3Json)->Unit(benchmark::kMillisecond)->Iterations(30);

// Through the bridge: a running desktop with 20,000 sessions, one round trip per iteration.
void BM_ListSessionsThroughBridge(benchmark::State& state) {
  auto home = scratch("desk");
  pid_t pid = bench_desk::spawn(home);
  // Every path out after the spawn has to call this. It waits for the process to exit before
  // deleting its home, so the desktop is not still writing there, and no zombie remains.
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(home);
  };

  auto rt = bench_desk::wait_runtime_file(home, 20000);
  if (!bench_desk::is_up(rt)) {
    state.SkipWithError("the desktop did not come up");
    return stop();
  }
  // Seeding has to follow the start, because the inserts need the tables to exist already. The
  // desktop is running on the same file, so .timeout lets the tool wait up to 5 seconds for a lock
  // instead of failing at once.
  std::ofstream(home / "seed.sql") << ".timeout 5000\n" << seed_sql;
  auto seed = "sqlite3 '" + (home / ".orvane-desk" / "app.db").string() + "' < '" + (home / "seed.sql").string() + "'";
  if (std::system(seed.c_str()) != 0) {
    state.SkipWithError("seeding failed");
    return stop();
  }

  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  // Opened once, outside the loop, so connecting is not part of any sample.
  bench_desk::open_channel(ws, rt);
  ws.text(true);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    // The write is synchronous, so the temporary string outlives its use. Only one request is in
    // flight at a time, which is why a fixed id is enough.
    ws.write(asio::buffer(std::string(R"({"type":"invoke","id":1,"cmd":"list_sessions","args":{}})")));
    // A new buffer for each answer; a reused one would keep adding up, and answer_bytes would no
    // longer be the size of one reply.
    beast::flat_buffer answer;
    ws.read(answer);
    ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
    bytes = answer.size();
  }
  percentiles(state, ms);
  state.counters["answer_bytes"] = double(bytes);
  // Comes after the counters are set; the desktop has to stay up until the last answer is read.
  stop();
}
BENCHMARK(BM_ListSessionsThroughBridge)->Unit(benchmark::kMillisecond)->Iterations(30);

// Covers the longer path, with a date, a fraction and a zone offset to work through.
void BM_ParseTsIso(benchmark::State& state) {
  std::string text = "2024-03-05T18:20:30.123+08:00";
  for (auto _ : state) benchmark::DoNotOptimize(history::parse_ts_ms(text));
}
// No fixed iteration count here: a single parse is short, so the library picks how many calls give
// a steady figure.
BENCHMARK(BM_ParseTsIso);

void BM_ParseTsInteger(benchmark::State& state) {
  // The same instant as the ISO text above, 10:20:30.123 UTC, written as epoch milliseconds, so
  // the two benchmarks differ only in the form of the input.
  std::string text = "1709634030123";
  for (auto _ : state) benchmark::DoNotOptimize(history::parse_ts_ms(text));
}
BENCHMARK(BM_ParseTsInteger);

}  // namespace
