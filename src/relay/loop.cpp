#include "relay/loop.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <array>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "core/runtime.hpp"
#include "platform/exit_signal.hpp"
#include "relay/frames.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"
#include "web/web.hpp"

namespace relay {

namespace {

namespace lbeast = boost::beast;
namespace lws = boost::beast::websocket;
namespace lssl = boost::asio::ssl;
using ltcp = boost::asio::ip::tcp;
using ms = std::chrono::milliseconds;

class SteadyWait : public ClockWait {
 public:
  explicit SteadyWait(asio::any_io_executor ex) : timer(std::move(ex)) {}
  void cancel() override {
    cancelled = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool cancelled = false;
};

class SteadyClock : public LoopClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<ClockWait> wait(ms delay, asio::any_io_executor ex, std::function<void()> fire) override {
    auto w = std::make_shared<SteadyWait>(ex);
    w->timer.expires_after(delay);
    w->timer.async_wait([w, fire = std::move(fire)](boost::system::error_code) {
      if (!w->cancelled) fire();
    });
    return w;
  }
};

std::string relay_ws_host(const util::url::Url& url) {
  if (!url.port) return url.host;
  return url.host + ":" + std::to_string(*url.port);
}

// Limits nothing; counts the bytes the socket takes, so the keep-alive can
// tell a writer that moves, however slowly, from one that is stuck.
class WriteCount {
 public:
  std::uint64_t written() const { return written_; }

 private:
  friend class lbeast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t) noexcept {}
  void transfer_write_bytes(std::size_t n) noexcept { written_ += n; }
  void on_timer() noexcept {}
  std::uint64_t written_ = 0;
};
using CountedTcp = lbeast::basic_stream<ltcp, asio::any_io_executor, WriteCount>;

// The byte stream under the agent's WebSocket, ws:// or wss://. The WebSocket
// code is the costliest template here to compile; over one erased stream it is
// instantiated once for both schemes instead of once each. Everything runs on the
// loop's one thread, so a handler loses nothing by being called from the inner
// stream's completion.
class Link {
 public:
  using Handler = std::move_only_function<void(lbeast::error_code, std::size_t)>;
  using Ended = std::move_only_function<void(lbeast::error_code)>;
  // write_some may take fewer bytes than it is given, so a longer sequence
  // simply writes its first parts.
  using Parts = std::array<asio::const_buffer, 8>;

  virtual ~Link() = default;
  virtual CountedTcp& tcp() = 0;
  virtual void read_some(asio::mutable_buffer into, Handler done) = 0;
  virtual void write_some(const Parts& parts, Handler done) = 0;
  virtual void shut(lbeast::role_type role, lbeast::error_code& ec) = 0;
  virtual void async_shut(lbeast::role_type role, Ended done) = 0;
};

template <class Stream>
class StreamLink final : public Link {
 public:
  template <class... Args>
  explicit StreamLink(Args&&... args) : stream(std::forward<Args>(args)...) {}
  CountedTcp& tcp() override { return lbeast::get_lowest_layer(stream); }
  void read_some(asio::mutable_buffer into, Handler done) override { stream.async_read_some(into, std::move(done)); }
  void write_some(const Parts& parts, Handler done) override { stream.async_write_some(parts, std::move(done)); }
  void shut(lbeast::role_type role, lbeast::error_code& ec) override {
    using lws::teardown;
    teardown(role, stream, ec);
  }
  void async_shut(lbeast::role_type role, Ended done) override {
    using lws::async_teardown;
    async_teardown(role, stream, std::move(done));
  }
  Stream stream;
};
using PlainLink = StreamLink<CountedTcp>;
using TlsLink = StreamLink<lbeast::ssl_stream<CountedTcp>>;

// What the WebSocket stream takes as its next layer.
class ErasedLink {
 public:
  using executor_type = asio::any_io_executor;
  explicit ErasedLink(std::unique_ptr<Link> link) : link_(std::move(link)) {}
  executor_type get_executor() { return link_->tcp().get_executor(); }
  Link& link() { return *link_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(lbeast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          asio::mutable_buffer into;
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            into = *it;
            if (into.size() != 0) break;
          }
          link_->read_some(into, Link::Handler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(lbeast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          Link::Parts parts{};
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(buffers);
               it != asio::buffer_sequence_end(buffers) && n < parts.size(); ++it) {
            asio::const_buffer part = *it;
            if (part.size() != 0) parts[n++] = part;
          }
          link_->write_some(parts, Link::Handler(std::move(handler)));
        },
        token, buffers);
  }

