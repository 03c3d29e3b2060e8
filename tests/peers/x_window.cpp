// A top-level X window of a given size that names this process in
// _NET_WM_PID, as a desktop application's main window does. Usage:
// x_window WIDTH HEIGHT; prints "ready" once mapped and lives until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 20, static_cast<unsigned>(std::atoi(argv[1])),
                                   static_cast<unsigned>(std::atoi(argv[2])), 0, 0, 0);
  unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(dpy, win);
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
