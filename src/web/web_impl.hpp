// Internal to web/: the server slot, the running server and what the route
// handlers share. Only web/'s own .cpp files include this header.
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "core/event_sink.hpp"
#include "web/web.hpp"

namespace app { struct AppState; }
namespace db { class Db; }

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The running server's access token: replaced at once by a rotation, read by
// every request.
class SharedToken {
 public:
  explicit SharedToken(std::string value) : value_(std::move(value)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// Wrong pairing keys per peer address: after ten in a minute the address is
// refused for the rest of that minute, before its key is looked at. Over all
// addresses together, after thirty in a minute every wrong key is refused
// alike, so that many addresses (a network's worth, or a relay's callers)
// learn no more than three would; the right key is still compared and
// admitted, so that strangers guessing cannot lock the owner out.
class AttemptLimiter {
 public:
  static constexpr int kMaxWrong = 10;
  static constexpr int kMaxWrongOverall = 30;
  static constexpr std::int64_t kWindowMs = 60'000;
  // The address's own limit is reached.
  bool blocked(const std::string& peer, std::int64_t now);
  // Counts a wrong key against the address and against all; true when the
  // all-address limit had been reached before it.
  bool wrong(const std::string& peer, std::int64_t now);

 private:
  struct Window {
    std::int64_t start = 0;
    int wrong = 0;
  };
  std::mutex mu_;
  std::map<std::string, Window> windows_;
  Window overall_;
};

// The device ids the gate handed out whose browser has not paired yet. A
// pairing page's own follow-up requests (its icon, a reload) carry the id
// before any row exists; answering them with yet another id would leave the
// browser holding one id while its form pairs the one before, and the pairing
// would be lost once approved. Revoked ids were never handed out here, so a
// revoked browser still starts again with a new id.
class IssuedDeviceIds {
 public:
  static constexpr std::int64_t kKeepMs = 3'600'000;
  static constexpr std::size_t kMaxKept = 4096;
  void add(const std::string& id, std::int64_t now);
  bool contains(const std::string& id, std::int64_t now);
  // Paired: from here on the row speaks for the id.
  void forget(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t> issued_at_;
};

// One remote session as the event channel sees it; called from any thread.
class EventSubscriber {
 public:
  virtual ~EventSubscriber() = default;
  // A frame published: queued for the session, or dropped when the session
  // is over its bound (every event is droppable).
  virtual void offer(const std::shared_ptr<const std::string>& frame) = 0;
  virtual void shut_down() = 0;  // the server stopped
};

// The event channel: each frame built once and handed to every session,
// which queues the shared text or drops it. Nothing is kept here: what waits
// for a session is its own, counted against its bound.
class EventHub {
 public:
  using Frame = std::shared_ptr<const std::string>;
  // Drops the frame when no session listens.
  void publish(std::string frame);
  // From here on it is offered every frame.
  void subscribe(std::weak_ptr<EventSubscriber> subscriber);
  // What waits for each session, for a producer that paces itself.
  event_sink::ReceiverLevels& levels() { return levels_; }
  bool closed() const;
  void close();

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<EventSubscriber>> subscribers_;
  event_sink::ReceiverLevels levels_;
};

struct Server;

// What every route handler reaches.
struct RouteState {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<event_sink::EventEmitter> emitter;
  std::shared_ptr<WebAccess> access;
  std::shared_ptr<SharedToken> token;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<EventHub> events;
  app::AppState* app = nullptr;  // outlives the server: setup owns both
  std::string version;          // the hello's
};

struct Server : std::enable_shared_from_this<Server> {
  explicit Server(asio::io_context& io) : io(io), acceptor(io), pause(io) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  RouteState routes;
  std::uint64_t tap_id = 0;
  std::atomic<bool> closed{false};
  // Stops accepting (on the network thread) and returns once the port is
  // free; requests in progress finish.
  void close();
};

struct ServerHandle {
  std::shared_ptr<Server> server;
  WebAccessInfo info;
};

class WebAccess : public std::enable_shared_from_this<WebAccess> {
 public:
  explicit WebAccess(WebAccessOptions options);
  ~WebAccess();
  WebAccess(const WebAccess&) = delete;
  WebAccess& operator=(const WebAccess&) = delete;

  WebAccessOptions opts;
  std::mutex start_stop;  // held across a whole start or stop; taken before `slot_mu`
  std::mutex slot_mu;
  std::optional<ServerHandle> slot;
  AttemptLimiter attempts;
  IssuedDeviceIds issued;
  bool closed = false;  // under `start_stop`: the application's exit began

  // The network thread, made at the first start and kept.
  asio::io_context& io();
  // The same context, kept alive for a thread that posts into it late.
  std::shared_ptr<asio::io_context> io_owner();
  // Ends the network thread: what is left on it is never run. Later posts
  // go to a context nothing runs.
  void stop_network();

 private:
  bool network_stopped_ = false;
  std::mutex io_mu_;
  // Shared with the thread: the last session may let this object go from the
  // network thread itself, which then ends on its own. The runtime owns the
  // thread (the exit joins it); this object waits for its loop to end.
  std::shared_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::future<void> loop_ended_;
  void wait_for_loop(std::unique_lock<std::mutex>& lock);
};

// Serves one accepted connection.
void serve_connection(tcp::socket socket, RouteState routes);

// The device gate: admitted with a device id (empty when none is known), or
// refused with the page to answer.
using GateOutcome = std::variant<std::string, Response>;
GateOutcome device_gate(const RouteState& routes, const Request& req, const asio::ip::address& peer);
bool is_via_relay(const Request& req, const asio::ip::address& peer);
Response page_response(const Request& req, const std::string& html, const std::string& device_id, bool set_cookie);
Response unlock(const RouteState& routes, const Request& req, const asio::ip::address& peer);

// Content routes: the answer is handed to `done`, perhaps from another thread.
// A file is sent on `socket_fd` itself, which nothing else uses meanwhile:
// `done` then only hears whether the connection goes on.
struct FileSent {
  bool keep_alive = false;
};
using FileReply = std::variant<Response, FileSent>;
void serve_file(const RouteState& routes, const Request& req, const asio::ip::address& peer, int socket_fd,
                std::function<void(FileReply)> done);
Response serve_plugin_asset_route(const RouteState& routes, const Request& req, const asio::ip::address& peer);
Response serve_frontend(const RouteState& routes, const Request& req, const asio::ip::address& peer);

// Runs a session on an upgrade request that passed the gate and the token
// check; `token` is what a direct session was admitted with.
void start_ws_session(RouteState routes, tcp::socket socket, Request req, const asio::ip::address& peer,
                      std::string device_id, std::string token);

std::optional<std::string> header_value(const Request& req, std::string_view name);
Response text_response(const Request& req, http::status status, std::string_view body);

}  // namespace web
