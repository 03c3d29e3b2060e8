// The relay client task against a scripted agent-socket peer (node and ws,
// tests/peers/relay_worker_fake.mjs), with the local side played by scripted
// loopback servers; its pauses, keep-alive and dial limit run on a clock the
// test moves by hand.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "core/state.hpp"
#include "platform/process.hpp"
#include "relay/fast_clock.hpp"
#include "relay/loop.hpp"
#include "relay/relay.hpp"
#include "support/http_server.hpp"
#include "support/loopback_port.hpp"
#include "support/npm_pins.hpp"
#include "support/ported_peer.hpp"
#include "support/peers.hpp"
#include "support/tcp_queues.hpp"
#include "web/web_fixture.hpp"

namespace {

namespace lasio = boost::asio;
using ljson = nlohmann::json;
using namespace std::chrono_literals;

// Moves only when the test says so; every wait asked of it is on record.
class HandClock : public relay::LoopClock {
 public:
  struct Wait : relay::ClockWait {
    time_point due;
    std::chrono::milliseconds asked;
    lasio::any_io_executor ex;
    std::function<void()> fire;
    bool cancelled = false;
    HandClock* clock = nullptr;
    void cancel() override {
      std::lock_guard lock(clock->mu_);
      cancelled = true;
      fire = nullptr;
    }
  };

  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::shared_ptr<relay::ClockWait> wait(std::chrono::milliseconds delay, lasio::any_io_executor ex,
                                         std::function<void()> fire) override {
    auto w = std::make_shared<Wait>();
    w->clock = this;
    w->ex = std::move(ex);
    w->fire = std::move(fire);
    w->asked = delay;
    std::lock_guard lock(mu_);
    w->due = now_ + delay;
    waits_.push_back(w);
    cv_.notify_all();
    return w;
  }
  void advance(std::chrono::milliseconds by) {
    std::vector<std::shared_ptr<Wait>> due;
    {
      std::lock_guard lock(mu_);
      now_ += by;
      std::erase_if(waits_, [&](const std::shared_ptr<Wait>& w) {
        if (w->cancelled) return true;
        if (w->due > now_) return false;
        due.push_back(w);
        return true;
      });
    }
    for (auto& w : due) lasio::post(w->ex, [w] {
        std::function<void()> fire;
        {
          std::lock_guard lock(w->clock->mu_);
          fire = std::move(w->fire);
        }
        if (fire) fire();
      });
  }
  // What a destroyed io_context does to the handlers of its timers: every wait
  // still pending is dropped with what it would have run (which may hold the
  // loop's client, and so this clock).
  void drop_pending() {
    std::vector<std::function<void()>> gone;
    {
      std::lock_guard lock(mu_);
      for (auto& w : waits_) gone.push_back(std::exchange(w->fire, nullptr));
      waits_.clear();
    }
  }
  // Waits (in real time) until a live wait of exactly `asked` is pending.
  bool pending(std::chrono::milliseconds asked, std::chrono::milliseconds within = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] {
      for (auto& w : waits_)
        if (!w->cancelled && w->asked == asked) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_{};
  std::vector<std::shared_ptr<Wait>> waits_;
};

std::string relay_fake_modules() {
  return (testing_support::npm_pins("npm-worker") / "node_modules").string();
}

// The scripted agent-socket peer: its events as they come, commands to it.
class WorkerFake {
 public:
  explicit WorkerFake(std::vector<std::string> flags = {}) {
    namespace proc = platform::process;
    group_ = *proc::KillGroup::create();
    proc::SpawnOptions o;
    o.program = *proc::find_program("node");
    o.args = {std::string(ORVANE_TEST_SOURCE_DIR) + "/peers/relay_worker_fake.mjs", relay_fake_modules()};
    for (auto& f : flags) o.args.push_back(f);
    o.stdin_mode = proc::Stdio::Pipe;
    o.stdout_mode = proc::Stdio::Pipe;
    o.stderr_mode = proc::Stdio::Pipe;
    o.group = group_;
    child_ = std::move(*proc::spawn(o));
    stderr_ = std::make_unique<testing_support::StderrTail>(child_.stderr_fd());
    reader_ = std::thread([this] {
      std::string line;
      char buf[65536];
      for (;;) {
        auto n = ::read(child_.stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != '\n') {
            line += buf[i];
            continue;
          }
          auto event = ljson::parse(line, nullptr, false);
          line.clear();
          std::lock_guard lock(mu_);
          events_.push_back(std::move(event));
          cv_.notify_all();
        }
      }
    });
    auto listening = wait_for([](const ljson& e) { return e["ev"] == "listening"; });
    if (listening.is_object() && listening["port"].is_number_integer()) {
      port_ = listening["port"].get<int>();
    } else {
      // A fake that died at start says why, before the test fails on what follows.
      auto how = testing_support::how_it_ended(child_, std::chrono::seconds(5));
      ADD_FAILURE() << "the relay fake told no port and " << how << "; its standard error ends:\n"
                    << stderr_->text();
    }
  }
  ~WorkerFake() {
    group_->kill();
    (void)child_.wait();
    reader_.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/agent?key=K"; }
  std::uint16_t port() const { return std::uint16_t(port_); }
  void command(const ljson& c) {
    auto line = c.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      auto n = ::write(child_.stdin_fd(), line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    wait_for([&](const ljson& e) { return e["ev"] == "done" && e["cmd"] == c["cmd"]; }, 60s, true);
  }
  void send(const ljson& frame, bool binary = false) { command({{"cmd", "send"}, {"frame", frame}, {"binary", binary}}); }

  // The first event from the mark on that matches; null on time-out. A
  // consuming wait moves the mark past it.
  ljson wait_for(const std::function<bool(const ljson&)>& match, std::chrono::milliseconds within = 10s,
                 bool consume = false) {
    std::unique_lock lock(mu_);
    ljson found;
    cv_.wait_for(lock, within, [&] {
      for (std::size_t i = consume ? mark_ : 0; i < events_.size(); ++i)
        if (match(events_[i])) {
          found = events_[i];
          if (consume) mark_ = i + 1;
          return true;
        }
      return false;
    });
    return found;
  }
  ljson frame_of(std::uint64_t id, const std::string& kind, std::chrono::milliseconds within = 10s) {
    return wait_for([&](const ljson& e) {
      return e["ev"] == "frame" && e["frame"].value("id", 0u) == id && e["frame"].value("t", "") == kind;
    }, within)["frame"];
  }
  // How many bytes the stream's data frames carried (the fake reports a large
  // frame's size in place of its bytes).
  std::size_t data_bytes_of(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e["ev"] == "frame" && e["frame"].value("id", 0u) == id && e["frame"].value("t", "") == "data")
        n += e["frame"].contains("bytes") ? e["frame"].value("bytes", std::size_t(0))
                                          : relay::decode_b64(e["frame"].value("b64", "")).size();
    return n;
  }
  std::size_t count(const std::function<bool(const ljson&)>& match) {
    std::lock_guard lock(mu_);
    return std::size_t(std::count_if(events_.begin(), events_.end(), match));
  }
  std::size_t connections() {
    return count([](const ljson& e) { return e["ev"] == "connection"; });
  }

 private:
  std::shared_ptr<platform::process::KillGroup> group_;
  platform::process::Child child_;
  std::unique_ptr<testing_support::StderrTail> stderr_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ljson> events_;
  std::size_t mark_ = 0;
  int port_ = 0;
};

// A loopback listener that hands each accepted connection to `serve` on a
// thread of its own; at its end every connection is shut down and joined.
class LoopbackPeer {
 public:
  using Serve = std::function<void(lasio::ip::tcp::socket&)>;
  explicit LoopbackPeer(Serve serve) : serve_(std::move(serve)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        auto sock = std::make_shared<lasio::ip::tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*sock, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        fds_.push_back(sock->native_handle());
        serving_.emplace_back([this, sock] { serve_(*sock); });
      }
    });
  }
  ~LoopbackPeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : serving_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  Serve serve_;
  lasio::io_context io_;
  lasio::ip::tcp::acceptor acceptor_{io_, {lasio::ip::make_address_v4("127.0.0.1"), 0}};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> serving_;
  std::thread thread_;
};

