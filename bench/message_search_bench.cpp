// The message search against ripgrep over the same messages, in the same run:
// Claude transcripts scanned and indexed into app.db by the session scan and
// the index pass, searched beside the raw transcripts they came from. And
// session pages of one large transcript with images: the first page (parsed
// into the cache) and a later one (cut from it).
//
// ORVANE_BENCH_MESSAGES sets the corpus size (default 1,000,000).
// ORVANE_BENCH_CORPUS names a folder that keeps the corpus: built there by the
// first run, and reused as it is by the runs after (the size then is its own).
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "db/db.hpp"
#include "history/message_search.hpp"
#include "history/pages.hpp"
#include "history/scanner.hpp"
#include "history/search.hpp"
#include "support/history_home.hpp"
#include "common.hpp"
#include "desk_channel.hpp"
#include "desk_launch.hpp"
#include "large_transcript.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_tool::seconds_since;

// Claude transcripts of 500 messages each under the workspace's project
// folder, `messages` in all: words drawn with a falling frequency, and the
// benchmark's words planted at known rates. Answers the folder.
fs::path write_transcripts(testing_support::HistoryHome& home, const fs::path& ws, std::size_t messages) {
  fs::path transcripts;
  const std::size_t per_session = 500;
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 5000; ++i) vocabulary.push_back(fmt::format("w{}x{}", i % 97, i));
  std::mt19937 rng(7);
  std::geometric_distribution<int> pick(0.002);
  for (std::size_t s = 0; s * per_session < messages; ++s) {
    std::string id = fmt::format("s{}", s);
    std::string content;
    for (std::size_t m = 0; m < per_session && s * per_session + m < messages; ++m) {
      std::size_t n = s * per_session + m;
      std::string text = "the";
      for (int w = 0; w < 14; ++w) text += " " + vocabulary[static_cast<std::size_t>(pick(rng)) % vocabulary.size()];
      if (n % 10'000 == 3) text += " zebrafish";
      if (n % 10 == 1) text += " function";
      if (n % 1'000 == 7) text += " open file error";
      if (n % 100 == 5) text += " 测试结果";
      if (n % 500 == 9) text += " qx";
      bool assistant = m % 2;
      const char* role = assistant ? "assistant" : "user";
      nlohmann::json body = assistant ? nlohmann::json::array({{{"type", "text"}, {"text", text}}}) : nlohmann::json(text);
      nlohmann::json message = {{"role", role}, {"content", body}};
      if (assistant) message["model"] = "m-1";
      nlohmann::json line = {{"type", role},
                             {"uuid", fmt::format("m{}", n)},
                             {"timestamp", fmt::format("2026-01-05T10:{:02}:{:02}.000Z", s / 60 % 60, s % 60)},
                             {"message", message}};
      content += line.dump() + "\n";
    }
    transcripts = home.claude(ws.string(), id, content).parent_path();
  }
  return transcripts;
}

// The corpus as the program builds it: Claude transcripts of a registered
// workspace under a private HOME, read by the session scan and then by the
// index pass, so the rows searched are the ones those passes write.
struct Corpus {
  fs::path dir;
  fs::path transcripts;
  std::shared_ptr<db::Db> db;
  std::size_t messages = 0;
  double index_pass_rate = 0;  // messages a second
  double db_mb = 0, tail_index_mb = 0, trigram_mb = 0;
  std::optional<testing_support::HistoryHome> home;
  std::optional<testing_support::ScopedHistoryEnvironment> env;
  bool kept = false;
  Corpus() {
    if (const char* keep = std::getenv("ORVANE_BENCH_CORPUS"); keep && *keep) {
      dir = keep;
      kept = true;
      if (reuse()) return;
      fs::create_directories(dir);
    } else {
      auto pattern = (fs::temp_directory_path() / "orvane-msearch-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data())) dir = pattern;
    }
    build();
  }
  // In the home's own app folder, where a desktop started on that home finds it.
  fs::path app_db() const { return dir / "home" / ".orvane-desk" / "app.db"; }
  // A corpus kept by an earlier run, if the folder holds one.
  bool reuse() {
    std::ifstream in(dir / "corpus.txt");
    std::string kept_transcripts;
    if (!std::getline(in, kept_transcripts) || !(in >> messages >> index_pass_rate) || !fs::exists(app_db()))
      return false;
    transcripts = kept_transcripts;
    db = *db::Db::open_with_schema(app_db());
    auto locked = db->lock();
    measure(locked.conn());
    std::fprintf(stderr, "corpus: %zu messages kept in %s\n", messages, dir.c_str());
    return true;
  }
  void build() {
    home.emplace(dir / "home");
    env.emplace(*home);
    fs::path ws = dir / "ws";
    fs::create_directories(ws);
    fs::create_directories(app_db().parent_path());
    fs::permissions(app_db().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    db = *db::Db::open_with_schema(app_db());
    {
      auto locked = db->lock();
      SQLite::Statement q(locked.conn(), "INSERT INTO workspaces(id, path, name) VALUES('w', ?1, 'ws')");
      q.bind(1, ws.string());
      q.exec();
    }
    const char* env_size = std::getenv("ORVANE_BENCH_MESSAGES");
    messages = env_size ? std::strtoull(env_size, nullptr, 10) : 1'000'000;
    transcripts = write_transcripts(*home, ws, messages);
    auto start = Clock::now();
    auto scanned = history::scanner::scan(*db, nullptr);
    double scan_s = seconds_since(start);
    start = Clock::now();
    auto indexed = scanned ? history::search::index_pending(*db) : scanned;
    double index_s = seconds_since(start);
    if (!indexed) std::fprintf(stderr, "corpus: %s\n", indexed.error().c_str());
    env.reset();  // the passes are done: the benchmarks after this one see the real HOME
    auto locked = db->lock();
    SQLite::Statement q(locked.conn(), "SELECT COUNT(*) FROM session_messages");
    q.executeStep();
    const auto indexed_rows = q.getColumn(0).getInt64();
    index_pass_rate = index_s > 0 ? static_cast<double>(indexed_rows) / index_s : 0;
    measure(locked.conn());
    std::fprintf(stderr,
                 "corpus: %lld messages indexed of %zu; scan %.1f s, index pass %.1f s (%.0f messages/s); "
                 "file %.1f MB, tail indexes %.1f MB, trigram index %.1f MB\n",
                 static_cast<long long>(indexed_rows), messages, scan_s, index_s, index_pass_rate, db_mb,
                 tail_index_mb, trigram_mb);
    if (kept) std::ofstream(dir / "corpus.txt") << transcripts.string() << "\n" << messages << " " << index_pass_rate << "\n";
  }
  // Sizes on disk: the whole file, the tail indexes of the short-word search,
  // and the trigram index's tables for comparison.
  void measure(SQLite::Database& conn) {
    SQLite::Statement sizes(conn,
                            "SELECT (SELECT page_count FROM pragma_page_count) * (SELECT page_size FROM pragma_page_size),"
                            " (SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name IN"
                            "   ('idx_session_messages_tail', 'idx_session_messages_last')),"
                            " (SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name LIKE 'messages\\_fts\\_%' ESCAPE '\\')");
    sizes.executeStep();
    db_mb = static_cast<double>(sizes.getColumn(0).getInt64()) / 1e6;
    tail_index_mb = static_cast<double>(sizes.getColumn(1).getInt64()) / 1e6;
    trigram_mb = static_cast<double>(sizes.getColumn(2).getInt64()) / 1e6;
  }
  ~Corpus() {
    std::error_code ec;
    if (!kept) fs::remove_all(dir, ec);
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// "zq" is in no message: a rare pair, where nothing stops a walk early.
const char* const queries[] = {"zebrafish", "function", "the", "open file error", "测试", "qx", "zq"};

// What rg does for the whole query over the raw transcripts: the lines
// holding every word, a fixed string each, case folded; the words after the
// first filter the first one's lines through a pipe.
std::vector<std::string> rg_command(const std::string& query, const fs::path& transcripts) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < query.size();) {
    auto end = std::min(query.find(' ', at), query.size());
    words.push_back(query.substr(at, end - at));
    at = end + 1;
  }
  if (words.size() == 1) return {"rg", "-F", "-i", "-c", words[0], transcripts.string()};
  // The benchmark's words hold no quote.
  std::string pipe = "rg -F -i --no-filename '" + words[0] + "' '" + transcripts.string() + "'";
  for (std::size_t i = 1; i < words.size(); ++i)
    pipe += std::string(" | rg -F -i ") + (i + 1 == words.size() ? "-c " : "") + "'" + words[i] + "'";
  return {"sh", "-c", pipe};
}

// Searches that each keep a ranking of their own: run between two searches of
// "the", they leave nothing of its ranking kept, as when a user searches for
// other things in between. Arg 7 measures "the" so.
const char* const other_searches[] = {"zebrafish", "function", "open file error", "w1x1"};
constexpr int kTheAmongOthers = 7;

void BM_MessageSearch(benchmark::State& state) {
  auto& c = corpus();
  const bool among_others = state.range(0) == kTheAmongOthers;
  const std::string query = among_others ? "the" : queries[state.range(0)];
  const auto rg = rg_command(query, c.transcripts);
  std::vector<double> ours, held, theirs;
  long rg_rss_kb = 0;
  // What a command waits for the main connection while searches run: a probe
  // takes its lock once a millisecond and keeps the longest wait.
  std::atomic<bool> stop{false};
  double longest_wait = 0;
  std::thread probe([&] {
    while (!stop) {
      auto asked = Clock::now();
      { auto locked = c.db->lock(); }
      longest_wait = std::max(longest_wait, seconds_since(asked));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto _ : state) {
    if (among_others) {
      state.PauseTiming();
      for (const char* other : other_searches)
        if (!history::search::query(*c.db, other, std::nullopt, std::nullopt)) state.SkipWithError("other search");
      state.ResumeTiming();
    }
    auto start = Clock::now();
    auto page = history::search::query(*c.db, query, std::nullopt, std::nullopt);
    ours.push_back(seconds_since(start));
    if (!page) {
      stop = true;
      probe.join();
      state.SkipWithError(page.error().c_str());
      return;
    }
    // elapsedUs: the statements and the snippets, on the search's own connections.
    held.push_back(static_cast<double>(page->elapsed_us) / 1e6);
    // rg as many times, each right after ours, so both see the same load.
    state.PauseTiming();
    auto t = bench_tool::run_tool(rg, fs::current_path());
    theirs.push_back(t.ok ? t.seconds : -1);
    rg_rss_kb = std::max(rg_rss_kb, t.max_rss_kb);
    state.ResumeTiming();
  }
  stop = true;
  probe.join();
  // The first search of the word on this state: nothing ranked for it is held yet.
  const double first = ours.empty() ? 0 : ours.front();
  std::sort(ours.begin(), ours.end());
  std::sort(held.begin(), held.end());
  std::sort(theirs.begin(), theirs.end());
  auto at = [](const std::vector<double>& v, double q) { return v[std::min(v.size() - 1, std::size_t(q * v.size()))]; };
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  state.counters["p50_ms"] = at(ours, 0.5) * 1e3;
  state.counters["p95_ms"] = at(ours, 0.95) * 1e3;
  state.counters["p99_ms"] = at(ours, 0.99) * 1e3;
  state.counters["elapsed_p50_ms"] = at(held, 0.5) * 1e3;
  state.counters["main_lock_wait_max_ms"] = longest_wait * 1e3;
  state.counters["rg_p50_ms"] = at(theirs, 0.5) * 1e3;
  // Above 1: ours is ahead.
  state.counters["rg_over_ours"] = at(theirs, 0.5) / at(ours, 0.5);
  state.counters["rg_p50_over_ours_p99"] = at(theirs, 0.5) / at(ours, 0.99);
  state.counters["first_ms"] = first * 1e3;
  state.counters["peak_rss_MB"] = static_cast<double>(use.ru_maxrss) / 1024.0;
  state.counters["rg_peak_rss_MB"] = static_cast<double>(rg_rss_kb) / 1024.0;
  state.counters["messages"] = static_cast<double>(c.messages);
  state.counters["index_pass_msgs_per_s"] = c.index_pass_rate;
  state.counters["db_MB"] = c.db_mb;
  state.counters["tail_index_MB"] = c.tail_index_mb;
  state.counters["trigram_MB"] = c.trigram_mb;
  state.SetLabel(among_others ? query + ", other searches between" : query);
}
BENCHMARK(BM_MessageSearch)->DenseRange(0, kTheAmongOthers)->Iterations(200)->Unit(benchmark::kMillisecond);

// The page benchmarks' transcript of `messages` messages (one in eight with an
// image): 40,000 make 206 MB, 10,000 make 52 MB, 2,000 make 10 MB. Each line
// carries its uuid and time, as a real transcript's does (and the desktop's
// row reads): without them the page reads a sixth faster. Each goes with the
// process, not left behind in the temp folder.
const fs::path& page_transcript(int messages) {
  static std::map<int, std::unique_ptr<bench_transcript::LargeTranscript>> made;
  auto& t = made[messages];
  if (!t) t = std::make_unique<bench_transcript::LargeTranscript>(fmt::format("page-bench-{}", messages), true, messages);
  return t->path;
}

// Seconds of `dd bs=128k` reading the file to /dev/null, its start included.
double dd_seconds(const fs::path& file) {
  auto dd = bench_tool::run_tool({"dd", "if=" + file.string(), "of=/dev/null", "bs=128k", "status=none"}, "/");
  return dd.ok ? dd.seconds : 0;
}

// The first page (the transcript indexed), a later one (its offsets reused),
// and the first page cut from the whole read, the way every page was once
// made; the second argument is the transcript's message count. Beside each
// page, in the same iteration and on alternate sides of it, `dd bs=128k` of
// the same file (its start included) and the file read in process through one
// 128 KiB buffer. The page cache is warm for all three: the file was just
// written, and each read leaves it cached. Peak RSS is each run's own (the
// high-water mark is reset before it), beside the file size.
void BM_SessionPages(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const fs::path& file = page_transcript(static_cast<int>(state.range(1)));
  const bool later = mode == 1, whole = mode == 2;
  const std::optional<std::int64_t> before = later ? std::optional<std::int64_t>(state.range(1) / 2) : std::nullopt;
  static std::uint64_t stamp = 0;
  std::ofstream("/proc/self/clear_refs") << "5";
  std::vector<double> read_s, dd_s, page_s;
  int round = 0;
  auto baselines = [&] {
    dd_s.push_back(dd_seconds(file));
    std::vector<char> buffer(128 * 1024);
    auto start = Clock::now();
    std::FILE* f = std::fopen(file.c_str(), "rb");
    while (f && std::fread(buffer.data(), 1, buffer.size(), f) > 0) {
    }
    if (f) std::fclose(f);
    read_s.push_back(seconds_since(start));
  };
  for (auto _ : state) {
    state.PauseTiming();
    // A new modification time makes the first page read the transcript again.
    if (!later) fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::milliseconds(++stamp));
    const bool baseline_first = round++ % 2 == 0;
    if (baseline_first) baselines();
    state.ResumeTiming();
    auto page_start = Clock::now();
    if (whole) {
      auto session = history::reader::load_session_cached("claude", file, {}, "");
      if (!session) {
        state.SkipWithError(session.error().c_str());
        return;
      }
      auto page = history::reader::build_page(**session, std::nullopt, before);
      benchmark::DoNotOptimize(page);
    } else {
      auto page = history::reader::read_file_page("claude", file, {}, "", std::nullopt, before);
      if (!page) {
        state.SkipWithError(page.error().c_str());
        return;
      }
      benchmark::DoNotOptimize(page);
    }
    page_s.push_back(seconds_since(page_start));
    state.PauseTiming();
    if (!baseline_first) baselines();
    state.ResumeTiming();
  }
  const double peak = static_cast<double>(bench_common::peak_rss_kib()) * 1024.0;
  const double size = static_cast<double>(fs::file_size(file));
  state.counters["peak_rss_mb"] = peak / 1e6;
  state.counters["file_mb"] = size / 1e6;
  state.counters["peak_rss_over_file"] = peak / size;
  const double page = bench_common::median(page_s), dd = bench_common::median(dd_s);
  state.counters["page_ms"] = page * 1e3;
  state.counters["dd_128k_ms"] = dd * 1e3;
  state.counters["read_file_ms"] = bench_common::median(read_s) * 1e3;
  // The aim: at most 2.
  state.counters["page_over_dd"] = dd > 0 ? page / dd : 0;
  state.counters["page_over_read"] = page / bench_common::median(read_s);
  state.SetLabel(fmt::format("{} MB, {}", static_cast<int>(size / 1e6 + 0.5),
                             whole ? "first page (whole read)" : later ? "later page (offsets kept)" : "first page (indexed)"));
}
BENCHMARK(BM_SessionPages)
    ->Args({0, 40'000})
    ->Args({0, 10'000})
    ->Args({0, 2'000})
    ->Args({1, 40'000})
    ->Args({2, 40'000})
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

// The index pass alone (the session scan done before it), at 100k and 1M
// messages: a registered workspace whose transcripts are all new, every
// message indexed. Beside it, cat of the same transcripts in the same round.
// ORVANE_BENCH_INDEX_ROUNDS sets the rounds of each size (default 3).
void BM_IndexPass(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  std::vector<double> index_s, cat_s, rows_per_s;
  std::int64_t indexed_rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pattern = (fs::temp_directory_path() / "orvane-index-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return state.SkipWithError("no scratch folder");
    const fs::path dir = pattern;
    double pass = 0;
    {
      testing_support::HistoryHome home(dir / "home");
      testing_support::ScopedHistoryEnvironment env(home);
      const fs::path ws = dir / "ws";
      fs::create_directories(ws);
      auto db = *db::Db::open_with_schema(dir / "app.db");
      {
        auto locked = db->lock();
        SQLite::Statement q(locked.conn(), "INSERT INTO workspaces(id, path, name) VALUES('w', ?1, 'ws')");
        q.bind(1, ws.string());
        q.exec();
      }
      const fs::path transcripts = write_transcripts(home, ws, messages);
      if (auto scanned = history::scanner::scan(*db, nullptr); !scanned)
        return state.SkipWithError(scanned.error().c_str());
      // The files were just written: both sides read them from the page cache.
      state.ResumeTiming();
      auto start = Clock::now();
      auto indexed = history::search::index_pending(*db);
      pass = seconds_since(start);
      state.PauseTiming();
      if (!indexed) return state.SkipWithError(indexed.error().c_str());
      auto t = bench_tool::run_tool({"sh", "-c", "cat \"$0\"/*.jsonl > /dev/null", transcripts.string()}, dir);
      cat_s.push_back(t.ok ? t.seconds : -1);
      auto locked = db->lock();
      SQLite::Statement q(locked.conn(), "SELECT COUNT(*) FROM session_messages");
      q.executeStep();
      indexed_rows = q.getColumn(0).getInt64();
    }
    index_s.push_back(pass);
    rows_per_s.push_back(static_cast<double>(indexed_rows) / pass);
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.ResumeTiming();
  }
  auto [low, high] = std::minmax_element(index_s.begin(), index_s.end());
  state.counters["messages"] = static_cast<double>(indexed_rows);
  state.counters["index_s"] = bench_common::median(index_s);
  state.counters["index_s_min"] = *low;
  state.counters["index_s_max"] = *high;
  state.counters["msgs_per_s"] = bench_common::median(rows_per_s);
  // The time a message costs: linear when it is the same at 1M as at 100k.
  state.counters["us_per_msg"] = bench_common::median(index_s) / static_cast<double>(indexed_rows) * 1e6;
  state.counters["cat_ms"] = bench_common::median(cat_s) * 1e3;
  state.counters["over_cat"] = bench_common::median(index_s) / bench_common::median(cat_s);
}
int index_bench_rounds() {
  const char* rounds = std::getenv("ORVANE_BENCH_INDEX_ROUNDS");
  return rounds && *rounds ? std::max(1, std::atoi(rounds)) : 3;
}
BENCHMARK(BM_IndexPass)->Arg(100'000)->Arg(1'000'000)->Iterations(index_bench_rounds())->Unit(benchmark::kSecond);

// A figure of another process's /proc status, in kB.
long resident_status_kib(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

// The desktop's resident memory when many searches of every class have run on
// the corpus (1M messages by default), right after the last and 1 s and 5 s
// later, beside its memory once start-up is done, before any search.
// ORVANE_BENCH_SEARCHES sets the searches of a round (default 1,400).
void BM_ResidentAfterSearches(benchmark::State& state) {
  namespace beast = boost::beast;
  auto& c = corpus();
  const char* env_searches = std::getenv("ORVANE_BENCH_SEARCHES");
  const int searches = env_searches && *env_searches ? std::atoi(env_searches) : 1400;
  std::vector<double> idle_kib, idle_anon_kib, idle_file_kib, after_kib, after_1s_kib, after_5s_kib, anon_after_kib, anon_5s_kib,
      file_after_kib, file_5s_kib;
  for (auto _ : state) {
    pid_t pid = bench_desk::spawn(c.dir / "home");
    auto rt = bench_desk::wait_runtime_file(c.dir / "home", 20000);
    if (!bench_desk::is_up(rt)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return state.SkipWithError("the desktop did not come up");
    }
    boost::asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    bench_desk::open_channel(ws, rt);
    // Start-up's scan finds every transcript as it was indexed: nothing to do.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    idle_kib.push_back(double(resident_status_kib(pid, "VmRSS:")));
    idle_anon_kib.push_back(double(resident_status_kib(pid, "RssAnon:")));
    idle_file_kib.push_back(double(resident_status_kib(pid, "RssFile:")));
    bool failed = false;
    for (int i = 0; i < searches && !failed; ++i) {
      const int id = i + 1;
      ws.write(boost::asio::buffer(nlohmann::json{{"type", "invoke"}, {"id", id}, {"cmd", "search_messages"},
                                                  {"args", {{"query", queries[i % std::size(queries)]}}}}.dump()));
      for (;;) {
        beast::flat_buffer b;
        ws.read(b);
        auto v = nlohmann::json::parse(beast::buffers_to_string(b.data()), nullptr, false);
        if (!v.is_object() || v.value("type", "") != "response" || v.value("id", 0) != id) continue;
        failed = !v.value("ok", false);
        break;
      }
    }
    auto ended = Clock::now();
    after_kib.push_back(double(resident_status_kib(pid, "VmRSS:")));
    anon_after_kib.push_back(double(resident_status_kib(pid, "RssAnon:")));
    file_after_kib.push_back(double(resident_status_kib(pid, "RssFile:")));
    std::this_thread::sleep_until(ended + std::chrono::seconds(1));
    after_1s_kib.push_back(double(resident_status_kib(pid, "VmRSS:")));
    std::this_thread::sleep_until(ended + std::chrono::seconds(5));
    after_5s_kib.push_back(double(resident_status_kib(pid, "VmRSS:")));
    anon_5s_kib.push_back(double(resident_status_kib(pid, "RssAnon:")));
    file_5s_kib.push_back(double(resident_status_kib(pid, "RssFile:")));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (failed) return state.SkipWithError("a search failed");
  }
  auto mb = [](const std::vector<double>& v) { return bench_common::median(v) / 1024.0; };
  auto spread = [](const std::vector<double>& v) {
    auto [low, high] = std::minmax_element(v.begin(), v.end());
    return (*high - *low) / 1024.0;
  };
  state.counters["messages"] = static_cast<double>(c.messages);
  state.counters["searches"] = searches;
  state.counters["idle_before_mb"] = mb(idle_kib);
  state.counters["idle_anon_mb"] = mb(idle_anon_kib);
  state.counters["idle_file_mb"] = mb(idle_file_kib);
  // The aim: at most 40 right after, and back to the idle figure within 5 s.
  state.counters["rss_after_mb"] = mb(after_kib);
  state.counters["rss_after_spread_mb"] = spread(after_kib);
  state.counters["anon_after_mb"] = mb(anon_after_kib);
  state.counters["file_after_mb"] = mb(file_after_kib);
  state.counters["rss_1s_after_mb"] = mb(after_1s_kib);
  state.counters["rss_5s_after_mb"] = mb(after_5s_kib);
  state.counters["rss_5s_after_spread_mb"] = spread(after_5s_kib);
  state.counters["anon_5s_after_mb"] = mb(anon_5s_kib);
  state.counters["file_5s_after_mb"] = mb(file_5s_kib);
}
BENCHMARK(BM_ResidentAfterSearches)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
