// A remote browser's WebSocket: requests answered from memory or by a row
// that answers at once where they are read, the others handed to the remote
// dispatcher's rows on the blocking pool, one task each; answers and event
// frames through one writer; the device looked at again every few seconds.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>

#include "core/dispatch_memory.hpp"
#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "db/db.hpp"
#include "util/conn_backlog.hpp"
#include "util/message_json.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"
#include "util/ws_frame.hpp"
#include "web/dispatch/dispatch.hpp"
#include "web/web_impl.hpp"
#include "util/diag.hpp"
#include "util/json_text.hpp"

namespace web {

namespace websocket = beast::websocket;

namespace {

constexpr std::size_t kMaxWsMessage = kWsMessageMax;
constexpr std::size_t kMaxWsFrame = 16u << 20;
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
  return InvokeReq{std::move(call->id_text), call->cmd.str(), std::move(call->args), std::move(call->refused)};
}

void EventHub::publish(std::string frame) {
  std::vector<std::shared_ptr<EventSubscriber>> receivers;
  {
    std::lock_guard lock(mu_);
    std::erase_if(subscribers_, [](auto& w) { return w.expired(); });
    if (closed_ || subscribers_.empty()) return;
    for (auto& w : subscribers_)
      if (auto s = w.lock()) receivers.push_back(std::move(s));
  }
  // Offered outside the lock: a session let go here may emit as it ends.
  const Frame shared = std::make_shared<const std::string>(std::move(frame));
  for (auto& s : receivers) s->offer(shared);
}

void EventHub::subscribe(std::weak_ptr<EventSubscriber> subscriber) {
  std::lock_guard lock(mu_);
  subscribers_.push_back(std::move(subscriber));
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
  }
  for (auto& w : subs)
    if (auto s = w.lock()) s->shut_down();
}

namespace {

// Opcodes and close codes of the frames a session reads and writes.
enum RemoteOpcode : unsigned { kRemoteContinuation = 0, kRemoteText = 1, kRemoteBinary = 2, kRemoteClose = 8,
                               kRemotePing = 9, kRemotePong = 10 };
constexpr std::uint16_t kRemoteProtocolError = 1002;
constexpr std::uint16_t kRemoteBadText = 1007;
constexpr std::uint16_t kRemoteTooBig = 1009;

// Bytes one receive takes at most; a message's payload is copied out of them
// frame by frame, so they never hold more than a frame head beyond it.
constexpr std::size_t kRemoteReadChunk = 64u << 10;
// What one write carries at most: messages, bytes, and payloads sent from
// where they are kept (events of many sessions share one text).
constexpr std::size_t kRemoteBatchMessages = 256;
constexpr std::size_t kRemoteBatchBytes = 1u << 20;
constexpr std::size_t kRemoteBatchKept = 16;
// Event payloads from this size on are sent from the hub's text, not copied.
constexpr std::size_t kRemoteKeptFrom = 16u << 10;
// Pongs a peer that pings without reading can have waiting.
constexpr std::size_t kRemoteControlQueue = 64;
// A call that runs on the blocking pool takes a thread of it, which all
// sessions and the desktop share: a session's burst holds no more than this
// many of them, and its answers are built no more than this many at once.
constexpr int kRemoteCallsInFlight = 8;

// The text around an answer's id and payload.
constexpr std::string_view kAnswerHead = R"({"type":"response","id":)";
constexpr std::string_view kAnswerOk = R"(,"ok":true,"payload":)";
constexpr std::string_view kAnswerFailed = R"(,"ok":false,"error":)";

// A message waiting to go out: its text, or for an answer memory holds, the
// call's id as written, with the payload kept where memory keeps it.
struct Outgoing {
  std::string text;
  std::shared_ptr<const std::string> kept;

  std::size_t size() const {
    return kept ? kAnswerHead.size() + text.size() + kAnswerOk.size() + kept->size() + 1 : text.size();
  }
};

// The frames of a session are this file's own after Beast has answered the
// upgrade: calls are taken apart where they arrived, answered where the
// dispatcher answers at once without a trip through the thread's queue, and
// everything ready to go out (answers, events, pongs) leaves in one write.
// Everything but the constructor and `answer` runs on the network thread.
class WsSession : public EventSubscriber, public std::enable_shared_from_this<WsSession> {
  using Clock = util::ConnBacklog::Clock;