// Accepts TCP connections and says nothing; knows when a connection ends.
struct SilentListener {
  std::shared_ptr<std::atomic<int>> accepted_n = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> ended_n = std::make_shared<std::atomic<int>>(0);
  LoopbackPeer peer{[a = accepted_n, e = ended_n](lasio::ip::tcp::socket& sock) {
    ++*a;
    char c;
    boost::system::error_code ec;
    while (sock.read_some(lasio::buffer(&c, 1), ec) > 0 && !ec) {
    }
    ++*e;
  }};
  std::uint16_t port() const { return peer.port(); }
  int accepted() const { return *accepted_n; }
  int ended() const { return *ended_n; }
};

// A local WebSocket server that echoes; counts how its connections ended.
struct EchoWs {
  struct Counts {
    std::atomic<int> opened{0}, closed{0}, dropped{0};
  };
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  LoopbackPeer peer{[c = counts](lasio::ip::tcp::socket& sock) {
    namespace bws = boost::beast::websocket;
    try {
      bws::stream<lasio::ip::tcp::socket&> ws(sock);
      ws.read_message_max(web::kWsMessageMax);
      ws.accept();
      ++c->opened;
      for (;;) {
        boost::beast::flat_buffer b;
        ws.read(b);
        // "bye" has the local side end the socket by itself.
        if (boost::beast::buffers_to_string(b.data()) == "bye") return ws.close(bws::close_code::normal);
        ws.text(ws.got_text());
        ws.write(b.data());
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == bws::error::closed) ++c->closed;
      else ++c->dropped;
    }
  }};
  std::uint16_t port() const { return peer.port(); }
};

// A local message of 40 MiB goes to the Worker in pieces of 16, 16 and 8 MiB;
// the first is 21.3 MiB of base64, more than the kernel holds of a connection
// the fake stops reading before it.
constexpr std::size_t kLargeAnswer = 40u << 20;
constexpr std::size_t kFirstPieceOut = (relay::kSocketPieceMax + 2) / 3 * 4;

