// From exec of orvane-desk with an empty home to the first answered command,
// beside a bare /bin/true started the same way in the same rounds (aim: the
// first answer within 5 ms of it), and the program's memory once it is idle
// after start-up; and that memory once the start-up pass has read a history
// that holds one 204 MB transcript, beside the same start with none.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "db/db.hpp"
#include "desk_channel.hpp"
#include "desk_launch.hpp"
#include "large_transcript.hpp"
#include "tool_run.hpp"
#include "history/agents/claude/rules.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;

// Shared libraries mapped into the process (the program itself not counted).
long mapped_libraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  for (std::string line; std::getline(in, line);) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    auto path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  return long(libs.size());
}

// "[least-most]" of the rounds' figures.
std::string round_spread(const std::vector<double>& v) {
  return fmt::format("[{:.2f}-{:.2f}]", *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
}

void BM_ExecToFirstAnswer(benchmark::State& state) {
  int round = 0;
  std::vector<double> desk_ms, true_ms, idle_rss_kib, libs, threads, cpu_ms, file_ms, channel_ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto home = fs::temp_directory_path() / ("orvane-desk-bench-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(round++));
    fs::remove_all(home);
    fs::create_directories(home);
    pid_t pid = bench_desk::spawn(home);

    bench_desk::Watch watch;
    auto rt = bench_desk::wait_runtime_file(home, 20000, &watch);
    file_ms.push_back(bench_common::ms_since(start));
    if (!bench_desk::is_up(rt)) {
      state.SkipWithError("the desktop did not come up");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    bench_desk::open_channel(ws, rt);
    channel_ms.push_back(bench_common::ms_since(start));
    ws.write(asio::buffer(std::string(R"({"type":"invoke","id":1,"cmd":"host_app_version","args":{}})")));
    beast::flat_buffer answer;
    ws.read(answer);
    desk_ms.push_back(bench_common::ms_since(start));
    {
      // The processor time the desktop's threads have had by its first
      // answer: on two cores, work beside the answer delays it.
      double ns = 0;
      for (auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(t.path() / "schedstat");
        double run = 0;
        in >> run;
        ns += run;
      }
      cpu_ms.push_back(ns / 1e6);
    }
    state.PauseTiming();
    watch.close();
    true_ms.push_back(bench_common::spawn_true_ms());
    // Idle: what start-up left waiting (the database, the scan) has had time to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    idle_rss_kib.push_back(double(bench_common::proc_status(pid, "VmRSS:")));
    threads.push_back(double(bench_common::proc_status(pid, "Threads:")));
    libs.push_back(double(mapped_libraries(pid)));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(home);
    // Each start from a machine at rest, as a user's is and as the outside
    // client's rounds are: one begun as the last desktop's exit and removal
    // end finds its cores awake and read 0.5-1 ms less.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.ResumeTiming();
  }
  double d = bench_common::median(desk_ms), t = bench_common::median(true_ms);
  state.counters["first_answer_median_ms"] = d;
  // Where the time to the answer goes: the runtime file seen, the channel open.
  state.counters["runtime_file_median_ms"] = bench_common::median(file_ms);
  state.counters["channel_open_median_ms"] = bench_common::median(channel_ms);
  state.counters["desk_cpu_ms_at_answer"] = bench_common::median(cpu_ms);
  state.counters["bin_true_median_ms"] = t;
  // The aim: at most 5.
  state.counters["difference_ms"] = d - t;
  state.counters["ratio_to_bin_true"] = t > 0 ? d / t : 0;
  state.counters["idle_vmrss_mb"] = bench_common::median(idle_rss_kib) / 1024.0;
  state.counters["idle_threads"] = bench_common::median(threads);
  state.counters["mapped_libraries"] = bench_common::median(libs);
  if (!desk_ms.empty())
    fmt::print("exec to first answer, empty HOME: {:.2f} ms {} (runtime file seen {:.2f}, channel open {:.2f}); "
               "/bin/true {:.2f} ms {}; difference {:.2f} ms (aim <= 5), ratio {:.1f}\n",
               d, round_spread(desk_ms), bench_common::median(file_ms), bench_common::median(channel_ms), t,
               round_spread(true_ms), d - t, t > 0 ? d / t : 0);
  // The same start timed by a client outside this process, in the same run:
  // the two figures should agree.
  const std::string outside = fmt::format("python3 '{}/bench/exec_first_answer.py' '{}' {} 2>&1", ORVANE_SOURCE_DIR,
                                          bench_desk::desk_exe(), desk_ms.size());
  if (FILE* p = ::popen(outside.c_str(), "r")) {
    std::string last, line;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') {
        last = line;
        line.clear();
      }
    }
    if (::pclose(p) == 0 && !last.empty()) fmt::print("{}", last);
    else fmt::print("outside client failed: {}", last);
  }
}
BENCHMARK(BM_ExecToFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

// 40,000 Claude messages, one in eight with a 40 KB image: about 204 MB.
constexpr const char* kSessionId = "5f0c9a4e-3b1d-4c57-9e2a-7d8b6a1f0c33";

const fs::path& large_transcript() {
  static const bench_transcript::LargeTranscript transcript("idle-bench", true);
  return transcript.path;
}

// Many small transcripts: four messages each, as short sessions leave them.
constexpr int kSmallTranscripts = 20'000;

std::string small_session_id(int t) { return fmt::format("0a1b2c3d-0000-4000-8000-{:012}", t); }

std::string small_transcript(int t) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const char* role = i % 2 ? "assistant" : "user";
    nlohmann::json line = {{"type", role},
                           {"uuid", fmt::format("t{}m{}", t, i)},
                           {"timestamp", fmt::format("2026-01-05T10:{:02}:{:02}.000Z", t / 60 % 60, t % 60)},
                           {"message", {{"role", role}, {"content", fmt::format("message {} of session {}", i, t)}}}};
    out += line.dump() + "\n";
  }
  return out;
}

