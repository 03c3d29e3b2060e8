// A remote page of a 64 MiB Claude transcript over the loopback sshd (the
// stand-in for a remote WSL machine): the time from the call to the page, and
// its steps: the transfer (the fetch script through ssh and wsl.exe), the
// base64 decoding, the local copy and the parse with the page. Each round
// starts without a copy and with a cold session cache, as the first opening
// of a remote session does. Peak RSS is the high-water mark of the load
// alone (reset through /proc/self/clear_refs before it). For the ratio, ssh
// with the system's base64 on both ends moves the same file into a local one.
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
long vm_hwm_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

void BM_RemoteSessionPage64MiB(benchmark::State& state) {
  auto& f = remote_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const rd::RemoteSessionKey key{"/w", "claude", "big", f.remote_file.string()};
  double transfer = 0, decode = 0, copy = 0, parse = 0, total = 0;
  long peak_kb = 0;
  std::size_t messages = 0;
  int rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path copy_path = rd::remote_copy_dir() / rd::remote_copy_name(key);
    fs::remove(copy_path);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    state.ResumeTiming();

    // The whole call, as the command runs it.
    auto t0 = Clock::now();
    auto page = rd::load_remote_session_page(*f.db, key, 100, std::nullopt);
    total += ms(Clock::now() - t0);
    peak_kb = std::max(peak_kb, vm_hwm_kb());
    if (!page) {
      state.SkipWithError(page.error().c_str());
      return;
    }
    messages = page->messages.size();

    // The same steps one by one (a fresh copy again, so the parse is not cached).
    state.PauseTiming();
    fs::remove(copy_path);
    auto a = Clock::now();
    auto output = wt::run_remote_script(*wt::remote_target_for_workspace(f.db.get(), "/w"),
                                        rd::remote_fetch_script(key.remote_path), wt::kUploadLimit, wt::kRunLimit,
                                        rd::remote_output_cap);
    auto b = Clock::now();
    auto bytes = rd::decode_remote_transcript(*output);
    auto c = Clock::now();
    auto stored = rd::store_remote_copy(copy_path, *bytes);
    auto d = Clock::now();
    auto again = rd::read_remote_session_page(*f.db, "claude", "big", copy_path, 100, std::nullopt);
    auto e = Clock::now();
    if (!bytes || !stored || !again) {
      state.SkipWithError("step failed");
      return;
    }
    transfer += ms(b - a);
    decode += ms(c - b);
    copy += ms(d - c);
    parse += ms(e - d);
    ++rounds;
    state.ResumeTiming();
  }
  state.counters["total_ms"] = total / rounds;
  state.counters["transfer_ms"] = transfer / rounds;
  state.counters["decode_ms"] = decode / rounds;
  state.counters["copy_ms"] = copy / rounds;
  state.counters["parse_page_ms"] = parse / rounds;
  state.counters["peak_rss_mb"] = static_cast<double>(peak_kb) / 1024.0;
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
