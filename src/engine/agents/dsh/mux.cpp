/*
 * Gives the turn a blocking interface over asynchronous Asio operations: a call starts an
 * operation, then runs the private I/O context on the calling thread until a handler sets a flag.
 * Read results, ping and pong notices and timer ticks gather as flags and queues in Impl, and the
 * receive calls hand them out one frame at a time. A connection must be made before anything is
 * sent or received, and ticks must be started before a wait can return one. Other threads go
 * through the closer, which posts its work to the context instead of touching the socket.
 */
#include "engine/agents/dsh/mux.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>
#include <deque>

#include <fmt/format.h>

#include "dsh_host/rpc.hpp"

namespace engine::dsh_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct DshMux::Impl {
  asio::io_context io;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  // reading means a read is under way, read_done that its result has not been taken yet.
  // start_read refuses in both states, so reads never overlap and an untaken message stays intact
  // in the buffer.
  bool reading = false, read_done = false;
  beast::error_code read_ec;
  std::deque<MuxFrame::Kind> controls;
  // Once set, next() returns this same frame on all later calls and starts no more reads.
  std::optional<MuxFrame> terminal;
  asio::steady_timer ticker{io};
  bool ticking = false, ticked = false;
  std::chrono::milliseconds period{150};
  bool shut = false;
  MuxLimits limits;

  // Runs handlers until `flag` is set.
  void run_until(const bool& flag) {
    while (!flag) {
      // Asio marks a context stopped when it runs out of work, and run_one then returns 0 at once
      // until restart is called.
      if (io.stopped()) io.restart();
      if (io.run_one() == 0 && !flag && io.stopped()) return;  // nothing left that could set it
    }
  }

  // Closing the socket makes outstanding operations complete with an error, which is what releases
  // a wait in run_until or next.
  void shutdown() {
    shut = true;
    ticker.cancel();
    if (ws) {
      beast::error_code ec;
      beast::get_lowest_layer(*ws).socket().close(ec);
    }
  }

  // The read outlives the call that started it: when next returns a tick or a time-out, the read
  // goes on and a later call collects its result.
  void start_read() {
    if (reading || read_done || terminal || !ws) return;
    reading = true;
    ws->async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      read_done = true;
      read_ec = ec;
    });
  }

  void arm_tick(Clock::time_point at) {
    ticker.expires_at(at);
    ticker.async_wait([this](beast::error_code ec) {
      if (!ec) ticked = true;
    });
  }

  MuxFrame take_read() {
    read_done = false;
    if (read_ec) {
      terminal = read_ec == websocket::error::closed ? MuxFrame{MuxFrame::Kind::Ended, {}}
                                                     : MuxFrame{MuxFrame::Kind::Failed, read_ec.message()};
      return *terminal;
    }
    MuxFrame f{ws->got_text() ? MuxFrame::Kind::Text : MuxFrame::Kind::Binary, beast::buffers_to_string(buffer.data())};
    // async_read appends to the buffer, so without this the next message would begin with the text
    // of this one.
    buffer.consume(buffer.size());
    return f;
  }

  MuxFrame next(std::optional<Clock::time_point> deadline) {
    if (terminal) return *terminal;
    if (!ws) return {MuxFrame::Kind::Failed, "not connected"};
    start_read();
    for (;;) {
      // Order of precedence: control frames, then a finished read, then a tick, then the deadline.
      // A frame that has already arrived is therefore returned even when the deadline has passed.
      if (!controls.empty()) {
        auto kind = controls.front();
        controls.pop_front();
        return {kind, {}};
      }
      if (read_done) return take_read();
      if (ticking && ticked) {
        ticked = false;
        // Counted from the last expiry rather than from now, so handling time does not add up:
        // with a 150 ms period, a tick due at 0 and handled at 20 ms is followed by one at 150,
        // not 170.
        arm_tick(ticker.expiry() + period);
        return {MuxFrame::Kind::Tick, {}};
      }
      if (deadline && Clock::now() >= *deadline) return {MuxFrame::Kind::TimedOut, {}};
      if (io.stopped()) io.restart();
      std::size_t ran = deadline ? io.run_one_until(*deadline) : io.run_one();
      if (ran == 0 && io.stopped() && !deadline && !read_done && controls.empty() && !ticked) {
        terminal = MuxFrame{MuxFrame::Kind::Failed, "stream stopped"};
        return *terminal;
      }
    }
  }
};

DshMux::DshMux() : impl_(std::make_shared<Impl>()) {}
DshMux::~DshMux() = default;

std::shared_ptr<DshMux> DshMux::create() { return std::shared_ptr<DshMux>(new DshMux()); }

util::Result<std::string> stream_address(std::string_view base_url) {
  constexpr std::string_view scheme = "http://";
  if (!base_url.starts_with(scheme)) return util::fail(fmt::format("{}: not an http address", base_url));
  auto authority = base_url.substr(scheme.size());
  auto colon = authority.rfind(':');
  if (authority.empty() || authority.find_first_of("/?# ") != std::string_view::npos)
    return util::fail(fmt::format("ws://{}/api/remote.mux: invalid authority", authority));
  if (colon == std::string_view::npos || colon == 0)
    return util::fail(fmt::format("ws://{}/api/remote.mux: missing host or port", authority));
  auto port = authority.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return util::fail(fmt::format("ws://{}/api/remote.mux: invalid port", authority));
  return fmt::format("ws://{}/api/remote.mux", authority);
}

