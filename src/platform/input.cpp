#include "platform/input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XKB.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
// Xlib's Status macro would rename ours.
#undef Status

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::input {

std::uint32_t char_keysym(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x100) return static_cast<std::uint32_t>(c);
  return 0x01000000u + static_cast<std::uint32_t>(c);
}

namespace {

// A receiver marks its keyboard map stale as soon as it reads a MappingNotify
// off its connection, and re-reads the map at its next key; the keys it has
// not dispatched by then are translated with the new map. A spare keycode
// changed again before the receiver has dispatched the keys typed with its
// previous meaning therefore types the new character, and no request tells
// when a client has dispatched an event. So, before a spare keycode changes
// again, the server's stream is watched (RECORD) until it has handed out the
// keys typed and some client has read the map since our last change, for at
// most kReceiverReadLimit; then the receiver is given kReceiverCatchUp for
// the keys, or twice as long as its read came after the change when that is
// longer. Without RECORD only kReceiverCatchUp is waited.
constexpr std::chrono::milliseconds kReceiverReadLimit{500};
constexpr std::chrono::milliseconds kReceiverCatchUp{250};
// A long run of keys behind the change takes its receiver a while to
// dispatch, the longer the busier the processors: the catch-up grows with it.
constexpr std::chrono::microseconds kReceiverPerKey{4000};

// Keyboard map changes and reads of every client and the key events the
// server hands out, in the server's order, as the RECORD extension reports
// them on a connection of their own.
class MapWatch {
 public:
  static std::unique_ptr<MapWatch> start(x11::Connection& control) {
    Display* dpy = control.get();
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(dpy, &major, &minor)) return nullptr;
    int xkb_opcode = 0, event = 0, error = 0;
    bool xkb = XQueryExtension(dpy, "XKEYBOARD", &xkb_opcode, &event, &error);
    auto data = x11::open_display(control.name());
    if (!data) return nullptr;
    auto watch = std::unique_ptr<MapWatch>(new MapWatch(control, std::move(*data), xkb ? xkb_opcode : -1));
    XRecordRange* range = XRecordAllocRange();
    if (!range) return nullptr;
    range->core_requests.first = X_ChangeKeyboardMapping;
    range->core_requests.last = X_GetKeyboardMapping;
    range->delivered_events.first = KeyPress;
    range->delivered_events.last = KeyRelease;
    if (xkb) {
      range->ext_requests.ext_major.first = range->ext_requests.ext_major.last = static_cast<unsigned char>(xkb_opcode);
      range->ext_requests.ext_minor.first = range->ext_requests.ext_minor.last = X_kbGetMap;
    }
    XRecordClientSpec clients = XRecordAllClients;
    watch->context_ = XRecordCreateContext(dpy, XRecordFromServerTime, &clients, 1, &range, 1);
    XFree(range);
    if (!watch->context_ || !control.check()) return nullptr;
    // The data connection takes no other request while the context runs:
    // its first reply says the recording has begun.
    if (!XRecordEnableContextAsync(watch->data_.get(), watch->context_, &MapWatch::on_data,
                                   reinterpret_cast<XPointer>(watch.get())))
      return nullptr;
    auto deadline = std::chrono::steady_clock::now() + kReceiverReadLimit;
    while (!watch->started_ && std::chrono::steady_clock::now() < deadline && !watch->data_.lost()) {
      XRecordProcessReplies(watch->data_.get());
      if (!watch->started_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!watch->started_) return nullptr;
    return watch;
  }

  ~MapWatch() {
    if (!context_ || control_.lost()) return;
    XRecordDisableContext(control_.get(), context_);
    XRecordFreeContext(control_.get(), context_);
    (void)control_.check();
  }

