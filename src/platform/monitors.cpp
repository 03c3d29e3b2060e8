#include "platform/monitors.hpp"

// Xlib after our headers: its Status and Bool macros would rename their types.
#include "platform/x11.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace platform {

util::Result<std::vector<Monitor>> list_monitors(const std::optional<std::string>& display) {
  auto conn = TRY(x11::open_display(display));
  return list_monitors(conn);
}

util::Result<std::vector<Monitor>> list_monitors(x11::Connection& conn) {
  Display* dpy = conn.get();
  std::vector<Monitor> out;
  Window root = DefaultRootWindow(dpy);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  bool randr15 = XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
                 (major > 1 || (major == 1 && minor >= 5));
  if (randr15) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
    for (int i = 0; i < n; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      Monitor mon;
      mon.id = static_cast<std::uint32_t>(m.name);
      char* text = m.name != None ? XGetAtomName(dpy, m.name) : nullptr;
      mon.name = text ? std::string(text) : std::string();
      if (text) XFree(text);
      mon.x = m.x;
      mon.y = m.y;
      mon.width = static_cast<std::uint32_t>(m.width);
      mon.height = static_cast<std::uint32_t>(m.height);
      mon.scale_factor = 1.0f;
      mon.primary = m.primary != 0;
      out.push_back(std::move(mon));
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (out.empty()) {
    Screen* screen = DefaultScreenOfDisplay(dpy);
    out.push_back({0, std::string(), 0, 0, static_cast<std::uint32_t>(WidthOfScreen(screen)),
                   static_cast<std::uint32_t>(HeightOfScreen(screen)), 1.0f, true});
  }
  TRY(conn.check());
  return out;
}

}  // namespace platform
