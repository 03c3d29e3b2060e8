/*
 * Lists the top-level windows of an X display together with the executable that owns each.
 * visible_windows walks the children of the root window, fills one WindowProbe per child and
 * passes it to collect_visible_window, which alone decides what is kept. A query that fails leaves
 * the probe at its defaults, and those make the filter skip the window.
 */
#include "plugin_host/visible_windows.hpp"

#include <filesystem>

// Xlib after our headers: its Status and Bool macros would rename their types.
#include "platform/x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace plugin_host {

bool collect_visible_window(const WindowProbe& w, std::vector<VisibleWindow>& windows) {
  if (!w.viewable || w.pid == 0) return true;
  std::error_code ec;
  // The link names the running executable. It cannot be read once the process is gone or when
  // access is denied, and the window is then skipped without an error.
  auto image = std::filesystem::read_symlink("/proc/" + std::to_string(w.pid) + "/exe", ec);
  if (ec) return true;
  if (!w.have_rect || w.right <= w.left || w.bottom <= w.top) return true;
  windows.push_back({image.string(), w.left, w.top, w.right - w.left, w.bottom - w.top});
  return true;
}

namespace {

std::uint32_t window_pid(Display* dpy, Window win, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::uint32_t pid = 0;
  // Xlib delivers format 32 items as unsigned long even where long has 64 bits, hence the cast
  // before narrowing. A missing property or one of another type leaves the pid at 0.
  if (XGetWindowProperty(dpy, win, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && type == XA_CARDINAL && format == 32 && count == 1)
    pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

}  // namespace

util::Result<std::vector<VisibleWindow>> visible_windows(const std::optional<std::string>& display) {
  std::vector<VisibleWindow> out;
  auto conn = platform::x11::open_display(display);
  if (!conn) return util::fail(conn.error());
  // A window may vanish between listing and asking about it: its error is
  // noted on the connection and dropped with it.
  Display* dpy = conn->get();
  Window root = DefaultRootWindow(dpy);
  Window root_ret = 0, parent_ret = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  if (XQueryTree(dpy, root, &root_ret, &parent_ret, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes attrs;
      WindowProbe probe;
      if (XGetWindowAttributes(dpy, children[i], &attrs)) {
        probe.viewable = attrs.map_state == IsViewable;
        int rx = 0, ry = 0;
        Window child = 0;
        // Asks where the window's own origin lies on the root window. An origin at 100,50 with a
        // size of 800x600 gives right 900 and bottom 650.
        if (XTranslateCoordinates(dpy, children[i], root, 0, 0, &rx, &ry, &child)) {
          probe.have_rect = true;
          probe.left = rx;
          probe.top = ry;
          probe.right = rx + attrs.width;
          probe.bottom = ry + attrs.height;
        }
      }
      // The filter drops windows that are not viewable anyway, so their pid is not requested.
      if (probe.viewable) probe.pid = window_pid(dpy, children[i], pid_atom);
      collect_visible_window(probe, out);
    }
    if (children) XFree(children);
  } else {
    return util::fail("cannot list the windows of the display");
  }
  return out;
}

}  // namespace plugin_host