  // Waits until the server has handled `changes` keyboard map changes of
  // ours, has handed `keys` key events to clients (the server queues
  // synthesised input, so a key may go out after a later request) and some
  // client read the map after the last change; how long that read came after
  // the change, by the server's clock (zero when none came).
  std::chrono::milliseconds wait_for_read(std::size_t changes, std::size_t keys) {
    auto deadline = std::chrono::steady_clock::now() + kReceiverReadLimit;
    for (;;) {
      XRecordProcessReplies(data_.get());
      if (changes_seen_ >= changes && read_since_change_ && keys_delivered_ >= keys)
        return std::chrono::milliseconds(read_time_ - change_time_);
      if (data_.lost() || std::chrono::steady_clock::now() >= deadline) return std::chrono::milliseconds(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  MapWatch(x11::Connection& control, x11::Connection data, int xkb_opcode)
      : control_(control), data_(std::move(data)), xkb_opcode_(xkb_opcode) {}

  static void on_data(XPointer closure, XRecordInterceptData* d) {
    auto* self = reinterpret_cast<MapWatch*>(closure);
    if (d->category == XRecordStartOfData) self->started_ = true;
    if (d->category == XRecordFromServer && d->data_len > 0) {
      int type = d->data[0] & 0x7f;
      if (type == KeyPress || type == KeyRelease) ++self->keys_delivered_;
    }
    if (d->category == XRecordFromClient && d->data_len > 0) {
      unsigned char major = d->data[0];
      if (major == X_ChangeKeyboardMapping) {
        ++self->changes_seen_;
        self->read_since_change_ = false;
        self->change_time_ = d->server_time;
      } else if (!self->read_since_change_ &&
                 (major == X_GetKeyboardMapping ||
                  (self->xkb_opcode_ >= 0 && major == self->xkb_opcode_ && d->data[1] == X_kbGetMap))) {
        self->read_since_change_ = true;
        self->read_time_ = std::max(d->server_time, self->change_time_);
      }
    }
    XRecordFreeData(d);
  }

  x11::Connection& control_;
  x11::Connection data_;
  int xkb_opcode_ = -1;
  XRecordContext context_ = 0;
  std::size_t changes_seen_ = 0;
  bool read_since_change_ = false;
  Time change_time_ = 0, read_time_ = 0;
  std::size_t keys_delivered_ = 0;
  bool started_ = false;
};

struct Place {
  int keycode = 0;
  bool shift = false;
};

class XTestDevice final : public Device {
 public:
  explicit XTestDevice(x11::Connection conn) : conn_(std::move(conn)) {}
  ~XTestDevice() override {
    (void)restore();
    watch_.reset();
  }

  util::Status load_map() {
    Display* dpy = conn_.get();
    XDisplayKeycodes(dpy, &min_, &max_);
    int count = max_ - min_ + 1;
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_), count, &per_);
    TRY(conn_.check());
    if (!syms || per_ <= 0) return util::fail("cannot read the keyboard map");
    for (int kc = min_; kc <= max_; ++kc) {
      const KeySym* row = syms + std::size_t(kc - min_) * per_;
      bool bound = false;
      for (int i = 0; i < per_; ++i) bound = bound || row[i] != NoSymbol;
      if (!bound) {
        spare_.push_back(kc);
        continue;
      }
      for (int level = 0; level < std::min(per_, 2); ++level) {
        auto ks = static_cast<std::uint32_t>(row[level]);
        if (ks == NoSymbol) continue;
        auto it = places_.find(ks);
        // the first key that carries it without Shift wins, else the first with Shift
        if (it == places_.end() || (it->second.shift && level == 0)) places_[ks] = Place{kc, level == 1};
      }
    }
    XFree(syms);
    if (auto shift = places_.find(XK_Shift_L); shift != places_.end() && !shift->second.shift)
      shift_keycode_ = shift->second.keycode;
    return {};
  }

  util::Status move_to(std::int32_t x, std::int32_t y) override {
    XTestFakeMotionEvent(conn_.get(), -1, x, y, CurrentTime);
    return conn_.check();
  }

  util::Status button(unsigned button, bool press) override {
    XTestFakeButtonEvent(conn_.get(), button, press ? True : False, CurrentTime);
    return conn_.check();
  }

  util::Status key(const Key& key, bool press) override {
    auto place = locate(key.keysym);
    if (!place) {
      if (!key.remap) return util::fail(fmt::format("no key carries {} on the keyboard map", keysym_name(key.keysym)));
      if (spare_.empty()) return util::fail("the keyboard map has no spare keycode");
      TRY(assign({key.keysym}));
      place = locate(key.keysym);
    }
    XTestFakeKeyEvent(conn_.get(), static_cast<unsigned>(place->keycode), press ? True : False, CurrentTime);
    if (watch_) ++keys_sent_;
    return conn_.check();
  }

  util::Status type(std::u32string_view text) override {
    std::vector<std::uint32_t> syms;
    syms.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') continue;
      syms.push_back(char_keysym(text[i]));
    }
    auto status = type_keysyms(syms);
    auto restored = restore();
    if (!status) return status;
    return restored;
  }

  util::Result<screen::Point> pointer() override { return screen::pointer_position(conn_); }

 private:
  static std::string keysym_name(std::uint32_t ks) {
    const char* name = XKeysymToString(ks);
    return name ? std::string(name) : fmt::format("keysym 0x{:x}", ks);
  }

  std::optional<Place> locate(std::uint32_t ks) const {
    auto it = places_.find(ks);
    if (it != places_.end() && (!it->second.shift || shift_keycode_)) return it->second;
    auto a = assigned_.find(ks);
    if (a != assigned_.end()) return Place{a->second, false};
    return std::nullopt;
  }

  bool on_map(std::uint32_t ks) const {
    auto it = places_.find(ks);
    return it != places_.end() && (!it->second.shift || shift_keycode_);
  }