// Holds a server's thread until it is opened.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  bool done = false;
  void open() {
    if (!std::exchange(done, true)) promise.set_value();
  }
};

// A local WebSocket server that, once let go, sends a large message of its
// own accord, then reads until the connection ends.
struct TalkingWs {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  LoopbackPeer peer{[o = opened, go = gate->opened](lasio::ip::tcp::socket& sock) {
    namespace bws = boost::beast::websocket;
    try {
      bws::stream<lasio::ip::tcp::socket&> ws(sock);
      ws.accept();
      ++*o;
      go.wait();
      ws.write(lasio::buffer(std::string(kLargeAnswer, 'y')));
      boost::beast::flat_buffer b;
      for (;;) ws.read(b);
    } catch (const boost::system::system_error&) {
    }
  }};
  // Before the listener joins its threads, none of them still waits.
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->open(); }
  } open_at_end{gate};
  std::uint16_t port() const { return peer.port(); }
};

template <class F>
bool relay_eventually(F f, std::chrono::milliseconds within = 10s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// A real web access state whose relay client dials `dial` (not the address
// given to the start) with the hand clock, and hands `local` to its streams.
struct LoopHome : ::testing::Test {
  // Before the web state, so it goes after the network thread has ended: the
  // loop's client is stopped from that thread, and what it still waits for on
  // the hand clock when the test ends would keep it, and the clock, forever.
  struct ClockHolder {
    std::shared_ptr<HandClock> clock = std::make_shared<HandClock>();
    ~ClockHolder() { clock->drop_pending(); }
  } hand;
  web_testing::Fixture f{true, "relay-loop"};
  std::shared_ptr<HandClock>& clock = hand.clock;
  std::shared_ptr<relay::LoopClock> fast_clock;  // in place of the hand clock when set
  std::string dial;
  std::uint16_t local = 0;
  std::string extra_ca;

  void SetUp() override {
    if (!platform::process::find_program("node"))
      ORVANE_SKIP_WITHOUT_PEER() << "node is not on PATH";
    if (!std::filesystem::exists(relay_fake_modules() + "/ws/package.json"))
      ORVANE_SKIP_WITHOUT_PEER() << "the ws package is not installed (scripts/install-deps.sh --npm)";
    f.state->relay = relay::make_relay_state(relay::RelayOptions{
        f.settings_path, [this](app::AppState& state, std::string, relay::StopSignal::Receiver stop,
                                std::uint64_t generation, std::uint16_t port) {
          std::shared_ptr<relay::LoopClock> used = fast_clock;
          if (!used) used = clock;
          relay::run_client_with(state, dial, std::move(stop), generation, local ? local : port,
                                 relay::LoopOptions{used, extra_ca});
        }});
  }
  void TearDown() override {
    if (f.state && f.state->relay) (void)relay::web_relay_stop(*f.state);
    // A stopped client ends its session on the network thread; were the
    // network stopped first, the session and the client, which hold each
    // other until then, would never be freed. Each holds the clock it was given.
    EXPECT_TRUE(relay_eventually([&] { return clock.use_count() == 1 && (!fast_clock || fast_clock.use_count() == 1); },
                                 30s))
        << "the relay client never ended after its stop";
  }

  void start() { ASSERT_TRUE(relay::web_relay_start(*f.state, "relay.test", "K")); }
  relay::RelayInfo info() { return relay::web_relay_status(*f.state).value_or(relay::RelayInfo{}); }
  bool connected() { return info().connected; }
  std::string error() { return info().error.value_or(""); }
};

TEST(RelayBackoff, PausesGrowAndCap) {
  std::vector<std::pair<std::uint32_t, long>> table{{0, 1000},  {1, 1000},  {2, 2000},  {3, 4000},
                                                    {4, 8000},  {5, 16000}, {6, 30000}, {7, 30000},
                                                    {UINT32_MAX, 30000}};
  for (auto [n, want] : table) EXPECT_EQ(relay::backoff_delay(n).count(), want) << n;
}

TEST_F(LoopHome, FailuresCountUpPauseAndStartAgainAfterASession) {
  WorkerFake fake;
  fake.command({{"cmd", "refuse"}, {"status", 403}});
  dial = fake.url();
  start();
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(relay_eventually([&] { return error().starts_with("连接中继失败，第 " + std::to_string(n) + " 次重试："); }))
        << error();
    EXPECT_FALSE(connected());
    auto pause = relay::backoff_delay(n);
    ASSERT_TRUE(clock->pending(pause)) << n;
    // Read while the loop waits on the clock: once it is let go, the next
    // attempt may connect and clear the error before the test looks again.
    EXPECT_NE(error().find("403"), std::string::npos) << error();
    if (n == 3) fake.command({{"cmd", "refuse"}, {"status", 0}});
    clock->advance(pause);
  }
  ASSERT_TRUE(relay_eventually([&] { return connected(); }));
  EXPECT_EQ(error(), "");
  fake.command({{"cmd", "refuse"}, {"status", 403}});
  fake.command({{"cmd", "drop"}});
  ASSERT_TRUE(relay_eventually([&] { return !connected(); }));
  ASSERT_TRUE(clock->pending(relay::kReconnectPause));
  clock->advance(relay::kReconnectPause);
  ASSERT_TRUE(relay_eventually([&] { return error().starts_with("连接中继失败，第 1 次重试："); })) << error();
}

