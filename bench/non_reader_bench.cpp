// The main window's calls while two clients flood the desktop with calls and
// never read an answer: on the bridge's own channels (Arg 0) or on web
// access's /ws (Arg 1, where a remote session's list_workspaces is timed as
// well). Beside them, the same calls at the same pace on the idle desktop
// just before: the figures are medians, 99th percentiles and maxima of both,
// and the ratio of the flood's 99th percentile over the idle one.
//
// BM_CallsBesideATerminalFlood: a terminal that the main window opened prints
// lines of 4,000 characters without end (`yes`) while another channel of the
// main window times host_app_version, beside a client that never reads on the
// bridge (Arg 0) or on /ws (Arg 1), or with every client reading (Arg 2). Its
// figures: the calls' median, 99th percentile and maximum idle and during the
// flood (aim: maximum under 100 ms), the desktop's resident memory at its
// peak over idle (aim: under 100 MiB), and over idle 30 seconds after the
// terminal closed, with the time it took to come within 32 MiB of idle.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "desk_channel.hpp"
#include "measured_channel.hpp"
#include "support/bridge_page.hpp"
#include "support/non_reader.hpp"
#include "support/reading_channel.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::error_of;

// A call's answer on `ch`, read past the events before it; a failure when the
// channel ended first.
nlohmann::json call(bench_desk::MeasuredChannel& ch, std::uint64_t& next_id, const std::string& cmd,
                    const nlohmann::json& args = nlohmann::json::object()) {
  const auto id = next_id++;
  ch.send_frames(testing_support::RawChannel::frame_bytes(1, bench_desk::call_text(id, cmd, args)));
  for (;;) {
    auto text = ch.next_text();
    if (!text) return {{"ok", false}, {"error", "the channel ended"}};
    auto v = nlohmann::json::parse(*text, nullptr, false);
    if (v.is_object() && v.value("type", "") == "response" && v.value("id", std::uint64_t(0)) == id) return v;
  }
}

struct Times {
  std::vector<double> main_ms, other_ms;
};

// One timed call of each channel, then the pause the test's watcher makes.
bool sample(bench_desk::MeasuredChannel& page, std::uint64_t& next_id, const std::function<std::string()>& other,
            Times& out) {
  auto t0 = Clock::now();
  if (error_of(call(page, next_id, "host_app_version")) != "<ok>") return false;
  out.main_ms.push_back(bench_common::ms_since(t0));
  if (other) {
    t0 = Clock::now();
    if (other() != "<ok>") return false;
    out.other_ms.push_back(bench_common::ms_since(t0));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return true;
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& idle,
            const std::vector<double>& flood) {
  if (idle.empty() || flood.empty()) return;
  state.counters[name + "_idle_p50_ms"] = bench_common::median(idle);
  state.counters[name + "_idle_p99_ms"] = bench_common::quantile(idle, 0.99);
  state.counters[name + "_idle_max_ms"] = *std::max_element(idle.begin(), idle.end());
  state.counters[name + "_flood_p50_ms"] = bench_common::median(flood);
  state.counters[name + "_flood_p99_ms"] = bench_common::quantile(flood, 0.99);
  state.counters[name + "_flood_max_ms"] = *std::max_element(flood.begin(), flood.end());
  state.counters[name + "_p99_flood_over_idle"] =
      bench_common::quantile(flood, 0.99) / std::max(bench_common::quantile(idle, 0.99), 1e-3);
}

void BM_MainWindowBesideNonReaders(benchmark::State& state) {
  const bool web = state.range(0) == 1;
  bench_desk::RunningDesk desk("orvane-non-reader-bench-");
  if (!desk.up) return state.SkipWithError("the desktop did not come up");
  bench_desk::MeasuredChannel page(desk.rt);
  if (!page.up()) return state.SkipWithError("the main window's channel did not open");
  std::uint64_t page_id = 1, remote_id = 1;
  // A folder whose listing is a large answer: some 40 KB.
  auto ws = std::filesystem::canonical(desk.home) / "work";
  for (int i = 0; i < 300; ++i)
    bench_common::put(ws / ("a-file-with-a-rather-long-name-to-list-" + std::to_string(i) + ".txt"), "x");
  if (error_of(call(page, page_id, "add_workspace", {{"path", ws.string()}})) != "<ok>")
    return state.SkipWithError("add_workspace failed");
  const auto list_call =
      nlohmann::json{{"type", "invoke"}, {"id", 1}, {"cmd", "list_dir"}, {"args", {{"path", ws.string()}}}}.dump();

  std::uint16_t port = desk.rt["port"];
  std::string host = "localhost:" + std::to_string(port);
  std::string target = "/ipc?label=main&token=" + desk.rt["token"].get<std::string>();
  std::unique_ptr<bench_desk::MeasuredChannel> remote;
  std::function<std::string()> other;
  if (web) {
    auto started = call(page, page_id, "web_access_start");
    if (error_of(started) != "<ok>") return state.SkipWithError("web access did not start");
    port = started["payload"]["port"];
    host = "127.0.0.1:" + std::to_string(port);
    target = "/ws?token=" + started["payload"]["token"].get<std::string>();
    remote = std::make_unique<bench_desk::MeasuredChannel>(port, "127.0.0.1", target);
    if (!remote->up()) return state.SkipWithError("the remote session did not open");
    other = [&] { return error_of(call(*remote, remote_id, "list_workspaces", nullptr)); };
  }

  for (auto _ : state) {
    Times idle, flood;
    // As many samples as a flood gives, at the same pace: some 30 seconds.
    const auto idle_until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < idle_until)
      if (!sample(page, page_id, other, idle)) return state.SkipWithError("a call failed on the idle desktop");
    std::vector<std::unique_ptr<testing_support::NonReader>> clients;
    for (int calls : {10'000, 40'000}) {
      clients.push_back(std::make_unique<testing_support::NonReader>(port, host, target, list_call, calls));
      if (!clients.back()->upgraded()) return state.SkipWithError("a flooding client did not open");
    }
    auto all_closed = [&] {
      return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->closed_by_desk(); });
    };
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (!all_closed() && Clock::now() < deadline)
      if (!sample(page, page_id, other, flood)) return state.SkipWithError("a call failed during the flood");
    if (!all_closed()) return state.SkipWithError("the flooding clients were not closed");
    report(state, "main", idle.main_ms, flood.main_ms);
    if (web) report(state, "remote", idle.other_ms, flood.other_ms);
    state.counters["flood_samples"] = double(flood.main_ms.size());
  }
}
BENCHMARK(BM_MainWindowBesideNonReaders)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The resident memory of the desktop, in MiB.
double resident_mib(pid_t pid) { return double(bench_common::proc_status(pid, "VmRSS:")) / 1024.0; }

