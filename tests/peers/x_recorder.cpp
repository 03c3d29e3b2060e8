// An X client that covers the root window with flat colours and prints one
// JSON line for every button, motion and key event it receives (positions on
// the root, the key's keysym at level 0, the modifier state), so that a test
// reads exactly what synthesised input reached a client.
//   x_recorder [x,y,w,h,rrggbb ...]   (areas painted over a black window)
// Prints {"event":"ready"} once the window is mapped and painted.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Area {
  int x, y;
  unsigned w, h;
  unsigned long rgb;
};

void paint(Display* dpy, Window win, GC gc, const std::vector<Area>& areas) {
  for (auto& a : areas) {
    XSetForeground(dpy, gc, a.rgb);  // a 24-bit TrueColor screen: the pixel is the colour
    XFillRectangle(dpy, win, gc, a.x, a.y, a.w, a.h);
  }
  XSync(dpy, False);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Area> areas;
  for (int i = 1; i < argc; ++i) {
    Area a{};
    if (std::sscanf(argv[i], "%d,%d,%u,%u,%lx", &a.x, &a.y, &a.w, &a.h, &a.rgb) != 5) {
      std::fprintf(stderr, "bad area %s\n", argv[i]);
      return 2;
    }
    areas.push_back(a);
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  int scr = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(dpy, scr);
  attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                     KeyReleaseMask | StructureNotifyMask;
  Window win = XCreateWindow(dpy, RootWindow(dpy, scr), 0, 0, DisplayWidth(dpy, scr), DisplayHeight(dpy, scr), 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XMapRaised(dpy, win);
  bool ready = false;
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    switch (ev.type) {
      case Expose:
        if (ev.xexpose.count == 0) paint(dpy, win, gc, areas);
        if (!ready) {
          ready = true;
          std::printf("{\"event\":\"ready\"}\n");
        }
        break;
      case ButtonPress:
      case ButtonRelease:
        std::printf("{\"event\":\"%s\",\"button\":%u,\"x\":%d,\"y\":%d,\"state\":%u}\n",
                    ev.type == ButtonPress ? "press" : "release", ev.xbutton.button, ev.xbutton.x_root,
                    ev.xbutton.y_root, ev.xbutton.state);
        break;
      case MotionNotify:
        std::printf("{\"event\":\"motion\",\"x\":%d,\"y\":%d,\"state\":%u}\n", ev.xmotion.x_root,
                    ev.xmotion.y_root, ev.xmotion.state);
        break;
      case KeyPress:
      case KeyRelease: {
        KeySym ks = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(ev.xkey.keycode), 0, 0);
        const char* name = XKeysymToString(ks);
        std::printf("{\"event\":\"%s\",\"keysym\":\"%s\",\"keycode\":%u,\"state\":%u}\n",
                    ev.type == KeyPress ? "key_press" : "key_release", name ? name : "", ev.xkey.keycode,
                    ev.xkey.state);
        break;
      }
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      default:
        break;
    }
    std::fflush(stdout);
  }
}