TEST_F(LoopHome, UnreachableInvalidAndSilentRelays) {
  SilentListener silent;
  dial = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/agent?key=K";
  start();
  ASSERT_TRUE(relay_eventually([&] { return silent.accepted() == 1; }));
  ASSERT_TRUE(clock->pending(relay::kConnectLimit));
  clock->advance(relay::kConnectLimit);
  ASSERT_TRUE(relay_eventually([&] { return error() == "连接中继失败，第 1 次重试：连接超时（20 秒）"; })) << error();
  EXPECT_TRUE(relay_eventually([&] { return silent.ended() == 1; }));

  dial = "ws://exa mple/agent";
  start();
  ASSERT_TRUE(relay_eventually([&] { return error().starts_with("连接中继失败，第 1 次重试：中继地址无效："); })) << error();

  // Six failures on: the stop during the 30-second pause ends the task.
  dial = "ws://127.0.0.1:" + std::to_string(testing_support::closed_port()) + "/agent?key=K";
  start();
  for (int n = 1; n <= 6; ++n) {
    ASSERT_TRUE(relay_eventually([&] { return error().starts_with("连接中继失败，第 " + std::to_string(n) + " 次重试："); }))
        << error();
    ASSERT_TRUE(clock->pending(relay::backoff_delay(n)));
    if (n < 6) clock->advance(relay::backoff_delay(n));
  }
  EXPECT_EQ(relay::backoff_delay(6), 30s);
  auto retries = f.events->count("web://relay");
  ASSERT_TRUE(relay::web_relay_stop(*f.state));
  clock->advance(30s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.events->count("web://relay"), retries + 1);  // the stop's own event, no further attempt
}

TEST_F(LoopHome, TlsNeedsTheAuthorityAndCarriesFramesBothWays) {
  testing_support::HttpServer peer([](const testing_support::HttpRequest& r) {
    return testing_support::http_response(200, "OK", "got:" + r.body);
  });
  local = std::uint16_t(peer.port());
  testing_support::ScratchDir certs("relay-tls");
  auto tls = testing_support::make_test_certificates(certs.path().string(), "localhost");
  WorkerFake fake({"--tls", tls.server_cert, tls.server_key});
  auto port = fake.url().substr(fake.url().rfind(':') + 1);
  dial = "wss://localhost:" + port;  // the port and /agent?key=K
  start();
  ASSERT_TRUE(relay_eventually([&] { return error().starts_with("连接中继失败，第 1 次重试：TLS"); })) << error();
  EXPECT_NE(error().find("certificate verify failed"), std::string::npos) << error();
  EXPECT_EQ(fake.connections(), 0u);

  std::ifstream in(tls.ca_cert);
  extra_ca.assign(std::istreambuf_iterator<char>(in), {});
  start();
  ASSERT_TRUE(relay_eventually([&] { return connected(); })) << error();
  EXPECT_TRUE(relay_eventually([&] { return fake.connections() == 1u; }));

  // Messages several TLS records long each way, then the closing handshake.
  std::string body(300 * 1024, 'b');
  fake.send({{"t", "open"}, {"id", 1}, {"method", "POST"}, {"path", "/tls"}});
  fake.send({{"t", "body"}, {"id", 1}, {"b64", relay::encode_b64(body)}});
  fake.send({{"t", "end"}, {"id", 1}});
  ASSERT_TRUE(fake.frame_of(1, "close").is_object());
  auto head = fake.frame_of(1, "head");
  EXPECT_EQ(head.value("status", 0), 200) << head.dump();
  EXPECT_EQ(fake.data_bytes_of(1), 4 + body.size());
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(peer.requests()[0].body == body) << peer.requests()[0].body.size();
  ASSERT_TRUE(relay::web_relay_stop(*f.state));
  EXPECT_TRUE(fake.wait_for([](const ljson& e) { return e["ev"] == "closed"; }).is_object());
}

// Session cases against one fake and scripted local servers.
struct LoopSession : LoopHome {
  std::unique_ptr<WorkerFake> fake;
  void connect(std::vector<std::string> flags = {}) {
    fake = std::make_unique<WorkerFake>(std::move(flags));
    dial = fake->url();
    start();
    ASSERT_TRUE(relay_eventually([&] { return connected(); })) << error();
  }
  void TearDown() override {
    LoopHome::TearDown();
    fake.reset();
  }

  // What the client has written on its newest connection that the fake has
  // not read: all of it is in the kernel in between.
  unsigned long unread_by_fake() {
    auto newest = fake->connections();
    auto conn = fake->wait_for([&](const ljson& e) { return e["ev"] == "connection" && e.value("conn", 0u) == newest; });
    return testing_support::queued_from(conn.value("client_port", 0), fake->port()).value_or(0);
  }