void BM_CallsBesideATerminalFlood(benchmark::State& state) {
  const int mode = int(state.range(0));
  bench_desk::RunningDesk desk("orvane-terminal-flood-bench-");
  if (!desk.up) return state.SkipWithError("the desktop did not come up");
  const std::uint16_t bridge_port = desk.rt["port"];
  const std::string bridge_host = "localhost:" + std::to_string(bridge_port);
  const std::string bridge_target = "/ipc?label=main&token=" + desk.rt["token"].get<std::string>();
  testing_support::ReadingChannel opener(bridge_port, bridge_host, bridge_target);
  testing_support::ReadingChannel timed(bridge_port, bridge_host, bridge_target);
  if (!opener.open() || !timed.open()) return state.SkipWithError("the main window's channels did not open");
  std::uint16_t port = bridge_port;
  std::string host = bridge_host, target = bridge_target;
  if (mode == 1) {
    auto started = opener.call("web_access_start");
    if (error_of(started) != "<ok>") return state.SkipWithError("web access did not start");
    port = started["payload"]["port"];
    host = "127.0.0.1:" + std::to_string(port);
    target = "/ws?token=" + started["payload"]["token"].get<std::string>();
  }
  std::vector<double> idle, flood;
  auto sample = [&](std::vector<double>& into) {
    const auto t0 = Clock::now();
    if (error_of(timed.call("host_app_version")) != "<ok>") return false;
    into.push_back(bench_common::ms_since(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  };

  for (auto _ : state) {
    const auto idle_until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < idle_until)
      if (!sample(idle)) return state.SkipWithError("a call failed on the idle desktop");
    const double idle_mib = resident_mib(desk.pid);
    std::unique_ptr<testing_support::NonReader> non_reader;
    if (mode != 2) {
      auto call = bench_desk::call_text(1, "host_app_version", nlohmann::json::object());
      non_reader = std::make_unique<testing_support::NonReader>(port, host, target, call, 1'000);
      if (!non_reader->upgraded()) return state.SkipWithError("the client that never reads did not open");
    }
    const auto heard_before = timed.event_bytes();
    if (error_of(opener.call("terminal_open", {{"id", "flood"}, {"cwd", desk.home.string()}, {"cols", 200},
                                               {"rows", 50}})) != "<ok>")
      return state.SkipWithError("terminal_open failed");
    if (error_of(opener.call("terminal_write", {{"id", "flood"},
                                                {"data", "yes \"$(head -c 4000 /dev/zero | tr '\\0' x)\"\n"}})) !=
        "<ok>")
      return state.SkipWithError("terminal_write failed");
    const auto started = Clock::now();
    double peak_mib = idle_mib;
    // Until the desktop closed the client that never reads (30 seconds
    // without progress), and 5 seconds more; 30 seconds with every client reading.
    auto flooding = [&] {
      if (!non_reader) return Clock::now() < started + std::chrono::seconds(30);
      return !non_reader->closed_by_desk() && Clock::now() < started + std::chrono::seconds(90);
    };
    while (flooding()) {
      if (!sample(flood)) return state.SkipWithError("a call failed during the flood");
      peak_mib = std::max(peak_mib, resident_mib(desk.pid));
    }
    if (non_reader && !non_reader->closed_by_desk()) return state.SkipWithError("the client was not closed");
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
      if (!sample(flood)) return state.SkipWithError("a call failed during the flood");
      peak_mib = std::max(peak_mib, resident_mib(desk.pid));
    }
    const double heard_mib = double(timed.event_bytes() - heard_before) / double(1u << 20);
    const double flood_s = bench_common::ms_since(started) / 1000.0;
    if (error_of(opener.call("terminal_close", {{"id", "flood"}})) != "<ok>")
      return state.SkipWithError("terminal_close failed");
    const auto closed_at = Clock::now();
    double settle_ms = -1, after_mib = resident_mib(desk.pid);
    while (Clock::now() < closed_at + std::chrono::seconds(30)) {
      after_mib = resident_mib(desk.pid);
      if (settle_ms < 0 && after_mib <= idle_mib + 32) settle_ms = bench_common::ms_since(closed_at);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    report(state, "host_app_version", idle, flood);
    state.counters["idle_rss_mib"] = idle_mib;
    state.counters["peak_rss_over_idle_mib"] = peak_mib - idle_mib;
    state.counters["rss_over_idle_30s_after_close_mib"] = after_mib - idle_mib;
    state.counters["near_idle_after_close_ms"] = settle_ms;
    state.counters["output_heard_mib_per_s"] = heard_mib / flood_s;
    state.counters["flood_samples"] = double(flood.size());
  }
}
BENCHMARK(BM_CallsBesideATerminalFlood)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
