// The command channel of a page: WebSocket frames read as they arrive and
// written in batches, calls parsed and handed to the dispatcher, events and
// answers sent back in order.
//
// Beast answers the upgrade; the frames after it are this file's own. That
// lets one gathered write carry every message queued for a connection, lets
// a large message's bytes land in one buffer of its final size, and lets its
// parse run on the blocking pool while this thread serves every other
// connection.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <span>
#include <vector>

#include "core/runtime.hpp"
#include "shell/bridge_impl.hpp"
#include "util/conn_backlog.hpp"
#include "util/message_json.hpp"
#include "util/utf8.hpp"
#include "util/ws_frame.hpp"
#include "util/diag.hpp"
#include "util/json_text.hpp"

namespace shell {

namespace websocket = beast::websocket;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxMessage = 64u << 20;
// Pongs are answered while fewer frames than this wait.
constexpr std::size_t kMaxQueuedFrames = 4096;
// Larger messages are checked and parsed on the blocking pool.
constexpr std::size_t kParseAside = 64u << 10;
constexpr std::size_t kReadChunk = 64u << 10;
constexpr std::size_t kDirectChunk = 1u << 20;
// Buffers one write takes at most, what one gathered system call carries (and
// the most asio hands the socket in one): the copied text of a batch's frames
// takes one between each two payloads sent from where they are kept.
constexpr std::size_t kMaxGather = 64;
// An idle page is asked for a sign of life (browsers answer pings), and a
// connection silent for much longer than that is closed.
constexpr auto kIdleCheck = std::chrono::seconds(30);
constexpr auto kPingAfter = std::chrono::seconds(60);
constexpr auto kSilenceLimit = std::chrono::seconds(300);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

enum Opcode : unsigned char { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes.
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidText = 1007;
constexpr std::uint16_t kTooBig = 1009;

// A call taken apart, ready for admission and the dispatcher; or, when the
// message names a call it does not make readable, the answer it gets.
using Call = util::message_json::Call<dispatch::json>;

// {"type":"invoke","id":...,"cmd":"...","args":...}; anything else is no call.
std::optional<Call> read_call(std::string_view text) { return util::message_json::read_lean_call(text); }

// A message's bytes, in a buffer sized to the frame that brings them and not
// cleared first: its pages are touched only as the bytes land.
struct MessageBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;

  // Makes room for `size` bytes, keeping the first `keep`.
  void reserve(std::size_t size, std::size_t keep) {
    if (size <= capacity) return;
    // A message in several frames grows by doubling, up to the limit.
    auto cap = std::max(size, std::min(capacity * 2, kMaxMessage));
    auto fresh = std::make_unique_for_overwrite<char[]>(cap);
    if (keep) std::memcpy(fresh.get(), bytes.get(), keep);
    bytes = std::move(fresh);
    capacity = cap;
  }
  // Small buffers stay for the next message; a large one goes with its message.
  void release_if_large() {
    if (capacity > kReadChunk) *this = MessageBuffer();
  }
  char* data() { return bytes.get(); }
};

// A message is lead, body, mid, kept and tail in that order; lead, mid and
// tail are fixed texts. A large event and an answer from memory keep their
// payload as it came, sent from where it is kept, between the text before it
// and the text that closes it.
struct OutFrame {
  util::WsFrameHead head;
  // `body` holds whole frames one after another (answers gathered together),
  // with no head, lead, mid, kept part or tail of its own.
  bool whole = false;
  std::string_view lead;
  std::string body;
  std::string_view mid;
  std::shared_ptr<const std::string> kept;
  std::string_view tail;
};

OutFrame framed_around(std::string before, std::shared_ptr<const std::string> payload, std::string_view tail) {
  OutFrame f;
  f.head = util::ws_frame_head(Text, before.size() + payload->size() + tail.size());
  f.body = std::move(before);
  f.kept = std::move(payload);
  f.tail = tail;
  return f;
}

constexpr std::string_view kAnswerHead = R"({"type":"response","id":)", kAnswerOk = R"(,"ok":true,"payload":)",
                           kAnswerFailed = R"(,"ok":false,"error":)";

// The digits of an integer id, written into `digits`: their count, or none
// for an id of any other kind.
std::optional<std::size_t> integer_id_digits(const dispatch::json& id, char (&digits)[24]) {
  std::to_chars_result r{};
  if (auto* u = id.get_ptr<const dispatch::json::number_unsigned_t*>())
    r = std::to_chars(digits, digits + sizeof digits, *u);
  else if (auto* i = id.get_ptr<const dispatch::json::number_integer_t*>())
    r = std::to_chars(digits, digits + sizeof digits, *i);
  else
    return std::nullopt;
  return static_cast<std::size_t>(r.ptr - digits);
}

// Appends the id's JSON text as dump() writes it; false when it makes none.
// Ids are integers nearly always: written here without a serializer.
bool append_id(std::string& out, const dispatch::json& id) {
  char digits[24];
  if (auto n = integer_id_digits(id, digits)) {
    out.append(digits, *n);
    return true;
  }
  try {
    nlohmann::detail::serializer<dispatch::json> writer(nlohmann::detail::output_adapter<char>(out), ' ');
    writer.dump(id, false, false, 0);
  } catch (const json::exception&) {
    return false;
  }
  return true;
}

// The frame the responder makes of a successful answer, with the answer's
// kept JSON text sent as it is; none when the id does not make text.
std::optional<OutFrame> memory_answer_frame(const dispatch::json& id, std::shared_ptr<const std::string> payload) {
  OutFrame f;
  if (!append_id(f.body, id)) return std::nullopt;
  f.lead = kAnswerHead;
  f.mid = kAnswerOk;
  f.tail = "}";
  f.head = util::ws_frame_head(Text, f.lead.size() + f.body.size() + f.mid.size() + payload->size() + f.tail.size());
  f.kept = std::move(payload);
  return f;
}

// {"type":"response","id":...,"ok":...,"payload" or "error":...}, as the
// ordered frame of those members dumps, written without building it at the
// end of `out`.
void append_answer_text(std::string& out, const dispatch::json& id, const dispatch::Reply& reply) {
  const std::size_t at = out.size();
  try {
    out.append(kAnswerHead);
    append_id(out, id);
    if (reply) {
      out.append(kAnswerOk);
      util::append_json(out, *reply);
    } else {
      out.append(kAnswerFailed);
      util::append_json(out, reply.error());
    }
    out.push_back('}');
  } catch (const json::exception&) {
    out.resize(at);
    out.append(kAnswerHead);
    append_id(out, id);
    out.append(kAnswerFailed).append(R"("response is not valid UTF-8"})");
  }
}

// The frame of an answer whose id is an integer, head and text written at
// the end of `out` in one pass, the same bytes as the head and
// append_answer_text write: `value_size` bytes of value, which `write` puts
// at the pointer it is given and answers the end of. False, with nothing
// written, for an id of any other kind.
template <class Write>
bool append_integer_id_frame(std::string& out, const dispatch::json& id, bool ok, std::size_t value_size,
                             Write write) {
  char digits[24];
  const auto id_digits = integer_id_digits(id, digits);
  if (!id_digits) return false;
  const std::size_t id_size = *id_digits;
  const std::string_view mid = ok ? kAnswerOk : kAnswerFailed;
  const std::size_t text_size = kAnswerHead.size() + id_size + mid.size() + value_size + 1;
  const auto head = util::ws_frame_head(Text, text_size);
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + head.size + text_size, [&](char* base, std::size_t) {
    char* d = base + at;
    auto put = [&d](const void* bytes, std::size_t n) {
      std::memcpy(d, bytes, n);
      d += n;
    };
    put(head.bytes.data(), head.size);
    put(kAnswerHead.data(), kAnswerHead.size());
    put(digits, id_size);
    put(mid.data(), mid.size());
    d = write(d);
    *d++ = '}';
    return static_cast<std::size_t>(d - base);
  });
  return true;
}

