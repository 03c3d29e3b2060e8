#include "platform/x11.hpp"

#include <X11/Xlib.h>
#include <xcb/xcb.h>
// Xlib's Status macro would rename ours.
#undef Status

#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/env.hpp"

namespace platform::x11 {

namespace {

// What the handlers learnt about one connection since its last check. The
// handlers run inside Xlib calls on whichever thread made them, so they only
// note the facts; the text is made by check(), outside Xlib's call.
struct ConnectionState {
  bool have_error = false;
  unsigned char error_code = 0;
  unsigned char request_code = 0;
  unsigned char minor_code = 0;
  bool lost = false;
};

std::mutex& states_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<Display*, ConnectionState>& states() {
  static std::unordered_map<Display*, ConnectionState> s;
  return s;
}

int on_x_error(Display* dpy, XErrorEvent* e) {
  std::lock_guard lock(states_mutex());
  auto it = states().find(dpy);
  if (it != states().end() && !it->second.have_error) {
    it->second.have_error = true;
    it->second.error_code = e->error_code;
    it->second.request_code = e->request_code;
    it->second.minor_code = e->minor_code;
  }
  return 0;
}

void mark_lost(Display* dpy) {
  std::lock_guard lock(states_mutex());
  auto it = states().find(dpy);
  if (it != states().end()) it->second.lost = true;
}

int on_io_error(Display* dpy) {
  mark_lost(dpy);
  return 0;
}

// Returning instead of exiting leaves the connection marked broken: Xlib
// answers every later request on it with a failure.
void on_io_error_exit(Display* dpy, void*) { mark_lost(dpy); }

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

std::string request_name(Display* dpy, unsigned char major, unsigned char minor) {
  if (major < 128) {
    char buf[128] = {};
    XGetErrorDatabaseText(dpy, "XRequest", std::to_string(major).c_str(), "", buf, sizeof buf);
    if (buf[0]) return buf;
  }
  return fmt::format("request {}.{}", major, minor);
}

// A few attempts, 150 ms of pauses in all: enough for a server that refused
// one connection of a burst, short enough for a call that must fail.
constexpr int kOpenAttempts = 5;
constexpr std::chrono::milliseconds kFirstOpenPause{10};

struct Refusal {
  std::string reason;
  bool lasting = false;  // a name no server can take: trying again changes nothing
};

// Whether the socket of display `number` on `host` (none or "unix": this
// machine's) takes a connection: 0, or the errno of the last way tried.
int socket_errno(const std::string& host, int number) {
  auto try_connect = [](int family, const sockaddr* addr, socklen_t len) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int err = ::connect(fd, addr, len) == 0 ? 0 : errno;
    ::close(fd);
    return err;
  };
  if (host.empty() || host == "unix") {
    int err = ENOENT;
    const std::string path = fmt::format("/tmp/.X11-unix/X{}", number);
    for (bool abstract : {true, false}) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path + (abstract ? 1 : 0), path.data(), std::min(path.size(), sizeof addr.sun_path - 2));
      socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
      err = try_connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), len);
      if (err == 0) return 0;
    }
    return err;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0) return EHOSTUNREACH;
  int err = EHOSTUNREACH;
  for (addrinfo* a = found; a; a = a->ai_next) {
    err = try_connect(a->ai_family, a->ai_addr, a->ai_addrlen);
    if (err == 0) break;
  }
  ::freeaddrinfo(found);
  return err;
}

// Why the server takes no connection. Xlib says nothing of it, so XCB (the
// transport under Xlib) tries once more on its own: a name that names no
// display or no screen of the server fails for good; a connection error is
// the socket's own errno when the socket itself cannot be reached, else the
// server's refusal of the set-up (whose words XCB prints to standard error).
Refusal why_refused(const std::string& name) {
  int screen = 0;
  xcb_connection_t* probe = xcb_connect(name.c_str(), &screen);
  const int code = xcb_connection_has_error(probe);
  xcb_disconnect(probe);
  switch (code) {
    case 0: return {"the server refused the connection and took the next", false};
    case XCB_CONN_CLOSED_PARSE_ERR: return {"not a display name", true};
    case XCB_CONN_CLOSED_INVALID_SCREEN: return {"the server has no such screen", true};
    case XCB_CONN_ERROR: break;
    default: return {fmt::format("XCB connection error {}", code), false};
  }
  char* host = nullptr;
  int number = 0;
  if (!xcb_parse_display(name.c_str(), &host, &number, &screen)) return {"not a display name", true};
  const std::string host_name = host ? host : "";
  std::free(host);
  if (int err = socket_errno(host_name, number); err != 0) {
    // A local display whose socket file is missing has no server at all.
    if (err == ENOENT && (host_name.empty() || host_name == "unix")) return {"no X server is running there", false};
    return {std::strerror(err), false};
  }
  return {"the server refused the connection", false};
}

// Closes a connection once its last handle is gone. Forgotten first: once
// closed, the address may come back for another connection.
void close_connection(Display* dpy) {
  {
    std::lock_guard lock(states_mutex());
    states().erase(dpy);
  }
  XCloseDisplay(dpy);
}

}  // namespace

bool Connection::lost() const {
  std::lock_guard lock(states_mutex());
  auto it = states().find(dpy_.get());
  return it != states().end() && it->second.lost;
}

util::Status Connection::check() {
  auto lost_text = [&] { return util::fail(fmt::format("lost the connection to X display \"{}\"", name_)); };
  if (lost()) return lost_text();
  Display* dpy = dpy_.get();
  XSync(dpy, False);
  ConnectionState state;
  {
    std::lock_guard lock(states_mutex());
    auto& s = states()[dpy];
    state = s;
    s.have_error = false;
  }
  if (state.lost) return lost_text();
  if (!state.have_error) return {};
  char text[256] = {};
  XGetErrorText(dpy, state.error_code, text, sizeof text);
  return util::fail(fmt::format("{} in {}", text, request_name(dpy, state.request_code, state.minor_code)));
}

util::Result<Connection> open_display(const std::optional<std::string>& display) {
  auto name = display ? display : env::get("DISPLAY");
  if (!name || name->empty()) return util::fail("DISPLAY is not set");
  init_once();
  Refusal refused;
  auto pause = kFirstOpenPause;
  for (int attempt = 1;; ++attempt) {
    if (Display* dpy = XOpenDisplay(name->c_str())) {
      {
        std::lock_guard lock(states_mutex());
        states()[dpy] = ConnectionState{};
      }
      XSetIOErrorExitHandler(dpy, on_io_error_exit, nullptr);
      return Connection(std::shared_ptr<Display>(dpy, close_connection), *name);
    }
    refused = why_refused(*name);
    if (refused.lasting || attempt == kOpenAttempts) break;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
  return util::fail(fmt::format("cannot open X display \"{}\": {}", *name, refused.reason));
}

}  // namespace platform::x11
