// The relay client task against the relay Worker in the real Workers runtime
// (miniflare and workerd, tests/peers/relay_worker_host.mjs) on loopback: the
// in-process web access server answers, a phone is a WebSocket client dialling
// the Worker, and the runtime is killed with SIGKILL and started again on the
// same port, as a crash or a redeploy leaves it.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "platform/process.hpp"
#include "relay/loop.hpp"
#include "relay/fast_clock.hpp"
#include "relay/relay.hpp"
#include "relay/runtime_host.hpp"
#include "support/peers.hpp"
#include "web/web_fixture.hpp"

namespace relay_runtime_tests {

namespace rasio = boost::asio;
namespace rbeast = boost::beast;
namespace rws = boost::beast::websocket;
using rjson = nlohmann::json;
using namespace std::chrono_literals;

using relay_testing::kRuntimeKey;
using relay_testing::RuntimeHost;
using relay_testing::runtime_modules;

// A phone's WebSocket through the Worker, read on a thread of its own.
class Phone {
 public:
  Phone(int port, const std::string& device) {
    rasio::ip::tcp::resolver resolver(io_);
    rasio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.read_message_max(256u << 20);
    ws_.set_option(rws::stream_base::decorator([device](rws::request_type& req) {
      req.set(rbeast::http::field::cookie, "pallix_device=" + device);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    reader_ = std::thread([this] {
      for (;;) {
        rbeast::flat_buffer b;
        rbeast::error_code ec;
        ws_.read(b, ec);
        std::lock_guard lock(mu_);
        if (ec) {
          closed_ = true;
          cv_.notify_all();
          return;
        }
        messages_.push_back(rbeast::buffers_to_string(b.data()));
        cv_.notify_all();
      }
    });
  }
  ~Phone() {
    rbeast::error_code ignored;
    ws_.next_layer().shutdown(rasio::ip::tcp::socket::shutdown_both, ignored);
    reader_.join();
  }
  void invoke(int id, const std::string& cmd, const rjson& args) {
    std::lock_guard lock(write_mu_);
    ws_.write(rasio::buffer(rjson{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
  }
  // The frame of the response with `id`, or null once `within` has passed.
  rjson response(int id, std::chrono::milliseconds within = 60s) {
    rjson found;
    wait([&] {
      for (auto& text : messages_) {
        if (text.find("\"type\":\"response\"") == std::string::npos) continue;
        auto frame = rjson::parse(text, nullptr, false);
        if (frame.is_object() && frame.value("id", -1) == id) {
          found = std::move(frame);
          return true;
        }
      }
      return false;
    }, within);
    return found;
  }
  std::size_t count(const std::string& part) {
    std::lock_guard lock(mu_);
    return std::size_t(std::count_if(messages_.begin(), messages_.end(),
                                     [&](const std::string& m) { return m.find(part) != std::string::npos; }));
  }
  bool wait_count(const std::string& part, std::size_t n, std::chrono::milliseconds within = 20s) {
    return wait([&] {
      return std::size_t(std::count_if(messages_.begin(), messages_.end(),
                                       [&](const std::string& m) { return m.find(part) != std::string::npos; })) >= n;
    }, within);
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool wait_closed(std::chrono::milliseconds within) {
    return wait([&] { return closed_; }, within);
  }

 private:
  template <class F>
  bool wait(F ready, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, ready);
  }
  rasio::io_context io_;
  rws::stream<rasio::ip::tcp::socket> ws_{io_};
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;
  bool closed_ = false;
  std::thread reader_;
};

template <class F>
bool runtime_eventually(F f, std::chrono::milliseconds within = 20s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

struct RelayRuntime : ::testing::Test {
  web_testing::Fixture f{true, "relay-runtime"};
  std::shared_ptr<relay::LoopClock> clock;
  std::string device;

  void SetUp() override {
    if (!platform::process::find_program("node")) ORVANE_SKIP_WITHOUT_PEER() << "node is not on PATH";
    if (!std::filesystem::exists(runtime_modules() + "/miniflare/package.json"))
      ORVANE_SKIP_WITHOUT_PEER() << "miniflare is not installed (scripts/install-deps.sh --npm)";
    f.state->relay = relay::make_relay_state(relay::RelayOptions{
        f.settings_path, [this](app::AppState& state, std::string url, relay::StopSignal::Receiver stop,
                                std::uint64_t generation, std::uint16_t port) {
          relay::run_client_with(state, std::move(url), std::move(stop), generation, port,
                                 relay::LoopOptions{clock, {}});
        }});
    device = f.approved_relay_device()[1].substr(std::string("Cookie: pallix_device=").size());
  }
  void TearDown() override {
    if (f.state && f.state->relay) (void)relay::web_relay_stop(*f.state);
    // A stopped client ends its session on the network thread (a large answer
    // in flight first goes out); were the network stopped first, the session
    // and the client, which hold each other until then, would never be freed.
    // Each holds the clock it was given.
    if (clock) {
      EXPECT_TRUE(runtime_eventually([&] { return clock.use_count() == 1; }, 60s))
          << "the relay client never ended after its stop";
    }
  }
  void start(const RuntimeHost& host) { ASSERT_TRUE(relay::web_relay_start(*f.state, host.base(), kRuntimeKey)); }
  bool connected() {
    auto info = relay::web_relay_status(*f.state);
    return info && info->connected;
  }
  // How often the client reported a connected period's end.
  std::size_t relay_reports() { return f.events->count("web://relay"); }
};

// Pings answered by the runtime keep a session that carries nothing towards
// the Worker: 90 s of the loop's time (six keep-alive rounds, the clock six
// times faster than the wall's), a phone that only receives an event every
// 3 s, and no reconnect. Then the runtime is killed and started again on its
// port, and the client is back by itself.
TEST_F(RelayRuntime, AnIdleSessionStaysUpAndAKilledRuntimeIsDialledAgain) {
  constexpr int kFactor = 6;
  auto fast = std::make_shared<relay_testing::FastClock>(kFactor);
  clock = fast;
  auto host = std::make_unique<RuntimeHost>();
  ASSERT_GT(host->port, 0) << host->failure();
  start(*host);
  ASSERT_TRUE(runtime_eventually([&] { return connected(); })) << relay::web_relay_status(*f.state)->error.value_or("");
  Phone phone(host->port, device);
  ASSERT_TRUE(phone.wait_count("\"type\":\"hello\"", 1));
  auto reports = relay_reports();

  const auto began = fast->now();
  int sent = 0;
  while (fast->now() - began < 90s) {
    f.state->emitter->emit("test://tick", std::to_string(++sent));
    ASSERT_TRUE(phone.wait_count("test://tick", std::size_t(sent))) << sent;
    auto next = began + std::chrono::seconds(3) * sent;
    while (fast->now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(sent, 30);
  EXPECT_FALSE(phone.closed());
  EXPECT_TRUE(connected());
  EXPECT_EQ(relay_reports(), reports) << "the session was dropped and dialled again";

  int port = host->port;
  host->kill();
  EXPECT_TRUE(phone.wait_closed(20s));
  ASSERT_TRUE(runtime_eventually([&] { return !connected(); }));
  host = std::make_unique<RuntimeHost>(port);
  ASSERT_EQ(host->port, port) << host->failure();
  ASSERT_TRUE(runtime_eventually([&] { return connected(); }, 60s));
  Phone again(host->port, device);
  again.invoke(1, "clipboard_file_paths", rjson::object());
  auto answer = again.response(1, 20s);
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
}

// A folder whose listing answers about `bytes` of JSON: names of control
// characters, which the answer writes six bytes each, keep the files few.
void make_listing(const std::filesystem::path& dir, std::size_t bytes) {
  std::filesystem::create_directories(dir);
  std::string tail;
  for (int i = 0; i < 240; ++i) tail += char(1 + i % 31);
  const std::size_t per_entry = 1300;  // under what each entry takes
  for (std::size_t i = 0; i * per_entry < bytes; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "%08zu", i);
    int fd = ::open((dir / (head + tail)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
  }
}

// Answers past what one agent-socket message may hold (32 MiB in the
// runtime) reach the phone whole, while a second phone's session and the
// agent socket go on.
TEST_F(RelayRuntime, LargeAnswersReachThePhoneWhileASecondSessionGoesOn) {
  clock = relay::steady_loop_clock();
  RuntimeHost host;
  ASSERT_GT(host.port, 0) << host.failure();
  start(host);
  ASSERT_TRUE(runtime_eventually([&] { return connected(); }));
  auto workspace = f.home / "big";
  make_listing(workspace / "twenty", 20'000'000);
  make_listing(workspace / "sixty", 60'000'000);

  Phone phone(host.port, device);
  Phone other(host.port, device);
  ASSERT_TRUE(phone.wait_count("\"type\":\"hello\"", 1));
  ASSERT_TRUE(other.wait_count("\"type\":\"hello\"", 1));
  phone.invoke(1, "add_workspace", rjson::array({workspace.string(), nullptr, nullptr, nullptr}));
  ASSERT_EQ(phone.response(1).value("ok", false), true);
  auto reports = relay_reports();

  int id = 2;
  for (auto [name, at_least] : {std::pair<const char*, std::size_t>{"twenty", 20'000'000}, {"sixty", 60'000'000}}) {
    phone.invoke(id, "list_dir", {{"path", (workspace / name).string()}});
    other.invoke(id, "clipboard_file_paths", rjson::object());
    auto small = other.response(id, 30s);
    EXPECT_EQ(small.value("ok", false), true) << name << ": " << small.dump();
    auto big = phone.response(id, 120s);
    ASSERT_TRUE(big.is_object()) << name << ": no answer";
    ASSERT_EQ(big.value("ok", false), true) << name;
    EXPECT_GE(big["payload"].dump().size(), at_least) << name;
    auto files = std::distance(std::filesystem::directory_iterator(workspace / name), std::filesystem::directory_iterator());
    EXPECT_EQ(big["payload"].size(), std::size_t(files)) << name;
    ++id;
  }
  EXPECT_FALSE(phone.closed());
  EXPECT_FALSE(other.closed());
  EXPECT_TRUE(connected());
  EXPECT_EQ(relay_reports(), reports) << "the agent socket was dropped";
}

}  // namespace relay_runtime_tests