  friend void beast_close_socket(ErasedLink& link) {
    lbeast::error_code ignored;
    link.link_->tcp().socket().close(ignored);
  }
  friend void teardown(lbeast::role_type role, ErasedLink& link, lbeast::error_code& ec) {
    link.link_->shut(role, ec);
  }
  template <class Handler>
  friend void async_teardown(lbeast::role_type role, ErasedLink& link, Handler&& handler) {
    link.link_->async_shut(role, Link::Ended(std::forward<Handler>(handler)));
  }

 private:
  std::unique_ptr<Link> link_;
};

class WsAgent : public AgentSocket, public std::enable_shared_from_this<WsAgent> {
 public:
  explicit WsAgent(std::unique_ptr<Link> link) : ws(std::move(link)) {}

  CountedTcp& tcp() { return ws.next_layer().link().tcp(); }

  void read(Read done) override {
    ws.async_read(buffer, [self = this->shared_from_this(), done = std::move(done)](lbeast::error_code ec,
                                                                                    std::size_t) {
      if (ec) return done(false, false, {});
      auto bytes = lbeast::buffers_to_string(self->buffer.data());
      self->buffer.clear();
      done(true, !self->ws.got_text(), std::move(bytes));
    });
  }
  void write_text(const std::string& text, Done done) override {
    out = text;
    ws.text(true);
    ws.async_write(asio::buffer(out), [self = this->shared_from_this(), done = std::move(done)](
                                          lbeast::error_code ec, std::size_t) { done(!ec); });
  }
  void ping(Done done) override {
    ws.async_ping({}, [self = this->shared_from_this(), done = std::move(done)](lbeast::error_code ec) { done(!ec); });
  }
  void on_control(std::function<void()> seen) override {
    ws.control_callback([seen = std::move(seen)](lws::frame_type, lbeast::string_view) { seen(); });
  }
  std::size_t waiting() override {
    lbeast::error_code ec;
    auto n = tcp().socket().available(ec);
    return (ec ? 0 : n) + buffer.size();
  }
  std::uint64_t written() override { return tcp().rate_policy().written(); }
  void close(ms limit, Done done) override {
    // A steady timer, not the loop's clock: the limit holds the exit, whatever
    // time the loop keeps.
    auto timer = std::make_shared<asio::steady_timer>(ws.get_executor(), limit);
    auto finished = std::make_shared<bool>(false);
    auto end = [self = this->shared_from_this(), timer, finished, done = std::move(done)](bool ok) {
      if (std::exchange(*finished, true)) return;
      timer->cancel();
      self->drop();
      done(ok);
    };
    // A closing handshake the Worker began, or a broken stream, has nothing to answer.
    if (!ws.is_open()) return asio::post(ws.get_executor(), [end] { end(false); });
    timer->async_wait([end](lbeast::error_code ec) {
      if (!ec) end(false);
    });
    ws.async_close(lws::close_code::going_away, [end](lbeast::error_code ec) { end(!ec); });
  }
  void drop() override {
    lbeast::error_code ignored;
    tcp().socket().shutdown(ltcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
  }

  lws::stream<ErasedLink> ws;
  lbeast::flat_buffer buffer;
  std::string out;
};

// One dial: name lookup, TCP, TLS for wss and the WebSocket handshake, under
// one limit.
class Dial : public ConnectAttempt, public std::enable_shared_from_this<Dial> {
 public:
  Dial(asio::io_context& io, LoopOptions options, Connected done)
      : io_(io), ex_(io.get_executor()), opts_(std::move(options)), done_(std::move(done)), resolver_(io) {}

  void cancel() override {
    asio::post(ex_, [self = shared_from_this()] {
      if (self->finished_) return;
      self->finished_ = true;
      self->done_ = nullptr;
      if (self->limit_) std::exchange(self->limit_, nullptr)->cancel();
      self->teardown();
    });
  }

