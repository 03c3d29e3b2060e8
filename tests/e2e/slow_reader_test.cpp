// Clients that send calls and never read, on the bridge's command channel and
// on web access's /ws of the real desktop: its memory stays bounded, such a
// connection is closed in the end, and the main window's calls are answered
// all along, never held up behind the flood.

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/non_reader.hpp"
#include "support/sanitizer_allowance.hpp"
#include "support/temp_home.hpp"

namespace slow_reader_tests {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::error_of;
using SteadyClock = std::chrono::steady_clock;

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

}  // namespace slow_reader_tests