util::Status DshMux::connect(std::string_view base_url, const std::optional<std::string>& cookie,
                             const MuxLimits& limits) {
  auto& m = *impl_;
  m.limits = limits;
  auto address = stream_address(base_url);
  if (!address) return util::fail(fmt::format("dsh 会话流地址无效：{}", address.error()));
  auto failed = [&](const std::string& why) { return util::fail(fmt::format("dsh 会话流连接失败（{}）：{}", base_url, why)); };
  if (m.shut) return failed("the turn was stopped");
  // "ws://" + authority + "/api/remote.mux"
  std::string authority = address->substr(5, address->size() - 5 - std::string_view("/api/remote.mux").size());
  auto colon = authority.rfind(':');
  std::string host = authority.substr(0, colon), port = authority.substr(colon + 1);
  // The resolver takes an IPv6 address without brackets, while the Host header below needs them
  // back.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string host_header = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : authority;

  beast::error_code ec;
  tcp::resolver resolver(m.io);
  auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return failed(ec.message());

  m.ws.emplace(m.io);
  auto& layer = beast::get_lowest_layer(*m.ws);
  bool done = false;
  layer.expires_after(limits.connect);
  layer.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  m.run_until(done);
  if (ec) return failed(ec.message());
  if (m.shut) return failed("the turn was stopped");

  std::optional<std::string> cookie_value;
  if (cookie && dsh_host::valid_header_value(*cookie)) cookie_value = *cookie;  // else none, silently
  m.ws->set_option(websocket::stream_base::decorator([cookie_value](websocket::request_type& req) {
    if (cookie_value) req.set(beast::http::field::cookie, *cookie_value);
  }));
  done = false;
  layer.expires_after(limits.handshake);
  m.ws->async_handshake(host_header, "/api/remote.mux", [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  m.run_until(done);
  if (ec) return failed(ec.message());
  // The handshake's expiry would otherwise stay in force and fail later reads on a stream that is
  // merely quiet.
  layer.expires_never();
  auto* impl = impl_.get();
  // Runs while a read is being processed. The callback is stored in Impl's own stream, so it holds
  // a raw pointer; a shared one would make Impl keep itself alive.
  m.ws->control_callback([impl](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) impl->controls.push_back(MuxFrame::Kind::Ping);
    else if (kind == websocket::frame_type::pong) impl->controls.push_back(MuxFrame::Kind::Pong);
    // a close ends the read that is under way: the end of the stream
  });
  return {};
}

util::Status DshMux::send_json(const RecordJson& value) {
  auto& m = *impl_;
  if (!m.ws) return util::fail("dsh 会话流发送失败：not connected");
  std::string text = value.dump(-1, ' ', false, RecordJson::error_handler_t::replace);
  m.ws->text(true);
  bool done = false;
  beast::error_code ec;
  m.ws->async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  // The buffer and the captured locals must last until the write completes. Read and timer
  // handlers may run meanwhile; their flags wait for the next receive.
  m.run_until(done);
  if (!done) return util::fail("dsh 会话流发送失败：stream stopped");
  if (ec) return util::fail(fmt::format("dsh 会话流发送失败：{}", ec.message()));
  return {};
}

MuxFrame DshMux::receive(std::chrono::steady_clock::time_point deadline) { return impl_->next(deadline); }

void DshMux::start_ticks(std::chrono::milliseconds period) {
  auto& m = *impl_;
  m.period = period;
  m.ticking = true;
  m.ticked = false;
  m.arm_tick(Clock::now());
}

MuxFrame DshMux::receive_or_tick() { return impl_->next(std::nullopt); }

void DshMux::close() {
  auto& m = *impl_;
  m.ticking = false;
  m.ticker.cancel();
  if (!m.ws || !beast::get_lowest_layer(*m.ws).socket().is_open()) return;
  if (m.ws->is_open()) {
    bool done = false;
    m.ws->async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    auto deadline = Clock::now() + m.limits.close;
    while (!done && Clock::now() < deadline) {
      if (m.io.stopped()) m.io.restart();
      if (m.io.run_one_until(deadline) == 0 && m.io.stopped()) break;
    }
    if (!done) {
      // The pending handler still refers to the local done, so the socket is closed to force its
      // completion and that is awaited before returning.
      m.shutdown();
      m.run_until(done);
    }
  }
  m.shutdown();
  // let the cancelled operations finish while their state still exists
  m.io.restart();
  m.io.poll();
}

std::function<void()> DshMux::closer() {
  // Weak both here and in the posted handler: a strong reference queued in the context that Impl
  // owns would be a cycle.
  std::weak_ptr<Impl> weak = impl_;
  return [weak] {
    if (auto impl = weak.lock())
      asio::post(impl->io, [weak] {
        if (auto i = weak.lock()) i->shutdown();
      });
  };
}

}  // namespace engine::dsh_session