  // Runs of text whose characters off the map fit the spare keycodes, each
  // typed after its characters were put on them.
  util::Status type_keysyms(const std::vector<std::uint32_t>& syms) {
    std::size_t i = 0;
    while (i < syms.size()) {
      std::vector<std::uint32_t> batch;
      std::size_t j = i;
      for (; j < syms.size(); ++j) {
        auto ks = syms[j];
        if (on_map(ks) || std::find(batch.begin(), batch.end(), ks) != batch.end()) continue;
        if (batch.size() == spare_.size()) break;
        batch.push_back(ks);
      }
      if (j == i) return util::fail(fmt::format("the keyboard map has no spare keycode for {}", keysym_name(syms[i])));
      if (!batch.empty()) TRY(assign(batch));
      for (std::size_t k = i; k < j; ++k) TRY(tap(*locate(syms[k])));
      i = j;
    }
    return {};
  }

  util::Status tap(const Place& place) {
    Display* dpy = conn_.get();
    if (place.shift) XTestFakeKeyEvent(dpy, static_cast<unsigned>(shift_keycode_), True, CurrentTime);
    XTestFakeKeyEvent(dpy, static_cast<unsigned>(place.keycode), True, CurrentTime);
    XTestFakeKeyEvent(dpy, static_cast<unsigned>(place.keycode), False, CurrentTime);
    if (place.shift) XTestFakeKeyEvent(dpy, static_cast<unsigned>(shift_keycode_), False, CurrentTime);
    if (watch_) keys_sent_ += place.shift ? 4 : 2;
    ++taps_since_change_;
    return conn_.check();
  }

  // Puts the keysyms on the first spare keycodes, on both levels so that a
  // held Shift changes nothing.
  util::Status assign(const std::vector<std::uint32_t>& batch) {
    if (changed_) catch_up();
    std::vector<std::uint32_t> by_keycode(spare_.size(), NoSymbol);
    assigned_.clear();
    for (std::size_t n = 0; n < batch.size(); ++n) {
      by_keycode[n] = batch[n];
      assigned_[batch[n]] = spare_[n];
    }
    TRY(write_spares(by_keycode, batch.size()));
    changed_ = std::max(changed_, batch.size());
    return {};
  }

  // Writes the first `count` spare keycodes, a run of consecutive keycodes in
  // one request.
  util::Status write_spares(const std::vector<std::uint32_t>& syms, std::size_t count) {
    std::size_t n = 0;
    while (n < count) {
      std::size_t end = n + 1;
      while (end < count && spare_[end] == spare_[end - 1] + 1) ++end;
      std::vector<KeySym> rows(std::size_t(per_) * (end - n), NoSymbol);
      for (std::size_t k = n; k < end; ++k) {
        if (syms[k] == NoSymbol) continue;
        rows[(k - n) * per_] = syms[k];
        if (per_ > 1) rows[(k - n) * per_ + 1] = syms[k];
      }
      if (!watch_started_) {
        watch_started_ = true;
        watch_ = MapWatch::start(conn_);
      }
      XChangeKeyboardMapping(conn_.get(), spare_[n], per_, rows.data(), int(end - n));
      ++changes_sent_;
      taps_since_change_ = 0;
      n = end;
    }
    return conn_.check();
  }

  // A receiver slow to reach the notice is likely slow with the keys behind
  // it too: the wait grows with how late its read came.
  void catch_up() {
    (void)conn_.check();
    std::chrono::milliseconds late{0};
    if (watch_) late = watch_->wait_for_read(changes_sent_, keys_sent_);
    auto keys = std::chrono::duration_cast<std::chrono::milliseconds>(kReceiverPerKey * taps_since_change_);
    std::this_thread::sleep_for(std::max({kReceiverCatchUp, 2 * late, keys}));
  }

  util::Status restore() {
    if (changed_ == 0 || conn_.lost()) return {};
    catch_up();
    std::size_t count = changed_;
    changed_ = 0;
    assigned_.clear();
    return write_spares(std::vector<std::uint32_t>(spare_.size(), NoSymbol), count);
  }

  x11::Connection conn_;
  int min_ = 0, max_ = 0, per_ = 0;
  std::unordered_map<std::uint32_t, Place> places_;  // the keyboard map as the call found it
  std::vector<int> spare_;                           // keycodes that carry no keysym
  int shift_keycode_ = 0;
  std::unordered_map<std::uint32_t, int> assigned_;  // what the spare keycodes carry now
  std::size_t changed_ = 0;                          // how many spare keycodes were written
  bool watch_started_ = false;
  std::unique_ptr<MapWatch> watch_;  // made at the first change: most calls change nothing
  std::size_t changes_sent_ = 0;
  std::size_t taps_since_change_ = 0;  // keys typed with the map as last changed
  std::size_t keys_sent_ = 0;  // key events since the watch began
};

}  // namespace

util::Result<std::unique_ptr<Device>> open_xtest(const std::optional<std::string>& display) {
  return open_xtest(TRY(x11::open_display(display)));
}

util::Result<std::unique_ptr<Device>> open_xtest(x11::Connection conn) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(conn.get(), &event_base, &error_base, &major, &minor))
    return util::fail(fmt::format("X display \"{}\" lacks the XTEST extension", conn.name()));
  auto device = std::make_unique<XTestDevice>(std::move(conn));
  TRY(device->load_map());
  return std::unique_ptr<Device>(std::move(device));
}

}  // namespace platform::input
