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
#include <array>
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

// A receiver marks its keyboard map stale as soon as it reads a notice of a
// change off its connection and re-reads the map at its next key, or it
// re-reads the map when it handles the notice; either way the keys it has not
// dispatched by then are translated with the map as the server has it at that
// read. A spare keycode given a new meaning while a key typed with the old one
// waits in a receiver's queue therefore types the new character, and a busy
// machine keeps a receiver from its queue for seconds.
//
// So the spare keycodes are used in two halves by turns: the keys of one run
// are typed on one half while the other half still carries the run before,
// whose late keys a re-read then still translates right. A half is given new
// meanings only once every client that received keys typed with it has read
// the map after the server handed it those keys and the notice of the later
// change to the other half, behind which those keys lie in its queue, and has
// then gone without reading the map for a while: the reads a client makes for
// the notices ahead of the keys come in a burst, and the pause shows it left
// the burst for the keys. The pause is twice as long as the receiver lately
// took to react to a change (a late reaction is remembered, halving, over
// the next few), so a receiver the processors keep waiting is given time in
// proportion. The server's stream (RECORD)
// tells which client received which key and when each read the map. Where it
// tells nothing (no RECORD, or a receiver that never reads the map), a fixed
// wait that grows with the keys typed stands in, after at most
// kReceiverReadLimit of looking for the evidence.
constexpr std::chrono::milliseconds kReceiverReadLimit{3000};
constexpr std::chrono::milliseconds kReceiverPause{50};
constexpr std::chrono::milliseconds kReceiverPauseLimit{2000};
constexpr std::chrono::milliseconds kReceiverCatchUp{250};
constexpr std::chrono::microseconds kReceiverPerKey{4000};

