/*
 * Asks the owner of the X11 CLIPBOARD selection for its file list and turns the answer into local
 * paths. The request and reply pass through a private connection and a window made for one call,
 * and the property's bytes then go to the URI parser, which percent-decodes each accepted line.
 * Without a display, an owner or an answer in time, the result is empty.
 */
#include "platform/clipboard.hpp"

// Xlib after our headers: its Status and Bool macros would rename their types.
#include "platform/x11.hpp"
#include "util/utf8.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace platform::clipboard {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    // An escape counts only with two hex digits after it: "%2F" gives 2 * 16 + 15 = 47, a slash,
    // while "%zz" or a trailing "%4" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 && (lo = hex_value(s[i + 2])) >= 0) {
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (!line.starts_with("file://")) continue;
    line.remove_prefix(7);
    // With the scheme gone, what precedes the first slash is the host: "/tmp/a" has an empty one,
    // "localhost/tmp/a" has nine characters. The slash itself stays as the path's root.
    auto slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    auto host = line.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    paths.push_back(util::lossy_utf8(percent_decode(line.substr(slash))));
  }
  return paths;
}

std::vector<std::string> file_paths(const std::optional<std::string>& display_name,
                                    std::chrono::milliseconds timeout) {
  if (!display_name || display_name->empty()) return {};
  // A protocol error from a vanished owner is noted on the connection and dropped with it.
  auto conn = x11::open_display(display_name);
  if (!conn) return {};
  Display* dpy = conn->get();
  std::vector<std::string> paths;
  // Never mapped; it exists to be the requestor whose property receives the answer.
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  Atom uri_list = XInternAtom(dpy, "text/uri-list", False);
  Atom property = XInternAtom(dpy, "ORVANE_CLIPBOARD", False);
  if (XGetSelectionOwner(dpy, clipboard) != None) {
    XConvertSelection(dpy, clipboard, uri_list, property, win, CurrentTime);
    XFlush(dpy);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool answered = false, converted = false;
    while (!answered) {
      // Events Xlib has already queued no longer make the socket readable, so the queue is emptied
      // before each poll.
      while (!answered && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == SelectionNotify && ev.xselection.requestor == win) {
          answered = true;
          // The owner refuses the conversion by answering with no property.
          converted = ev.xselection.property != None;
        }
      }
      if (answered) break;
      // Measured afresh each round, so unrelated events cannot stretch the timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
      if (::poll(&pfd, 1, int(left.count())) <= 0) break;
    }
    if (converted) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      // The length counts 32-bit units, so 1 << 24 allows 64 MiB.
      if (XGetWindowProperty(dpy, win, property, 0, 1L << 24, True, AnyPropertyType, &type, &format,
                             &count, &after, &data) == Success &&
          data) {
        // An incremental transfer (type INCR) carries no list in this property.
        if (format == 8 && type != XInternAtom(dpy, "INCR", False))
          paths = parse_uri_list(std::string_view(reinterpret_cast<const char*>(data), count));
        XFree(data);
      }
    }
  }
  XDestroyWindow(dpy, win);
  return paths;
}

}  // namespace platform::clipboard
