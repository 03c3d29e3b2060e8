/*
 * Shows a small cursor window that a client steers over a loopback HTTP channel.
 * start_control_channel publishes one channel with its port and token and sets up three threads:
 * one serves requests, one glides the window and one hides it after a silence. A POST to /cursor
 * ends in move_cursor_overlay, which shows the window or posts a glide; one to /session can hide
 * it. They meet in g_state, whose generation number lets a newer move, hide or destroy stop an
 * older glide. Moves, hides and destroys do nothing until the channel is published.
 */
#include "cu_overlay/cu_overlay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>


#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "platform/accept_loop.hpp"
#include "platform/exit_signal.hpp"
#include "platform/thread.hpp"
#include "platform/windows.hpp"
#include "util/arg_record.hpp"
#include "util/constant_time.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace cu_overlay {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct ControlChannel {
  std::string token;
  std::uint16_t port = 0;
};

// Set once, never freed: handlers on the channel's thread read it for the
// life of the process.
std::atomic<const ControlChannel*> g_channel{nullptr};
std::mutex g_start_mu;  // one start at a time; guards the handle's first setting
std::shared_ptr<platform::Windows> g_windows;
// Kept apart from the pointer because the first start may pass null: that counts as set too, and a
// later start's handle is ignored.
bool g_have_handle_slot = false;

// Guards g_clock and g_bind_failure. current_clock copies under it, so no clock function runs
// while it is held.
std::mutex g_clock_mu;
Clock g_clock;
std::optional<std::string> g_bind_failure;

// Where the overlay is and where it is heading. Each move, hide and destroy raises the generation;
// a glide keeps the number it was posted with and ends when the two differ.
struct CursorOverlayState {
  bool active = false;
  std::uint64_t generation = 0;
  // Window positions, not cursor tips: move_cursor_overlay has already taken off kTipX and kTipY.
  Point current, target;
  // Set by moves alone, so the watchdog measures the time since the last position; a /session
  // request does not renew it.
  SteadyClock::time_point last_update{};
};
std::mutex g_state_mu;
CursorOverlayState g_state;

const ControlChannel* channel() { return g_channel.load(std::memory_order_acquire); }

Clock current_clock() {
  std::lock_guard lock(g_clock_mu);
  Clock c = g_clock;
  if (!c.now) c.now = [] { return SteadyClock::now(); };
  if (!c.sleep) c.sleep = [](std::chrono::nanoseconds d) { (void)platform::sleep_unless_exiting(d); };
  return c;
}

void log_line(std::string_view text) { diag::info(diag::Component::cu_overlay, "{}", text); }

// Starts hidden, so the window does not appear before move_cursor_overlay has given it a position.
platform::WindowSpec overlay_spec() {
  platform::WindowSpec spec;
  spec.label = kWindowLabel;
  spec.url = "/cursor.html";
  spec.width = 64;
  spec.height = 64;
  spec.resizable = false;
  spec.visible = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.shadow = false;
  spec.ignore_cursor_events = true;
  return spec;
}

// An empty `visible` leaves the visibility as it is, so a glide step cannot bring back a window
// hidden meanwhile.
void place(platform::Windows& windows, Point at, std::optional<bool> visible) {
  windows.update(kWindowLabel, [&](platform::WindowState& w) {
    w.spec.x = at.x;
    w.spec.y = at.y;
    if (visible) w.spec.visible = *visible;
  });
}

// ---- glide: one runner thread, so at most one task moves the window ----