// The same for a value of the small kinds (util::small_json_size); false,
// with nothing written, for any other answer.
bool append_small_answer_frame(std::string& out, const dispatch::json& id, const dispatch::Reply& reply) {
  const dispatch::json& value = reply ? *reply : reply.error();
  const std::size_t value_size = util::small_json_size(value);
  if (!value_size) return false;
  return append_integer_id_frame(out, id, bool(reply), value_size,
                                 [&value](char* d) { return util::write_small_json(d, value); });
}

std::string answer_text(const dispatch::json& id, const dispatch::Reply& reply) {
  std::string text;
  append_answer_text(text, id, reply);
  return text;
}

OutFrame make_frame(Opcode op, std::string body) {
  OutFrame f;
  f.head = util::ws_frame_head(op, body.size());
  f.body = std::move(body);
  return f;
}

// Event payloads from this size on are framed around, not copied into a frame.
constexpr std::size_t kFramedAround = 16u << 10;

std::size_t frame_bytes(const OutFrame& f) {
  return f.head.size + f.lead.size() + f.body.size() + f.mid.size() + (f.kept ? f.kept->size() : 0) + f.tail.size();
}

// The frame's bytes as they go out, at the end of `out`.
void append_frame_bytes(std::string& out, const OutFrame& f) {
  out.append(reinterpret_cast<const char*>(f.head.bytes.data()), f.head.size);
  out.append(f.lead).append(f.body).append(f.mid);
  if (f.kept) out.append(*f.kept);
  out.append(f.tail);
}

}  // namespace

namespace detail {

struct WsChannel;

// A call read for the main thread: a command's, or a platform command's with
// its admission (its arguments and window in `inv`).
struct PendingCall {
  dispatch::json id;
  dispatch::Invocation inv;
  Clock::time_point arrived;  // its last bytes had arrived by then
  std::size_t size = 0;       // the bytes of its message
  std::unique_ptr<context::Admission> platform;

  // Made where it is kept, from the parts of the call as read: each part is
  // moved once, and no empty argument object is made to be replaced.
  PendingCall(Call&& call, dispatch::Caller::Kind kind, std::string_view label, std::string_view plugin_id,
              Clock::time_point arrived_at, std::size_t bytes, std::unique_ptr<context::Admission> admission)
      : id(std::move(call.id)), arrived(arrived_at), size(bytes), platform(std::move(admission)) {
    // Filled member by member: an invocation built as one aggregate is
    // cleared whole first, some two hundred bytes a call for fields that are
    // then written over.
    inv.cmd = std::move(call.cmd);
    if (!call.args_empty) inv.args = dispatch::Arguments(std::move(call.args));
    inv.caller.kind = kind;
    inv.caller.window_label.assign(label);
    // Most callers name no plugin: nothing to copy.
    if (!plugin_id.empty()) inv.caller.plugin_id.assign(plugin_id);
  }
  PendingCall(PendingCall&&) noexcept = default;
  PendingCall& operator=(PendingCall&&) noexcept = default;
};

// Answers the main thread gave together for one channel, on their way to its
// I/O thread.
struct GivenAnswers {
  std::vector<OutFrame> frames;
  int calls = 0;               // the calls they answer
  std::size_t call_bytes = 0;  // and those calls' bytes
};

// Answer groups posted to a channel's I/O thread together. Groups given
// while one is on its way join it, so a burst's answers cost that thread one
// wake-up and one handler however many groups pile up meanwhile; but only
// until the giving thread posts that thread anything else (an event, another
// answer), which a later group must not pass: the post closes it.
struct AnswerBatch {
  std::vector<GivenAnswers> groups;
  std::uint64_t era = 0;  // the closing count when it was opened
};

// What a channel shares with the threads that answer its calls. It holds the
// channel weakly, and only the I/O thread makes it strong: the channel's
// socket is never let go elsewhere.
struct ChannelLink {
  std::weak_ptr<WsChannel> channel;
  std::shared_ptr<asio::io_context> io;
  Bridge::Impl* impl = nullptr;
  // The channel's queue on the main thread, which takes its turn with the others'.
  std::shared_ptr<MainLane> lane = make_main_lane();
  // Calls handed to the main thread that have not yet run there: while any
  // is waiting, no call is answered from memory.
  std::atomic<int> earlier_calls{0};
  // Answers on their way to the I/O thread (gathered, or posted) not yet
  // queued there, counted by the posts that carry them.
  std::atomic<int> on_the_way{0};
  std::mutex mu;
  // Under mu: the batches handed over and not yet taken, in the order read.
  // A batch joins whole, so no call is moved again on its way.
  std::vector<std::vector<PendingCall>> incoming;
  // Under mu: emptied batches, their room kept for the I/O thread's next ones.
  std::vector<std::vector<PendingCall>> spare;
  bool taking = false;  // under mu: a turn of the lane will take `incoming`
  // Main thread: the batches taken from `incoming`, run up to call `next`
  // of batch `batch`.
  std::vector<std::vector<PendingCall>> running;
  std::size_t batch = 0, next = 0;
  // Under mu: the batch on its way to the I/O thread that later groups may join.
  std::shared_ptr<AnswerBatch> open_batch;
};

// Answers given on the main thread while a channel's calls run there, for
// one channel after another: they go to the I/O thread together, a group a
// post, every few calls, when the turn ends, or before anything else the
// shell sends from that thread (an event a command emits), so that they keep
// their place. Small answers are written, frame and all, one after another
// into one buffer: no buffer of their own each.
struct AnswerGroup {
  std::shared_ptr<ChannelLink> link;
  std::vector<OutFrame> frames;
  int calls = 0;               // the calls they answer
  std::size_t call_bytes = 0;  // and those calls' bytes
};

namespace {
struct AnswerGathering {
  bool active = false;
  std::vector<AnswerGroup> groups;
};
thread_local AnswerGathering t_gathering;

AnswerGroup& group_for(const std::shared_ptr<ChannelLink>& link, std::size_t call_size) {
  auto& groups = t_gathering.groups;
  if (groups.empty() || groups.back().link != link) {
    // Counted from the first answer gathered: a later call answered from
    // memory waits for the group to be queued.
    link->on_the_way.fetch_add(1, std::memory_order_relaxed);
    groups.push_back({link, {}, 0, 0});
  }
  auto& g = groups.back();
  ++g.calls;
  g.call_bytes += call_size;
  return g;
}

constexpr std::size_t kWholeFramesRoom = 1000;

// The buffer of whole frames at the end of the group.
std::string& whole_frames(AnswerGroup& g) {
  if (g.frames.empty() || !g.frames.back().whole) {
    g.frames.emplace_back();
    g.frames.back().whole = true;
    // A group's small answers fit from the start: no growing a step at a time.
    g.frames.back().body.reserve(kWholeFramesRoom);
  }
  return g.frames.back().body;
}

void gather_frame(const std::shared_ptr<ChannelLink>& link, OutFrame frame, std::size_t call_size) {
  auto& g = group_for(link, call_size);
  if (frame_bytes(frame) < kFramedAround) return append_frame_bytes(whole_frames(g), frame);
  g.frames.push_back(std::move(frame));
}

// The answer to a call that runs on the main thread, written where it is
// given: its responder holds only this, so it makes no allocation and counts
// no shared pointer, and is good only while the call runs. Given to the
// calls that the command handler answers before it returns.
struct InPlaceAnswer final : dispatch::KeptTextTaker {
  const std::shared_ptr<ChannelLink>* link;
  const dispatch::json* id;
  std::size_t size;
  bool given = false;

