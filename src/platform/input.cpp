#include "platform/input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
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

// A receiver re-reads the keyboard map at its first key event after a
// MappingNotify, and translates every later key with what it read then. A
// keycode changed again before the receiver has reached the keys typed with
// its previous meaning would type the new character: the receiver is given
// this long to catch up before any spare keycode changes again.
constexpr std::chrono::milliseconds kReceiverCatchUp{50};

struct Place {
  int keycode = 0;
  bool shift = false;
};

class XTestDevice final : public Device {
 public:
  explicit XTestDevice(x11::Connection conn) : conn_(std::move(conn)) {}
  ~XTestDevice() override { (void)restore(); }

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
      XChangeKeyboardMapping(conn_.get(), spare_[n], per_, rows.data(), int(end - n));
      n = end;
    }
    return conn_.check();
  }

  void catch_up() {
    (void)conn_.check();
    std::this_thread::sleep_for(kReceiverCatchUp);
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
};

}  // namespace

util::Result<std::unique_ptr<Device>> open_xtest(const std::optional<std::string>& display) {
  auto conn = TRY(x11::open_display(display));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(conn.get(), &event_base, &error_base, &major, &minor))
    return util::fail(fmt::format("X display \"{}\" lacks the XTEST extension", conn.name()));
  auto device = std::make_unique<XTestDevice>(std::move(conn));
  TRY(device->load_map());
  return std::unique_ptr<Device>(std::move(device));
}

}  // namespace platform::input