// The runner ends once the exit signal is raised, and the exit joins it.
class GlideRunner {
 public:
  GlideRunner(std::shared_ptr<platform::Windows> windows, Clock clock)
      : windows_(std::move(windows)), clock_(std::move(clock)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // A generation posted before takes the runner's first turn.
  void start() { (void)runtime::spawn_thread("cu-glide", [this] { run(); }); }
  // Overwrites a generation not yet taken, since only the newest can still match g_state. It is
  // stored before the eventfd is written, so a runner woken by the write finds it.
  void post(std::uint64_t generation) {
    {
      std::lock_guard lock(mu_);
      pending_ = generation;
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  // Looks for a posted generation before it sleeps in poll. One posted between the two leaves the
  // eventfd readable, so poll returns at once and the wake-up is not lost.
  void run() {
    for (;;) {
      std::optional<std::uint64_t> generation;
      {
        std::lock_guard lock(mu_);
        generation = std::exchange(pending_, std::nullopt);
      }
      if (platform::exit_signal::raised()) return;
      if (generation) {
        glide_cursor(*generation);
        continue;
      }
      pollfd p[2] = {{wake_, POLLIN, 0}, {platform::exit_signal::fd(), POLLIN, 0}};
      ::poll(p, 2, -1);
      // Resets the counter, without which every later poll would return at once. The descriptor is
      // non-blocking, so a wake by the exit signal alone does not hang here.
      std::uint64_t drained;
      (void)!::read(wake_, &drained, sizeof drained);
    }
  }

  // Moves the window one step per frame until the target is reached or the generation changes. The
  // lock is not held while the window is updated or the frame slept out, so moves and hides get in
  // between steps.
  void glide_cursor(std::uint64_t generation) {
    for (;;) {
      if (platform::exit_signal::raised()) return;
      Point current, target;
      {
        std::lock_guard lock(g_state_mu);
        if (g_state.generation != generation) return;  // a newer position, a hide or a destroy took over
        current = g_state.current;
        target = g_state.target;
      }
      auto next = glide_step(current, target);
      place(*windows_, next.value_or(target), std::nullopt);
      {
        std::lock_guard lock(g_state_mu);
        // Written back only for the same generation: after a hide and a fresh first position,
        // current already holds the new place.
        if (g_state.generation == generation) g_state.current = next.value_or(target);
      }
      if (!next) return;
      clock_.sleep(kFramePeriod);
    }
  }

  std::shared_ptr<platform::Windows> windows_;
  Clock clock_;
  std::mutex mu_;
  int wake_ = -1;  // kept for the process, as the runner is
  std::optional<std::uint64_t> pending_;
};

GlideRunner* g_glide = nullptr;  // made at start, lives as long as the process

// Hides the overlay when no position has come for longer than kSilenceLimit. Hiding clears active,
// so later passes do nothing until the next move.
void idle_watchdog(Clock clock) {
  for (;;) {
    if (!channel() || platform::exit_signal::raised()) return;
    bool silent;
    {
      std::lock_guard lock(g_state_mu);
      silent = g_state.active && clock.now() - g_state.last_update > kSilenceLimit;
    }
    // Called with the lock released, since hide_cursor_overlay takes g_state_mu itself and the
    // mutex is not recursive.
    if (silent) hide_cursor_overlay();
    clock.sleep(kWatchdogPeriod);
  }
}

// ---- the channel: HTTP/1.1 on its own io_context and thread ----

constexpr std::size_t kMaxHeader = 16 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for the negative values a plain char may hold.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The first Authorization value exactly as sent: the HTTP parser trims
// trailing white space from values, which would admit "Bearer <token> ".
std::optional<std::string_view> raw_authorization(std::string_view header) {
  // The first line break ends the request line, so the search for fields starts after it.
  auto line_end = header.find("\r\n");
  while (line_end != std::string_view::npos) {
    auto start = line_end + 2;
    line_end = header.find("\r\n", start);
    if (line_end == std::string_view::npos) break;
    auto line = header.substr(start, line_end - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !ascii_iequal(line.substr(0, colon), "authorization")) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return value;
  }
  return std::nullopt;
}

// The match is exact: "Bearer" in that case, one space, then the token to the last byte. Control
// characters other than tab and bytes above 0x7e are refused before the comparison.
bool bearer_accepted(std::string_view header, const std::string& token) {
  auto value = raw_authorization(header);
  if (!value) return false;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  constexpr std::string_view prefix = "Bearer ";
  if (!value->starts_with(prefix)) return false;
  auto presented = value->substr(prefix.size());
  return util::same_bytes_constant_time(presented, token);
}

// False means a body that could not be read, answered with 400. A window that could not be created
// is only logged, and the client still gets 200.
bool on_cursor(const std::string& body) {
  auto parsed = util::strict_json::parse(body);
  if (!parsed) return false;
  double x = 0, y = 0;
  namespace ar = util::arg_record;
  auto read = ar::read_record(*parsed, "CursorPayload",
                              {ar::required("x", x, util::strict_json::read_double),
                               ar::required("y", y, util::strict_json::read_double)});
  if (!read) return false;
  move_cursor_overlay(x, y);
  return true;
}

// Only active = false has an effect; true is acknowledged, and the overlay waits for the first
// position to appear.
bool on_session(const std::string& body) {
  auto parsed = util::strict_json::parse(body);
  if (!parsed) return false;
  bool active = false;
  namespace ar = util::arg_record;
  if (!ar::read_record(*parsed, "SessionPayload", {ar::flag("active", active)})) return false;
  if (!active) hide_cursor_overlay();
  return true;
}

// One connection, serving its requests in turn. Each pending operation holds a shared_ptr to the
// session, so a handler that returns without starting another lets the last reference go, which
// closes the socket.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const ControlChannel& ch) : socket_(std::move(socket)), channel_(ch) {}
  void start() { read_header(); }

 private:
  // Appends one read to in_ and calls `then` again, which looks at the buffer afresh. An error,
  // the client's close included, ends the session without an answer.
  void read_more(void (Session::*then)()) {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(chunk_), [self, then](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      self->in_.append(self->chunk_.data(), n);
      ((*self).*then)();
    });
  }

  void read_header() {
    auto end = in_.find("\r\n\r\n");
    if (end == std::string::npos) {
      // A header still unfinished past 16 KiB drops the connection unanswered.
      if (in_.size() > kMaxHeader) return;
      return read_more(&Session::read_header);
    }
    auto header = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    // A parser handles one message only, so each request on a kept connection gets a new one, with
    // its body limit set again.
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    boost::system::error_code ec;
    parser_->put(asio::buffer(header), ec);
    // The parser was given the whole header, so one that is not done by now is malformed. Refusals
    // here close the connection, as the unread body would otherwise be taken for the next request.
    if (ec || !parser_->is_header_done()) return respond(bhttp::status::bad_request, false);
    // The bearer is checked before any of the body is read.
    if (!bearer_accepted(header, channel_.token)) return respond(bhttp::status::unauthorized, false);
    read_body();
  }

  void read_body() {
    while (!parser_->is_done()) {
      if (in_.empty()) return read_more(&Session::read_body);
      boost::system::error_code ec;
      auto used = parser_->put(asio::buffer(in_), ec);
      in_.erase(0, used);
      // Nothing used means that only more bytes can help. After partial progress the loop tries
      // what is left in in_ first, and reads when that is empty.
      if (ec == bhttp::error::need_more) {
        if (used == 0) return read_more(&Session::read_body);
        continue;
      }
      if (ec) return respond(bhttp::status::bad_request, false);
    }
    route();
  }

  // Runs once the body is complete, so even a 404 can keep the connection open. Targets are
  // compared whole: "/cursor?a=1" is not found.
  void route() {
    auto& req = parser_->get();
    bool keep = req.keep_alive();
    std::string_view target(req.target().data(), req.target().size());
    bool post = req.method() == bhttp::verb::post;
    if (post && target == "/cursor")
      return respond(on_cursor(req.body()) ? bhttp::status::ok : bhttp::status::bad_request, keep);
    if (post && target == "/session")
      return respond(on_session(req.body()) ? bhttp::status::ok : bhttp::status::bad_request, keep);
    respond(bhttp::status::not_found, keep);
  }

  void respond(bhttp::status status, bool keep_alive) {
    // Shared with the completion handler, because async_write refers to the response until it has
    // been sent.
    auto res = std::make_shared<bhttp::response<bhttp::empty_body>>(status, 11);
    res->keep_alive(keep_alive);
    // Sets a Content-Length of 0, by which a client on a kept connection knows the answer has
    // ended.
    res->prepare_payload();
    auto self = shared_from_this();
    bhttp::async_write(socket_, *res, [self, res, keep_alive](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      if (!keep_alive) {
        boost::system::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
        return self->drain(0);
      }
      self->read_header();
    });
  }

  // A refused request's body stays unread: closing over it would reset the
  // connection and could cost the client the answer, so it is read and dropped.
  void drain(std::size_t so_far) {
    // The limit is 64 + 16 = 80 KiB; past it the session ends even if the client is still sending.
    if (so_far > kMaxBody + kMaxHeader) return;
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(chunk_), [self, so_far](boost::system::error_code ec, std::size_t n) {
      if (!ec) self->drain(so_far + n);
    });
  }

