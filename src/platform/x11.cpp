#include "platform/x11.hpp"

#include <X11/Xlib.h>
// Xlib's Status macro would rename ours.
#undef Status

#include <fmt/format.h>

#include <mutex>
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

}  // namespace

Connection::Connection(_XDisplay* dpy, std::string name) : dpy_(dpy), name_(std::move(name)) {}

Connection::Connection(Connection&& other) noexcept : dpy_(other.dpy_), name_(std::move(other.name_)) {
  other.dpy_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    dpy_ = other.dpy_;
    name_ = std::move(other.name_);
    other.dpy_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (!dpy_) return;
  // Forgotten first: once closed, the address may come back for another connection.
  {
    std::lock_guard lock(states_mutex());
    states().erase(dpy_);
  }
  XCloseDisplay(dpy_);
  dpy_ = nullptr;
}

bool Connection::lost() const {
  std::lock_guard lock(states_mutex());
  auto it = states().find(dpy_);
  return it != states().end() && it->second.lost;
}

util::Status Connection::check() {
  auto lost_text = [&] { return util::fail(fmt::format("lost the connection to X display \"{}\"", name_)); };
  if (lost()) return lost_text();
  XSync(dpy_, False);
  ConnectionState state;
  {
    std::lock_guard lock(states_mutex());
    auto& s = states()[dpy_];
    state = s;
    s.have_error = false;
  }
  if (state.lost) return lost_text();
  if (!state.have_error) return {};
  char text[256] = {};
  XGetErrorText(dpy_, state.error_code, text, sizeof text);
  return util::fail(fmt::format("{} in {}", text, request_name(dpy_, state.request_code, state.minor_code)));
}

util::Result<Connection> open_display(const std::optional<std::string>& display) {
  auto name = display ? display : env::get("DISPLAY");
  if (!name || name->empty()) return util::fail("DISPLAY is not set");
  init_once();
  Display* dpy = XOpenDisplay(name->c_str());
  if (!dpy) return util::fail(fmt::format("cannot open X display \"{}\"", *name));
  {
    std::lock_guard lock(states_mutex());
    states()[dpy] = ConnectionState{};
  }
  XSetIOErrorExitHandler(dpy, on_io_error_exit, nullptr);
  return Connection(dpy, *name);
}

}  // namespace platform::x11