  InPlaceAnswer(const std::shared_ptr<ChannelLink>* l, const dispatch::json* i, std::size_t s)
      : link(l), id(i), size(s) {}

  void give(const dispatch::Reply& reply) {
    if (std::exchange(given, true)) return;
    auto& g = group_for(*link, size);
    std::string& out = whole_frames(g);
    if (append_small_answer_frame(out, *id, reply)) return;
    write_framed(g, out, [&] { append_answer_text(out, *id, reply); });
  }

  // A kept answer's text is valid JSON the writer made: it goes out as it is.
  void take(std::string_view text) override {
    if (std::exchange(given, true)) return;
    auto& g = group_for(*link, size);
    std::string& out = whole_frames(g);
    if (text.size() < kKeptInOnePass && append_integer_id_frame(out, *id, true, text.size(), [text](char* d) {
          std::memcpy(d, text.data(), text.size());
          return d + text.size();
        }))
      return;
    write_framed(g, out, [&] {
      out.append(kAnswerHead);
      append_id(out, *id);
      out.append(kAnswerOk).append(text).push_back('}');
    });
  }

 private:
  // Kept texts shorter than this are written with the frame's head in one
  // pass; any frame of that size stays well under kFramedAround.
  static constexpr std::size_t kKeptInOnePass = 8u << 10;

  // The answer's text that `write` appends to `out`, framed: written in
  // place after room for the head of a frame under 126 bytes, which a longer
  // answer widens, so that no copy of the text is made; an answer of
  // kFramedAround bytes or more gets a frame of its own.
  template <class Write>
  static void write_framed(AnswerGroup& g, std::string& out, Write write) {
    const std::size_t at = out.size();
    out.append(2, '\0');
    write();
    const std::size_t n = out.size() - at - 2;
    if (n >= kFramedAround) {
      std::string text(out, at + 2);
      out.resize(at);
      if (out.empty()) g.frames.pop_back();
      g.frames.push_back(make_frame(Text, std::move(text)));
      return;
    }
    auto head = util::ws_frame_head(Text, n);
    if (head.size > 2) out.insert(at + 2, head.size - 2, '\0');
    std::memcpy(out.data() + at, head.bytes.data(), head.size);
  }
};
}  // namespace

// The way back to a channel for an answer given off its I/O thread.
struct AnswerRoute {
  std::shared_ptr<ChannelLink> link;

  // The answer's whole frame.
  void deliver(OutFrame frame, std::size_t size) const;
  // Answers once, with the reply's text.
  dispatch::Responder responder(dispatch::json id, std::size_t size) const {
    auto once = std::make_shared<std::atomic<bool>>(false);
    return [route = *this, once, id = std::move(id), size](dispatch::Reply reply) {
      if (once->exchange(true)) return;
      route.deliver(make_frame(Text, answer_text(id, reply)), size);
    };
  }
};

void run_calls(const std::shared_ptr<ChannelLink>& link);

struct WsChannel : std::enable_shared_from_this<WsChannel> {
  std::shared_ptr<asio::io_context> io;
  tcp::socket sock;
  Bridge::Impl* impl;
  std::weak_ptr<Bridge> bridge;
  std::shared_ptr<const context::AppContext> ctx;
  ChannelPeer peer;
  std::optional<websocket::stream<tcp::socket>> handshake;

  // Reading: bytes received and not yet taken apart are rx[rx_begin, rx_end).
  // Not cleared first: a fresh channel would otherwise fault in all its pages
  // before its first read, on the way to its first answer.
  MessageBuffer rx = [] {
    MessageBuffer b;
    b.reserve(kReadChunk, 0);
    return b;
  }();
  std::size_t rx_begin = 0, rx_end = 0;
  bool reading = false;
  bool paused = false;  // a large message is being parsed aside
  // What waits for this connection; over its bound, no call is read.
  util::ConnBacklog backlog;
  bool held_back = false;
  // Held back, a channel may have no read or write of its own under way, and
  // its calls' answers hold it weakly: this keeps it until it reads again or
  // is closed, rather than letting its socket close unseen.
  std::shared_ptr<WsChannel> held_self;
  asio::steady_timer stall_watch;
  bool stall_watched = false;
  // The message being assembled: msg[0, msg_fill) holds its payload so far.
  MessageBuffer msg;
  std::size_t msg_fill = 0;
  bool in_message = false;
  bool message_is_text = false;
  // The data frame whose payload is arriving.
  std::uint64_t frame_left = 0;
  std::uint64_t frame_pos = 0;
  bool frame_fin = false;
  std::array<unsigned char, 4> mask{};

  // Writing: what `out` holds goes in the next write, as much as one batch takes.
  std::deque<OutFrame> out;
  std::vector<OutFrame> in_flight;
  std::vector<asio::const_buffer> gather;
  std::string wbuf;  // the copied bytes gather points into
  static constexpr std::size_t kBatchCopied = 256u << 10;
  std::size_t gather_at = 0;  // gather[0, gather_at) is written
  std::vector<asio::const_buffer> slice;  // the part of gather one write hands over
  static constexpr std::size_t kWriteSlice = 64u << 10;
  static constexpr int kCallsPerTurn = 16;
  bool writing = false;
  bool flush_posted = false;
  bool close_sent = false;  // nothing more is read or queued; the socket closes once written

  std::shared_ptr<ChannelLink> link = std::make_shared<ChannelLink>();
  // Calls for the main thread read in this turn of the I/O thread: handed
  // over together when the turn ends, or each time a part of a long burst
  // fills, so that the main thread starts on that part while the rest is read.
  std::vector<PendingCall> for_main;
  static constexpr std::size_t kHandOverAt = 16;

  Clock::time_point last_heard = Clock::now();
  bool ping_sent = false;
  asio::steady_timer idle;

  bool closed = false;
  bool attached = false;

  WsChannel(tcp::socket s, Bridge::Impl* i, ChannelPeer p)
      : io(i->io),
        sock(std::move(s)),
        impl(i),
        bridge(i->self),
        ctx(i->ctx),
        peer(std::move(p)),
        stall_watch(*io),
        idle(*io) {
    link->io = io;
    link->impl = impl;
  }

  void start(Request req, beast::flat_buffer leftover) {
    link->channel = weak_from_this();
    rx.reserve(leftover.size(), 0);
    rx_end = asio::buffer_copy(asio::buffer(rx.data(), rx.capacity), leftover.data());
    handshake.emplace(std::move(sock));
    handshake->set_option(websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    handshake->async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      self->sock = std::move(self->handshake->next_layer());
      self->handshake.reset();
      if (ec) return self->kill();
      self->on_accepted();
    });
  }