  // Moves the clock a keep-alive period at a time, each tick taken before the
  // next, until the session's end is reported; false when it is not within a
  // minute or a tick is not taken.
  bool ticks_end_the_session() {
    auto reports = f.events->count("web://relay");
    auto ended = [&] { return f.events->count("web://relay") > reports; };
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!ended()) {
      if (std::chrono::steady_clock::now() > until) return false;
      clock->advance(relay::kKeepAlive);
      if (!relay_eventually([&] { return ended() || clock->pending(relay::kKeepAlive, 0ms); })) return false;
    }
    return true;
  }
};

TEST_F(LoopSession, HttpRequestsAreCollectedAndBounded) {
  testing_support::HttpServer peer([](const testing_support::HttpRequest& r) {
    return testing_support::http_response(200, "OK", "got:" + r.body);
  });
  local = std::uint16_t(peer.port());
  connect();
  EXPECT_TRUE(fake->wait_for([](const ljson& e) { return e["ev"] == "ping"; }).is_object());  // at once

  fake->send({{"t", "open"}, {"id", 1}, {"method", "POST"}, {"path", "/u"}, {"headers", {{"x-a", "1"}}}});
  fake->send({{"t", "body"}, {"id", 1}, {"b64", relay::encode_b64("ab")}});
  fake->send({{"t", "body"}, {"id", 1}, {"b64", relay::encode_b64("cd")}});
  fake->send({{"t", "body"}, {"id", 7}, {"b64", relay::encode_b64("lost")}});
  fake->send({{"t", "end"}, {"id", 8}});
  fake->send({{"t", "open"}, {"id", 9}, {"path", "/dropped"}});
  fake->send({{"t", "close"}, {"id", 9}});
  fake->send({{"t", "end"}, {"id", 9}});
  fake->send({{"t", "end"}, {"id", 1}});
  auto close1 = fake->frame_of(1, "close");
  ASSERT_TRUE(close1.is_object());
  auto data = fake->frame_of(1, "data");
  EXPECT_EQ(relay::decode_b64(data.value("b64", "")), "got:abcd");
  // A binary message that holds a frame is a frame.
  fake->send({{"t", "open"}, {"id", 2}, {"method", "GET"}, {"path", "/b"}}, true);
  fake->send({{"t", "end"}, {"id", 2}}, true);
  ASSERT_TRUE(fake->frame_of(2, "close").is_object());
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/u");
  EXPECT_EQ(seen[0].body, "abcd");
  EXPECT_EQ(seen[1].target, "/b");

  // A body past 1 MiB is refused with 413, the 257th request waiting with 503.
  std::string chunk(700 * 1024, 'x');
  fake->send({{"t", "open"}, {"id", 10}, {"method", "POST"}, {"path", "/big"}});
  fake->send({{"t", "body"}, {"id", 10}, {"b64", relay::encode_b64(chunk)}});
  fake->send({{"t", "body"}, {"id", 10}, {"b64", relay::encode_b64(chunk)}});
  auto head413 = fake->frame_of(10, "head");
  EXPECT_EQ(head413.value("status", 0), 413);
  EXPECT_EQ(head413["headers"], ljson::object());
  EXPECT_TRUE(fake->frame_of(10, "close").is_object());
  fake->send({{"t", "end"}, {"id", 10}});

  ljson opens = ljson::array();
  for (int id = 100; id < 100 + 257; ++id) opens.push_back({{"t", "open"}, {"id", id}, {"path", "/p"}});
  fake->command({{"cmd", "flood"}, {"frames", opens}});
  EXPECT_EQ(fake->frame_of(356, "head").value("status", 0), 503);
  EXPECT_TRUE(fake->frame_of(356, "close").is_object());
  EXPECT_FALSE(fake->frame_of(355, "head", 300ms).is_object());
  fake->send({{"t", "end"}, {"id", 100}});  // the first of them still runs
  EXPECT_TRUE(fake->frame_of(100, "close").is_object());
  EXPECT_EQ(peer.requests().size(), 3u);
}