  void start(const std::string& agent_url) {
    auto url = util::url::parse(agent_url);
    if (!url) return finish(util::fail("中继地址无效：" + url.error()));
    if (url->scheme != "ws" && url->scheme != "wss")
      return finish(util::fail("中继地址无效：unsupported scheme " + url->scheme));
    url_ = std::move(*url);
    tls_ = url_.scheme == "wss";
    target_ = url_.path + (url_.query ? "?" + *url_.query : "");
    host_ = url_.host;
    if (host_.starts_with('[') && host_.ends_with(']')) host_ = host_.substr(1, host_.size() - 2);
    limit_ = opts_.clock->wait(kConnectLimit, ex_, [self = shared_from_this()] {
      if (self->finished_) return;
      self->teardown();
      self->finish(util::fail("连接超时（" + std::to_string(kConnectLimit.count() / 1000) + " 秒）"));
    });
    auto port = std::to_string(url_.port.value_or(tls_ ? 443 : 80));
    resolver_.async_resolve(host_, port, [self = shared_from_this()](lbeast::error_code ec,
                                                                     ltcp::resolver::results_type results) {
      if (self->finished_) return;
      if (ec) return self->finish(util::fail(ec.message()));
      self->connect(std::move(results));
    });
  }

 private:
  void connect(ltcp::resolver::results_type results) {
    if (!tls_) {
      agent_ = std::make_shared<WsAgent>(std::make_unique<PlainLink>(io_));
      agent_->tcp().async_connect(results, [self = shared_from_this()](lbeast::error_code ec, const ltcp::endpoint&) {
        if (self->finished_) return;
        if (ec) return self->finish(util::fail(ec.message()));
        self->handshake();
      });
      return;
    }
    ctx_.emplace(lssl::context::tls_client);
    lbeast::error_code ec;
    ctx_->set_default_verify_paths(ec);
    if (!opts_.extra_ca_pem.empty())
      ctx_->add_certificate_authority(asio::buffer(opts_.extra_ca_pem), ec);
    ctx_->set_verify_mode(lssl::verify_peer);
    auto link = std::make_unique<TlsLink>(io_, *ctx_);
    tls_link_ = link.get();
    agent_ = std::make_shared<WsAgent>(std::move(link));
    auto& stream = tls_link_->stream;
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host_.c_str()))
      return finish(util::fail("TLS: the server name cannot be set"));
    stream.set_verify_callback(lssl::host_name_verification(host_));
    agent_->tcp().async_connect(results, [self = shared_from_this()](lbeast::error_code ec, const ltcp::endpoint&) {
      if (self->finished_) return;
      if (ec) return self->finish(util::fail(ec.message()));
      self->tls_link_->stream.async_handshake(lssl::stream_base::client, [self](lbeast::error_code ec) {
        if (self->finished_) return;
        if (ec) return self->finish(util::fail(self->tls_text(ec)));
        self->handshake();
      });
    });
  }

  std::string tls_text(const lbeast::error_code& ec) {
    std::string text = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
      auto verify = SSL_get_verify_result(tls_link_->stream.native_handle());
      if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    }
    return "TLS: " + text;
  }

  void handshake() {
    auto& ws = agent_->ws;
    agent_->tcp().expires_never();
    ws.read_message_max(kAgentMessageMax);
    ws.auto_fragment(false);
    ws.set_option(lws::stream_base::decorator([](lws::request_type& req) {
      req.set(lbeast::http::field::user_agent, "orvane-desk relay client");
    }));
    ws.async_handshake(response_, relay_ws_host(url_), target_,
                       [self = shared_from_this()](lbeast::error_code ec) {
                         if (self->finished_) return;
                         if (ec) {
                           auto text = ec.message();
                           if (self->response_.result_int() != 0 && self->response_.result_int() != 101)
                             text += " (HTTP " + std::to_string(self->response_.result_int()) + ")";
                           return self->finish(util::fail(text));
                         }
                         self->finish(std::shared_ptr<AgentSocket>(self->agent_));
                       });
  }

  void teardown() {
    resolver_.cancel();
    if (agent_) agent_->drop();
  }

  void finish(util::Result<std::shared_ptr<AgentSocket>> result) {
    finished_ = true;
    if (limit_) std::exchange(limit_, nullptr)->cancel();
    if (!result) teardown();
    auto done = std::exchange(done_, nullptr);
    if (done) done(std::move(result));
  }

  asio::io_context& io_;
  asio::any_io_executor ex_;
  LoopOptions opts_;
  Connected done_;
  ltcp::resolver resolver_;
  util::url::Url url_;
  bool tls_ = false;
  std::string host_;
  std::string target_;
  std::optional<lssl::context> ctx_;
  std::shared_ptr<WsAgent> agent_;
  TlsLink* tls_link_ = nullptr;  // agent_'s link, for wss://
  lws::response_type response_;
  std::shared_ptr<ClockWait> limit_;
  bool finished_ = false;
};

