// A remote browser's WebSocket: requests handed to the remote dispatcher, one
// task each; answers and event frames through one writer; the device looked
// at again every few seconds.
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/beast/core/buffers_to_string.hpp>

#include <deque>
#include <functional>
#include <random>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "db/db.hpp"
#include "util/message_json.hpp"
#include "util/strict_json.hpp"
#include "util/ws_frame.hpp"
#include "web/dispatch/dispatch.hpp"
#include "web/web_impl.hpp"

namespace web {

namespace websocket = beast::websocket;

namespace {

constexpr std::size_t kMaxWsMessage = kWsMessageMax;
constexpr std::size_t kMaxWsFrame = 16u << 20;
// Messages one write carries at most: a head and a payload each, within the
// buffers one gathered system call takes.
constexpr std::size_t kMaxGathered = 32;
constexpr std::size_t kParseOnPool = 64u << 10;
constexpr std::size_t kResponseQueue = 256;
constexpr auto kDeviceCheck = std::chrono::seconds(5);

std::atomic<std::int64_t> g_remote_sessions{0};

void emit_remote_active(event_sink::EventEmitter* emitter, bool active) {
  if (emitter) emitter->emit(std::string_view("web://remote"), active ? R"({"active":true})" : R"({"active":false})");
}

// Counts a relay session while it lives: the first one in announces remote
// control, the last one out its end.
class RemoteSessionGuard {
 public:
  RemoteSessionGuard(std::shared_ptr<event_sink::EventEmitter> emitter, bool relay)
      : emitter_(std::move(emitter)), relay_(relay) {
    if (relay_ && g_remote_sessions.fetch_add(1) == 0) emit_remote_active(emitter_.get(), true);
  }
  ~RemoteSessionGuard() {
    if (relay_ && g_remote_sessions.fetch_sub(1) == 1) emit_remote_active(emitter_.get(), false);
  }
  RemoteSessionGuard(const RemoteSessionGuard&) = delete;
  RemoteSessionGuard& operator=(const RemoteSessionGuard&) = delete;

 private:
  std::shared_ptr<event_sink::EventEmitter> emitter_;
  bool relay_;
};

// The socket under the session's WebSocket stream. Reading, it follows the
// frame heads going by and fails the read once a frame announces more than
// the frame limit, before its payload is taken in. Writing, it puts Beast's
// own writes (the upgrade answer, pongs, close frames) and the session's
// gathered writes of data frames in one line, each written whole, so frames
// never interleave.
class FrameLimitedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit FrameLimitedSocket(tcp::socket socket) : sock_(std::move(socket)) {}

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& next_layer() noexcept { return sock_; }
  const tcp::socket& next_layer() const noexcept { return sock_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          sock_.async_read_some(buffers, [this, buffers, handler = std::move(handler)](beast::error_code ec,
                                                                                       std::size_t n) mutable {
            if (!ec && !scan(buffers, n)) ec = websocket::error::message_too_big;
            std::move(handler)(ec, n);
          });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) { write_whole(buffers, std::move(handler)); }, token,
        buffers);
  }

  // Writes every byte of `buffers` in its turn; the buffers must outlive it.
  template <class ConstBuffers, class Handler>
  void write_whole(const ConstBuffers& buffers, Handler handler) {
    line_.push_back([this, buffers, handler = std::move(handler)]() mutable {
      asio::async_write(sock_, buffers, [this, handler = std::move(handler)](beast::error_code ec,
                                                                             std::size_t n) mutable {
        writing_ = false;
        next_write();
        std::move(handler)(ec, n);
      });
    });
    next_write();
  }

 private:
  void next_write() {
    if (writing_ || line_.empty()) return;
    writing_ = true;
    auto start = std::move(line_.front());
    line_.pop_front();
    start();
  }

  // False once a frame head announces a payload above the limit. A client's
  // frames are masked: 2 bytes, 0, 2 or 8 of length, 4 of mask.
  template <class MutableBuffers>
  bool scan(const MutableBuffers& buffers, std::size_t n) {
    for (auto b : beast::buffers_prefix(n, buffers)) {
      auto* p = static_cast<const unsigned char*>(b.data());
      auto* end = p + b.size();
      while (p < end) {
        if (payload_left_) {
          auto take = std::min<std::uint64_t>(payload_left_, std::uint64_t(end - p));
          p += take;
          payload_left_ -= take;
          continue;
        }
        head_[head_size_++] = *p++;
        if (head_size_ < 2) continue;
        unsigned len7 = head_[1] & 0x7f;
        std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        std::size_t need = 2 + ext + ((head_[1] & 0x80) ? 4 : 0);
        if (head_size_ < need) continue;
        std::uint64_t len = len7;
        if (ext) {
          len = 0;
          for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | head_[2 + i];
        }
        head_size_ = 0;
        if (len > kMaxWsFrame) return false;
        payload_left_ = len;
      }
    }
    return true;
  }

  tcp::socket sock_;
  std::array<unsigned char, 14> head_{};
  std::size_t head_size_ = 0;
  std::uint64_t payload_left_ = 0;
  std::deque<std::move_only_function<void()>> line_;
  bool writing_ = false;
};