TEST_F(LoopSession, SocketStreamsBacklogAndReplacement) {
  SilentListener silent;  // never answers the handshake, so its stream reads nothing
  EchoWs echo;
  local = silent.port();
  connect();
  fake->send({{"t", "open"}, {"id", 3}, {"ws", true}, {"path", "/ws"}});
  ASSERT_TRUE(relay_eventually([&] { return silent.accepted() == 1; }));
  ljson data = ljson::array({{{"t", "data"}, {"id", 3}, {"b64", relay::encode_b64("m")}}});
  fake->command({{"cmd", "flood"}, {"frames", data}, {"times", 260}});
  auto error = fake->frame_of(3, "error");
  EXPECT_EQ(error.value("message", ""), "本机 socket 积压过多，已断开该连接");
  EXPECT_TRUE(relay_eventually([&] { return silent.ended() == 1; }));  // aborted
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake->count([](const ljson& e) { return e["ev"] == "frame" && e["frame"].value("id", 0) == 3; }), 1u);

  // The second socket open for an id replaces the first without aborting it:
  // the first closes its local socket and says so.
  local = echo.port();
  start();  // a new client, on the echoing local server
  ASSERT_TRUE(relay_eventually([&] { return fake->connections() == 2 && connected(); }));
  fake->send({{"t", "open"}, {"id", 4}, {"ws", true}, {"path", "/ws"}});
  ASSERT_TRUE(relay_eventually([&] { return echo.counts->opened == 1; }));
  fake->send({{"t", "open"}, {"id", 4}, {"ws", true}, {"path", "/ws"}});
  ASSERT_TRUE(relay_eventually([&] { return echo.counts->opened == 2 && echo.counts->closed == 1; }));
  EXPECT_TRUE(fake->frame_of(4, "close").is_object());
  fake->send({{"t", "data"}, {"id", 4}, {"b64", relay::encode_b64("hi")}});
  auto echoed = fake->frame_of(4, "data");
  EXPECT_EQ(relay::decode_b64(echoed.value("b64", "")), "hi");
  EXPECT_EQ(echoed["text"], true);
  fake->send({{"t", "data"}, {"id", 4}, {"b64", relay::encode_b64("bin")}, {"text", false}});
  EXPECT_TRUE(fake->wait_for([](const ljson& e) {
    return e["ev"] == "frame" && e["frame"].value("t", "") == "data" && e["frame"]["text"] == false;
  }).is_object());

  // The stop aborts the socket stream, the local socket sees no closing
  // handshake, and no reconnect follows.
  ASSERT_TRUE(relay::web_relay_stop(*f.state));
  EXPECT_TRUE(relay_eventually([&] { return echo.counts->dropped == 1; }));
  EXPECT_TRUE(fake->wait_for([](const ljson& e) { return e["ev"] == "closed" && e["conn"] == 2; }).is_object());
  clock->advance(relay::kReconnectPause);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake->connections(), 2u);
}

// A stream whose local side ended leaves the table with its queue: more data
// for its id is dropped, not held, and never overflows into an error frame
// after the stream's close.
TEST_F(LoopSession, AStreamThatEndedTakesNoMoreData) {
  EchoWs echo;
  local = echo.port();
  connect();
  fake->send({{"t", "open"}, {"id", 5}, {"ws", true}, {"path", "/ws"}});
  ASSERT_TRUE(relay_eventually([&] { return echo.counts->opened == 1; }));
  fake->send({{"t", "data"}, {"id", 5}, {"b64", relay::encode_b64("bye")}});
  ASSERT_TRUE(fake->frame_of(5, "close").is_object());
  ljson data = ljson::array({{{"t", "data"}, {"id", 5}, {"b64", relay::encode_b64("late")}}});
  fake->command({{"cmd", "flood"}, {"frames", data}, {"times", 300}});
  // Frames are handled in order: once a later stream answers, the flood is through.
  fake->send({{"t", "open"}, {"id", 6}, {"ws", true}, {"path", "/ws"}});
  ASSERT_TRUE(relay_eventually([&] { return echo.counts->opened == 2; }));
  fake->send({{"t", "data"}, {"id", 6}, {"b64", relay::encode_b64("after")}});
  EXPECT_EQ(relay::decode_b64(fake->frame_of(6, "data").value("b64", "")), "after");
  EXPECT_EQ(fake->count([](const ljson& e) { return e["ev"] == "frame" && e["frame"].value("id", 0) == 5; }), 1u);
}

TEST_F(LoopSession, KeepAliveEndsASilentSessionOnly) {
  connect({"--no-auto-pong"});
  ASSERT_TRUE(fake->wait_for([](const ljson& e) { return e["ev"] == "ping"; }).is_object());
  ASSERT_TRUE(clock->pending(relay::kKeepAlive));
  clock->advance(relay::kKeepAlive);
  ASSERT_TRUE(relay_eventually([&] { return !connected(); }));
  ASSERT_TRUE(clock->pending(relay::kReconnectPause));
  clock->advance(relay::kReconnectPause);
  ASSERT_TRUE(relay_eventually([&] { return fake->connections() == 2 && connected(); }));

  // Anything from the Worker counts as an answer.
  ASSERT_TRUE(clock->pending(relay::kKeepAlive));
  fake->send({{"t", "close"}, {"id", 99}});
  std::this_thread::sleep_for(200ms);  // on its way to the loop before the tick
  clock->advance(relay::kKeepAlive);
  ASSERT_TRUE(relay_eventually([&] {
    return fake->count([](const ljson& e) { return e["ev"] == "ping" && e["conn"] == 2; }) == 2;
  }));
  EXPECT_TRUE(connected());

  // A tick that falls due while a message is still arriving lets the loop
  // take that message first: the session stays.
  fake->command({{"cmd", "junk"}, {"bytes", 48 * 1024 * 1024}});
  clock->advance(relay::kKeepAlive);
  ASSERT_TRUE(relay_eventually([&] {
    return fake->count([](const ljson& e) { return e["ev"] == "ping" && e["conn"] == 2; }) == 3;
  }, 30s));
  EXPECT_TRUE(connected());
  EXPECT_EQ(fake->connections(), 2u);
}