  void on_accepted() {
    // Writes are made at once and wait through the reactor only for room.
    beast::error_code nb;
    sock.non_blocking(true, nb);
    if (nb) return kill();
    {
      std::lock_guard lock(impl->mu);
      if (!impl->window_map.contains(peer.label) && !impl->tabs.contains(peer.label)) return kill();
      ++impl->attach_counts[peer.label];
      attached = true;
    }
    impl->sessions.push_back(weak_from_this());
    if (peer.kind == context::PageKind::App && !peer.tab) backlog.mirror_to(impl->listeners.join());
    send(json::object({{"type", "hello"}, {"version", ctx->config.version}}).dump());
    if (peer.tab) {
      // What the tab shows and runs at the start of every document.
      nlohmann::ordered_json frame{{"type", "webview"}};
      {
        std::lock_guard lock(impl->mu);
        auto it = impl->tabs.find(peer.label);
        if (it == impl->tabs.end()) return kill();
        frame["url"] = it->second.state.url;
        frame["initialization_scripts"] = it->second.state.initialization_scripts;
      }
      send(frame.dump());
    }
    watch_idle();
    process();
  }

  // ---- reading ----

  void read_some() {
    if (reading || closed || close_sent) return;
    reading = true;
    // A long payload with nothing buffered lands straight in the message.
    if (frame_left >= kReadChunk && rx_begin == rx_end) {
      // At most a chunk a read, so that no connection holds this thread long.
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left, kDirectChunk));
      sock.async_read_some(asio::buffer(msg.data() + msg_fill, want),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->reading = false;
                             if (ec) return self->kill();
                             self->last_heard = Clock::now();
                             self->unmask(self->msg.data() + self->msg_fill, n);
                             self->msg_fill += n;
                             self->frame_left -= n;
                             self->process();
                           });
      return;
    }
    if (rx_begin > 0) {
      std::memmove(rx.data(), rx.data() + rx_begin, rx_end - rx_begin);
      rx_end -= rx_begin;
      rx_begin = 0;
    }
    sock.async_read_some(asio::buffer(rx.data() + rx_end, rx.capacity - rx_end),
                         [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                           self->reading = false;
                           if (ec) return self->kill();
                           self->last_heard = Clock::now();
                           self->rx_end += n;
                           self->process();
                         });
  }

  void unmask(char* p, std::size_t n) { unmask_into(p, p, n); }

  // Writes the n bytes at `from`, unmasked, to `to` (the same place, or one
  // that does not overlap it) in one pass: a call's payload is copied out of
  // the read buffer and unmasked together, and its last few bytes take at
  // most three steps rather than one a byte.
  void unmask_into(char* to, const char* from, std::size_t n) {
    // The mask as it stands at this frame position, for four bytes and eight.
    std::uint32_t m32;
    std::memcpy(&m32, mask.data(), 4);
    if (const unsigned shift = unsigned(frame_pos & 3) * 8) m32 = (m32 >> shift) | (m32 << (32 - shift));
    const std::uint64_t m64 = (std::uint64_t(m32) << 32) | m32;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, from + i, 8);
      w ^= m64;
      std::memcpy(to + i, &w, 8);
    }
    // Every step below starts where the mask's phase is that of the start,
    // or two bytes on for the last byte after a pair.
    if (n - i >= 4) {
      std::uint32_t w;
      std::memcpy(&w, from + i, 4);
      w ^= m32;
      std::memcpy(to + i, &w, 4);
      i += 4;
    }
    if (n - i >= 2) {
      std::uint16_t w;
      std::memcpy(&w, from + i, 2);
      w ^= std::uint16_t(m32);
      std::memcpy(to + i, &w, 2);
      i += 2;
    }
    if (i < n) to[i] = static_cast<char>(from[i] ^ static_cast<char>(m32 >> ((i & 2) * 8)));
    frame_pos += n;
  }

  // Takes apart what has arrived, frame by frame, until more bytes are
  // needed, and hands the main thread the calls it read for it.
  void process() {
    take_frames();
    hand_over_to_main();
  }

  void hand_over_to_main() {
    if (for_main.empty()) return;
    hand_over(link, for_main);
    // While the main thread still holds every emptied batch, the next one
    // takes its room at once rather than growing a call at a time.
    for_main.reserve(kHandOverAt);
  }

  // Calls join the channel's calls for the main thread, in order; a turn of
  // its lane is asked for unless one is already to take them: one wake-up
  // of the main thread for however many calls come while it works.
  static void hand_over(const std::shared_ptr<ChannelLink>& to, std::vector<PendingCall>& calls) {
    to->earlier_calls.fetch_add(int(calls.size()), std::memory_order_relaxed);
    bool ask;
    {
      std::lock_guard lock(to->mu);
      to->incoming.push_back(std::move(calls));
      calls.clear();
      if (!to->spare.empty()) {
        calls = std::move(to->spare.back());
        to->spare.pop_back();
      }
      ask = !std::exchange(to->taking, true);
    }
    if (ask) post_to_lane(to->lane, [to] { run_calls(to); });
  }

  void take_frames() {
    while (!closed && !close_sent && !paused) {
      // The socket keeps what the peer sends meanwhile: it waits there, not here.
      if (!backlog.may_read()) {
        held_back = true;
        held_self = shared_from_this();
        return;
      }
      if (frame_left == 0 && frame_fin) {  // the last frame of a message is in
        message_done();
        continue;
      }
      std::size_t avail = rx_end - rx_begin;
      if (frame_left > 0) {
        if (avail == 0) return read_some();
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(avail, frame_left));
        unmask_into(msg.data() + msg_fill, rx.data() + rx_begin, n);
        rx_begin += n;
        msg_fill += n;
        frame_left -= n;
        continue;
      }
      if (avail < 2) return read_some();
      auto b0 = static_cast<unsigned char>(rx.data()[rx_begin]);
      auto b1 = static_cast<unsigned char>(rx.data()[rx_begin + 1]);
      bool fin = b0 & 0x80;
      auto op = static_cast<Opcode>(b0 & 0x0f);
      std::uint64_t len = b1 & 0x7f;
      std::size_t head = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + 4;
      // Extensions are never agreed, and a client masks every frame.
      if ((b0 & 0x70) || !(b1 & 0x80)) return fail(kProtocolError);
      if (avail < head) return read_some();
      const auto* p = reinterpret_cast<const unsigned char*>(rx.data() + rx_begin);
      if (len == 126) {
        len = (std::uint64_t(p[2]) << 8) | p[3];
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      }
      std::memcpy(mask.data(), p + head - 4, 4);
      bool control = op & 0x8;
      if (control) {
        if (!fin || len > 125 || (op != Close && op != Ping && op != Pong)) return fail(kProtocolError);
        if (avail < head + len) return read_some();
        std::string payload(rx.data() + rx_begin + head, static_cast<std::size_t>(len));
        rx_begin += head + static_cast<std::size_t>(len);
        frame_pos = 0;
        unmask(payload.data(), payload.size());
        on_control(op, std::move(payload));
        continue;
      }
      if (op != Continuation && op != Text && op != Binary) return fail(kProtocolError);
      if ((op == Continuation) != in_message) return fail(kProtocolError);
      if (len > kMaxMessage || msg_fill + len > kMaxMessage) return fail(kTooBig);
      rx_begin += head;
      if (op != Continuation) {
        in_message = true;
        message_is_text = op == Text;
        msg_fill = 0;
      }
      // The buffer takes the frame's full size now: one allocation for a
      // message sent as one frame, and the payload is written in place.
      msg.reserve(msg_fill + static_cast<std::size_t>(len), msg_fill);
      frame_left = len;
      frame_pos = 0;
      frame_fin = fin;
    }
  }

  void on_control(Opcode op, std::string payload) {
    if (op == Ping) {
      // A peer that pings without reading gets no more than the queue holds.
      if (out.size() < kMaxQueuedFrames) queue(make_frame(Pong, std::move(payload)));
      return;
    }
    if (op == Pong) {
      ping_sent = false;
      return;
    }
    // Close: answer with the peer's code (or none) and end.
    std::string body = payload.size() >= 2 ? payload.substr(0, 2) : std::string();
    queue(make_frame(Close, std::move(body)));
    close_sent = true;
  }

  void message_done() {
    in_message = false;
    frame_fin = false;
    if (!message_is_text) {  // binary messages carry no call
      msg_fill = 0;
      msg.release_if_large();
      return;
    }
    auto size = std::exchange(msg_fill, 0);
    if (size <= kParseAside) {
      std::string_view text(msg.data(), size);
      std::optional<Call> call;
      if (!util::message_json::read_checked_lean_call(text, call)) return fail(kInvalidText);
      // A tab's program may call too, only to be refused; its other frames are reports.
      if (call) {
        backlog.call_read(size, last_heard);
        dispatch(std::move(*call), last_heard, size);
      } else if (peer.tab) {
        impl->tab_report(peer.label, text);
      }
      msg.release_if_large();
      return;
    }
    // Reading stops until this message is handed on, so that the channel's
    // next message is dispatched after it, and the calls before it are
    // handed on first.
    paused = true;
    hand_over_to_main();
    // Counted as a call until its parse shows it is none.
    backlog.call_read(size, Clock::now());
    auto held = std::make_shared<MessageBuffer>(std::exchange(msg, MessageBuffer()));
    runtime::spawn_blocking([self = shared_from_this(), held, size, arrived = last_heard] {
      std::string_view text(held->data(), size);
      bool valid = util::valid_utf8(text);
      std::optional<Call> call = valid ? read_call(text) : std::nullopt;
      if (valid && !call && self->peer.tab) self->impl->tab_report(self->peer.label, text);
      *held = MessageBuffer();  // the bytes are gone before the command runs
      const bool dispatched = call && self->bridge.lock();
      if (dispatched) self->dispatch(std::move(*call), arrived, size);
      asio::post(*self->io, [self, valid, dispatched, size] {
        if (!dispatched) self->answered(size);
        if (!valid) return self->fail(kInvalidText);
        self->paused = false;
        self->process();
      });
    });
  }

  // Runs on the I/O thread or the blocking pool; touches only what does not
  // change. The call's last bytes had arrived by `arrived`; its message held
  // `size` bytes.
  void dispatch(Call&& call, Clock::time_point arrived, std::size_t size) {
    // The responder is made only for a call that needs one: an answer from
    // memory goes out without it.
    if (call.refused) return responder(std::move(call.id), size)(dispatch::error(std::move(*call.refused)));
    // A tab shows pages of anywhere: no pattern of the access table applies to it.
    if (peer.tab) return responder(std::move(call.id), size)(dispatch::error("browser tabs are admitted to no command"));
    // The application's own pages are admitted to every own command: only
    // the other calls are looked up.
    std::unique_ptr<context::Admission> platform;
    if (!context::admits_own_command(peer.kind, call.cmd)) {
      context::Caller caller{peer.kind, peer.label, peer.label, peer.origin};
      auto admission = context::admit(ctx->access_control.table, caller, call.cmd);
      if (!admission.admitted) return responder(std::move(call.id), size)(dispatch::error(admission.error));
      if (admission.platform) platform = std::make_unique<context::Admission>(std::move(admission));
    }
    const bool on_io = io->get_executor().running_in_this_thread();
    // Read on the I/O thread, a call waits in for_main for the end of this
    // turn's reading, or for a part of a long burst to fill; parsed aside,
    // it goes at once (reading waits for it meanwhile).
    // Made only off the I/O thread: a call read there builds and drops no vector.
    std::optional<std::vector<PendingCall>> aside;
    auto& into = on_io ? for_main : aside.emplace();
    const bool first = into.empty();
    if (platform) {
      // A platform command's name is in its admission.
      call.cmd = std::string_view();
      into.emplace_back(std::move(call), dispatch::Caller::Kind::App, peer.label, std::string_view(), arrived, size,
                        std::move(platform));
      return for_main_thread(into);
    }
    // An answer memory holds skips the main thread when it can go out at
    // once, read on the I/O thread: the channel's earlier calls have all run,
    // so a read sees what they wrote, and no answer of theirs is still on its
    // way here. Posted behind such an answer instead, it could fall behind a
    // later call's answer: what this thread posts joins the queue only after
    // the handler reading it ends, while the main thread's answers join at
    // once. Otherwise the call runs on the main thread like any other, where
    // memory answers it too once the channel's earlier calls have run.
    // Memory is asked by the call's name before the call is made ready for
    // the main thread: answered here, nothing of it is kept.
    if (on_io && first && link->earlier_calls.load(std::memory_order_acquire) == 0 &&
        link->on_the_way.load(std::memory_order_acquire) == 0)
      if (auto answers = impl->memory_answers.load())
        if (auto text = answers(call.cmd.view(), arrived); text && queue_memory_answer(call.id, std::move(text)))
          return answered(size);
    const auto kind = peer.kind == context::PageKind::App           ? dispatch::Caller::Kind::App
                      : peer.kind == context::PageKind::PluginAsset ? dispatch::Caller::Kind::PluginPage
                                                                    : dispatch::Caller::Kind::Preview;
    into.emplace_back(std::move(call), kind, peer.label, peer.plugin_id, arrived, size, nullptr);
    for_main_thread(into);
  }

  // Queues a successful answer with memory's text: false, with nothing
  // queued, when its id makes no text. A small one is written, frame and
  // all, at the end of the whole frames the queue ends with, so that the
  // answers of one read share a buffer and go out in one write, and its text
  // is copied at once: what memory gave is let go before the next call is
  // read, whatever its lifetime. A large one is sent from where memory keeps it.
  bool queue_memory_answer(const dispatch::json& id, std::shared_ptr<const std::string> text) {
    if (text->size() >= kFramedAround) {
      auto frame = memory_answer_frame(id, std::move(text));
      if (frame) queue(std::move(*frame));
      return bool(frame);
    }
    if (closed || close_sent) return true;  // as queue() lets an answer go
    // The frame's head and its text around memory's: a little over what it gives.
    std::string& body = whole_frames_queued(text->size() + 128);
    const std::size_t at = body.size();
    if (!append_integer_id_frame(body, id, true, text->size(), [&text](char* d) {
          std::memcpy(d, text->data(), text->size());
          return d + text->size();
        })) {
      auto frame = memory_answer_frame(id, std::move(text));
      if (!frame) {
        if (body.empty()) out.pop_back();
        return false;
      }
      append_frame_bytes(body, *frame);
    }
    queued_in_place(body.size() - at);
    return true;
  }

  // Calls read on the I/O thread go over together when this turn's reading
  // ends, or each time a part of a long burst fills; one parsed aside goes
  // at once.
  void for_main_thread(std::vector<PendingCall>& calls) {
    if (&calls != &for_main) return hand_over(link, calls);
    if (for_main.size() >= kHandOverAt) hand_over_to_main();
  }

  dispatch::Responder responder(dispatch::json id, std::size_t size) { return route().responder(std::move(id), size); }

  // Where this channel's answers given off the I/O thread go.
  AnswerRoute route() { return {link}; }

  // ---- writing (I/O thread only) ----

  // A page too slow to read loses the events that find it over its bound.
  void send(std::string text, bool droppable = false) {
    if (droppable && backlog.over_bound()) return;
    queue(make_frame(Text, std::move(text)));
  }

  // A large event: as droppable as any other.
  void send_event(std::string before, std::shared_ptr<const std::string> payload, std::string_view tail) {
    if (backlog.over_bound()) return;
    queue(framed_around(std::move(before), std::move(payload), tail));
  }

  // A call's answer is queued: one call fewer in flight.
  void answered(std::size_t size) {
    backlog.call_answered(size);
    resume_if_drained();
  }

  // Answers the main thread gave together, queued in the order given.
  void take_answers(GivenAnswers& g) {
    for (auto& f : g.frames) queue(std::move(f));
    backlog.calls_answered(g.calls, g.call_bytes);
    resume_if_drained();
  }

  void resume_if_drained() {
    if (!held_back || closed || !backlog.may_read()) return;
    held_back = false;
    asio::post(*io, [self = std::exchange(held_self, nullptr)] { self->process(); });
  }

  // Over the bound, a peer that takes nothing for the stall limit is closed.
  void watch_stall() {
    if (stall_watched || closed) return;
    auto deadline = backlog.stall_deadline();
    if (!deadline) return;
    stall_watched = true;
    stall_watch.expires_at(*deadline);
    stall_watch.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->stall_watched = false;
      if (ec || self->closed) return;
      if (self->backlog.stalled(Clock::now())) {
        diag::warn(diag::Component::shell, "closing channel {}: it took nothing of {} bytes waiting for it",
                   self->peer.label.c_str(), self->backlog.waiting_bytes());
        // Reset rather than closed in order: a close would wait in the
        // kernel behind what the peer does not take, unseen by it.
        beast::error_code ignored;
        self->sock.set_option(asio::socket_base::linger(true, 0), ignored);
        return self->kill();
      }
      self->watch_stall();
    });
  }

  void queue(OutFrame frame) {
    if (closed || close_sent) return;
    const std::size_t bytes = frame_bytes(frame);
    out.push_back(std::move(frame));
    queued_in_place(bytes);
  }

  // The buffer of whole frames at the end of the queue, which answers written
  // in place share up to about a write's slice: from kFramedAround bytes on,
  // take_batch sends it from where it is, not copied again.
  static constexpr std::size_t kWholeQueued = kWriteSlice;
  // A new one has room for `bytes` at once.
  std::string& whole_frames_queued(std::size_t bytes) {
    if (out.empty() || !out.back().whole || out.back().body.size() >= kWholeQueued) {
      auto& f = out.emplace_back();
      f.whole = true;
      f.body.reserve(std::max(bytes, kWholeFramesRoom));
    }
    return out.back().body;
  }

  // `bytes` joined the queue, in a frame of their own or written in place.
  // The backlog keeps the time only when what waits goes over its bound,
  // where its stall limit starts: below it, the clock is not read. Read for
  // every answer, it took a tenth of this thread's time in a burst of small
  // answers from memory.
  void queued_in_place(std::size_t bytes) {
    const bool may_go_over = backlog.total_bytes() + bytes > util::ConnBacklog::kMaxBytes;
    backlog.queued(bytes, may_go_over ? Clock::now() : last_heard);
    watch_stall();
    // Answers and events that arrive before the write starts share it.
    if (writing || flush_posted) return;
    flush_posted = true;
    asio::post(*io, [self = shared_from_this()] {
      self->flush_posted = false;
      self->flush();
    });
  }

  void flush() {
    if (writing || closed) return;
    if (out.empty()) {
      if (close_sent) kill();
      return;
    }
    writing = true;
    take_batch();
    write_gathered();
  }

  // Moves what `out` holds into the write in flight: the frames' small parts
  // copied one after another into one buffer, so that a burst of small
  // answers goes out in as few system calls as its bytes allow, and each
  // large part (a large event's or kept answer's payload) sent from where it
  // is, up to kMaxGather buffers and kBatchCopied copied bytes.
  void take_batch() {
    in_flight.clear();
    gather.clear();
    wbuf.clear();
    auto sent_from_place = [](std::string_view part) { return part.size() >= kFramedAround; };
    std::size_t buffers = 1, copied = 0;
    while (!out.empty()) {
      const OutFrame& f = out.front();
      std::size_t own = f.head.size + f.lead.size() + f.mid.size() + f.tail.size(), places = 0;
      for (std::string_view part : {std::string_view(f.body), f.kept ? std::string_view(*f.kept) : std::string_view()})
        if (sent_from_place(part)) places += 2;  // the part, and the copied text after it
        else own += part.size();
      if (!in_flight.empty() && (buffers + places > kMaxGather || copied + own > kBatchCopied)) break;
      buffers += places;
      copied += own;
      in_flight.push_back(std::move(out.front()));
      out.pop_front();
    }
    // Sized once: the copied text does not move while gather points into it.
    wbuf.reserve(copied);
    std::size_t from = 0;
    auto cut = [&] {
      if (wbuf.size() > from) gather.emplace_back(wbuf.data() + from, wbuf.size() - from);
      from = wbuf.size();
    };
    auto place = [&](std::string_view part) {
      if (!sent_from_place(part)) return void(wbuf.append(part));
      cut();
      gather.emplace_back(part.data(), part.size());
    };
    for (auto& f : in_flight) {
      wbuf.append(reinterpret_cast<const char*>(f.head.bytes.data()), f.head.size);
      wbuf.append(f.lead);
      place(f.body);
      wbuf.append(f.mid);
      place(f.kept ? std::string_view(*f.kept) : std::string_view());
      wbuf.append(f.tail);
    }
    cut();
    gather_at = 0;
  }

  // Hands the socket the buffers still unwritten, a slice of kWriteSlice
  // bytes per system call, for as long as it takes them at once, and the next
  // batch after a batch; it waits through the reactor only when the socket is
  // full. asio's own writes would post a completion for every call and hand
  // the socket 16 buffers at a time. The slice bounds how long one send keeps
  // a core in the kernel: on loopback the call also runs the receiving side's
  // part, and a kernel without preemption lets nothing else on that core run
  // until it returns, a terminal's reader included. A slice of one loopback
  // segment (64 KiB) keeps that short while a burst of answers reaches its
  // reader in a few large pieces, not in many small ones that each wake it.
  // After kCallsPerTurn calls the thread serves its other connections before
  // this one writes on.
  void write_gathered() {
    for (int calls = 0; calls < kCallsPerTurn; ++calls) {
      auto rest = std::span<const asio::const_buffer>(gather).subspan(gather_at);
      slice.clear();
      std::size_t bytes = 0;
      for (auto& b : rest) {
        if (bytes >= kWriteSlice) break;
        std::size_t take = std::min(b.size(), kWriteSlice - bytes);
        slice.emplace_back(b.data(), take);
        bytes += take;
      }
      beast::error_code ec;
      std::size_t n = sock.write_some(slice, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        sock.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code wait_ec) {
          if (wait_ec || self->closed) {
            self->writing = false;
            return self->kill();
          }
          self->write_gathered();
        });
        return;
      }
      if (ec) {
        writing = false;
        return kill();
      }
      backlog.written(n, Clock::now());
      resume_if_drained();
      for (; gather_at < gather.size() && n >= gather[gather_at].size(); ++gather_at) n -= gather[gather_at].size();
      if (gather_at < gather.size()) {
        gather[gather_at] += n;
        continue;
      }
      // This batch is out: the next one, if any, goes on in the same turn.
      in_flight.clear();
      if (out.empty()) {
        if (wbuf.capacity() > kBatchCopied) std::string().swap(wbuf);
        // The allocator keeps what a long backlog freed unless asked.
        if (backlog.drained_from_high()) runtime::give_back_free_memory();
        writing = false;
        if (close_sent) kill();
        return;
      }
      take_batch();
    }
    asio::post(*io, [self = shared_from_this()] {
      if (self->closed) return;
      self->write_gathered();
    });
  }

  void fail(std::uint16_t code) {
    std::string body{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    queue(make_frame(Close, std::move(body)));
    close_sent = true;
  }

  // One timer a connection: it looks at the time of the last bytes heard
  // instead of being set again for every message.
  void watch_idle() {
    idle.expires_after(kIdleCheck);
    idle.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed) return;
      auto silent = Clock::now() - self->last_heard;
      if (silent >= kSilenceLimit || (self->close_sent && silent >= kIdleCheck)) return self->kill();
      if (silent >= kPingAfter && !self->ping_sent && !self->close_sent) {
        self->ping_sent = true;
        self->queue(make_frame(Ping, std::string()));
      }
      self->watch_idle();
    });
  }

  void finish() {
    if (closed) return;
    closed = true;
    if (attached) {
      std::lock_guard lock(impl->mu);
      if (auto it = impl->attach_counts.find(peer.label); it != impl->attach_counts.end() && --it->second == 0)
        impl->attach_counts.erase(it);
    }
    backlog.mirror_to(nullptr);
    // No write is in progress once closed (writes are made at once), so what
    // waited goes now, not when the last handler lets go of the channel.
    out.clear();
    in_flight.clear();
    gather.clear();
    std::string().swap(wbuf);
    if (backlog.ended_high()) runtime::give_back_free_memory();
    beast::error_code ec;
    idle.cancel();
    stall_watch.cancel();
    // Let go after this turn: the caller may still be inside the channel.
    if (held_self) asio::post(*io, [keep = std::exchange(held_self, nullptr)] {});
  }

  void kill() {
    beast::error_code ec;
    if (handshake) {
      beast::get_lowest_layer(*handshake).close(ec);
    } else {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
    finish();
  }
};