  tcp::socket socket_;
  // A reference is enough, as a published channel is never freed.
  const ControlChannel& channel_;
  std::array<char, 4096> chunk_{};
  // Bytes received but not yet parsed; after a request it may already hold the start of the next.
  std::string in_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
};

// io comes first so that it is destroyed last, after the acceptor, timer and descriptor that use
// it.
struct Server {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer pause{io};
  // Readable once the exit signal is raised: the loop stops then.
  asio::posix::stream_descriptor exit_watch{io};
};

// Takes over the listening socket: the acceptor closes it, or this function does if the assignment
// fails. All sessions run on this one thread, so Session needs no lock.
void serve_control_channel(int fd) {
  // Its thread owns it: the loop stops at the exit, and what it held goes with it.
  auto owned = std::make_unique<Server>();
  auto* server = owned.get();
  boost::system::error_code ec;
  server->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    diag::error(diag::Component::cu_overlay, "control channel failed: {}", ec.message());
    return;
  }
  auto hooks = std::make_shared<platform::AcceptHooks>();
  hooks->stopped = [] { return false; };
  hooks->on_socket = [](tcp::socket socket) {
    if (auto* ch = channel()) std::make_shared<Session>(std::move(socket), *ch)->start();
  };
  hooks->on_pause = [](const boost::system::error_code&) {};
  hooks->on_fatal = [](const boost::system::error_code&) {};  // an error that ends serving is dropped
  platform::accept_loop(server->acceptor, server->pause, std::chrono::milliseconds(100), hooks);
  // Watches a duplicate because the stream descriptor closes what it holds, and the exit signal's
  // own descriptor must stay open for others.
  if (int watched = ::dup(platform::exit_signal::fd()); watched >= 0) {
    server->exit_watch.assign(watched, ec);
    if (!ec)
      server->exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                    [server](const boost::system::error_code&) { server->io.stop(); });
  }
  server->io.run();
}

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