// A ping's time runs from when it goes out, not from when it was queued: the
// one behind a large answer that the Worker takes in slowly keeps the session
// over the ticks it waits, and no second ping joins it. After the tick that
// queues it, the fake takes more bytes than the kernel held then, so the
// writer has moved since, yet the fake stays short of the ping.
TEST_F(LoopSession, APingBehindASlowAnswerWaitsForIt) {
  EchoWs echo;
  local = echo.port();
  connect();  // the fake answers pings
  auto pings = [&] { return fake->count([](const ljson& e) { return e["ev"] == "ping"; }); };
  ASSERT_TRUE(relay_eventually([&] { return pings() == 1; }));
  fake->send({{"t", "open"}, {"id", 4}, {"ws", true}, {"path", "/ws"}});
  ASSERT_TRUE(relay_eventually([&] { return echo.counts->opened == 1; }));
  fake->command({{"cmd", "pause"}});
  fake->command({{"cmd", "data"}, {"id", 4}, {"bytes", kLargeAnswer}});
  ASSERT_TRUE(relay_eventually([&] { return unread_by_fake() > (1u << 20); }, 60s));  // the first piece goes out
  clock->advance(relay::kKeepAlive);
  ASSERT_TRUE(clock->pending(relay::kKeepAlive));  // that tick has queued the ping
  auto at_tick = unread_by_fake();
  ASSERT_LT(at_tick + (4u << 20), kFirstPieceOut) << "the writer was past the first piece at the tick";
  fake->command({{"cmd", "take"}, {"bytes", at_tick + (1u << 20)}});
  clock->advance(relay::kKeepAlive);
  ASSERT_TRUE(clock->pending(relay::kKeepAlive)) << "the session ended with its ping still behind the answer";
  EXPECT_TRUE(connected());
  EXPECT_EQ(pings(), 1u);

  // The whole answer arrives in its pieces, then the one ping, on the one connection.
  fake->command({{"cmd", "resume"}});
  auto pieces = [&](std::size_t bytes, bool more) {
    return fake->count([&](const ljson& e) {
      return e["ev"] == "frame" && e["frame"].value("id", 0) == 4 && e["frame"].value("t", "") == "data" &&
             e["frame"].value("bytes", std::size_t(0)) == bytes && e["frame"].value("more", false) == more;
    });
  };
  ASSERT_TRUE(relay_eventually([&] { return pieces(kLargeAnswer - 2 * relay::kSocketPieceMax, false) == 1; }, 60s));
  EXPECT_EQ(pieces(relay::kSocketPieceMax, true), 2u);
  EXPECT_TRUE(relay_eventually([&] { return pings() == 2; }));
  EXPECT_TRUE(connected());
  EXPECT_EQ(fake->connections(), 1u);
  EXPECT_EQ(fake->count([](const ljson& e) { return e["ev"] == "closed"; }), 0u);
  EXPECT_EQ(echo.counts->dropped + echo.counts->closed, 0);
}

// A Worker that takes none of the answer and says nothing is gone, though the
// ping never left: a write that moves no byte for a keep-alive period, with
// nothing read meanwhile, ends the session, socket and write.
TEST_F(LoopSession, AWriteThatGoesNowhereEndsTheSession) {
  EchoWs echo;
  local = echo.port();
  connect();
  ASSERT_TRUE(fake->wait_for([](const ljson& e) { return e["ev"] == "ping"; }).is_object());
  fake->send({{"t", "open"}, {"id", 4}, {"ws", true}, {"path", "/ws"}});
  ASSERT_TRUE(relay_eventually([&] { return echo.counts->opened == 1; }));
  fake->command({{"cmd", "pause"}});
  fake->command({{"cmd", "data"}, {"id", 4}, {"bytes", kLargeAnswer}});
  ASSERT_TRUE(relay_eventually([&] { return unread_by_fake() > (1u << 20); }, 60s));
  ASSERT_TRUE(ticks_end_the_session()) << "the stuck session stayed";
  EXPECT_TRUE(relay_eventually([&] { return echo.counts->dropped == 1; }));  // its stream went with it
}

// The session that ends when its ping goes unanswered waits for its writer to
// drain the queue, but not for a write that goes nowhere.
TEST_F(LoopSession, AnEndingSessionLetsAStuckWriteGo) {
  TalkingWs talking;
  local = talking.port();
  connect({"--no-auto-pong"});
  ASSERT_TRUE(fake->wait_for([](const ljson& e) { return e["ev"] == "ping"; }).is_object());
  fake->send({{"t", "open"}, {"id", 4}, {"ws", true}, {"path", "/ws"}});
  ASSERT_TRUE(relay_eventually([&] { return *talking.opened == 1; }));
  fake->command({{"cmd", "pause"}});
  // The writer has nothing else to write: the ping goes out at this tick, and
  // nothing will answer it.
  clock->advance(relay::kKeepAlive);
  ASSERT_TRUE(clock->pending(relay::kKeepAlive));
  talking.gate->open();
  ASSERT_TRUE(relay_eventually([&] { return unread_by_fake() > (1u << 20); }, 60s));  // the first piece goes out
  ASSERT_LT(unread_by_fake() + (4u << 20), kFirstPieceOut) << "the writer was past the first piece";
  ASSERT_TRUE(ticks_end_the_session()) << "the ending session waited for the stuck write";
  EXPECT_EQ(fake->count([](const ljson& e) { return e["ev"] == "ping"; }), 1u);
}