// The tables hold streams weakly: a stream lives by its own pending work and,
// once it has ended, its `done` takes its row (and the queue with it) out.
struct SocketEntry {
  std::shared_ptr<Inbound> inbound;
  std::weak_ptr<StreamAbort> task;
};

void abort_stream(const std::weak_ptr<StreamAbort>& task) {
  if (auto running = task.lock()) running->abort();
}

// One connected period of the agent socket.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& io, std::shared_ptr<AgentSocket> sock, std::shared_ptr<LoopClock> clock,
          std::uint16_t port, std::function<void()> ended)
      : io_(io), ex_(io.get_executor()), sock_(std::move(sock)), clock_(std::move(clock)), port_(port),
        ended_(std::move(ended)) {}

  void start() {
    out_ = std::make_shared<Outbound>(kOutboundCapacity);
    write_next();
    http_client_ = make_http_client(io_);
    ticks_from_ = clock_->now();
    moved_at_ = ticks_from_;
    written_seen_ = sock_->written();
    ping_marker_.reset();
    // A pong, like anything else read, tells that the Worker is there.
    std::weak_ptr<Session> weak = shared_from_this();
    sock_->on_control([weak] {
      if (auto self = weak.lock()) self->heard();
    });
    arm_read();
    on_tick();
  }

  // The stop order: the full session end, with the closing handshake once
  // the queue is written. At the application's exit the queue is not waited
  // for: the close frame goes behind the write in progress.
  void stop() {
    if (ending_) return;
    close_wanted_ = true;
    end();
    if (runtime::stopping() || platform::exit_signal::raised()) close_socket();
  }

 private:
  // ---- events -------------------------------------------------------------

  void arm_read() {
    reading_ = true;
    sock_->read([self = shared_from_this()](bool ok, bool binary, std::string bytes) {
      self->reading_ = false;
      if (self->ending_) return;
      self->read_result_ = ReadResult{ok, binary, std::move(bytes)};
      self->pump();
    });
  }

  void schedule_tick() {
    // Ticks missed while the loop was busy are skipped, not delivered in a burst.
    auto now = clock_->now();
    auto since = std::chrono::duration_cast<ms>(now - ticks_from_);
    auto next = (since / kKeepAlive + 1) * kKeepAlive;
    tick_wait_ = clock_->wait(next - since, ex_, [self = shared_from_this()] { self->on_tick(); });
  }

  void on_tick() {
    if (finished_) return;
    schedule_tick();
    // An ending session waits for its writer to drain the queue, unless the
    // writer goes nowhere: then the socket is dropped, which ends the write.
    if (ending_) {
      if (writer_stuck()) sock_->drop();
      return;
    }
    // While the loop is held, and when a message has arrived, the tick waits
    // for the loop to take that message first; a tick already held back by
    // arriving messages runs when the next one falls due.
    if (held_) {
      tick_pending_ = true;
      return;
    }
    if (tick_pending_ || (!read_result_ && sock_->waiting() == 0)) {
      tick_pending_ = false;
      return keep_alive();
    }
    tick_pending_ = true;
    pump();
  }

  void pump() {
    while (!ending_ && !held_) {
      if (read_result_) {
        auto r = std::move(*read_result_);
        read_result_.reset();
        on_read(std::move(r));
        if (!ending_ && !held_ && !reading_) arm_read();
        continue;
      }
      if (tick_pending_ && sock_->waiting() == 0) {
        tick_pending_ = false;
        keep_alive();
        continue;
      }
      return;
    }
  }

  // Whether a write has had no byte taken for a whole period while the
  // Worker sent nothing either.
  bool writer_stuck() {
    auto now = clock_->now();
    if (auto written = sock_->written(); written != written_seen_) {
      written_seen_ = written;
      moved_at_ = now;
    }
    return writing_ && now - moved_at_ >= kKeepAlive;
  }

  void keep_alive() {
    // The socket goes, and the stuck write with it, which the session's end
    // would wait for.
    if (writer_stuck()) {
      sock_->drop();
      return end();
    }
    auto now = clock_->now();
    if (ping_marker_) {
      if (now - *ping_marker_ >= kKeepAlive) end();
      return;
    }
    // A ping still behind our own frames has not reached the Worker, so its
    // time has not started; it stays the only one.
    if (ping_queued_) return;
    if (out_->try_push(RelayOutbound{{}, true})) {
      ping_queued_ = true;
      return;
    }
    if (out_->closed()) end();
  }

  void heard() {
    ping_marker_.reset();
    moved_at_ = clock_->now();
  }

  struct ReadResult {
    bool ok = false;
    bool binary = false;
    std::string bytes;
  };

  void on_read(ReadResult r) {
    heard();
    if (!r.ok) return end();
    if (r.binary && !util::valid_utf8(r.bytes)) return;
    auto frame = read_agent_frame(r.bytes);
    if (!frame) return;
    std::visit([this](auto& f) { handle(f); }, *frame);
  }

  // ---- frames ---------------------------------------------------------------

  void handle(agent::Open& f) {
    if (f.ws) {
      auto inbound = std::make_shared<Inbound>(kInboundCapacity);
      std::weak_ptr<Session> weak = shared_from_this();
      auto task = run_socket_stream(io_, f.id, std::move(f.path), std::move(f.headers), port_, out_, inbound,
                                    [weak, id = f.id, queue = inbound.get()] {
                                      auto self = weak.lock();
                                      if (!self) return;
                                      // A reopened id has a queue of its own.
                                      auto it = self->sockets_.find(id);
                                      if (it != self->sockets_.end() && it->second.inbound.get() == queue)
                                        self->sockets_.erase(it);
                                    });
      auto old = sockets_.find(f.id);
      if (old != sockets_.end()) old->second.inbound->close();
      sockets_[f.id] = SocketEntry{std::move(inbound), std::move(task)};
      return;
    }
    if (!pending_.contains(f.id) && pending_.size() >= kPendingRequestsMax) return refuse(f.id, 503);
    pending_[f.id] = PendingRequest{std::move(f.method), std::move(f.path), std::move(f.headers), {}};
  }

  void handle(agent::Body& f) {
    auto it = pending_.find(f.id);
    if (it == pending_.end()) return;
    if (it->second.body.size() + f.bytes.size() > kPendingBodyMax) {
      pending_.erase(it);
      return refuse(f.id, 413);
    }
    it->second.body += f.bytes;
  }

  void handle(agent::End& f) {
    auto it = pending_.find(f.id);
    if (it == pending_.end()) return;
    auto request = std::move(it->second);
    pending_.erase(it);
    auto serial = next_http_++;
    std::weak_ptr<Session> weak = shared_from_this();
    http_[serial] = run_http_stream(f.id, std::move(request), port_, out_, http_client_, [weak, serial] {
      if (auto self = weak.lock()) self->http_.erase(serial);
    });
  }

  void handle(agent::Data& f) {
    auto it = sockets_.find(f.id);
    if (it == sockets_.end()) return;
    if (it->second.inbound->try_push(SocketInput{std::move(f.bytes), f.text})) return;
    auto entry = std::move(it->second);
    sockets_.erase(it);
    if (entry.inbound->closed()) return;
    abort_stream(entry.task);
    // The loop reads nothing more until the frame is queued.
    held_ = true;
    send_frame(out_, client::Error{f.id, "本机 socket 积压过多，已断开该连接"}, ex_,
               [self = shared_from_this()](bool) {
                 self->held_ = false;
                 if (self->ending_) return;
                 if (!self->reading_) self->arm_read();
                 self->pump();
               });
  }

  void handle(agent::Close& f) {
    if (auto it = sockets_.find(f.id); it != sockets_.end()) {
      auto task = std::move(it->second.task);
      sockets_.erase(it);
      abort_stream(task);
    }
    pending_.erase(f.id);
  }

  // A request the desktop will not keep: the answer goes out when there is
  // room, else the Worker's own time limit answers it.
  void refuse(std::uint64_t id, std::uint16_t status) {
    auto head = write_client_frame(client::Head{id, status, {}});
    auto close = write_client_frame(client::Close{id});
    if (head && out_->try_push(RelayOutbound{std::move(*head)}) && close) out_->try_push(RelayOutbound{std::move(*close)});
  }

  // ---- writer and end -------------------------------------------------------

  void write_next() {
    out_->async_pop(ex_, [self = shared_from_this()](std::optional<RelayOutbound> item) {
      if (!item) return self->writer_finished();
      auto next = [self](bool ok) {
        self->writing_ = false;
        if (!ok) {
          self->out_->close();
          return self->writer_finished();
        }
        self->write_next();
      };
      self->writing_ = true;
      self->moved_at_ = self->clock_->now();
      if (item->ping) {
        // The Worker's time to answer runs from here.
        self->ping_queued_ = false;
        self->ping_marker_ = self->moved_at_;
        self->sock_->ping(std::move(next));
      } else {
        self->sock_->write_text(item->text, std::move(next));
      }
    });
  }

  void writer_finished() {
    writer_done_ = true;
    if (ending_) finish();
  }

  void close_socket() {
    if (close_started_) return;
    close_started_ = true;
    sock_->close(kCloseAnswerLimit, [self = shared_from_this()](bool) {
      self->close_done_ = true;
      if (self->writer_done_) self->finish();
    });
  }

  void end() {
    if (ending_) return;
    ending_ = true;
    auto sockets = std::move(sockets_);
    sockets_.clear();
    for (auto& [id, entry] : sockets) abort_stream(entry.task);
    pending_.clear();
    // Stream tasks whose frames would go nowhere are stopped as well, so no
    // local request that never answers holds up the reconnect or the stop.
    auto http = std::move(http_);
    http_.clear();
    for (auto& [serial, task] : http) abort_stream(task);
    // The writer drains what is queued, then finds the queue closed.
    out_->close();
    if (writer_done_) finish();
  }

  void finish() {
    if (finished_) return;
    if (close_wanted_ && !close_done_) return close_socket();
    finished_ = true;
    if (tick_wait_) std::exchange(tick_wait_, nullptr)->cancel();
    sock_->drop();
    http_client_.reset();
    auto ended = std::move(ended_);
    ended_ = nullptr;
    if (ended) asio::post(ex_, std::move(ended));
  }

  asio::io_context& io_;
  asio::any_io_executor ex_;
  std::shared_ptr<AgentSocket> sock_;
  std::shared_ptr<LoopClock> clock_;
  std::uint16_t port_;
  std::function<void()> ended_;
  std::shared_ptr<Outbound> out_;
  std::shared_ptr<HttpClient> http_client_;
  std::map<std::uint64_t, PendingRequest> pending_;
  std::map<std::uint64_t, SocketEntry> sockets_;
  std::map<std::uint64_t, std::weak_ptr<StreamAbort>> http_;
  std::uint64_t next_http_ = 0;
  LoopClock::time_point ticks_from_;
  std::shared_ptr<ClockWait> tick_wait_;
  // When the ping in flight was handed to the socket.
  std::optional<LoopClock::time_point> ping_marker_;
  bool ping_queued_ = false;
  // The last sign that the connection moves: a message or control frame read,
  // a write begun, or bytes taken by the socket since the tick before.
  LoopClock::time_point moved_at_;
  std::uint64_t written_seen_ = 0;
  bool writing_ = false;
  std::optional<ReadResult> read_result_;
  bool reading_ = false;
  bool tick_pending_ = false;
  bool held_ = false;
  bool ending_ = false;
  bool writer_done_ = false;
  // A stop asks for the closing handshake; a broken connection just ends.
  bool close_wanted_ = false;
  bool close_started_ = false;
  bool close_done_ = false;
  bool finished_ = false;
};