namespace {
// Counts the posts that close the open answer batches: a batch opened before
// the last one takes no more groups.
std::atomic<std::uint64_t> g_batch_closings{0};
void close_answer_batches() { g_batch_closings.fetch_add(1, std::memory_order_relaxed); }

// Hands the answers gathered on this thread to their channels' I/O threads,
// each channel's queued there in the order given.
void hand_on_gathered_answers() {
  auto& groups = t_gathering.groups;
  if (groups.empty()) return;
  const auto era = g_batch_closings.load(std::memory_order_relaxed);
  for (auto& g : groups) {
    std::shared_ptr<AnswerBatch> posted;
    {
      std::lock_guard lock(g.link->mu);
      auto& open = g.link->open_batch;
      if (!open || open->era != era) {
        open = std::make_shared<AnswerBatch>();
        open->era = era;
        posted = open;
      }
      open->groups.push_back({std::move(g.frames), g.calls, g.call_bytes});
    }
    if (!posted) continue;
    auto& io = *g.link->io;
    asio::post(io, [link = std::move(g.link), batch = std::move(posted)] {
      std::vector<GivenAnswers> taken;
      {
        std::lock_guard lock(link->mu);
        taken.swap(batch->groups);
        if (link->open_batch == batch) link->open_batch.reset();
      }
      link->on_the_way.fetch_sub(int(taken.size()), std::memory_order_release);
      auto s = link->channel.lock();
      if (!s) return;
      const bool was_held = s->held_back;
      for (auto& given : taken) s->take_answers(given);
      // Written now, not after another pass through this thread's queue:
      // every group that had come goes out in this write, and a page that
      // sends a call for each answer it reads gets the answers a hop sooner.
      // A channel these answers let read again writes after it has read:
      // the main thread, starved of calls meanwhile, gets its next ones
      // first, and the write still follows in the queued flush.
      if (!was_held) s->flush();
    });
  }
  groups.clear();
}
}  // namespace

