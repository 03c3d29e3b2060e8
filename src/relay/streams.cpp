#include "relay/streams.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <random>
#include <vector>

#include "util/utf8.hpp"
#include "web/web.hpp"

namespace relay {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Upper limit for one response read and so for one HTTP data frame: a body of 200000 bytes goes
// out as three pieces of 65536 and one of 3392.
constexpr std::size_t kBodyPiece = 64 * 1024;

// Changes ASCII letters only, whatever the locale; bytes above 127 stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The character set HTTP allows in methods and header names. Empty text is refused.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Finds CR and LF among others, which would otherwise end the header line and begin a new one. Tab
// is allowed, and so are bytes above 127: the unsigned loop variable keeps them from comparing as
// negative and thus below 32.
bool has_control_byte(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return true;
  return false;
}

// Stricter than has_control_byte: bytes above 126 fail too. It filters response headers, while
// request headers get the looser check.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// A request target a request line can carry: no white space or control bytes.
bool valid_target(std::string_view path) {
  // Only the path form passes, so an empty target or a full URL is refused.
  if (!path.starts_with('/')) return false;
  for (unsigned char c : path)
    if (c <= 32 || c == 127) return false;
  return true;
}

std::string local_host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// Only the given name is lowered, so an entry in STRIPPED_HEADERS matches only if it is written in
// lower case.
bool is_stripped_header(std::string_view name) {
  auto lowered = ascii_lower(name);
  for (auto s : STRIPPED_HEADERS)
    if (lowered == s) return true;
  return false;
}

void send_frame(const std::shared_ptr<Outbound>& sender, const ClientFrame& frame, asio::any_io_executor ex,
                std::function<void(bool)> done, CancelFlag cancel) {
  auto text = write_client_frame(frame);
  if (!text) {
    // A frame that cannot be written is reported through the executor, so `done` does not run
    // inside the caller's own call.
    asio::post(ex, [done = std::move(done)] { done(false); });
    return;
  }
  sender->async_push(RelayOutbound{std::move(*text)}, std::move(ex), std::move(done), std::move(cancel));
}

// ---- HTTP ------------------------------------------------------------------

class HttpClient {
 public:
  explicit HttpClient(asio::io_context& io) : io_(io) {}
  asio::io_context& io() { return io_; }

  // Hands over the connection given back last, or null when none is idle. Ownership moves to the
  // caller, so two streams cannot share a connection. Nothing here checks that the server still
  // has it open; HttpStream::retry_fresh covers that case.
  std::unique_ptr<beast::tcp_stream> take_idle(std::uint16_t port) {
    std::lock_guard lock(mu_);
    auto& list = idle_[port];
    if (list.empty()) return nullptr;
    auto s = std::move(list.back());
    list.pop_back();
    return s;
  }
  void give_back(std::uint16_t port, std::unique_ptr<beast::tcp_stream> s) {
    std::lock_guard lock(mu_);
    idle_[port].push_back(std::move(s));
  }

 private:
  asio::io_context& io_;
  std::mutex mu_;
  std::map<std::uint16_t, std::vector<std::unique_ptr<beast::tcp_stream>>> idle_;
};

std::shared_ptr<HttpClient> make_http_client(asio::io_context& io) { return std::make_shared<HttpClient>(io); }

namespace {

// One relayed request, as a chain in which each step starts the next: write, read the header, then
// read a piece and queue it in turn. The next piece is read only after the last frame is queued,
// so a slow queue holds back the local read, and one piece buffer is enough.
class HttpStream : public StreamAbort, public std::enable_shared_from_this<HttpStream> {
 public:
  HttpStream(std::uint64_t id, std::uint16_t port, std::shared_ptr<Outbound> sender,
             std::shared_ptr<HttpClient> client, std::function<void()> done)
      : id_(id), port_(port), sender_(std::move(sender)), client_(std::move(client)), done_(std::move(done)),
        ex_(client_->io().get_executor()) {}
  // Runs when the last reference goes, including the pointer run_http_stream returned; a caller
  // that keeps that pointer delays `done`.
  ~HttpStream() override {
    if (done_) done_();
  }

  // The flag is set before the socket closes, so the handlers that then complete see it and return
  // without sending an error frame. Setting cancel_ before the queue's cancel() lets the queue
  // find this stream's push marked.
  void abort() override {
    asio::post(ex_, [self = shared_from_this()] {
      if (self->aborted_) return;
      self->aborted_ = true;
      self->cancel_->store(true);
      self->sender_->cancel();
      if (self->conn_) {
        beast::error_code ignored;
        self->conn_->socket().close(ignored);
      }
    });
  }