// A home with one registered workspace and its folder of Claude transcripts
// (made, empty); `error` set when the database could not be made.
struct ProjectsHome {
  fs::path folder;
  std::string error;
  explicit operator bool() const { return error.empty(); }
};

ProjectsHome projects_home(const fs::path& home) {
  fs::remove_all(home);
  auto workspace = home / "project";
  fs::create_directories(workspace);
  fs::create_directories(home / ".orvane-desk");
  fs::permissions(home / ".orvane-desk", fs::perms::owner_all, fs::perm_options::replace);
  {
    auto db = db::Db::open_with_schema(home / ".orvane-desk" / "app.db");
    if (!db) return {{}, db.error()};
    auto locked = (*db)->lock();
    SQLite::Statement q(locked.conn(), "INSERT INTO workspaces(id, path, name) VALUES('w', ?1, 'project')");
    q.bind(1, workspace.string());
    q.exec();
  }
  std::vector<fs::path> dirs;
  std::set<std::string> seen;
  history::claude::push_project_dir(dirs, seen, home / ".claude" / "projects", workspace.string());
  fs::create_directories(dirs.at(0));
  return {dirs.at(0), {}};
}

// The same file under another name, without a copy where a link can be made.
void link_transcript(const fs::path& file, const fs::path& link) {
  std::error_code ec;
  fs::create_hard_link(file, link, ec);
  if (ec) fs::copy_file(file, link);
}