void AnswerRoute::deliver(OutFrame frame, std::size_t size) const {
  if (t_gathering.active) return gather_frame(link, std::move(frame), size);
  close_answer_batches();
  // Counted before the call counts as run: a later call answered from memory
  // waits for this answer to be queued.
  link->on_the_way.fetch_add(1, std::memory_order_relaxed);
  asio::post(*link->io, [link = link, frame = std::move(frame), size]() mutable {
    link->on_the_way.fetch_sub(1, std::memory_order_release);
    if (auto s = link->channel.lock()) {
      s->queue(std::move(frame));
      s->answered(size);
    }
  });
}

void flush_gathered_answers() {
  hand_on_gathered_answers();
  close_answer_batches();
}

namespace {

// Calls answered on the main thread go to the I/O thread in groups of this
// many, so that it writes their answers and reads on while the rest run.
constexpr int kCallsPerGroup = 16;
// Emptied batches kept for a channel's I/O thread to fill again.
constexpr std::size_t kSpareBatches = 8;

// Runs one call on the main thread, its answer gathered.
void run_call(const std::shared_ptr<ChannelLink>& link, PendingCall& call, const CommandHandler& handler) {
  auto* i = link->impl;
  InPlaceAnswer here{&link, &call.id, call.size};
  if (call.platform) return here.give(detail::run_platform_command(*i, *call.platform, call.inv.args.get(), call.inv.caller.window_label));
  // On the main thread the channel's earlier calls have run: an answer
  // memory holds goes out as it is kept there too, rather than being made
  // again by the handler. Without this, one call sent there in a burst
  // would send every call after it the slow way, as long as the burst
  // keeps earlier calls waiting.
  if (auto answers = i->memory_answers.load())
    if (auto text = answers(call.inv.cmd.view(), call.arrived))
      if (auto frame = memory_answer_frame(call.id, std::move(text))) return gather_frame(link, std::move(*frame), call.size);
  // The name outlives the call, for the answer to a name nobody took.
  const util::InlineText name = call.inv.cmd;
  bool taken = false;
  if (handler) {
    auto in_place = i->answered_in_place.load();
    if (in_place && in_place(name)) {
      // A command whose answer is kept hands its text to `here`.
      taken = handler(std::move(call.inv),
                      dispatch::Responder([at = &here](dispatch::Reply&& reply) { at->give(reply); }, &here));
      if (taken && !here.given) {
        // Its responder is gone with the call: nothing could answer it later.
        diag::error(diag::Component::shell, "command {} returned without its answer", name.view());
        here.give(dispatch::error("Command " + name.str() + " gave no answer"));
      }
    } else {
      taken = handler(std::move(call.inv), AnswerRoute{link}.responder(call.id, call.size));
    }
    // A command that ran where it was called leaves the call its arguments:
    // they go now, as they did when the dispatcher took them, not when the
    // calls read with this one have all run.
    call.inv.args.reset();
  }
  if (!taken) here.give(dispatch::error("Command " + name.str() + " not found"));
}

}  // namespace