// The client task across attempts, back-offs, sessions and pauses.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(app::AppState& state, asio::io_context& io, std::string url, StopSignal::Receiver stop,
         std::uint64_t generation, std::uint16_t port, LoopOptions options)
      : state_(state), io_(io), ex_(io.get_executor()), url_(std::move(url)), stop_(std::move(stop)),
        generation_(generation), port_(port), opts_(std::move(options)) {}
  ~Client() {
    if (held_) stop_.release();
  }

  void start() {
    if (stopping()) return;
    attempts_ = 0;
    connecting();
  }

  void on_stop() {
    stopped_ = true;
    if (attempt_) std::exchange(attempt_, nullptr)->cancel();
    if (wait_) std::exchange(wait_, nullptr)->cancel();
    if (session_) session_->stop();
  }

 private:
  bool stopping() const { return stopped_ || stop_.value() || stop_.sender_gone(); }

  void connecting() {
    if (stopping()) return;
    attempt_ = connect_agent(io_, url_, opts_, [self = shared_from_this()](auto result) {
      self->attempt_.reset();
      if (self->stopped_) return;
      self->attempted(std::move(result));
    });
  }

  // By reference: a by-value parameter made GCC 12 warn that the moved-in
  // shared pointer may be uninitialised (a false alarm inside the expected the result is).
  void attempted(util::Result<std::shared_ptr<AgentSocket>>&& result) {
    if (!result) {
      if (attempts_ < std::numeric_limits<std::uint32_t>::max()) ++attempts_;
      set_connected(state_, generation_, false);
      set_error(state_, generation_,
                "连接中继失败，第 " + std::to_string(attempts_) + " 次重试：" + result.error());
      if (stopping()) return;
      wait_ = opts_.clock->wait(backoff_delay(attempts_), ex_, [self = shared_from_this()] {
        self->wait_.reset();
        self->connecting();
      });
      return;
    }
    auto sock = std::move(*result);
    if (stopping()) return sock->drop();
    stop_.hold();
    held_ = true;
    set_error(state_, generation_, "");
    set_connected(state_, generation_, true);
    session_ = std::make_shared<Session>(io_, std::move(sock), opts_.clock, port_,
                                         [self = shared_from_this()] { self->session_ended(); });
    session_->start();
  }

  void session_ended() {
    session_.reset();
    if (std::exchange(held_, false)) stop_.release();
    set_connected(state_, generation_, false);
    if (stopping()) return;
    wait_ = opts_.clock->wait(kReconnectPause, ex_, [self = shared_from_this()] {
      self->wait_.reset();
      self->start();
    });
  }

  app::AppState& state_;
  asio::io_context& io_;
  asio::any_io_executor ex_;
  std::string url_;
  StopSignal::Receiver stop_;
  std::uint64_t generation_;
  std::uint16_t port_;
  LoopOptions opts_;
  std::uint32_t attempts_ = 0;
  bool stopped_ = false;
  bool held_ = false;  // the stop signal, while a session is up
  std::shared_ptr<ConnectAttempt> attempt_;
  std::shared_ptr<ClockWait> wait_;
  std::shared_ptr<Session> session_;
};

}  // namespace

