// The one way into the X server. Every X11 user (monitors, capture, input,
// clipboard, the window probe, the overlays) opens its connection here, so
// that Xlib's threading and its process-wide error handlers are set up once:
// Xlib's own handlers call exit(), which would end the process mid-call when
// a request fails or the server goes away.
#pragma once
#include <optional>
#include <string>

#include "util/result.hpp"

// Xlib's display type, declared here so that callers' headers need no Xlib.
struct _XDisplay;

namespace platform::x11 {

// One connection, closed with the object. Not shared between threads.
class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  _XDisplay* get() const { return dpy_; }
  const std::string& name() const { return name_; }

  // Waits until the server has handled every request sent so far, then
  // answers the first X error those requests caused, or the loss of the
  // server, as text (and forgets the error, so the next step starts clean).
  util::Status check();
  // Whether the server was lost; every later request on this connection fails.
  bool lost() const;

 private:
  friend util::Result<Connection> open_display(const std::optional<std::string>& display);
  Connection(_XDisplay* dpy, std::string name);
  void close();
  _XDisplay* dpy_ = nullptr;
  std::string name_;
};

// Opens the display named by `display`, else by DISPLAY as the environment
// overlay has it. Fails with "DISPLAY is not set" or
// "cannot open X display \"{name}\"".
util::Result<Connection> open_display(const std::optional<std::string>& display = std::nullopt);

}  // namespace platform::x11
