// Escape while computer use is active, with real key presses from XTest on
// Xvfb, the recording X client as the program that must not see them, and
// the commands as the front end calls them over the shell bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "computer_use/escape.hpp"
#include "computer_use/input.hpp"
#include "core/event_sink.hpp"
#include "platform/global_shortcut.hpp"
#include "platform/input.hpp"
#include "support/desk_bridge.hpp"
#include "support/peers.hpp"
#include "platform/x11.hpp"
#include "x_peers.hpp"

// last: its macros rename the types of headers after it
#include <X11/Xlib.h>
#undef Status

namespace {

using namespace std::chrono_literals;
// X matches a key grab against the exact modifier state, and Caps Lock and Num Lock count as
// modifiers, which is why the tests press them too.
constexpr std::uint32_t kEscapeSym = 0xff1b, kCapsLockSym = 0xffe5, kNumLockSym = 0xff7f;

// A grab of the key with no modifier, held by another client of the server.
util::Status grab_escape_elsewhere(platform::x11::Connection& conn, unsigned long keysym) {
  auto* dpy = conn.get();
  XGrabKey(dpy, XKeysymToKeycode(dpy, keysym), 0, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  // XGrabKey returns before the server has decided. If another client already holds the key, the
  // BadAccess comes out of this check.
  return conn.check();
}

// The mutex lets a test count events while an emit arrives on another thread. Code that reads seen
// directly has to hold mu as well.
class EscapeRecordingTarget : public event_sink::EmitTarget {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mu);
    // The views are copied into strings because they need not stay valid after the call.
    seen.emplace_back(std::string(name), std::string(payload));
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
};

// Xvfb, the recorder under the pointer (it has the focus) and Escape's events
// routed to an emitter as lib::run routes them.
class EscapeShortcut : public testing::Test {
 protected:
  void SetUp() override {
    CU_REQUIRE_PROGRAMS("Xvfb");
    xvfb_ = std::make_unique<testing_support::Xvfb>("1280x800x24");
    if (xvfb_->display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
    display_ = std::make_unique<cu_test::DisplayVariable>(xvfb_->display());
    recorder_ = std::make_unique<cu_test::Recorder>(xvfb_->display(), std::vector<std::string>{});
    ASSERT_TRUE(recorder_->wait_ready());
    auto device = platform::input::open_xtest(xvfb_->display());
    ASSERT_TRUE(device) << device.error();
    device_ = std::move(*device);
    ASSERT_TRUE(device_->move_to(100, 100));
    emitter_ = std::make_shared<event_sink::EventEmitter>(target_);
    // The handler holds its own shared_ptr to the emitter, so the emitter lives as long as the
    // handler is set, whatever happens to the fixture's member.
    platform::shortcut::set_handler([emitter = emitter_](const platform::shortcut::Shortcut&,
                                                         platform::shortcut::KeyState key) {
      computer_use::on_global_shortcut(*emitter, key == platform::shortcut::KeyState::Pressed);
    });
  }
  // Runs while the members still exist, so the server is there when the key is let go. The handler
  // is removed first, so nothing is emitted during the deactivation.
  void TearDown() override {
    platform::shortcut::set_handler(nullptr);
    computer_use::deactivate();
  }

  // One press and one release each time. A failed ASSERT leaves this helper but not the calling
  // test, which goes on with the failure recorded.
  void tap(std::uint32_t keysym, int times = 1) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(device_->key({keysym}, true));
      ASSERT_TRUE(device_->key({keysym}, false));
    }
  }
  // Escape presses the recorder saw, once a marker key typed after them has arrived.
  std::size_t recorder_escapes_after_marker() {
    // X delivers one client's key events in order, so once the marker's release is in, an Escape
    // typed before it would have been seen. That makes a count of 0 meaningful without a fixed
    // sleep.
    tap(0x0061);  // "a"
    auto events = recorder_->wait([](auto& es) {
      for (auto& e : es)
        if (e.value("event", "") == "key_release" && e.value("keysym", "") == "a") return true;
      return false;
    });
    std::size_t escapes = 0;
    for (auto& e : events)
      if (e.value("keysym", "") == "Escape" && e.value("event", "") == "key_press") ++escapes;
    // Cleared so that the next call counts from zero and doesn't stop at this marker.
    recorder_->clear();
    return escapes;
  }
  // Polls for up to 300 * 10 ms, about 3 seconds. The comparison is for equality, so one event too
  // many fails just as one too few does.
  bool events_reach(std::size_t n) {
    for (int i = 0; i < 300 && target_->count() < n; ++i) std::this_thread::sleep_for(10ms);
    return target_->count() == n;
  }

  // Members are destroyed from the last to the first, so the device and the recorder close their
  // connections before the server stops.
  std::unique_ptr<testing_support::Xvfb> xvfb_;
  std::unique_ptr<cu_test::DisplayVariable> display_;
  std::unique_ptr<cu_test::Recorder> recorder_;
  std::unique_ptr<platform::input::Device> device_;
  std::shared_ptr<EscapeRecordingTarget> target_ = std::make_shared<EscapeRecordingTarget>();
  std::shared_ptr<event_sink::EventEmitter> emitter_;
};

