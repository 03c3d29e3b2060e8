// Clients that send calls and never read, on the bridge's command channel and
// on web access's /ws of the real desktop: its memory stays bounded, such a
// connection is closed in the end, and the main window's calls are answered
// all along, never held up behind the flood. The same beside a terminal that
// prints without end, whose output every channel hears.

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/non_reader.hpp"
#include "support/reading_channel.hpp"
#include "support/sanitizer_allowance.hpp"
#include "support/temp_home.hpp"

namespace slow_reader_tests {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::error_of;
using SteadyClock = std::chrono::steady_clock;
using testing_support::ReadingChannel;

class SlowReader : public ::testing::Test {
 protected:
  void SetUp() override {
    info = desk.wait_ready();
    ASSERT_TRUE(info) << desk.stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
    // A folder whose listing is a large answer: some 40 KB.
    ws = fs::canonical(home.path()) / "work";
    fs::create_directories(ws);
    for (int i = 0; i < 300; ++i)
      testing_support::write_file(ws / ("a-file-with-a-rather-long-name-to-list-" + std::to_string(i) + ".txt"), "x");
    ASSERT_EQ(error_of(page->call("add_workspace", {{"path", ws.string()}})), "<ok>");
    auto listed = page->call("list_dir", {{"path", ws.string()}});
    ASSERT_EQ(error_of(listed), "<ok>");
    ASSERT_GT(listed["payload"].dump().size(), 30'000u);
  }

  std::string list_call() const {
    return json{{"type", "invoke"}, {"id", 1}, {"cmd", "list_dir"}, {"args", {{"path", ws.string()}}}}.dump();
  }

  // Opens a client of 10,000 and one of 40,000 calls on `target` of `port`,
  // then, until both are closed, times the main window's calls (and the
  // `other` channel's, when given) and samples the desktop's memory.
  void flood_and_watch(std::uint16_t port, const std::string& host, const std::string& target,
                       const std::function<std::string()>& other = {}) {
    // Idle, after the first listings: what the desktop holds before the flood.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(error_of(page->call("list_dir", {{"path", ws.string()}})), "<ok>");
    const auto idle = testing_support::resident_bytes(desk.pid());
    ASSERT_GT(idle, 0u);
    const std::uint64_t bound = idle + (100u << 20) + testing_support::sanitizer::resident_allowance();

    std::vector<std::unique_ptr<testing_support::NonReader>> clients;
    for (int calls : {10'000, 40'000}) {
      clients.push_back(std::make_unique<testing_support::NonReader>(port, host, target, list_call(), calls));
      ASSERT_TRUE(clients.back()->upgraded()) << calls;
    }
    SteadyClock::duration slowest{}, other_slowest{};
    std::uint64_t peak = 0;
    int samples = 0;
    auto all_closed = [&] {
      return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->closed_by_desk(); });
    };
    // The desktop's own limit is 30 seconds without progress; the rest is the fill and the margin.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(90);
    while (!all_closed() && SteadyClock::now() < deadline) {
      auto t0 = SteadyClock::now();
      auto r = page->call("host_app_version");
      slowest = std::max(slowest, SteadyClock::now() - t0);
      ASSERT_EQ(error_of(r), "<ok>");
      if (other) {
        t0 = SteadyClock::now();
        auto answer = other();
        other_slowest = std::max(other_slowest, SteadyClock::now() - t0);
        ASSERT_EQ(answer, "<ok>");
      }
      peak = std::max(peak, testing_support::resident_bytes(desk.pid()));
      ++samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(clients[i]->closed_by_desk()) << "client " << i;
    EXPECT_GT(samples, 50);
    EXPECT_LT(peak, bound) << (peak >> 20) << " MiB at most, " << (idle >> 20) << " MiB idle";
    using ms = std::chrono::milliseconds;
    auto in_ms = [](SteadyClock::duration d) { return std::chrono::duration_cast<ms>(d).count(); };
    std::printf("[figures] peak %llu MiB over %llu MiB idle; slowest call %lld ms, other channel %lld ms; %d samples\n",
                static_cast<unsigned long long>((peak - std::min(peak, idle)) >> 20),
                static_cast<unsigned long long>(idle >> 20), static_cast<long long>(in_ms(slowest)),
                static_cast<long long>(in_ms(other_slowest)), samples);
    // Held up behind the flood, a call would wait for the flood's calls before
    // it (a batch of them runs for hundreds of milliseconds, all of them for
    // seconds) or for the desktop to close the clients (thirty seconds). The
    // limit lies well above what a loaded host adds (up to 458 ms seen under the
    // sanitizer, against 50 ms on quiet cores); how quickly the calls answer
    // beside the flood is a figure of BM_MainWindowBesideNonReaders.
    const auto limit = testing_support::sanitizer::time_limit(ms(500));
    EXPECT_LT(slowest, limit) << std::chrono::duration_cast<ms>(slowest).count() << " ms";
    if (other) {
      EXPECT_LT(other_slowest, limit) << std::chrono::duration_cast<ms>(other_slowest).count() << " ms";
    }
    // The desktop goes on serving.
    EXPECT_EQ(error_of(page->call("list_dir", {{"path", ws.string()}})), "<ok>");
  }

