// The one way into the X server. Every X11 user (monitors, capture, input,
// clipboard, the window probe, the overlays) opens its connection here, so
// that Xlib's threading and its process-wide error handlers are set up once:
// Xlib's own handlers call exit(), which would end the process mid-call when
// a request fails or the server goes away.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"

// Xlib's display type, declared here so that callers' headers need no Xlib.
struct _XDisplay;

namespace platform::x11 {

// One connection, closed with the last handle on it. Not shared between threads.
class Connection {
 public:
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

  _XDisplay* get() const { return dpy_.get(); }
  const std::string& name() const { return name_; }
  // Another handle on this same connection, for a part that keeps one of its
  // own (an input device) while the caller goes on using it.
  Connection share() const { return Connection(dpy_, name_); }

  // Waits until the server has handled every request sent so far, then
  // answers the first X error those requests caused, or the loss of the
  // server, as text (and forgets the error, so the next step starts clean).
  util::Status check();
  // Whether the server was lost; every later request on this connection fails.
  bool lost() const;

 private:
  friend util::Result<Connection> open_display(const std::optional<std::string>& display);
  Connection(std::shared_ptr<_XDisplay> dpy, std::string name) : dpy_(std::move(dpy)), name_(std::move(name)) {}
  std::shared_ptr<_XDisplay> dpy_;
  std::string name_;
};

// Opens the display named by `display`, else by DISPLAY as the environment
// overlay has it. A server refuses a connection now and then when many come
// in quick succession, and takes the next: a refused connection is tried
// again a few times, a short pause between. Fails with "DISPLAY is not set"
// or "cannot open X display \"{name}\": {reason}", the reason being what a
// last attempt learnt ("Connection refused", "not a display name", ...).
util::Result<Connection> open_display(const std::optional<std::string>& display = std::nullopt);

}  // namespace platform::x11