std::shared_ptr<LoopClock> steady_loop_clock() { return std::make_shared<SteadyClock>(); }

std::chrono::milliseconds backoff_delay(std::uint32_t failures) {
  std::uint32_t n = failures == 0 ? 1 : failures;
  auto exponent = std::min<std::uint32_t>(n - 1, 5);
  return std::min(ms(1000LL << exponent), ms(30000));
}

std::shared_ptr<ConnectAttempt> connect_agent(asio::io_context& io, const std::string& agent_url,
                                              const LoopOptions& options, Connected done) {
  auto opts = options;
  if (!opts.clock) opts.clock = steady_loop_clock();
  auto dial = std::make_shared<Dial>(io, std::move(opts), std::move(done));
  asio::post(io.get_executor(), [dial, agent_url] { dial->start(agent_url); });
  return dial;
}

void run_client_with(app::AppState& state, std::string agent_url, StopSignal::Receiver stop,
                     std::uint64_t generation, std::uint16_t port, LoopOptions options) {
  if (!options.clock) options.clock = steady_loop_clock();
  auto owner = web::network_context_owner(state);
  auto client = std::make_shared<Client>(state, *owner, std::move(agent_url), stop, generation, port,
                                         std::move(options));
  asio::post(owner->get_executor(), [client] { client->start(); });
  // The change of the stop signal is carried over to the network thread; no
  // thread waits for it, so nothing is left to join at exit.
  std::weak_ptr<Client> weak = client;
  stop.on_change([owner, weak] {
    asio::post(owner->get_executor(), [weak] {
      if (auto c = weak.lock()) c->on_stop();
    });
  });
}

void run_client(app::AppState& state, std::string agent_url, StopSignal::Receiver stop,
                std::uint64_t generation, std::uint16_t port) {
  run_client_with(state, std::move(agent_url), std::move(stop), generation, port, {});
}

}  // namespace relay