 public:
  WsSession(RouteState routes, tcp::socket socket, std::string device_id, std::string token, bool relay)
      : routes_(std::move(routes)),
        ex_(socket.get_executor()),
        sock_(std::move(socket)),
        tick_(ex_),
        stall_watch_(ex_),
        device_id_(std::move(device_id)),
        token_(std::move(token)),
        relay_(relay),
        rng_(std::random_device{}()) {
    caller_.kind = dispatch::Caller::Kind::RemoteDevice;
    caller_.device_id = device_id_;
  }

  void start(Request req) {
    handshake_.emplace(std::move(sock_));
    handshake_->set_option(
        websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    handshake_->async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      self->sock_ = std::move(self->handshake_->next_layer());
      self->handshake_.reset();
      if (ec || self->routes_.shutdown->load()) return self->close_socket();
      self->on_open();
    });
  }

  void offer(const EventHub::Frame& frame) override {
    {
      std::lock_guard lock(events_mu_);
      if (!level_) return;  // not yet subscribed, or no longer writing
      // A session over its bound loses the event, as a page of the bridge does.
      if (level_->load(std::memory_order_relaxed) + event_inbox_bytes_ > util::ConnBacklog::kMaxBytes) return;
      event_inbox_.push_back(frame);
      event_inbox_bytes_ += framed_size(frame->size());
      if (events_posted_) return;
      events_posted_ = true;
    }
    asio::post(ex_, [self = shared_from_this()] {
      self->take_events();
      self->pump();
    });
  }

  void shut_down() override {
    asio::post(ex_, [self = shared_from_this()] { self->end_all(); });
  }

 private:
  void on_open() {
    guard_.emplace(routes_.emitter, relay_);
    // Subscribed now, after the guard, so its own arrival is not sent to it;
    // events wait in the session's queue until the hello has gone, which the writer
    // sends first.
    if (!routes_.events) return end_all();
    {
      // Counted among the receivers that pace a producer from now on.
      std::lock_guard lock(events_mu_);
      level_ = routes_.events->levels().join();
      backlog_.mirror_to(level_);
    }
    routes_.events->subscribe(weak_from_this());
    if (routes_.events->closed()) return end_all();
    queue_.push_back({nlohmann::ordered_json{{"type", "hello"}, {"version", routes_.version}}.dump(), nullptr});
    count_queued(framed_size(queue_.back().size()));
    open_ = true;
    hello_pending_ = true;
    pump();
  }

  // ---- reading ----

  void read_some() {
    if (reading_ || reader_done_ || paused_ || held_back_) return;
    if (rx_begin_ > 0) {
      std::memmove(rx_.data(), rx_.data() + rx_begin_, rx_end_ - rx_begin_);
      rx_end_ -= rx_begin_;
      rx_begin_ = 0;
    }
    reading_ = true;
    sock_.async_read_some(asio::buffer(rx_.data() + rx_end_, rx_.size() - rx_end_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->reading_ = false;
                            if (self->reader_done_) return;
                            if (ec) return self->end_reader();
                            self->heard_ = Clock::now();
                            self->rx_end_ += n;
                            self->process();
                          });
  }

