/*
 * Grabs keys on the X root windows and passes their presses and releases to one handler. A caller
 * queues a request under mu_, wakes the listener thread through an eventfd and blocks on a future
 * until the request is answered. While the listener runs, it alone uses the display connection.
 * The first grab opens that connection and starts the thread. When the display goes away or the
 * exit begins, the listener fails what is queued and marks the facility dead, and the next request
 * clears up before anything else.
 */
#include "platform/global_shortcut.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/exit_signal.hpp"
#include "platform/thread.hpp"
#include "platform/x11.hpp"

namespace platform::shortcut {

namespace {

// The keycode and masks are stored as they were grabbed: after a remap the keysym may lead
// elsewhere, while the ungrab has to name the old values.
struct Grabbed {
  Shortcut shortcut;
  KeyCode keycode = 0;
  std::vector<unsigned> masks;
};

struct Request {
  bool grab = true;
  Shortcut shortcut;
  std::promise<util::Status> answer;
};

unsigned mask_of_keysym(Display* dpy, KeySym sym) {
  KeyCode code = XKeysymToKeycode(dpy, sym);
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return 0;
  unsigned mask = 0;
  // The map holds eight rows of max_keypermod keycodes, one per modifier bit: a key found in row 4
  // gives 1 << 4 = 16, which is Mod2Mask. A key in no row gives 0.
  for (int mod = 0; mod < 8; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[mod * map->max_keypermod + k] == code) mask = 1u << mod;
  XFreeModifiermap(map);
  return mask;
}

// No modifier and every combination of the lock masks, without repeats.
std::vector<unsigned> lock_combinations(Display* dpy) {
  std::vector<unsigned> locks{LockMask, mask_of_keysym(dpy, XK_Num_Lock), mask_of_keysym(dpy, XK_Scroll_Lock)};
  std::vector<unsigned> out;
  // Each bit of pick selects one lock. With Num Lock on 16 and Scroll Lock unmapped (0), the eight
  // picks give 0, 2, 16, 18 and the same again, so four masks remain.
  for (unsigned pick = 0; pick < 8; ++pick) {
    unsigned m = 0;
    for (int i = 0; i < 3; ++i)
      if (pick & (1u << i)) m |= locks[i];
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

class Facility {
 public:
  // Must not be called from the handler: that runs on the listener thread, which would then wait
  // for its own answer.
  util::Status submit(bool grab, const Shortcut& shortcut) {
    std::unique_lock lock(mu_);
    if (dead_) {
      conn_.reset();
      ::close(wake_);
      dead_ = false;
    }
    // Nothing was ever grabbed without a connection: letting go needs none.
    if (!conn_ && !grab) return {};
    if (!conn_) {
      // The listener would end at once, and the exit joins what it starts.
      if (exit_signal::raised()) return util::fail("the application is exiting");
      auto opened = x11::open_display();
      if (!opened) {
        if (!reported_) fmt::print(stderr, "[shortcut] {}\n", opened.error());
        reported_ = true;
        return util::fail(opened.error());
      }
      conn_.emplace(std::move(*opened));
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (!start_process_thread("shortcuts", [this] { run(); })) {
        ::close(wake_);
        wake_ = -1;
        conn_.reset();
        return util::fail("the application is exiting");
      }
    }
    Request req{grab, shortcut, {}};
    auto answer = req.answer.get_future();
    queue_.push_back(std::move(req));
    // The listener needs mu_ to take the queue, so waiting for the answer with the lock held would
    // block both.
    lock.unlock();
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return answer.get();
  }

  void set_handler(Handler h) {
    std::lock_guard lock(handler_mu_);
    handler_ = std::move(h);
  }

 private:
  Display* dpy() { return conn_->get(); }

  // A grab holds for one window and one exact modifier state, hence the two loops. The calls
  // report no refusal themselves; callers learn of it from conn_->check().
  void grab_all(KeyCode code, const std::vector<unsigned>& masks, bool on) {
    for (int s = 0; s < ScreenCount(dpy()); ++s) {
      Window root = RootWindow(dpy(), s);
      for (unsigned m : masks) {
        if (on) XGrabKey(dpy(), code, m, root, False, GrabModeAsync, GrabModeAsync);
        else XUngrabKey(dpy(), code, m, root);
      }
    }
  }

  util::Status apply(Request& req) {
    auto it = std::find_if(grabbed_.begin(), grabbed_.end(), [&](auto& g) { return g.shortcut == req.shortcut; });
    if (!req.grab) {
      if (it == grabbed_.end()) return {};
      grab_all(it->keycode, it->masks, false);
      grabbed_.erase(it);
      return conn_->check();
    }
    if (it != grabbed_.end()) return {};
    KeyCode code = XKeysymToKeycode(dpy(), req.shortcut.keysym);
    if (code == 0) return util::fail("no key carries " + req.shortcut.text + " on the keyboard map");
    auto masks = lock_combinations(dpy());
    grab_all(code, masks, true);
    if (auto checked = conn_->check(); !checked) {
      // Whatever part of the set was granted goes back.
      grab_all(code, masks, false);
      (void)conn_->check();
      return checked;
    }
    // Recorded only after the check, so a refused grab leaves no entry.
    grabbed_.push_back({req.shortcut, code, std::move(masks)});
    return {};
  }

  // Typing remaps spare keycodes often: only a grab whose key moved is redone.
  void remapped() {
    for (auto& g : grabbed_) {
      KeyCode code = XKeysymToKeycode(dpy(), g.shortcut.keysym);
      auto masks = lock_combinations(dpy());
      if (code == g.keycode && masks == g.masks) continue;
      grab_all(g.keycode, g.masks, false);
      g.keycode = code;
      g.masks = std::move(masks);
      if (code != 0) grab_all(code, g.masks, true);
    }
    (void)conn_->check();
  }

  // Only grabbed combinations reach the root windows, so the keycode names the shortcut.
  void deliver(const XKeyEvent& ev, KeyState state) {
    // Two keysyms can sit on one key, so the loop goes on after a match.
    for (auto& g : grabbed_) {
      if (g.keycode != ev.keycode) continue;
      Handler h;
      {
        // The copy lets the handler run without the lock, so it may call set_handler itself.
        std::lock_guard lock(handler_mu_);
        h = handler_;
      }
      if (h) h(g.shortcut, state);
    }
  }

  void run() {
    for (;;) {
      // Xlib may already have read events into its own queue, where poll() on the socket would not
      // show them, so this empties it before the wait.
      while (XPending(dpy()) > 0) {
        XEvent ev;
        XNextEvent(dpy(), &ev);
        if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
          remapped();
        } else if (ev.type == KeyPress) {
          deliver(ev.xkey, KeyState::Pressed);
        } else if (ev.type == KeyRelease) {
          deliver(ev.xkey, KeyState::Released);
        }
      }
      std::deque<Request> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(queue_);
      }
      for (auto& req : batch) req.answer.set_value(apply(req));
      // Applying requests talks to the server and can leave new events in Xlib's queue, so go
      // round again before sleeping.
      if (!batch.empty()) continue;
      if (conn_->lost()) return lost("lost the connection to the X display");
      if (exit_signal::raised()) return lost("the application is exiting");
      pollfd fds[3] = {{ConnectionNumber(dpy()), POLLIN, 0}, {wake_, POLLIN, 0}, {exit_signal::fd(), POLLIN, 0}};
      ::poll(fds, 3, -1);
      std::uint64_t drained;
      (void)!::read(wake_, &drained, sizeof drained);
    }
  }

  // The server went away (or the exit began): what is queued fails, and the
  // next request opens a new connection.
  void lost(const char* why) {
    // Failing the queue and setting dead_ under one lock leaves no gap: a request is either
    // answered here or finds dead_ set.
    std::lock_guard lock(mu_);
    for (auto& req : queue_) req.answer.set_value(util::fail(why));
    queue_.clear();
    grabbed_.clear();
    dead_ = true;
  }

  std::mutex mu_;
  bool dead_ = false;
  std::optional<x11::Connection> conn_;
  int wake_ = -1;
  bool reported_ = false;
  std::deque<Request> queue_;
  std::vector<Grabbed> grabbed_;  // the thread's own
  std::mutex handler_mu_;
  Handler handler_;
};

Facility& facility() {
  static auto* f = new Facility;  // its thread may outlive static destruction
  return *f;
}

}  // namespace

util::Result<Shortcut> parse(std::string_view text) {
  std::string name(text);
  // Only the name is checked here, without a display; whether a key carries it is found out at the
  // grab.
  KeySym sym = name.empty() ? NoSymbol : XStringToKeysym(name.c_str());
  if (sym == NoSymbol) return util::fail(fmt::format("unknown key name `{}`", name));
  return Shortcut{sym, name};
}

void set_handler(Handler handler) { facility().set_handler(std::move(handler)); }
util::Status register_shortcut(const Shortcut& shortcut) { return facility().submit(true, shortcut); }
util::Status unregister_shortcut(const Shortcut& shortcut) { return facility().submit(false, shortcut); }

}  // namespace platform::shortcut