  testing_support::ScratchDir home{"slowrd"};
  testing_support::DeskProcess desk{home.path()};
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<testing_support::BridgePage> page;
  fs::path ws;
};

TEST_F(SlowReader, BridgeChannelsThatNeverReadAreBoundedAndClosed) {
  flood_and_watch(info->port, "localhost:" + std::to_string(info->port), "/ipc?label=main&token=" + info->token);
}

TEST_F(SlowReader, WebSessionsThatNeverReadAreBoundedAndClosed) {
  auto web = testing_support::start_web_access(*page);
  ASSERT_EQ(web.error, "<ok>");
  // A remote browser of its own, whose calls run beside the flood's.
  auto remote = web.session();
  ASSERT_TRUE(remote->open());
  flood_and_watch(web.port, web.host(), web.target(), [&] { return error_of(remote->call("list_workspaces", nullptr)); });
}

// How long one channel's calls took: every sample kept, for the worst and the
// 99th percentile.
struct CallTimes {
  std::vector<SteadyClock::duration> taken;
  void add(SteadyClock::duration d) { taken.push_back(d); }
  long long worst_ms() const {
    return taken.empty() ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(
                                   *std::max_element(taken.begin(), taken.end())).count();
  }
  long long p99_ms() const {
    if (taken.empty()) return 0;
    auto sorted = taken;
    std::sort(sorted.begin(), sorted.end());
    return std::chrono::duration_cast<std::chrono::milliseconds>(sorted[(sorted.size() - 1) * 99 / 100]).count();
  }
};

// A terminal that one channel of the main window opened prints lines of 4,000
// characters without end (`yes`), which every channel of the application
// hears, beside a client that never reads: the desktop holds no more for that
// client than its bound and closes it, another channel's calls are answered
// all along, and the memory goes back once the terminal is closed.
class TerminalFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    info = desk.wait_ready();
    ASSERT_TRUE(info) << desk.stderr_text();
    main = bridge_channel();
    ASSERT_TRUE(main->open());
    ASSERT_EQ(error_of(main->call("list_workspaces")), "<ok>");
    other = bridge_channel();
    ASSERT_TRUE(other->open());
  }

  std::unique_ptr<ReadingChannel> bridge_channel() const {
    return std::make_unique<ReadingChannel>(info->port, "localhost:" + std::to_string(info->port),
                                            "/ipc?label=main&token=" + info->token);
  }

  // The client that never reads connects to `target` of `port`; `remote`, a
  // reading session of web access whose own calls are timed too.
  void flood_beside_non_reader(std::uint16_t port, const std::string& host, const std::string& target,
                               ReadingChannel* remote = nullptr) {
    using ms = std::chrono::milliseconds;
    auto in_ms = [](SteadyClock::duration d) { return std::chrono::duration_cast<ms>(d).count(); };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(error_of(other->call("host_app_version")), "<ok>");
    const auto idle = testing_support::resident_bytes(desk.pid());
    ASSERT_GT(idle, 0u);
    const std::uint64_t bound = idle + (100u << 20) + testing_support::sanitizer::resident_allowance(kQuarantineMb);

    auto call = json{{"type", "invoke"}, {"id", 1}, {"cmd", "host_app_version"}, {"args", json::object()}}.dump();
    testing_support::NonReader non_reader(port, host, target, call, 1'000);
    ASSERT_TRUE(non_reader.upgraded());
    const auto heard_before = other->event_bytes();
    ASSERT_EQ(error_of(main->call("terminal_open", {{"id", "flood"}, {"cwd", home.path().string()},
                                                    {"cols", 200}, {"rows", 50}})),
              "<ok>");
    ASSERT_EQ(error_of(main->call("terminal_write", {{"id", "flood"},
                                                     {"data", "yes \"$(head -c 4000 /dev/zero | tr '\\0' x)\"\n"}})),
              "<ok>");

    CallTimes times, remote_times;
    std::uint64_t peak = 0;
    // One timed call of each watching channel and a look at the memory.
    auto sample = [&] {
      auto t0 = SteadyClock::now();
      auto r = other->call("host_app_version");
      times.add(SteadyClock::now() - t0);
      EXPECT_EQ(error_of(r), "<ok>") << r.dump();
      if (remote) {
        t0 = SteadyClock::now();
        auto answer = remote->call("list_workspaces");
        remote_times.add(SteadyClock::now() - t0);
        EXPECT_EQ(error_of(answer), "<ok>") << answer.dump();
      }
      peak = std::max(peak, testing_support::resident_bytes(desk.pid()));
      std::this_thread::sleep_for(ms(20));
      return !::testing::Test::HasFailure();
    };
    const auto started = SteadyClock::now();
    // The desktop's own limit is 30 seconds without progress; the rest is the fill and the margin.
    const auto deadline = started + std::chrono::seconds(75);
    while (!non_reader.closed_by_desk() && SteadyClock::now() < deadline)
      if (!sample()) return;
    const auto flood_time = SteadyClock::now() - started;
    EXPECT_TRUE(non_reader.closed_by_desk());
    // The flood goes on a while with the readers alone.
    for (auto until = SteadyClock::now() + std::chrono::seconds(2); SteadyClock::now() < until;)
      if (!sample()) return;
    const auto heard = other->event_bytes() - heard_before;
    // Well beyond what the bound would hold: the flood was on all along.
    EXPECT_GT(heard, 64u << 20);
    EXPECT_GT(times.taken.size(), 50u);
    EXPECT_LT(peak, bound) << (peak >> 20) << " MiB at most, " << (idle >> 20) << " MiB idle";

    // Closed, the terminal's memory goes back: near idle again within 30 seconds.
    ASSERT_EQ(error_of(main->call("terminal_close", {{"id", "flood"}})), "<ok>");
    const auto closed_at = SteadyClock::now();
    const std::uint64_t near_idle = idle + (32u << 20) + testing_support::sanitizer::purged_allowance();
    std::uint64_t after = testing_support::resident_bytes(desk.pid());
    while (after > near_idle && SteadyClock::now() < closed_at + std::chrono::seconds(30)) {
      std::this_thread::sleep_for(ms(100));
      after = testing_support::resident_bytes(desk.pid());
    }
    const auto settled = SteadyClock::now() - closed_at;
    EXPECT_LE(after, near_idle) << (after >> 20) << " MiB 30 s after the close, " << (idle >> 20) << " MiB idle";

    std::printf("[figures] terminal output heard %llu MiB in %lld ms; peak %llu MiB over %llu MiB idle, "
                "%llu MiB over it %lld ms after the close; host_app_version worst %lld ms, p99 %lld ms; "
                "remote list_workspaces worst %lld ms, p99 %lld ms; %zu samples\n",
                static_cast<unsigned long long>(heard >> 20), static_cast<long long>(in_ms(flood_time)),
                static_cast<unsigned long long>((peak - std::min(peak, idle)) >> 20),
                static_cast<unsigned long long>(idle >> 20),
                static_cast<unsigned long long>((after - std::min(after, idle)) >> 20),
                static_cast<long long>(in_ms(settled)), times.worst_ms(), times.p99_ms(), remote_times.worst_ms(),
                remote_times.p99_ms(), times.taken.size());
    // Held up behind the flood, a call would wait for the megabytes queued
    // before its answer or for the close of the client (thirty seconds). The
    // limit leaves room for a loaded host; how quickly the calls answer is a
    // figure of BM_CallsBesideATerminalFlood.
    EXPECT_LT(times.worst_ms(), 1000);
    if (remote) {
      EXPECT_LT(remote_times.worst_ms(), 1000);
    }
    EXPECT_EQ(error_of(other->call("host_app_version")), "<ok>");
  }

  // Gigabytes of output are made and freed: under the sanitizer, a small
  // quarantine keeps what it holds of them from hiding the bound.
  static constexpr std::size_t kQuarantineMb = 16;
  testing_support::ScratchDir home{"tflood"};
  testing_support::DeskProcess desk{home.path(), testing_support::sanitizer::quarantine_env(kQuarantineMb)};
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<ReadingChannel> main, other;
};

TEST_F(TerminalFlood, ABridgeChannelThatNeverReadsIsBoundedAndClosed) {
  flood_beside_non_reader(info->port, "localhost:" + std::to_string(info->port),
                          "/ipc?label=main&token=" + info->token);
}

TEST_F(TerminalFlood, AWebSessionThatNeverReadsIsBoundedAndClosed) {
  auto started = main->call("web_access_start");
  ASSERT_EQ(error_of(started), "<ok>") << started.dump();
  std::uint16_t port = started["payload"]["port"];
  std::string host = "127.0.0.1:" + std::to_string(port), target = "/ws?token=" + started["payload"]["token"].get<std::string>();
  ReadingChannel remote(port, host, target);
  ASSERT_TRUE(remote.open());
  flood_beside_non_reader(port, host, target, &remote);
}

}  // namespace slow_reader_tests