// Keyboard map changes and reads of every client, the key events the server
// handles and the clients it hands them to, in the server's order, as the
// RECORD extension reports them on a connection of their own.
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
    // A key comes once as the server handles it, and once more for each
    // client it goes to.
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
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

  // Waits until the server has handled `changes` keyboard map changes and
  // `keys` key events of ours, and every client that received a key after
  // our change number `since` has read the map after our last change and
  // the keys ahead of it, then paused. False when that could not be seen:
  // no client received such a key, or one did not read in time. Only the
  // reads are waited for at most kReceiverReadLimit: a receiver that read
  // is given its whole pause.
  bool wait_for_receivers(std::size_t changes, std::size_t keys, std::size_t keys_before_last_change,
                          std::size_t since) {
    auto begin = std::chrono::steady_clock::now();
    for (;;) {
      XRecordProcessReplies(data_.get());
      auto now = std::chrono::steady_clock::now();
      bool read_all = false;
      if (changes_seen_ >= changes && keys_handled_ >= keys) {
        bool any = false, all = true;
        read_all = true;
        for (auto& [id, c] : clients_) {
          if (c.keys == 0 || c.key_change < since || c.silent) continue;
          any = true;
          bool read = c.reads > 0 && c.read_change >= changes && c.handled_at_read >= keys_before_last_change;
          read_all = read_all && read;
          if (!read || now - c.read_at < pause(c)) all = false;
        }
        if (!any) return false;
        if (all) return true;
      }
      if (data_.lost()) return false;
      if (now - begin >= kReceiverReadLimit && !read_all) {
        // A receiver that never read the map in all this time would hold up
        // every later change as long.
        for (auto& [id, c] : clients_)
          if (c.keys > 0 && c.reads == 0) c.silent = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  struct Client {
    std::size_t keys = 0;        // key events handed to it
    std::size_t key_change = 0;  // our changes handled before its latest key
    std::size_t reads = 0;
    std::size_t read_change = 0;      // our changes handled before its latest read
    std::size_t handled_at_read = 0;  // keys the server had handled by then
    std::chrono::steady_clock::time_point read_at;
    Time unanswered_change = 0;  // server time of our first change since its last read
    Time lag = 0;                // how late it lately read the map after a change
    bool silent = false;  // received keys and never read the map
  };

  static std::chrono::milliseconds pause(const Client& c) {
    return std::clamp(std::chrono::milliseconds(2 * c.lag), kReceiverPause, kReceiverPauseLimit);
  }


  MapWatch(x11::Connection& control, x11::Connection data, int xkb_opcode)
      : control_(control), xkb_opcode_(xkb_opcode), data_(std::move(data)) {}

  static void on_data(XPointer closure, XRecordInterceptData* d) {
    auto* self = reinterpret_cast<MapWatch*>(closure);
    if (d->category == XRecordStartOfData) self->started_ = true;
    if (d->category == XRecordFromServer && d->data_len > 0) {
      int type = d->data[0] & 0x7f;
      if (type == KeyPress || type == KeyRelease) {
        if (d->id_base == 0) {
          ++self->keys_handled_;
        } else {
          auto& c = self->clients_[d->id_base];
          ++c.keys;
          c.key_change = self->changes_seen_;
        }
      }
    }
    if (d->category == XRecordFromClient && d->data_len > 0) {
      unsigned char major = d->data[0];
      if (major == X_ChangeKeyboardMapping) {
        ++self->changes_seen_;
        for (auto& [id, c] : self->clients_)
          if (c.unanswered_change == 0) c.unanswered_change = std::max<Time>(d->server_time, 1);
      } else if (major == X_GetKeyboardMapping ||
                 (self->xkb_opcode_ >= 0 && major == self->xkb_opcode_ && d->data[1] == X_kbGetMap)) {
        auto& c = self->clients_[d->id_base];
        if (c.unanswered_change != 0) {
          Time late = d->server_time > c.unanswered_change ? d->server_time - c.unanswered_change : 0;
          c.lag = std::max(late, c.lag / 2);
          c.unanswered_change = 0;
        }
        ++c.reads;
        c.read_change = self->changes_seen_;
        c.handled_at_read = self->keys_handled_;
        c.read_at = std::chrono::steady_clock::now();
      }
    }
    XRecordFreeData(d);
  }

  x11::Connection& control_;
  int xkb_opcode_ = -1;
  XRecordContext context_ = 0;
  std::size_t changes_seen_ = 0;
  std::size_t keys_handled_ = 0;
  std::unordered_map<XID, Client> clients_;
  bool started_ = false;
  // Last, so that it closes first: closing hands it the stream's last replies.
  x11::Connection data_;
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
    carried_.assign(spare_.size(), NoSymbol);
    std::size_t first = spare_.size() > 1 ? (spare_.size() + 1) / 2 : spare_.size();
    for (std::size_t n = 0; n < spare_.size(); ++n) halves_[n < first ? 0 : 1].push_back(n);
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
    ++halves_typed_[current_].taps;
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
  // What a half of the spare keycodes was last given to type.
  struct Typed {
    bool pending = false;     // keys typed with it may still wait in a receiver
    std::size_t change = 0;   // our changes made when it got its meanings
    std::size_t taps = 0;
  };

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

  std::size_t next_half() const { return halves_[1].empty() ? 0 : 1 - current_; }

  // Runs of text whose characters off the map fit the next half of the spare
  // keycodes, each typed after its characters were put on them.
  util::Status type_keysyms(const std::vector<std::uint32_t>& syms) {
    std::size_t i = 0;
    while (i < syms.size()) {
      std::vector<std::uint32_t> batch;
      std::size_t room = halves_[next_half()].size();
      std::size_t j = i;
      for (; j < syms.size(); ++j) {
        auto ks = syms[j];
        if (on_map(ks) || std::find(batch.begin(), batch.end(), ks) != batch.end()) continue;
        if (batch.size() == room) break;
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
    ++halves_typed_[current_].taps;
    return conn_.check();
  }

  // Puts the keysyms on the next half of the spare keycodes, on both levels
  // so that a held Shift changes nothing.
  util::Status assign(const std::vector<std::uint32_t>& batch) {
    std::size_t half = next_half();
    TRY(settle(half));
    std::vector<std::size_t> spares(halves_[half].begin(), halves_[half].begin() + std::ptrdiff_t(batch.size()));
    assigned_.clear();
    for (std::size_t n = 0; n < batch.size(); ++n) {
      carried_[spares[n]] = batch[n];
      assigned_[batch[n]] = spare_[spares[n]];
    }
    TRY(write_spares(spares));
    written_[half] = std::max(written_[half], batch.size());
    halves_typed_[half] = Typed{true, changes_sent_, 0};
    current_ = half;
    return {};
  }

  // Waits until the keys typed with the half's present meanings are no
  // longer waiting in a receiver, as far as the server's stream shows. A
  // receiver's read of the map tells only once the map changed after those
  // keys: when nothing changed since, one spare keycode is written again as
  // it is.
  util::Status settle(std::size_t half) {
    Typed& typed = halves_typed_[half];
    if (!typed.pending) return {};
    if (changes_sent_ == typed.change) {
      std::size_t spare = halves_[1 - half].empty() ? halves_[half].front() : halves_[1 - half].front();
      TRY(write_spares({spare}));
    }
    (void)conn_.check();
    bool seen = watch_ && watch_->wait_for_receivers(changes_sent_, keys_sent_, keys_before_change_, typed.change);
    if (!seen) {
      std::size_t taps = 0;
      for (auto& t : halves_typed_) taps += t.pending ? t.taps : 0;
      auto keys = std::chrono::duration_cast<std::chrono::milliseconds>(kReceiverPerKey * taps);
      std::this_thread::sleep_for(std::max(kReceiverCatchUp, keys));
    }
    typed.pending = false;
    return {};
  }

  // Writes what the given spare keycodes carry, a run of consecutive
  // keycodes in one request.
  util::Status write_spares(const std::vector<std::size_t>& spares) {
    std::size_t n = 0;
    while (n < spares.size()) {
      std::size_t end = n + 1;
      while (end < spares.size() && spare_[spares[end]] == spare_[spares[end - 1]] + 1) ++end;
      std::vector<KeySym> rows(std::size_t(per_) * (end - n), NoSymbol);
      for (std::size_t k = n; k < end; ++k) {
        auto ks = carried_[spares[k]];
        rows[(k - n) * per_] = ks;
        if (per_ > 1) rows[(k - n) * per_ + 1] = ks;
      }
      if (!watch_started_) {
        watch_started_ = true;
        watch_ = MapWatch::start(conn_);
      }
      XChangeKeyboardMapping(conn_.get(), spare_[spares[n]], per_, rows.data(), int(end - n));
      ++changes_sent_;
      keys_before_change_ = keys_sent_;
      n = end;
    }
    return conn_.check();
  }

  // Takes the older half's meanings off first: that change is the one after
  // the newer half's keys whose reads tell when they are dispatched.
  util::Status restore() {
    if (conn_.lost()) return {};
    util::Status status;
    for (std::size_t half : {1 - current_, current_}) {
      if (half >= 2 || written_[half] == 0) continue;
      if (auto settled = settle(half); !settled && status) status = settled;
      std::vector<std::size_t> spares(halves_[half].begin(), halves_[half].begin() + std::ptrdiff_t(written_[half]));
      for (auto s : spares) carried_[s] = NoSymbol;
      written_[half] = 0;
      halves_typed_[half] = Typed{};
      if (auto written = write_spares(spares); !written && status) status = written;
    }
    assigned_.clear();
    return status;
  }

  x11::Connection conn_;
  int min_ = 0, max_ = 0, per_ = 0;
  std::unordered_map<std::uint32_t, Place> places_;  // the keyboard map as the call found it
  std::vector<int> spare_;                           // keycodes that carry no keysym
  int shift_keycode_ = 0;
  std::vector<std::uint32_t> carried_;  // what each spare keycode carries now
  // Indices into spare_; the second is empty when there is only one spare.
  std::array<std::vector<std::size_t>, 2> halves_;
  std::array<std::size_t, 2> written_{};  // how many of each half's keycodes carry something
  std::array<Typed, 2> halves_typed_{};
  std::size_t current_ = 1;                          // the half the latest run was typed with
  std::unordered_map<std::uint32_t, int> assigned_;  // what the current half carries
  bool watch_started_ = false;
  std::unique_ptr<MapWatch> watch_;  // made at the first change: most calls change nothing
  std::size_t changes_sent_ = 0;
  std::size_t keys_sent_ = 0;           // key events since the watch began
  std::size_t keys_before_change_ = 0;  // of them, those sent before our latest change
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