  // Takes apart what has arrived, frame by frame, until more bytes are
  // needed; the answers given meanwhile go out together afterwards.
  void process() {
    while (!reader_done_ && !paused_) {
      // The socket keeps what the peer sends meanwhile: it waits there, not here.
      if (!backlog_.may_read()) {
        held_back_ = true;
        break;
      }
      if (frame_left_ == 0 && frame_fin_) {  // the last frame of a message is in
        message_done();
        continue;
      }
      std::size_t avail = rx_end_ - rx_begin_;
      if (frame_left_ > 0) {
        if (avail == 0) break;
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(avail, frame_left_));
        char* p = rx_.data() + rx_begin_;
        if (message_is_text_) {
          unmask(p, n);
          msg_.append(p, n);
        }
        rx_begin_ += n;
        frame_left_ -= n;
        continue;
      }
      if (avail < 2) break;
      auto b0 = static_cast<unsigned char>(rx_[rx_begin_]);
      auto b1 = static_cast<unsigned char>(rx_[rx_begin_ + 1]);
      // Extensions are never agreed, and a client masks every frame.
      if ((b0 & 0x70) || !(b1 & 0x80)) return fail(kRemoteProtocolError);
      std::uint64_t len = b1 & 0x7f;
      std::size_t head = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + 4;
      if (avail < head) break;
      const auto* h = reinterpret_cast<const unsigned char*>(rx_.data() + rx_begin_);
      if (len >= 126) {
        std::size_t ext = len == 126 ? 2 : 8;
        len = 0;
        for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | h[2 + i];
      }
      std::memcpy(mask_.data(), h + head - 4, 4);
      mask_at_ = 0;
      bool fin = b0 & 0x80;
      unsigned op = b0 & 0x0f;
      if (op & 0x8) {
        if (!fin || len > 125 || (op != kRemoteClose && op != kRemotePing && op != kRemotePong))
          return fail(kRemoteProtocolError);
        if (avail < head + len) break;
        std::string payload(rx_.data() + rx_begin_ + head, static_cast<std::size_t>(len));
        rx_begin_ += head + static_cast<std::size_t>(len);
        unmask(payload.data(), payload.size());
        on_control(op, std::move(payload));
        continue;
      }
      if (op != kRemoteContinuation && op != kRemoteText && op != kRemoteBinary) return fail(kRemoteProtocolError);
      if ((op == kRemoteContinuation) != in_message_) return fail(kRemoteProtocolError);
      if (op != kRemoteContinuation) {
        in_message_ = true;
        message_is_text_ = op == kRemoteText;
        message_size_ = 0;
      }
      if (len > kMaxWsFrame || message_size_ + len > kMaxWsMessage) return fail(kRemoteTooBig);
      message_size_ += len;
      rx_begin_ += head;
      if (message_is_text_) msg_.reserve(static_cast<std::size_t>(message_size_));
      frame_left_ = len;
      frame_fin_ = fin;
    }
    pump();
    read_some();
  }

  void unmask(char* p, std::size_t n) {
    std::array<unsigned char, 8> key{};
    for (std::size_t k = 0; k < key.size(); ++k) key[k] = mask_[(mask_at_ + k) % 4];
    std::uint64_t word_key;
    std::memcpy(&word_key, key.data(), sizeof word_key);
    std::size_t i = 0;
    for (std::uint64_t word; i + sizeof word <= n; i += sizeof word) {
      std::memcpy(&word, p + i, sizeof word);
      word ^= word_key;
      std::memcpy(p + i, &word, sizeof word);
    }
    for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i % key.size()]);
    mask_at_ += n;
  }

  void on_control(unsigned op, std::string payload) {
    if (op == kRemotePing) {
      if (control_.size() < kRemoteControlQueue) {
        control_.push_back(frame_of(kRemotePong, payload));
        count_queued(control_.back().size());
      }
      return;
    }
    if (op == kRemotePong) return;
    // A close is answered with the peer's code (or none), and the session ends.
    close_with(payload.size() >= 2 ? payload.substr(0, 2) : std::string());
  }

  void message_done() {
    in_message_ = false;
    frame_fin_ = false;
    if (!message_is_text_) return;
    const auto size = msg_.size();
    if (size <= kParseOnPool) {
      if (!util::valid_utf8(msg_)) return fail(kRemoteBadText);
      if (auto req = read_invoke(msg_)) handle_invoke(std::move(*req), size);
      msg_.clear();
      return;
    }
    // A large parse would hold up every other connection of this thread;
    // reading waits for it so that messages are taken in order.
    paused_ = true;
    auto text = std::make_shared<std::string>(std::exchange(msg_, std::string()));
    runtime::spawn_blocking([self = shared_from_this(), text, size] {
      bool valid = util::valid_utf8(*text);
      auto req = std::make_shared<std::optional<InvokeReq>>(valid ? read_invoke(*text) : std::nullopt);
      std::string().swap(*text);
      asio::post(self->ex_, [self, valid, req, size] {
        self->paused_ = false;
        if (!valid) return self->fail(kRemoteBadText);
        if (*req) self->handle_invoke(std::move(**req), size);
        self->process();
      });
    });
  }

  // `size`: the bytes of the message that made the call, which count against
  // the connection's bound until it is answered.
  void handle_invoke(InvokeReq req, std::size_t size) {
    if (req.refused) {
      ++requests_;
      backlog_.call_read(size, Clock::now());
      return on_response({response_text(req.id, ::dispatch::error(std::move(*req.refused))), nullptr}, size);
    }
    if (!routes_.app) return;
    ++requests_;
    backlog_.call_read(size, Clock::now());
    auto row = dispatch::find_row(req.cmd);
    if (!row) return on_response({response_text(req.id, row.error()), nullptr}, size);
    // Answered here only while none of this session's calls is on the pool:
    // a read then sees what the calls before it wrote, and its answer goes
    // out after theirs.
    if (pool_calls_ == 0) {
      if (auto kept = ::dispatch::answer_from_memory(**row, req.args, heard_))
        return on_response({std::move(req.id), std::move(kept)}, size);
      if ((*row)->at_once)
        return on_response({response_text(req.id, dispatch::run_row(**row, *routes_.app, caller_, req.args)), nullptr},
                           size);
    }
    ++pool_calls_;
    // One allocation carries the call to the pool and its answer back.
    auto call = std::make_shared<PoolCall>(PoolCall{shared_from_this(), *row, std::move(req.id), std::move(req.args),
                                                    size, heard_, {}, nullptr});
    runtime::spawn_blocking(pool_lane_, [call] {
      // What waits in the inbox does not hold the session.
      auto self = std::move(call->session);
      // An answer memory holds is the row's answer on the pool as well: kept
      // as it is rather than made again, so that a burst whose first call
      // went to the pool does not send every call after it the slow way.
      call->kept = ::dispatch::answer_from_memory(*call->row, call->args, call->arrived);
      if (!call->kept)
        call->answer =
            response_text(call->id, dispatch::run_row(*call->row, *self->routes_.app, self->caller_, call->args));
      call->args = {};
      self->answer(call);
    });
  }

  static std::string response_text(std::string_view id, const dispatch::Reply& reply) {
    std::string out;
    out.reserve(kAnswerHead.size() + id.size() + kAnswerFailed.size() + 64);
    out.append(kAnswerHead).append(id);
    try {
      out.append(reply ? kAnswerOk : kAnswerFailed);
      util::append_json(out, reply ? *reply : reply.error());
      out.push_back('}');
    } catch (const nlohmann::json::exception&) {
      out.assign(kAnswerHead).append(id).append(R"(,"ok":false,"error":"response is not valid UTF-8"})");
    }
    return out;
  }

  // A call on its way through the pool, and its answer on the way back.
  struct PoolCall {
    std::shared_ptr<WsSession> session;
    const ::dispatch::RemoteRow* row;
    std::string id;
    util::strict_json::Value args;
    std::size_t size;
    Clock::time_point arrived;  // when the call's last bytes were received
    std::string answer;
    std::shared_ptr<const std::string> kept;  // the payload memory holds, in place of `answer`
  };

  // From the blocking pool: answers gather in the inbox, which one trip to
  // this session's thread empties.
  void answer(std::shared_ptr<PoolCall> call) {
    {
      std::lock_guard lock(inbox_mu_);
      inbox_.push_back(std::move(call));
      if (inbox_posted_) return;
      inbox_posted_ = true;
    }
    asio::post(ex_, [self = shared_from_this()] {
      std::vector<std::shared_ptr<PoolCall>> taken;
      {
        std::lock_guard lock(self->inbox_mu_);
        taken.swap(self->inbox_);
        self->inbox_posted_ = false;
      }
      self->pool_calls_ -= int(taken.size());
      for (auto& call : taken)
        self->on_response(call->kept ? Outgoing{std::move(call->id), std::move(call->kept)}
                                     : Outgoing{std::move(call->answer), nullptr},
                          call->size);
      self->pump();
    });
  }

  // Whoever queues an answer has the writer pumped once it is done.
  void on_response(Outgoing out, std::size_t call_size) {
    --requests_;
    backlog_.call_answered(call_size);
    resume_if_drained();
    if (writer_done_ || close_queued_) return;
    count_queued(framed_size(out.size()));
    // Past the queue's room the answer waits its turn, as its task would.
    if (queue_.size() < kResponseQueue) queue_.push_back(std::move(out));
    else waiting_.push_back(std::move(out));
  }

  // ---- the bound on what waits ----

  static std::size_t framed_size(std::size_t payload) {
    return util::ws_frame_head(kRemoteText, payload).size + payload;
  }

  void count_queued(std::size_t bytes) {
    backlog_.queued(bytes, Clock::now());
    watch_stall();
  }

  void resume_if_drained() {
    if (!held_back_ || reader_done_ || !backlog_.may_read()) return;
    held_back_ = false;
    asio::post(ex_, [self = shared_from_this()] { self->process(); });
  }

  // Over the bound, a peer that takes nothing for the stall limit is closed.
  void watch_stall() {
    if (stall_watched_ || writer_done_) return;
    auto deadline = backlog_.stall_deadline();
    if (!deadline) return;
    stall_watched_ = true;
    stall_watch_.expires_at(*deadline);
    stall_watch_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->stall_watched_ = false;
      if (ec || self->writer_done_) return;
      if (self->backlog_.stalled(Clock::now())) {
        diag::warn(diag::Component::web, "closing a session: it took nothing of {} bytes waiting for it",
                   self->backlog_.waiting_bytes());
        // Reset rather than closed in order: a close would wait in the
        // kernel behind what the peer does not take, unseen by it.
        beast::error_code ignored;
        self->sock_.set_option(asio::socket_base::linger(true, 0), ignored);
        return self->end_writer();
      }
      self->watch_stall();
    });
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
      asio::post(self->ex_, [self, approved] {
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

  static std::string frame_of(unsigned opcode, std::string_view payload) {
    auto head = util::ws_frame_head(opcode, payload.size());
    std::string frame(reinterpret_cast<const char*>(head.bytes.data()), head.size);
    return frame.append(payload);
  }

  void add_head(std::size_t size) {
    auto head = util::ws_frame_head(kRemoteText, size);
    wbuf_.append(reinterpret_cast<const char*>(head.bytes.data()), head.size);
  }
  void add_message(std::string_view text) {
    add_head(text.size());
    wbuf_.append(text);
  }
  void add_message(const Outgoing& out) {
    if (!out.kept) return add_message(out.text);
    add_head(out.size());
    wbuf_.append(kAnswerHead).append(out.text).append(kAnswerOk);
    if (out.kept->size() < kRemoteKeptFrom) wbuf_.append(*out.kept);
    else kept_.emplace_back(wbuf_.size(), out.kept);
    wbuf_.push_back('}');
  }

  // Takes what is ready, answers and events in turns from a random side so
  // that neither starves, pongs and a close before them, and sends it in one
  // gathered write.
  void pump() {
    if (writing_ || writer_done_ || !open_) return;
    // The reader has gone and no request is left to answer; or the close is out.
    if (reader_done_ && (close_queued_ ? control_.empty() : requests_ == 0 && queue_.empty() && waiting_.empty()))
      return end_writer();
    wbuf_.clear();
    kept_.clear();
    std::size_t messages = 0;
    for (; !control_.empty() && messages < kRemoteBatchMessages; ++messages) {
      wbuf_ += control_.front();
      control_.pop_front();
    }
    bool events_first = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
    bool events_dry = !routes_.events || hello_pending_ || close_queued_, answers_dry = close_queued_;
    while (messages < kRemoteBatchMessages && wbuf_.size() < kRemoteBatchBytes && kept_.size() < kRemoteBatchKept &&
           !(events_dry && answers_dry)) {
      bool take_event = events_dry ? false : answers_dry ? true : events_first;
      events_first = !events_first;
      if (take_event) {
        if (events_.empty()) {
          events_dry = true;
          continue;
        }
        auto frame = std::move(events_.front());
        events_.pop_front();
        if (frame->size() < kRemoteKeptFrom) {
          add_message(*frame);
        } else {
          add_head(frame->size());
          kept_.emplace_back(wbuf_.size(), std::move(frame));
        }
        ++messages;
      } else if (!queue_.empty()) {
        add_message(queue_.front());
        queue_.pop_front();
        ++messages;
        if (hello_pending_) {
          // Nothing else shares the hello's write.
          hello_pending_ = false;
          break;
        }
        if (!waiting_.empty()) {
          queue_.push_back(std::move(waiting_.front()));
          waiting_.pop_front();
        }
      } else {
        answers_dry = true;
      }
    }
    if (messages == 0) return;
    gather_.clear();
    std::size_t from = 0;
    for (auto& [at, text] : kept_) {
      if (at > from) gather_.emplace_back(wbuf_.data() + from, at - from);
      gather_.emplace_back(text->data(), text->size());
      from = at;
    }
    if (wbuf_.size() > from) gather_.emplace_back(wbuf_.data() + from, wbuf_.size() - from);
    writing_ = true;
    write_counted_ = 0;
    // Each piece the socket takes counts as taken, so a slow reader is not a
    // stalled one. asio asks the condition before each piece but not after
    // the last, so the handler counts what the write took last.
    auto progress = [self = shared_from_this()](beast::error_code ec, std::size_t total) -> std::size_t {
      self->count_written(total);
      return asio::transfer_all()(ec, total);
    };
    asio::async_write(sock_, gather_, std::move(progress), [self = shared_from_this()](beast::error_code ec,
                                                                                       std::size_t total) {
      self->count_written(total);
      self->writing_ = false;
      self->resume_if_drained();
      self->kept_.clear();
      if (self->wbuf_.capacity() > kRemoteBatchBytes) std::string().swap(self->wbuf_);
      if (ec) return self->end_writer();
      self->give_back_if_drained();
      if (!self->started_) {
        // The hello is out: requests are read and the device is looked at.
        self->started_ = true;
        self->check_device();
        self->read_some();
      }
      self->pump();
    });
  }

  // Events offered since the last turn join what waits for this session,
  // counted against its bound at once.
  void take_events() {
    std::lock_guard lock(events_mu_);
    events_posted_ = false;
    for (auto& frame : event_inbox_) {
      count_queued(framed_size(frame->size()));
      events_.push_back(std::move(frame));
    }
    event_inbox_.clear();
    event_inbox_bytes_ = 0;
  }

  // The memory a long backlog held goes back once it has drained, or once
  // the session has ended and its last write let go of its frames.
  void give_back_if_drained() {
    if (writing_) return;
    if (writer_done_ ? backlog_.ended_high() : backlog_.drained_from_high()) runtime::give_back_free_memory();
  }

  // `total`: what the write in progress has handed the socket so far.
  void count_written(std::size_t total) {
    if (total <= write_counted_) return;
    backlog_.written(total - write_counted_, Clock::now());
    write_counted_ = total;
  }

  // ---- ending ----

  // Nothing is read or written after this but the close frame; the socket
  // closes once it is out.
  void close_with(std::string body) {
    if (close_queued_ || writer_done_) return;
    control_.push_back(frame_of(kRemoteClose, body));
    count_queued(control_.back().size());
    close_queued_ = true;
    drop_answers();
    end_reader();
  }

  void fail(std::uint16_t code) {
    close_with(std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)});
  }

  void end_reader() {
    if (reader_done_) return;
    reader_done_ = true;
    tick_.cancel();
    guard_.reset();
    pump();
  }

  void end_writer() {
    if (writer_done_) return;
    writer_done_ = true;
    {
      // Nothing more is offered: the session no longer counts as a receiver.
      std::lock_guard lock(events_mu_);
      level_.reset();
      backlog_.mirror_to(nullptr);
      event_inbox_.clear();
      event_inbox_bytes_ = 0;
    }
    drop_answers();
    control_.clear();
    stall_watch_.cancel();
    end_reader();
    close_socket();
    give_back_if_drained();
  }

  void end_all() { end_writer(); }

  // Answers and events waiting to go out, let go unsent.
  void drop_answers() {
    for (auto* q : {&queue_, &waiting_}) {
      for (auto& out : *q) backlog_.discarded(framed_size(out.size()));
      q->clear();
    }
    for (auto& frame : events_) backlog_.discarded(framed_size(frame->size()));
    events_.clear();
  }

  void close_socket() {
    beast::error_code ignored;
    auto& sock = handshake_ ? handshake_->next_layer() : sock_;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  RouteState routes_;
  const asio::any_io_executor ex_;
  tcp::socket sock_;
  std::optional<websocket::stream<tcp::socket>> handshake_;
  asio::steady_timer tick_;
  asio::steady_timer stall_watch_;
  bool stall_watched_ = false;
  // What waits for this session; over its bound, no request is read.
  util::ConnBacklog backlog_{kRemoteCallsInFlight};
  bool held_back_ = false;
  // This session's calls take their turn on the blocking pool with other sessions'.
  // A session runs no more of its calls at once than there are cores: eight
  // running ones of each of two sessions that never read, on two cores, kept
  // a third session's call from the processors (and from the database lock
  // that a preempted call held) for tens of milliseconds.
  const std::shared_ptr<runtime::BlockingLane> pool_lane_ = runtime::make_blocking_lane(runtime::usable_cpus());
  // Calls handed to the pool whose answers have not come back.
  int pool_calls_ = 0;
  std::string device_id_;
  dispatch::Caller caller_;
  std::string token_;
  bool relay_;
  std::minstd_rand rng_;
  std::optional<RemoteSessionGuard> guard_;

  // Reading: bytes received and not yet taken apart are rx_[rx_begin_, rx_end_).
  std::vector<char> rx_ = std::vector<char>(kRemoteReadChunk);
  std::size_t rx_begin_ = 0, rx_end_ = 0;
  bool reading_ = false;
  Clock::time_point heard_ = Clock::now();  // when the last bytes were received
  bool paused_ = false;  // a large message is being read on the pool
  // The message being assembled (a text's bytes; a binary one's are dropped).
  std::string msg_;
  std::uint64_t message_size_ = 0;
  bool in_message_ = false;
  bool message_is_text_ = false;
  // The data frame whose payload is arriving.
  std::uint64_t frame_left_ = 0;
  bool frame_fin_ = false;
  std::array<unsigned char, 4> mask_{};
  std::size_t mask_at_ = 0;

  // Answers from the pool, waiting for their trip to this thread.
  std::mutex inbox_mu_;
  std::vector<std::shared_ptr<PoolCall>> inbox_;
  bool inbox_posted_ = false;

  // Writing: answers, pongs and a close waiting; the write being made, its
  // copied frames in wbuf_ and, after the byte at each offset, a kept text.
  std::deque<Outgoing> queue_;
  std::deque<Outgoing> waiting_;
  std::deque<std::string> control_;
  std::deque<EventHub::Frame> events_;
  int requests_ = 0;
  std::string wbuf_;
  std::vector<std::pair<std::size_t, EventHub::Frame>> kept_;
  std::vector<asio::const_buffer> gather_;
  bool open_ = false;
  bool hello_pending_ = false;
  bool started_ = false;
  bool writing_ = false;
  std::size_t write_counted_ = 0;  // of the write in progress, what the bound was told of
  bool close_queued_ = false;
  bool reader_done_ = false;
  bool writer_done_ = false;

  // Events offered from any thread, waiting for their trip to this one; what
  // waits for the session (backlog_'s total, mirrored in `level_` while it
  // takes events) decides whether an offer is taken. No level: none is.
  std::mutex events_mu_;
  std::deque<EventHub::Frame> event_inbox_;
  std::size_t event_inbox_bytes_ = 0;
  bool events_posted_ = false;
  event_sink::ReceiverLevels::Level level_;
};
}  // namespace

void start_ws_session(RouteState routes, tcp::socket socket, Request req, const asio::ip::address& peer,
                      std::string device_id, std::string token) {
  bool relay = is_via_relay(req, peer);
  auto session =
      std::make_shared<WsSession>(std::move(routes), std::move(socket), std::move(device_id), std::move(token), relay);
  session->start(std::move(req));
}

}  // namespace web