// A turn of a channel's lane: its calls run in the order read, their answers
// gathered. Should another queue have a task waiting between two of them, the
// rest wait for the lane's next turn, still ahead of the channel's later
// calls: a channel's burst holds another queue's next task for no more than
// one of its calls.
void run_calls(const std::shared_ptr<ChannelLink>& link) {
  auto& l = *link;
  CommandHandler handler;
  {
    std::lock_guard lock(l.impl->mu);
    handler = l.impl->command_handler;
  }
  t_gathering.active = true;
  bool others = false;
  for (;;) {
    if (l.batch == l.running.size()) {
      // The calls run go here, off the lock; their batches' room goes back.
      for (auto& b : l.running) b.clear();
      l.batch = 0;
      l.next = 0;
      std::lock_guard lock(l.mu);
      for (auto& b : l.running)
        if (l.spare.size() < kSpareBatches) l.spare.push_back(std::move(b));
      l.running.clear();
      if (l.incoming.empty()) {
        l.taking = false;
        break;
      }
      std::swap(l.incoming, l.running);
    }
    if (others) {
      post_front_to_lane(l.lane, [link] { run_calls(link); });
      break;
    }
    int ran = 0;
    while (l.batch < l.running.size() && ran < kCallsPerGroup && !others) {
      auto& b = l.running[l.batch];
      auto& call = b[l.next];
      if (++l.next == b.size()) {
        ++l.batch;
        l.next = 0;
      }
      try {
        run_call(link, call, handler);
      } catch (const std::exception& e) {
        diag::error(diag::Component::shell, "main-thread task failed: {}", e.what());
      }
      ++ran;
      others = main_tasks_waiting() || main_quit_requested();
    }
    hand_on_gathered_answers();
    // After their answers are counted on their way: a call memory answers
    // on the I/O thread meanwhile waits for them.
    l.earlier_calls.fetch_sub(ran, std::memory_order_release);
    if (main_quit_requested()) {
      // The loop runs no further task: nor do these calls, unless it runs again.
      std::lock_guard lock(l.mu);
      l.taking = false;
      break;
    }
  }
  t_gathering.active = false;
}

}  // namespace detail