// Whether the start-up pass has put messages of the session into the index,
// as app.db says (a search through the desktop would map the index into it).
bool session_indexed(const fs::path& home, const std::string& session_id) {
  try {
    SQLite::Database db((home / ".orvane-desk" / "app.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT EXISTS(SELECT 1 FROM session_messages WHERE engine='claude' AND session_id=?1)");
    q.bind(1, session_id);
    return q.executeStep() && q.getColumn(0).getInt() == 1;
  } catch (const std::exception&) {
    return false;  // not made yet, or busy
  }
}

// Reads frames until the answer of `id`; its payload (null when it failed).
nlohmann::json idle_bench_answer(beast::websocket::stream<beast::tcp_stream>& ws, int id) {
  for (;;) {
    beast::flat_buffer b;
    ws.read(b);
    auto v = nlohmann::json::parse(beast::buffers_to_string(b.data()), nullptr, false);
    if (v.is_object() && v.value("type", "") == "response" && v.value("id", 0) == id)
      return v.value("ok", false) ? v["payload"] : nlohmann::json();
  }
}

// Arg 0: a registered workspace with no transcript; 1: with the large one, so
// the start-up pass (the scan, then the message index) reads it; 2: the same,
// then the transcript's first page opened once the pass is done; 3: with
// 20,000 small transcripts instead, every one indexed. Resident
// memory 1 s and 5 s after the pass (or the page) ended, medians of rounds.
void BM_IdleAfterStartUpWithHistory(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  std::vector<double> pass_s, rss_1s_kib, rss_5s_kib, anon_5s_kib, hwm_kib;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto home = fs::temp_directory_path() / fmt::format("orvane-idle-bench-{}-{}", ::getpid(), round++);
    auto projects = projects_home(home);
    if (!projects) return state.SkipWithError(projects.error.c_str());
    if (mode == 3) {
      for (int t = 0; t < kSmallTranscripts; ++t)
        bench_common::put(projects.folder / (small_session_id(t) + ".jsonl"), small_transcript(t));
    } else if (mode > 0) {
      link_transcript(large_transcript(), projects.folder / (std::string(kSessionId) + ".jsonl"));
    }
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    pid_t pid = bench_desk::spawn(home);
    bench_desk::Watch watch;
    auto rt = bench_desk::wait_runtime_file(home, 20000, &watch);
    if (!bench_desk::is_up(rt)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return state.SkipWithError("the desktop did not come up");
    }
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    bench_desk::open_channel(ws, rt);
    int id = 0;
    // The pass is done once the index holds the transcript's messages. It is
    // looked for in app.db from here: a search through the desktop would map
    // the index into the process measured.
    bool indexed = mode == 0;
    while (!indexed && std::chrono::steady_clock::now() - start < std::chrono::minutes(5)) {
      if (mode != 3) {
        indexed = session_indexed(home, kSessionId);
      } else {
        try {
          SQLite::Database db((home / ".orvane-desk" / "app.db").string(), SQLite::OPEN_READONLY);
          SQLite::Statement q(db, "SELECT COUNT(*) FROM fts_state WHERE engine='claude'");
          indexed = q.executeStep() && q.getColumn(0).getInt() == kSmallTranscripts;
        } catch (const std::exception&) {
          indexed = false;  // not made yet, or busy
        }
      }
      if (!indexed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!indexed) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return state.SkipWithError("the start-up pass did not index the transcript");
    }
    if (mode == 2) {
      ws.write(asio::buffer(nlohmann::json{{"type", "invoke"}, {"id", ++id}, {"cmd", "load_session_page"},
                                           {"args", {{"engine", "claude"},
                                                     {"sessionId", kSessionId}}}}.dump()));
      if (idle_bench_answer(ws, id).is_null()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return state.SkipWithError("the first page did not load");
      }
    }
    auto ended = std::chrono::steady_clock::now();
    pass_s.push_back(std::chrono::duration<double>(ended - start).count());
    state.PauseTiming();
    std::this_thread::sleep_until(ended + std::chrono::seconds(1));
    rss_1s_kib.push_back(double(bench_common::proc_status(pid, "VmRSS:")));
    std::this_thread::sleep_until(ended + std::chrono::seconds(5));
    rss_5s_kib.push_back(double(bench_common::proc_status(pid, "VmRSS:")));
    anon_5s_kib.push_back(double(bench_common::proc_status(pid, "RssAnon:")));
    hwm_kib.push_back(double(bench_common::proc_status(pid, "VmHWM:")));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(home);
    state.ResumeTiming();
  }
  state.counters["start_to_pass_end_s"] = bench_common::median(pass_s);
  state.counters["rss_1s_after_mb"] = bench_common::median(rss_1s_kib) / 1024.0;
  // The aim: at most 25 whatever the history holds.
  state.counters["rss_5s_after_mb"] = bench_common::median(rss_5s_kib) / 1024.0;
  state.counters["rss_anon_5s_after_mb"] = bench_common::median(anon_5s_kib) / 1024.0;
  state.counters["peak_rss_mb"] = bench_common::median(hwm_kib) / 1024.0;
  state.SetLabel(mode == 0   ? "no transcript"
                 : mode == 1 ? "one 204 MB transcript"
                 : mode == 2 ? "204 MB transcript, first page opened"
                             : "20,000 small transcripts");
}
BENCHMARK(BM_IdleAfterStartUpWithHistory)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A transcript like the large one, of `messages` messages: 10,000 make 51 MB,
// 2,000 make 10 MB.
const fs::path& transcript_of(int messages) {
  if (messages == 40'000) return large_transcript();
  static std::map<int, std::unique_ptr<bench_transcript::LargeTranscript>> made;
  auto& t = made[messages];
  if (!t) t = std::make_unique<bench_transcript::LargeTranscript>(fmt::format("desk-page-{}", messages), true, messages);
  return t->path;
}

// The first page of a transcript of range(0) messages, asked of the running
// desktop by a client over its command channel (from the call written to its
// answer read whole, its parse not counted), the transcript touched before
// each so that the page reads it again; beside it, in the same iteration and
// on alternate sides, `dd bs=128k` of the same file to /dev/null, its start
// included. The page cache is warm for both: the start-up pass has just read
// the file, and each read leaves it cached. The desktop runs on the
// benchmark's cores (it inherits them).
void BM_FirstPageThroughDesktop(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  const fs::path& file = transcript_of(messages);
  bench_desk::RunningDesk desk(fmt::format("orvane-page-bench-{}-", messages), [&](const fs::path& home) {
    auto projects = projects_home(home);
    if (!projects) return projects.error;
    link_transcript(file, projects.folder / (std::string(kSessionId) + ".jsonl"));
    return std::string();
  });
  if (!desk.up) return state.SkipWithError(desk.error.c_str());
  const fs::path& home = desk.home;
  auto& ws = desk.ws;
  auto start = std::chrono::steady_clock::now();
  while (!session_indexed(home, kSessionId) && std::chrono::steady_clock::now() - start < std::chrono::minutes(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // What the pass left (its database work, the memory given back) settles.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> page_ms, dd_ms;
  int id = 0;
  std::size_t answer_bytes = 0;
  auto dd = [&] {
    auto run = bench_tool::run_tool({"dd", "if=" + file.string(), "of=/dev/null", "bs=128k", "status=none"}, "/");
    dd_ms.push_back(run.ok ? run.seconds * 1e3 : 0);
  };
  for (auto _ : state) {
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::milliseconds(id + 1));
    const bool dd_first = id % 2 == 0;
    if (dd_first) dd();
    const std::string call = nlohmann::json{{"type", "invoke"}, {"id", ++id}, {"cmd", "load_session_page"},
                                            {"args", {{"engine", "claude"}, {"sessionId", kSessionId}}}}.dump();
    // Timed from before the write: a client put off its core after the send
    // would otherwise find the whole answer waiting and time nothing of it.
    auto asked = std::chrono::steady_clock::now();
    ws.write(asio::buffer(call));
    bool answered = false;
    while (!answered) {
      beast::flat_buffer b;
      ws.read(b);
      const double took = bench_common::ms_since(asked);
      auto v = nlohmann::json::parse(beast::buffers_to_string(b.data()), nullptr, false);
      if (!v.is_object() || v.value("type", "") != "response" || v.value("id", 0) != id) continue;
      if (!v.value("ok", false) || !v["payload"].contains("messages"))
        return state.SkipWithError("the first page did not load");
      answered = true;
      answer_bytes = b.size();
      page_ms.push_back(took);
    }
    if (!dd_first) dd();
  }
  const double page = bench_common::median(page_ms), base = bench_common::median(dd_ms);
  state.counters["page_ms"] = page;
  state.counters["page_min_ms"] = *std::min_element(page_ms.begin(), page_ms.end());
  state.counters["page_max_ms"] = *std::max_element(page_ms.begin(), page_ms.end());
  state.counters["dd_128k_ms"] = base;
  // The aim: at most 2.
  state.counters["page_over_dd"] = base > 0 ? page / base : 0;
  state.counters["file_mb"] = static_cast<double>(fs::file_size(file)) / 1e6;
  state.counters["answer_kb"] = static_cast<double>(answer_bytes) / 1e3;
  const int mb = static_cast<int>(static_cast<double>(fs::file_size(file)) / 1e6 + 0.5);
  state.SetLabel(fmt::format("{} MB transcript, first page through the desktop", mb));
  fmt::print("first page through the desktop, {} MB: {:.2f} ms {}; dd bs=128k {:.2f} ms {}; ratio {:.2f} (aim <= 2)\n",
             mb, page, round_spread(page_ms), base, round_spread(dd_ms), base > 0 ? page / base : 0);
}
BENCHMARK(BM_FirstPageThroughDesktop)->Arg(40'000)->Arg(10'000)->Arg(2'000)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
