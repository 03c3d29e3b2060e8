// list_workspaces over 100 workspaces that each carry the largest meta
// add_workspace accepts (many small members, the shape that made the ordered
// map's own parse quadratic): in process, beside that old parse of the same
// rows and beside sqlite3 answering the same rows as JSON; and through the
// bridge of a running desktop, one round trip per iteration.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "db/db.hpp"
#include "desk_channel.hpp"
#include "workspaces/registry.hpp"

namespace {

namespace fs = std::filesystem;
using meta_clock = std::chrono::steady_clock;
constexpr int kMetaRows = 100;

// An object of small members whose compact text is exactly the cap.
nlohmann::ordered_json largest_meta() {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  const std::size_t room = history::kMaxMetaBytes - std::string_view(R"({,"pad":""})").size();
  std::size_t used = 0;  // the members so far, each with its comma
  for (;;) {
    auto key = "m" + std::to_string(meta.size());
    const std::size_t member = key.size() + 5;  // "key":0,
    if (used + member > room) break;
    meta[key] = 0;
    used += member;
  }
  meta["pad"] = std::string(room - used + 1, 'x');
  return meta;
}

fs::path meta_scratch(const std::string& label) {
  auto dir = fs::temp_directory_path() / ("orvane-meta-bench-" + std::to_string(::getpid()) + "-" + label);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void fill_meta_rows(db::Db& db, const std::string& meta_text) {
  auto locked = db.lock();
  auto tx = db::begin_transaction(locked).value();
  SQLite::Statement q(locked.conn(), "INSERT INTO workspaces(id, path, name, last_opened_at, meta) VALUES(?1, ?2, ?3, ?4, ?5)");
  for (int i = 0; i < kMetaRows; ++i) {
    q.bind(1, "id-" + std::to_string(i));
    q.bind(2, "/home/user/projects/project-" + std::to_string(i));
    q.bind(3, "project-" + std::to_string(i));
    q.bind(4, static_cast<std::int64_t>(1'700'000'000'000 + i));
    q.bind(5, meta_text);
    q.exec();
    q.reset();
  }
  db::commit_transaction(tx).value();
}

// The listing as the command answers it, its text made as the bridge makes it;
// beside the same rows with every meta read by the ordered map's own parse
// (what each listing did before), and sqlite3 printing the rows as JSON.
void BM_ListWorkspacesLargestMeta(benchmark::State& state) {
  auto dir = meta_scratch("inproc");
  auto meta = history::compact_meta_text(largest_meta());
  if (!meta || meta->size() != history::kMaxMetaBytes) return state.SkipWithError("the largest meta was refused");
  auto db = db::Db::open_with_schema(dir / "app.db").value();
  fill_meta_rows(*db, *meta);
  std::vector<double> ours, old_parse;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = meta_clock::now();
    auto list = history::list_workspaces(*db);
    nlohmann::ordered_json out = *list;
    auto text = out.dump();
    ours.push_back(bench_common::ms_since(t0));
    bytes = text.size();
    if (list->size() != kMetaRows) state.SkipWithError("wrong row count");

    t0 = meta_clock::now();
    auto again = history::list_workspaces(*db);
    nlohmann::ordered_json old = nlohmann::ordered_json::array();
    for (const auto& w : *again) old.push_back(nlohmann::ordered_json::parse(*w.meta));
    benchmark::DoNotOptimize(old.dump());
    old_parse.push_back(bench_common::ms_since(t0));
  }
  db.reset();
  std::ofstream(dir / "q.sql") << ".mode json\nSELECT id, path, name, last_opened_at, sort_order, group_id, kind, "
                                   "parent_id, json(meta) AS meta FROM workspaces ORDER BY last_opened_at DESC;\n";
  const auto cmd = "sqlite3 '" + (dir / "app.db").string() + "' < '" + (dir / "q.sql").string() + "' > /dev/null";
  std::vector<double> tool;
  for (int i = 0; i < 10; ++i) {
    auto t0 = meta_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    tool.push_back(bench_common::ms_since(t0));
  }
  const double median = bench_common::median(ours);
  state.counters["median_ms"] = median;
  state.counters["old_parse_ms"] = bench_common::median(old_parse);
  state.counters["sqlite3_ms"] = bench_common::median(tool);
  state.counters["ratio_to_old_parse"] = median / bench_common::median(old_parse);
  state.counters["ratio_to_sqlite3"] = median / bench_common::median(tool);
  state.counters["answer_bytes"] = double(bytes);
  fs::remove_all(dir);
}
BENCHMARK(BM_ListWorkspacesLargestMeta)->Unit(benchmark::kMillisecond)->Iterations(20);

std::string call(bench_desk::RunningDesk& desk, const nlohmann::json& frame) {
  desk.ws.write(boost::asio::buffer(frame.dump()));
  for (;;) {
    boost::beast::flat_buffer answer;
    desk.ws.read(answer);
    auto text = boost::beast::buffers_to_string(answer.data());
    if (text.find("\"type\":\"event\"") == std::string::npos) return text;
  }
}

// The same 100 workspaces added through add_workspace to a running desktop,
// then listed: the time from the call to its answer.
void BM_ListWorkspacesLargestMetaThroughBridge(benchmark::State& state) {
  bench_desk::RunningDesk desk("orvane-meta-bench-desk-");
  if (!desk.up) return state.SkipWithError("the desktop did not come up");
  desk.ws.text(true);
  const auto meta = largest_meta();
  std::vector<double> adds;
  for (int i = 0; i < kMetaRows; ++i) {
    auto folder = desk.home / ("project-" + std::to_string(i));
    fs::create_directories(folder);
    auto t0 = meta_clock::now();
    auto answer = call(desk, {{"type", "invoke"}, {"id", i}, {"cmd", "add_workspace"},
                              {"args", {{"path", folder.string()}, {"meta", meta}}}});
    adds.push_back(bench_common::ms_since(t0));
    if (answer.find("\"ok\":true") == std::string::npos) return state.SkipWithError(answer.c_str());
  }
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = meta_clock::now();
    auto answer = call(desk, {{"type", "invoke"}, {"id", 1000}, {"cmd", "list_workspaces"}, {"args", nlohmann::json::object()}});
    ms.push_back(bench_common::ms_since(t0));
    bytes = answer.size();
  }
  state.counters["median_ms"] = bench_common::median(ms);
  state.counters["p90_ms"] = bench_common::quantile(ms, 0.9);
  state.counters["add_median_ms"] = bench_common::median(adds);
  state.counters["answer_bytes"] = double(bytes);
}
BENCHMARK(BM_ListWorkspacesLargestMetaThroughBridge)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