// A Worker that answers pings, as real servers do, and sends nothing else
// keeps the session: each pong is a read. Six rounds on a clock five times
// faster than the wall's.
TEST_F(LoopSession, PongsAloneKeepAnIdleSession) {
  auto fast = std::make_shared<relay_testing::FastClock>(5);
  fast_clock = fast;
  connect();  // the fake answers pings
  ASSERT_TRUE(relay_eventually([&] {
    return fake->count([](const ljson& e) { return e["ev"] == "ping"; }) >= 6;
  }, 60s));
  EXPECT_TRUE(connected());
  EXPECT_EQ(fake->connections(), 1u);
  EXPECT_EQ(fake->count([](const ljson& e) { return e["ev"] == "closed"; }), 0u);
}

// The loop waits to queue a backlog error while the writer cannot write (the
// fake reads nothing); two ticks fall due meanwhile, and the fake keeps talking.
TEST_F(LoopSession, AHeldLoopKeepsALiveSession) {
  std::string big(48 * 1024 * 1024, 'z');
  testing_support::HttpServer peer([&](const testing_support::HttpRequest&) {
    return testing_support::http_response(200, "OK", big);
  });
  local = std::uint16_t(peer.port());
  connect({"--no-auto-pong"});
  ASSERT_TRUE(fake->wait_for([](const ljson& e) { return e["ev"] == "ping"; }).is_object());
  fake->command({{"cmd", "pause"}});
  fake->send({{"t", "open"}, {"id", 1}, {"path", "/big"}});
  fake->send({{"t", "end"}, {"id", 1}});
  std::this_thread::sleep_for(1500ms);  // the outgoing queue fills up behind the blocked writer
  // The local server is busy with that body, one connection at a time: this
  // socket stream never gets its handshake and takes nothing.
  fake->send({{"t", "open"}, {"id", 2}, {"ws", true}, {"path", "/never"}});
  ljson data = ljson::array({{{"t", "data"}, {"id", 2}, {"b64", relay::encode_b64("m")}}});
  fake->command({{"cmd", "flood"}, {"frames", data}, {"times", 257}});
  std::this_thread::sleep_for(300ms);
  clock->advance(relay::kKeepAlive);
  clock->advance(relay::kKeepAlive);
  fake->send({{"t", "close"}, {"id", 50}});
  fake->send({{"t", "close"}, {"id", 51}});
  std::this_thread::sleep_for(300ms);
  fake->command({{"cmd", "resume"}});
  ASSERT_TRUE(fake->frame_of(1, "close", 60s).is_object());
  EXPECT_TRUE(connected());
  EXPECT_EQ(fake->connections(), 1u);
  EXPECT_EQ(fake->count([](const ljson& e) { return e["ev"] == "closed"; }), 0u);
}

// A local request that never answers holds up neither the reconnect nor the stop.
TEST_F(LoopSession, AHangingLocalRequestIsStoppedWithItsSession) {
  SilentListener silent;
  local = silent.port();
  connect();
  fake->send({{"t", "open"}, {"id", 1}, {"path", "/hang"}});
  fake->send({{"t", "end"}, {"id", 1}});
  ASSERT_TRUE(relay_eventually([&] { return silent.accepted() == 1; }));
  fake->command({{"cmd", "drop"}});
  ASSERT_TRUE(relay_eventually([&] { return !connected(); }));
  EXPECT_TRUE(relay_eventually([&] { return silent.ended() == 1; }));
  // The report of the end comes before the pause is asked of the clock.
  ASSERT_TRUE(clock->pending(relay::kReconnectPause));
  clock->advance(relay::kReconnectPause);
  ASSERT_TRUE(relay_eventually([&] { return connected() && fake->connections() == 2; }));

  fake->send({{"t", "open"}, {"id", 1}, {"path", "/hang"}});
  fake->send({{"t", "end"}, {"id", 1}});
  ASSERT_TRUE(relay_eventually([&] { return silent.accepted() == 2; }));
  ASSERT_TRUE(relay::web_relay_stop(*f.state));
  EXPECT_TRUE(relay_eventually([&] { return silent.ended() == 2; }));
  EXPECT_TRUE(fake->wait_for([](const ljson& e) { return e["ev"] == "closed" && e["conn"] == 2; }).is_object());
}

// Frames queued when the stop comes are still written before the socket goes.
TEST_F(LoopSession, AStopDrainsTheQueue) {
  connect();
  fake->command({{"cmd", "pause"}});
  ljson opens = ljson::array();
  for (int id = 1; id <= 3; ++id) {
    opens.push_back({{"t", "open"}, {"id", id}, {"method", "POST"}, {"path", "/x"}});
    opens.push_back({{"t", "body"}, {"id", id}, {"b64", relay::encode_b64(std::string(1100 * 1024, 'q'))}});
  }
  fake->command({{"cmd", "flood"}, {"frames", opens}});
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(relay::web_relay_stop(*f.state));
  std::this_thread::sleep_for(200ms);
  fake->command({{"cmd", "resume"}});
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(fake->frame_of(id, "head").value("status", 0), 413) << id;
  EXPECT_TRUE(fake->wait_for([](const ljson& e) { return e["ev"] == "closed"; }).is_object());
  EXPECT_EQ(fake->connections(), 1u);
}

}  // namespace