// The position one frame on, or nothing when less than one unit is left (or the distance is not a
// number); the caller then puts the window on the target itself.
std::optional<Point> glide_step(Point current, Point target) {
  double dx = target.x - current.x, dy = target.y - current.y;
  double d = std::hypot(dx, dy);
  if (!(d >= 1)) return std::nullopt;
  // The share of the distance covered in a 1/60 s frame, for a glide timed at d / 2000 s and at
  // most 0.5 s. For d = 100 that is 0.0167 / 0.05 = 1/3, a step of about 33. For d = 20 the ratio
  // is 1.67, cut to 1, so the step lands on the target. Recomputed each frame, the step stays
  // about 33 up to d = 1000 and is d / 30 beyond.
  double k = std::min((1.0 / 60.0) / std::min(d / 2000.0, 0.5), 1.0);
  return Point{current.x + dx * k, current.y + dy * k};
}

// Reaches every later move, but the glide runner and the watchdog keep the copy taken when the
// channel started.
void set_clock(Clock clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
}

namespace detail {
// While a reason is set, each start fails with it, even after a channel exists; an empty value
// lifts that.
void set_bind_failure(std::optional<std::string> reason) {
  std::lock_guard lock(g_clock_mu);
  g_bind_failure = std::move(reason);
}
}  // namespace detail