void Bridge::Impl::open_channel(tcp::socket socket, Request req, beast::flat_buffer leftover,
                                detail::ChannelPeer peer) {
  auto channel = std::make_shared<detail::WsChannel>(std::move(socket), this, std::move(peer));
  channel->start(std::move(req), std::move(leftover));
}

namespace {
// Event names are plain ASCII without quotes or escapes (valid_event_name).
constexpr std::string_view kEventHead = R"({"type":"event","name":")", kEventMid = R"(","payload":)", kEventTail = "}";
}  // namespace

void Bridge::Impl::deliver(std::optional<std::string> label, std::string_view name, std::string_view payload,
                           bool checked) {
  if (!detail::valid_event_name(name) || (!checked && !json::accept(payload))) return;
  std::string frame;
  frame.reserve(kEventHead.size() + name.size() + kEventMid.size() + payload.size() + kEventTail.size());
  frame.append(kEventHead).append(name).append(kEventMid).append(payload).append(kEventTail);
  send_frames(label, std::move(frame));
}

void Bridge::Impl::deliver_batch(std::string_view name, event_sink::BatchText payload) {
  if (payload->size() < kFramedAround) return deliver(std::nullopt, name, *payload, /*checked=*/true);
  if (!detail::valid_event_name(name)) return;
  std::string lead;
  lead.reserve(kEventHead.size() + name.size() + kEventMid.size());
  lead.append(kEventHead).append(name).append(kEventMid);
  // Every page's frame sends the one payload from where it is kept.
  detail::flush_gathered_answers();
  events_in_transit.fetch_add(payload->size(), std::memory_order_relaxed);
  asio::post(*io, [this, lead = std::move(lead), kept = std::move(payload)] {
    events_in_transit.fetch_sub(kept->size(), std::memory_order_relaxed);
    for (auto& receiver : receivers_of(std::nullopt)) receiver->send_event(lead, kept, kEventTail);
  });
}

event_sink::Uptake Bridge::Impl::uptake() const {
  auto u = listeners.uptake(util::ConnBacklog::kResumeBytes);
  // Posted and not yet queued, events would reach the channels' queues all at
  // once: the channels count as behind while that much is on its way.
  if (u == event_sink::Uptake::Room &&
      events_in_transit.load(std::memory_order_relaxed) >= util::ConnBacklog::kResumeBytes)
    return event_sink::Uptake::Behind;
  return u;
}

std::vector<std::shared_ptr<detail::WsChannel>> Bridge::Impl::receivers_of(const std::optional<std::string>& label) {
  std::erase_if(sessions, [](auto& w) { return w.expired(); });
  // Events carry chats, terminals and settings: only channels that showed
  // the token hear them, never a page the application previews or a
  // plugin's page. A tab shows pages of anywhere: the application's
  // broadcasts are not for it.
  std::vector<std::shared_ptr<detail::WsChannel>> receivers;
  for (auto& w : sessions)
    if (auto s = w.lock(); s && !s->closed && s->peer.kind == context::PageKind::App &&
                           (label ? s->peer.label == *label : !s->peer.tab))
      receivers.push_back(std::move(s));
  return receivers;
}

void Bridge::Impl::send_frames(const std::optional<std::string>& label, std::string frame) {
  detail::flush_gathered_answers();
  events_in_transit.fetch_add(frame.size(), std::memory_order_relaxed);
  asio::post(*io, [this, label, frame = std::move(frame)]() mutable {
    events_in_transit.fetch_sub(frame.size(), std::memory_order_relaxed);
    auto receivers = receivers_of(label);
    // The last receiver takes the frame itself: one page, no copy.
    for (std::size_t i = 0; i < receivers.size(); ++i)
      receivers[i]->send(i + 1 < receivers.size() ? frame : std::move(frame), true);
  });
}

void Bridge::Impl::close_sessions(const std::string& label) {
  detail::flush_gathered_answers();
  asio::post(*io, [this, label] {
    for (auto& w : sessions)
      if (auto s = w.lock(); s && s->peer.label == label) s->kill();
  });
}

void Bridge::Impl::close_all_sessions() {
  for (auto& w : sessions)
    if (auto s = w.lock()) s->kill();
  sessions.clear();
}

}  // namespace shell