  void start(PendingRequest request) {
    if (aborted_) return;
    if (!request.path.starts_with('/')) return fail("请求路径无效：" + request.path);
    if (!valid_target(request.path)) return fail("本机请求失败：invalid request target");
    req_.version(11);
    // A method that is not a token becomes GET rather than failing the stream.
    req_.method_string(is_token(request.method) ? request.method : std::string("GET"));
    req_.target(request.path);
    head_only_ = req_.method() == http::verb::head;
    req_.set(http::field::host, local_host(port_));
    req_.insert("x-pallix-via", "relay");
    for (const auto& [name, value] : request.headers) {
      if (is_stripped_header(name)) continue;
      if (!is_token(name)) return fail("本机请求失败：invalid header name `" + util::lossy_utf8(name) + "`");
      if (has_control_byte(value)) return fail("本机请求失败：invalid value of header `" + name + "`");
      req_.insert(name, value);
    }
    req_.body() = std::move(request.body);
    req_.keep_alive(true);
    // Needs the final body and method, since it derives the length headers from them.
    req_.prepare_payload();
    conn_ = client_->take_idle(port_);
    reused_ = conn_ != nullptr;
    if (conn_) return write();
    connect();
  }

 private:
  void connect() {
    conn_ = std::make_unique<beast::tcp_stream>(client_->io());
    tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port_);
    conn_->async_connect(to, [self = shared_from_this()](beast::error_code ec) {
      if (self->aborted_) return;
      if (ec) return self->fail("本机请求失败：" + ec.message());
      self->write();
    });
  }

  // A kept connection the server has since closed fails on first use; such a
  // request is made once more on a fresh connection.
  bool retry_fresh() {
    if (!reused_) return false;
    reused_ = false;
    buffer_.clear();
    parser_.emplace();
    connect();
    return true;
  }

  void write() {
    parser_.emplace();
    // Lifts Beast's default limit on response bodies; the body passes through in pieces and is not
    // collected here.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD response may announce a length but carries no body; without this the parser would
    // wait for bytes that do not come.
    if (head_only_) parser_->skip(true);
    http::async_write(*conn_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->aborted_) return;
      if (ec) {
        if (self->retry_fresh()) return;
        return self->fail("本机请求失败：" + ec.message());
      }
      http::async_read_header(*self->conn_, self->buffer_, *self->parser_,
                              [self](beast::error_code ec, std::size_t n) { self->on_header(ec, n); });
    });
  }

  void on_header(beast::error_code ec, std::size_t received) {
    if (aborted_) return;
    if (ec) {
      // Once the read reports received bytes the server has begun to answer, so the request is not
      // made a second time.
      if (received == 0 && retry_fresh()) return;
      return fail("本机请求失败：" + ec.message());
    }
    client::Head head;
    head.id = id_;
    const auto& res = parser_->get();
    head.status = static_cast<std::uint16_t>(res.result_int());
    for (const auto& field : res) {
      auto name = ascii_lower(std::string_view(field.name_string().data(), field.name_string().size()));
      std::string_view value(field.value().data(), field.value().size());
      // An unsuitable response header is left out and the response goes on, whereas a bad request
      // header fails the stream in start().
      if (is_stripped_header(name) || !visible_ascii(value)) continue;
      head.headers.insert_or_assign(std::move(name), std::string(value));
    }
    send(head, [self = shared_from_this()] { self->read_piece(); });
  }

  void read_piece() {
    if (parser_->is_done()) return finish();
    auto& body = parser_->get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    http::async_read(*conn_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->aborted_) return;
      // need_buffer only says that the piece is full while more body waits, so it counts as
      // success.
      if (ec == http::error::need_buffer) ec = {};
      // The parser lowers body().size by what it stores, so the difference is the byte count:
      // 65536 - 62144 = 3392 for a short last piece.
      auto got = self->piece_.size() - self->parser_->get().body().size;
      if (ec) {
        // The broken connection must not return to the pool. Bytes that came before the error are
        // still sent, and the error frame follows them.
        self->conn_.reset();
        if (got == 0) return self->fail("读取响应失败：" + ec.message());
      }
      // The body can end without new bytes, as with a closing chunk; read_piece() then sees the
      // parser done and finishes.
      if (got == 0) return self->read_piece();
      client::Data data{self->id_, std::string(self->piece_.data(), got), std::nullopt};
      auto failed = ec;
      self->send(data, [self, failed] {
        if (failed) return self->fail("读取响应失败：" + failed.message());
        self->read_piece();
      });
    });
  }

  void finish() {
    // Only a response read to its end gets here, so the next request on this connection starts at
    // a message boundary.
    if (parser_->get().keep_alive() && conn_) client_->give_back(port_, std::move(conn_));
    send(client::Close{id_}, [] {});
  }

  void fail(std::string message) {
    conn_.reset();
    send(client::Error{id_, std::move(message)}, [] {});
  }

  // Calls `next` once the frame is queued; ends the stream when it cannot be.
  void send(const ClientFrame& frame, std::function<void()> next) {
    if (aborted_) return;
    send_frame(
        sender_, frame, ex_,
        [self = shared_from_this(), next = std::move(next)](bool queued) {
          if (self->aborted_) return;
          if (queued) next();
          else self->conn_.reset();
        },
        cancel_);
  }

  std::uint64_t id_;
  std::uint16_t port_;
  std::shared_ptr<Outbound> sender_;
  std::shared_ptr<HttpClient> client_;
  std::function<void()> done_;
  // Initialised from client_, so it has to be declared after it.
  asio::any_io_executor ex_;
  http::request<http::string_body> req_;
  bool head_only_ = false;
  bool reused_ = false;
  std::unique_ptr<beast::tcp_stream> conn_;
  // Keeps bytes read beyond the header, which the body reads take first.
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::array<char, kBodyPiece> piece_{};
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  bool aborted_ = false;
};

}  // namespace

