// A remote page of a 64 MiB Claude transcript over the loopback sshd (the
// stand-in for a remote WSL machine): the time from the call to the page, in
// two steps: the fetch (the script through ssh and wsl.exe, decoded into the
// local copy as it arrives) and the parse with the page. Each round starts
// without a copy, as the first opening of a remote session does. Peak RSS is
// the process's high-water mark during the load alone (reset through
// /proc/self/clear_refs before it), beside the transfer's size; the same load
// with the transfer held whole at each step runs in the same round for
// comparison. For the time, ssh with the system's base64 on both ends moves
// the same file into a local one.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Statement.h>

#include "common.hpp"
#include "db/db.hpp"
#include "engine/run/wsl_transport.hpp"
#include "history/remote.hpp"
#include "platform/env.hpp"
#include "support/loopback_sshd.hpp"

namespace {

namespace fs = std::filesystem;
namespace rd = history::reader;
namespace wt = engine::wsl_transport;
using Clock = std::chrono::steady_clock;

struct RemoteFixture {
  testing_support::LoopbackSshd sshd;
  fs::path dir;
  fs::path remote_file;
  std::shared_ptr<db::Db> db;
  std::string error;

  RemoteFixture() {
    if (!sshd.running()) {
      error = sshd.error();
      return;
    }
    dir = sshd.dir() / "bench";
    fs::create_directories(dir / "home");
    platform::env::set("PATH", sshd.path_with(sshd.client_dir()));
    platform::env::set("HOME", (dir / "home").string());
    auto opened = db::Db::open_with_schema(dir / "app.db");
    if (!opened) {
      error = opened.error();
      return;
    }
    db = *opened;
    {
      auto locked = db->lock();
      SQLite::Statement q(locked.conn(), "INSERT INTO workspaces (id, path, name, meta) VALUES ('w', '/w', 'w', ?1)");
      q.bind(1, sshd.meta_json());
      q.exec();
    }
    // 64 MiB of ordinary turns: about 1 KiB of text per message.
    remote_file = dir / "remote" / ".claude" / "projects" / "p" / "big.jsonl";
    fs::create_directories(remote_file.parent_path());
    std::ofstream out(remote_file, std::ios::binary);
    const std::string words(1000, 'w');
    std::uint64_t size = 0;
    for (int i = 0; size < rd::remote_size_limit - 4096; ++i) {
      const bool user = i % 2 == 0;
      nlohmann::json content = user ? nlohmann::json(fmt::format("question {} {}", i, words))
                                    : nlohmann::json::array({{{"type", "text"}, {"text", fmt::format("answer {} {}", i, words)}}});
      auto line = nlohmann::json({{"type", user ? "user" : "assistant"},
                                  {"message", {{"role", user ? "user" : "assistant"}, {"content", content}}},
                                  {"uuid", fmt::format("m{}", i)},
                                  {"timestamp", "2026-02-01T10:00:00.000Z"}})
                      .dump() +
                  "\n";
      out << line;
      size += line.size();
    }
  }
};

RemoteFixture& remote_fixture() {
  static RemoteFixture f;
  return f;
}

using bench_common::ms;
using bench_common::peak_rss_kib;
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_RemoteSessionPage64MiB(benchmark::State& state) {
  auto& f = remote_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const rd::RemoteSessionKey key{"/w", "claude", "big", f.remote_file.string()};
  const fs::path copy_path = rd::remote_copy_dir() / rd::remote_copy_name(key);
  const double transfer_mib = static_cast<double>(fs::file_size(f.remote_file)) / 1048576.0;
  double fetch = 0, parse = 0, total = 0;
  double whole_transfer = 0, whole_decode = 0, whole_copy = 0, whole_parse = 0;
  long peak_kb = 0, fetch_peak_kb = 0, whole_peak_kb = 0, start_kb = 0, growth_kb = 0, whole_growth_kb = 0;
  std::size_t messages = 0;
  int rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(copy_path);
    const long before_kb = bench_common::status_kib("VmRSS:");
    start_kb = std::max(start_kb, before_kb);
    reset_peak_rss();
    state.ResumeTiming();

    // The whole call as the command runs it: the fetch decoded into the copy
    // as it arrives, then the copy's page.
    auto t0 = Clock::now();
    auto copy = rd::fetch_remote_copy(*f.db, key);
    auto t1 = Clock::now();
    fetch_peak_kb = std::max(fetch_peak_kb, peak_rss_kib());
    if (!copy) {
      state.SkipWithError(copy.error().c_str());
      return;
    }
    auto page = rd::read_remote_session_page(*f.db, "claude", "big", *copy, 100, std::nullopt);
    auto t2 = Clock::now();
    peak_kb = std::max(peak_kb, peak_rss_kib());
    growth_kb = std::max(growth_kb, peak_rss_kib() - before_kb);
    if (!page) {
      state.SkipWithError(page.error().c_str());
      return;
    }
    fetch += ms(t1 - t0);
    parse += ms(t2 - t1);
    total += ms(t2 - t0);
    messages = page->messages.size();

    // For comparison in the same run, the same load with the transfer held
    // whole at each step: its text, then its bytes, then the copy and page.
    state.PauseTiming();
    fs::remove(copy_path);
    const long whole_before_kb = bench_common::status_kib("VmRSS:");
    reset_peak_rss();
    auto a = Clock::now();
    auto output = wt::run_remote_script(*wt::remote_target_for_workspace(f.db.get(), "/w"),
                                        rd::remote_fetch_script(key.remote_path), wt::kUploadLimit, wt::kRunLimit,
                                        rd::remote_output_cap);
    auto b = Clock::now();
    auto bytes = rd::decode_remote_transcript(*output);
    output->clear();
    output->shrink_to_fit();
    auto c = Clock::now();
    auto stored = rd::store_remote_copy(copy_path, *bytes);
    bytes->clear();
    bytes->shrink_to_fit();
    auto d = Clock::now();
    auto again = rd::read_remote_session_page(*f.db, "claude", "big", copy_path, 100, std::nullopt);
    auto e = Clock::now();
    whole_peak_kb = std::max(whole_peak_kb, peak_rss_kib());
    whole_growth_kb = std::max(whole_growth_kb, peak_rss_kib() - whole_before_kb);
    if (!stored || !again || again->messages.size() != page->messages.size()) {
      state.SkipWithError("step failed");
      return;
    }
    whole_transfer += ms(b - a);
    whole_decode += ms(c - b);
    whole_copy += ms(d - c);
    whole_parse += ms(e - d);
    ++rounds;
    state.ResumeTiming();
  }
  const double peak_mib = static_cast<double>(peak_kb) / 1024.0;
  const double whole_mib = static_cast<double>(whole_peak_kb) / 1024.0;
  state.counters["total_ms"] = total / rounds;
  state.counters["fetch_decode_copy_ms"] = fetch / rounds;
  state.counters["parse_page_ms"] = parse / rounds;
  state.counters["transfer_MiB"] = transfer_mib;
  state.counters["rss_before_MiB"] = static_cast<double>(start_kb) / 1024.0;
  state.counters["peak_rss_MiB"] = peak_mib;
  state.counters["peak_over_transfer"] = peak_mib / transfer_mib;
  state.counters["fetch_peak_rss_MiB"] = static_cast<double>(fetch_peak_kb) / 1024.0;
  state.counters["growth_MiB"] = static_cast<double>(growth_kb) / 1024.0;
  state.counters["growth_over_transfer"] = static_cast<double>(growth_kb) / 1024.0 / transfer_mib;
  state.counters["held_whole_peak_rss_MiB"] = whole_mib;
  state.counters["held_whole_growth_MiB"] = static_cast<double>(whole_growth_kb) / 1024.0;
  state.counters["held_whole_over_transfer"] = whole_mib / transfer_mib;
  state.counters["held_whole_transfer_ms"] = whole_transfer / rounds;
  state.counters["held_whole_decode_ms"] = whole_decode / rounds;
  state.counters["held_whole_copy_ms"] = whole_copy / rounds;
  state.counters["held_whole_parse_page_ms"] = whole_parse / rounds;
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_RemoteSessionPage64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ssh with base64 on both sides into a local file: the same bytes moved by
// standard tools (one connection, no upload step).
void BM_RemoteFileWithSshAndBase64(benchmark::State& state) {
  auto& f = remote_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto ssh = wt::ssh_command(*wt::remote_target_for_workspace(f.db.get(), "/w"));
  std::string command = (f.sshd.client_dir() / "ssh").string();
  for (auto& a : ssh.args) command += " '" + a + "'";
  const fs::path out = f.dir / "plain-copy";
  command += fmt::format(" \"wsl.exe -d '{}' -- base64 -w0 -- '{}'\" | base64 -d > '{}'", f.sshd.distro(),
                         f.remote_file.string(), out.string());
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      return;
    }
  if (fs::file_size(out) != fs::file_size(f.remote_file)) state.SkipWithError("copy differs");
}
BENCHMARK(BM_RemoteFileWithSshAndBase64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