TEST_F(EscapeShortcut, PressesWhileActiveAreGrabbedAndAnnounced) {
  computer_use::DisplayLink link;
  ASSERT_TRUE(computer_use::set_active(true));
  ASSERT_TRUE(computer_use::set_active(true));  // a second registration is no error
  tap(kEscapeSym, 3);
  EXPECT_TRUE(events_reach(3));
  EXPECT_EQ(recorder_escapes_after_marker(), 0u) << "the grab keeps Escape from other programs";
  {
    // The lock is confined to this block because emit needs the same mutex for the presses that
    // follow.
    std::lock_guard lock(target_->mu);
    for (auto& [name, payload] : target_->seen) {
      EXPECT_EQ(name, "computeruse://escape");
      EXPECT_EQ(payload, "null");
    }
  }

  SCOPED_TRACE("Num and Caps Lock on");
  tap(kNumLockSym);
  tap(kCapsLockSym);
  tap(kEscapeSym, 3);
  // Counts run over the whole test: 3 from before and 3 with the locks on make 6. A grab without
  // the lock modifiers would stay at 3.
  EXPECT_TRUE(events_reach(6));
  // A second tap switches each lock off again, so the steps below run with plain modifiers.
  tap(kNumLockSym);
  tap(kCapsLockSym);

  SCOPED_TRACE("typing remaps spare keycodes; the grab holds");
  auto typed = computer_use::type_unicode_text(link, "é中");
  ASSERT_TRUE(typed) << typed.error();
  tap(kEscapeSym);
  EXPECT_TRUE(events_reach(7));

  SCOPED_TRACE("inactive: Escape reaches the recorder, and no event comes");
  ASSERT_TRUE(computer_use::set_active(false));
  // The marker wait in the next line also gives a stray event time to arrive, so the unchanged
  // total of 7 means something.
  tap(kEscapeSym, 2);
  EXPECT_EQ(recorder_escapes_after_marker(), 2u);
  EXPECT_EQ(target_->count(), 7u);
}

TEST_F(EscapeShortcut, DeactivateUngrabsAndAForeignGrabIsIgnored) {
  ASSERT_TRUE(computer_use::set_active(true));
  computer_use::deactivate();
  EXPECT_FALSE(computer_use::active());
  // Another client can take Escape now; while it holds it, activation still answers null.
  auto other = platform::x11::open_display(xvfb_->display());
  ASSERT_TRUE(other) << other.error();
  auto esc = platform::shortcut::parse("Escape");
  ASSERT_TRUE(esc);
  auto foreign = grab_escape_elsewhere(*other, esc->keysym);
  ASSERT_TRUE(foreign) << foreign.error();
  // Registering directly shows the refusal that set_active keeps to itself: the same key gives
  // BadAccess here and true there.
  auto direct = platform::shortcut::register_shortcut(*esc);
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().find("BadAccess"), std::string::npos) << direct.error();
  EXPECT_TRUE(computer_use::set_active(true));
  tap(kEscapeSym);
  // There is no event to wait for, so a fixed pause gives a wrong one time to come.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(target_->count(), 0u);
}

TEST(EscapeShortcutParse, KeyNames) {
  auto esc = platform::shortcut::parse("Escape");
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->keysym, kEscapeSym);
  auto unknown = platform::shortcut::parse("NoSuchKey");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown key name `NoSuchKey`");
}

TEST(EscapeShortcutDeathTest, WithoutADisplayActivationAnswersNullAndSaysSoOnce) {
  // This style runs the binary afresh for the child, so it doesn't inherit the state of threads
  // that earlier tests started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two activations with a deactivation between them must leave exactly one line, since the
  // pattern is anchored at both ends. _Exit doesn't flush streams, hence the fflush, and exit code
  // 3 marks a call that didn't answer true.
  EXPECT_EXIT(
      {
        cu_test::DisplayVariable none(std::nullopt);
        bool ok = computer_use::set_active(true) && computer_use::set_active(false) && computer_use::set_active(true);
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 3);
      },
      testing::ExitedWithCode(0), "^\\[shortcut\\] DISPLAY is not set\n$");
}

TEST(ComputerUseCommands, WireTexts) {
  testing_support::DeskBridge desk;
  auto page = desk.page();
  ASSERT_TRUE(page->open());
  // Sent as raw text so that the reply can be compared character by character, member order
  // included.
  page->send(R"({"type":"invoke","id":1,"cmd":"computer_use_permission_status","args":{}})");
  EXPECT_EQ(page->read_text(),
            R"({"type":"response","id":1,"ok":true,"payload":{"accessibility":true,"screenRecording":true,)"
            R"("osPermissionsRequired":false}})");
  // The answer is the same for two named kinds and an empty one, so here the argument makes no
  // difference.
  for (auto kind : {"screen", "accessibility", ""}) {
    auto r = page->call("computer_use_open_permission_settings", {{"kind", kind}});
    EXPECT_EQ(testing_support::error_of(r), "OS permission grants are only needed on macOS") << kind;
  }
}

}  // namespace