[[maybe_unused]] void teardown(beast::role_type role, FrameLimitedSocket& socket, beast::error_code& ec) {
  websocket::teardown(role, socket.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(beast::role_type role, FrameLimitedSocket& socket, TeardownHandler&& handler) {
  websocket::async_teardown(role, socket.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace

std::int64_t remote_session_count() { return g_remote_sessions.load(); }

struct InvokeReq {
  std::string id;  // as written
  std::string cmd;
  util::strict_json::Value args;  // null when absent
  // The answer of a call that names itself but cannot be read.
  std::optional<std::string> refused;
};

// Read as the desktop bridge reads its messages, by the same reader: what is
// no call at all (not an object, `type` other than "invoke", no readable
// `id`) is none, and a call that cannot be read carries the bridge's answer.
std::optional<InvokeReq> read_invoke(std::string_view text) {
  auto call = util::message_json::read_call_value(text);
  if (!call) return std::nullopt;
  return InvokeReq{std::move(call->id_text), std::move(call->cmd), std::move(call->args), std::move(call->refused)};
}

void EventHub::publish(std::string frame) {
  std::vector<std::shared_ptr<EventSubscriber>> wake;
  {
    std::lock_guard lock(mu_);
    std::erase_if(subscribers_, [](auto& w) { return w.expired(); });
    if (closed_ || subscribers_.empty()) return;
    ring_[head_ % kCapacity] = std::make_shared<const std::string>(std::move(frame));
    ++head_;
    for (auto& w : subscribers_)
      if (auto s = w.lock()) wake.push_back(std::move(s));
  }
  for (auto& s : wake) s->wake();
}

std::uint64_t EventHub::subscribe(std::weak_ptr<EventSubscriber> subscriber) {
  std::lock_guard lock(mu_);
  subscribers_.push_back(std::move(subscriber));
  return head_;
}

EventHub::Frame EventHub::next_frame(std::uint64_t& next) {
  std::lock_guard lock(mu_);
  if (next >= head_) return nullptr;
  if (head_ - next > kCapacity) next = head_ - kCapacity;  // lagged: skip what is gone
  return ring_[next++ % kCapacity];
}

bool EventHub::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void EventHub::close() {
  std::vector<std::weak_ptr<EventSubscriber>> subs;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    subs.swap(subscribers_);
    ring_ = {};
  }
  for (auto& w : subs)
    if (auto s = w.lock()) s->shut_down();
}

namespace {

// Everything but the constructor runs on the network thread.
class WsSession : public EventSubscriber, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(RouteState routes, tcp::socket socket, const asio::ip::address& peer, std::string device_id,
            std::string token, bool relay)
      : routes_(std::move(routes)),
        ws_(std::move(socket)),
        tick_(ws_.get_executor()),
        device_id_(std::move(device_id)),
        token_(std::move(token)),
        relay_(relay),
        rng_(std::random_device{}()) {
    (void)peer;
  }

  void start(Request req) {
    ws_.read_message_max(kMaxWsMessage);
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->routes_.shutdown->load()) return self->close_socket();
      self->on_open();
    });
  }

  void wake() override {
    if (wake_posted_.exchange(true)) return;
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->wake_posted_ = false;
      self->pump();
    });
  }

  void shut_down() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->end_all(); });
  }

 private:
  void on_open() {
    guard_.emplace(routes_.emitter, relay_);
    // Subscribed now, after the guard, so its own arrival is not sent to it;
    // events wait in the ring until the hello has gone, which the writer
    // sends first.
    if (!routes_.events) return end_all();
    next_event_ = routes_.events->subscribe(weak_from_this());
    if (routes_.events->closed()) return end_all();
    queue_.push_back(nlohmann::ordered_json{{"type", "hello"}, {"version", routes_.version}}.dump());
    open_ = true;
    hello_pending_ = true;
    pump();
  }

  // ---- reading ----

  void read() {
    if (reader_done_) return;
    rbuf_.clear();
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end_reader();
      self->on_message();
    });
  }

  void on_message() {
    if (reader_done_) return;
    if (!ws_.got_text()) return read();
    std::string text = beast::buffers_to_string(rbuf_.data());
    rbuf_.clear();
    rbuf_.shrink_to_fit();
    if (text.size() <= kParseOnPool) {
      if (auto req = read_invoke(text)) handle_invoke(std::move(*req));
      return read();
    }
    // A large parse would hold up every other connection of this thread;
    // reading waits for it so that messages are taken in order.
    runtime::spawn_blocking([self = shared_from_this(), text = std::move(text)]() mutable {
      auto req = std::make_shared<std::optional<InvokeReq>>(read_invoke(text));
      std::string().swap(text);
      asio::post(self->ws_.get_executor(), [self, req] {
        if (*req) self->handle_invoke(std::move(**req));
        self->read();
      });
    });
  }

  void handle_invoke(InvokeReq req) {
    if (req.refused) {
      ++requests_;
      return on_response(response_text(req.id, ::dispatch::error(std::move(*req.refused))));
    }
    if (!routes_.app) return;
    ++requests_;
    dispatch::Caller caller;
    caller.kind = dispatch::Caller::Kind::RemoteDevice;
    caller.device_id = device_id_;
    dispatch::dispatch(*routes_.app, caller, std::move(req.cmd), std::move(req.args),
                       [self = shared_from_this(), id = std::move(req.id)](dispatch::Reply reply) {
                         auto text = response_text(id, reply);
                         asio::post(self->ws_.get_executor(), [self, text = std::move(text)]() mutable {
                           self->on_response(std::move(text));
                         });
                       });
  }

  static std::string response_text(const std::string& id, const dispatch::Reply& reply) {
    std::string out = R"({"type":"response","id":)" + id;
    try {
      if (reply) out += R"(,"ok":true,"payload":)" + reply->dump() + "}";
      else out += R"(,"ok":false,"error":)" + reply.error().dump() + "}";
    } catch (const nlohmann::json::exception&) {
      out = R"({"type":"response","id":)" + id + R"(,"ok":false,"error":"response is not valid UTF-8"})";
    }
    return out;
  }

  void on_response(std::string text) {
    --requests_;
    if (writer_done_) return;
    // Past the queue's room the answer waits its turn, as its task would.
    if (queue_.size() < kResponseQueue) queue_.push_back(std::move(text));
    else waiting_.push_back(std::move(text));
    pump();
  }

  // ---- the device check ----

  void check_device() {
    if (reader_done_) return;
    // A direct session lives on the token it was admitted with.
    if (!relay_ && token_ != routes_.token->get()) return end_reader();
    if (device_id_.empty()) return schedule_check();
    runtime::spawn_blocking([self = shared_from_this()] {
      bool approved = false;
      if (self->routes_.db) {
        auto row = self->routes_.db->get_web_device(self->device_id_);
        approved = row && *row && (*row)->approved_at.has_value();
      }
      asio::post(self->ws_.get_executor(), [self, approved] {
        if (!approved) return self->end_reader();
        self->schedule_check();
      });
    });
  }

  void schedule_check() {
    if (reader_done_) return;
    tick_.expires_after(kDeviceCheck);
    tick_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->check_device();
    });
  }

  // ---- writing ----

  // Takes what is ready, answers and events in turns from a random side so
  // that neither starves, and sends it in one gathered write.
  void pump() {
    if (writing_ || writer_done_ || !open_) return;
    in_flight_.clear();
    bool events_first = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
    if (hello_pending_) events_first = false;
    bool events_dry = !routes_.events, answers_dry = false;
    while (in_flight_.size() < kMaxGathered && !(events_dry && answers_dry)) {
      bool take_event = events_dry ? false : answers_dry ? true : events_first;
      events_first = !events_first;
      if (take_event) {
        if (hello_pending_) {
          events_dry = true;
          continue;
        }
        if (auto frame = routes_.events->next_frame(next_event_)) in_flight_.push_back(std::move(frame));
        else events_dry = true;
      } else if (!queue_.empty()) {
        in_flight_.push_back(std::make_shared<const std::string>(std::move(queue_.front())));
        queue_.pop_front();
        hello_pending_ = false;
        if (!waiting_.empty()) {
          queue_.push_back(std::move(waiting_.front()));
          waiting_.pop_front();
        }
      } else {
        answers_dry = true;
      }
    }
    if (in_flight_.empty()) {
      // The reader has gone and no request is left to answer.
      if (reader_done_ && requests_ == 0) end_writer();
      return;
    }
    gather_.clear();
    heads_.clear();
    heads_.reserve(in_flight_.size());
    for (auto& text : in_flight_) {
      heads_.push_back(util::ws_frame_head(1, text->size()));
      gather_.emplace_back(heads_.back().bytes.data(), heads_.back().size);
      gather_.emplace_back(text->data(), text->size());
    }
    writing_ = true;
    ws_.next_layer().write_whole(gather_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->in_flight_.clear();
      if (ec) return self->end_writer();
      if (!self->started_) {
        // The hello is out: requests are read and the device is looked at.
        self->started_ = true;
        self->check_device();
        self->read();
      }
      self->pump();
    });
  }

  // ---- ending ----

  void end_reader() {
    if (reader_done_) return;
    reader_done_ = true;
    tick_.cancel();
    guard_.reset();
    if (!writing_ && queue_.empty() && requests_ == 0) return end_writer();
    pump();
  }

  void end_writer() {
    if (writer_done_) return;
    writer_done_ = true;
    queue_.clear();
    waiting_.clear();
    end_reader();
    close_socket();
  }

  void end_all() { end_writer(); }

  void close_socket() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  RouteState routes_;
  websocket::stream<FrameLimitedSocket> ws_;
  asio::steady_timer tick_;
  std::string device_id_;
  std::string token_;
  bool relay_;
  std::minstd_rand rng_;
  std::optional<RemoteSessionGuard> guard_;
  beast::flat_buffer rbuf_;
  std::deque<std::string> queue_;
  std::deque<std::string> waiting_;
  std::uint64_t next_event_ = 0;
  int requests_ = 0;
  std::vector<std::shared_ptr<const std::string>> in_flight_;
  std::vector<util::WsFrameHead> heads_;
  std::vector<asio::const_buffer> gather_;
  bool open_ = false;
  bool hello_pending_ = false;
  bool started_ = false;
  bool writing_ = false;
  bool reader_done_ = false;
  bool writer_done_ = false;
  std::atomic<bool> wake_posted_{false};
};

}  // namespace

void start_ws_session(RouteState routes, tcp::socket socket, Request req, const asio::ip::address& peer,
                      std::string device_id, std::string token) {
  bool relay = is_via_relay(req, peer);
  auto session = std::make_shared<WsSession>(std::move(routes), std::move(socket), peer, std::move(device_id),
                                             std::move(token), relay);
  session->start(std::move(req));
}

}  // namespace web