// ---- WebSocket -------------------------------------------------------------

namespace {

// Joins a local WebSocket to the browser's queue. Each side has at most one read or pop
// outstanding and one slot for its result; pump() takes one result at a time, and that side is
// armed again only when its message has been passed on. A slow receiver therefore holds back its
// sender.
class SocketStream : public StreamAbort, public std::enable_shared_from_this<SocketStream> {
 public:
  SocketStream(asio::io_context& io, std::uint64_t id, std::uint16_t port, std::shared_ptr<Outbound> sender,
               std::shared_ptr<Inbound> inbound, std::function<void()> done)
      : io_(io), ex_(io.get_executor()), id_(id), port_(port), sender_(std::move(sender)),
        inbound_(std::move(inbound)), done_(std::move(done)), ws_(io), rng_(std::random_device{}()) {}
  ~SocketStream() override {
    if (done_) done_();
  }

  void abort() override {
    asio::post(ex_, [self = shared_from_this()] {
      if (self->ended_) return;
      self->ended_ = true;
      self->cancel_->store(true);
      self->sender_->cancel();
      self->withdraw_inbound();
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  void start(std::string path, HeaderMap headers) {
    if (!valid_target(path)) return send_last(client::Error{id_, "socket path is invalid"});
    path_ = std::move(path);
    ws_.read_message_max(web::kWsMessageMax);
    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
      req.set("x-pallix-via", "relay");
      for (const auto& [name, value] : headers) {
        auto lowered = ascii_lower(name);
        // The WebSocket library fills in its own handshake fields, and set() below would replace
        // them with the browser's.
        if (is_stripped_header(lowered) || lowered.starts_with("sec-websocket") || lowered == "origin") continue;
        if (!is_token(name) || has_control_byte(value)) continue;
        req.set(name, value);
      }
    }));
    tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port_);
    beast::get_lowest_layer(ws_).async_connect(to, [self = shared_from_this()](beast::error_code ec) {
      if (self->ended_) return;
      if (ec) return self->send_last(client::Error{self->id_, "本机 socket 连接失败：" + ec.message()});
      self->ws_.async_handshake(local_host(self->port_), self->path_, [self](beast::error_code ec) {
        if (self->ended_) return;
        if (ec) return self->send_last(client::Error{self->id_, "本机 socket 连接失败：" + ec.message()});
        self->arm_local();
        self->arm_inbound();
      });
    });
  }

 private:
  struct LocalEvent {
    beast::error_code ec;
    bool text = false;
    std::string bytes;
  };