// A repeated start still binds a socket of its own before it finds the existing channel, so it can
// report a bind failure; otherwise it closes that socket and succeeds.
util::Status start_control_channel(std::shared_ptr<platform::Windows> windows, std::chrono::nanoseconds threads_after) {
  std::lock_guard start_lock(g_start_mu);
  // Done before anything can fail, so a retry after a failed start keeps the first handle.
  if (!g_have_handle_slot) {
    g_windows = std::move(windows);
    g_have_handle_slot = true;
  }
  {
    std::lock_guard lock(g_clock_mu);
    if (g_bind_failure) return util::fail("bind cursor control channel: " + *g_bind_failure);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    return util::fail("bind cursor control channel: " + errno_text(err));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return util::fail("cursor control channel addr: " + errno_text(err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return util::fail("cursor control channel nonblocking: " + errno_text(err));
  }
  if (channel()) {
    // The token and port stay those of the first channel for the process's life.
    ::close(fd);
    return {};
  }
  // The release store pairs with the acquire load in channel(): whoever sees the pointer also sees
  // the token, the port and g_windows, which is why g_windows is read without a lock.
  g_channel.store(new ControlChannel{util::new_uuid(), ntohs(addr.sin_port)}, std::memory_order_release);
  auto clock = current_clock();
  g_glide = new GlideRunner(g_windows, clock);
  auto start_threads = [fd, clock] {
    g_glide->start();
    (void)runtime::spawn_thread("cu-channel", [fd] { serve_control_channel(fd); });
    (void)runtime::spawn_thread("cu-watchdog", [clock] { idle_watchdog(clock); });
  };
  // The socket is already listening, so during a delay connections wait in the system's queue
  // until the channel thread accepts them.
  if (threads_after > std::chrono::nanoseconds::zero()) runtime::spawn_after(threads_after, std::move(start_threads));
  else start_threads();
  return {};
}

std::optional<std::string> control_url() {
  auto* ch = channel();
  if (!ch) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(ch->port);
}

std::optional<std::string> control_token() {
  auto* ch = channel();
  if (!ch) return std::nullopt;
  return ch->token;
}

// Takes the cursor tip's position. The first one after a hide places and shows the window
// directly; later ones set a new target and leave the movement to the glide runner.
void move_cursor_overlay(double x, double y) {
  if (!channel()) return;
  auto windows = g_windows;
  if (!windows) return log_line("overlay has no app handle (test mode)");
  if (!windows->get(kWindowLabel)) {
    auto created = windows->create(overlay_spec());
    // Two positions at once may both create: only a window still missing is a failure.
    if (!created && !windows->get(kWindowLabel)) log_line("create cursor overlay: " + created.error());
  }
  if (!windows->get(kWindowLabel)) return;
  bool was_active;
  std::uint64_t generation;
  Point target{x - kTipX, y - kTipY};
  auto now = current_clock().now();
  {
    std::lock_guard lock(g_state_mu);
    was_active = g_state.active;
    g_state.active = true;
    g_state.target = target;
    generation = ++g_state.generation;
    g_state.last_update = now;
    // A hidden overlay starts at its target; otherwise the next glide would set out from where it
    // was last seen.
    if (!was_active) g_state.current = target;
  }
  if (!was_active) return place(*windows, target, true);
  // Needed although the overlay counts as active: a window that had to be created again above
  // starts hidden.
  windows->update(kWindowLabel, [](platform::WindowState& w) { w.spec.visible = true; });
  g_glide->post(generation);
}

// Raises the generation before touching the window, so a running glide stops at its next check.
void hide_cursor_overlay() {
  if (!channel()) return;
  {
    std::lock_guard lock(g_state_mu);
    g_state.active = false;
    ++g_state.generation;
  }
  if (auto windows = g_windows; windows && windows->get(kWindowLabel))
    windows->update(kWindowLabel, [](platform::WindowState& w) { w.spec.visible = false; });
}

// The next move creates the window again and, with active cleared, places it without a glide.
void destroy_cursor_overlay() {
  if (!channel()) return;
  {
    std::lock_guard lock(g_state_mu);
    g_state.active = false;
    ++g_state.generation;
  }
  if (auto windows = g_windows; windows && windows->get(kWindowLabel)) (void)windows->destroy(kWindowLabel);
}

}  // namespace cu_overlay