  void arm_local() {
    ws_.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->ended_) return;
      LocalEvent event{ec, self->ws_.got_text(), beast::buffers_to_string(self->read_buffer_.data())};
      self->read_buffer_.clear();
      // One large message leaves no buffer of its size behind.
      if (self->read_buffer_.capacity() > (1u << 20)) self->read_buffer_.shrink_to_fit();
      // A read error goes through the slot as well, so a browser message being written finishes
      // before the stream closes.
      self->local_ = std::move(event);
      self->pump();
    });
  }

  void arm_inbound() {
    inbound_->async_pop(
        ex_,
        [self = shared_from_this()](std::optional<SocketInput> item) {
          if (self->ended_) return;
          self->from_browser_ = std::move(item);
          self->pump();
        },
        pop_cancel_);
  }

  // The pending pop holds the stream: withdrawn, the stream can go once its
  // last frame is queued, though the loop keeps the queue open.
  void withdraw_inbound() {
    pop_cancel_->store(true);
    inbound_->cancel();
  }

  // One event at a time; when both sides are ready, either may go first.
  void pump() {
    if (busy_ || ended_) return;
    bool local = local_.has_value(), browser = from_browser_.has_value();
    if (!local && !browser) return;
    // The random choice keeps a busy side from starving the other; the loser stays in its slot for
    // the next pump().
    if (local && browser) local = std::uniform_int_distribution<int>(0, 1)(rng_) == 0;
    busy_ = true;
    if (local) return on_local(std::exchange(local_, std::nullopt).value());
    on_browser(std::exchange(from_browser_, std::nullopt).value());
  }

  void on_local(LocalEvent event) {
    if (event.ec) return closing();
    message_ = std::move(event.bytes);
    message_text_ = event.text;
    message_sent_ = 0;
    send_piece();
  }

  // One "data" frame for the message, or the next of its pieces.
  void send_piece() {
    client::Data data{id_, {}, message_text_};
    if (message_sent_ == 0 && message_.size() <= kSocketPieceMax) {
      data.bytes = std::move(message_);
      message_sent_ = data.bytes.size();
    } else {
      auto n = std::min(kSocketPieceMax, message_.size() - message_sent_);
      data.bytes = message_.substr(message_sent_, n);
      message_sent_ += n;
      data.more = message_sent_ < message_.size();
    }
    bool more = data.more;
    send_frame(
        sender_, data, ex_,
        [self = shared_from_this(), more](bool queued) {
          if (self->ended_) return;
          if (!queued) return self->closing();
          if (more) return self->send_piece();
          self->message_.clear();
          self->message_.shrink_to_fit();
          self->busy_ = false;
          self->arm_local();
          self->pump();
        },
        cancel_);
  }

  void on_browser(std::optional<SocketInput> item) {
    if (!item) {
      // busy_ stays set during the closing handshake, so a local event that arrives meanwhile
      // waits in its slot and is dropped when the stream ends.
      ws_.async_close(websocket::close_reason{}, [self = shared_from_this()](beast::error_code) {
        if (!self->ended_) self->closing();
      });
      return;
    }
    ws_.text(item->text);
    // WebSocket text must be valid UTF-8, so bad bytes are replaced. The member out_ holds the
    // bytes because the write only refers to them until it completes.
    out_ = item->text ? util::lossy_utf8(item->bytes) : std::move(item->bytes);
    ws_.async_write(asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->ended_) return;
      if (ec) return self->closing();
      self->busy_ = false;
      self->arm_inbound();
      self->pump();
    });
  }

  void closing() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    send_last(client::Close{id_});
  }

  // The first caller wins: ended_ makes later handlers, and a later abort(), return at once. The
  // callback does nothing but hold the stream, so `done` waits until this frame is dealt with.
  void send_last(const ClientFrame& frame) {
    if (ended_) return;
    ended_ = true;
    withdraw_inbound();
    send_frame(sender_, frame, ex_, [self = shared_from_this()](bool) {}, cancel_);
  }

  asio::io_context& io_;
  asio::any_io_executor ex_;
  std::uint64_t id_;
  std::uint16_t port_;
  std::shared_ptr<Outbound> sender_;
  std::shared_ptr<Inbound> inbound_;
  std::function<void()> done_;
  websocket::stream<beast::tcp_stream> ws_;
  std::minstd_rand rng_;
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  // Separate from cancel_, so withdrawing the pop does not cancel the last frame, which is pushed
  // right after.
  CancelFlag pop_cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::string path_;
  beast::flat_buffer read_buffer_;
  std::string out_;
  std::string message_;  // the local message being sent, whole or in pieces
  bool message_text_ = true;
  std::size_t message_sent_ = 0;
  std::optional<LocalEvent> local_;
  // The outer optional says that an event waits; an empty inner one asks for the local socket to
  // be closed.
  std::optional<std::optional<SocketInput>> from_browser_;
  bool busy_ = false;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<StreamAbort> run_socket_stream(asio::io_context& io, std::uint64_t id, std::string path,
                                                     HeaderMap headers, std::uint16_t port,
                                                     std::shared_ptr<Outbound> sender,
                                                     std::shared_ptr<Inbound> inbound, std::function<void()> done) {
  auto stream = std::make_shared<SocketStream>(io, id, port, std::move(sender), std::move(inbound), std::move(done));
  asio::post(io.get_executor(), [stream, path = std::move(path), headers = std::move(headers)]() mutable {
    stream->start(std::move(path), std::move(headers));
  });
  return stream;
}

std::shared_ptr<StreamAbort> run_http_stream(std::uint64_t id, PendingRequest request, std::uint16_t port,
                                             std::shared_ptr<Outbound> sender, std::shared_ptr<HttpClient> client,
                                             std::function<void()> done) {
  // Taken before `client` is moved into the stream.
  auto ex = client->io().get_executor();
  auto stream = std::make_shared<HttpStream>(id, port, std::move(sender), std::move(client), std::move(done));
  asio::post(ex, [stream, request = std::move(request)]() mutable { stream->start(std::move(request)); });
  return stream;
}

}  // namespace relay
