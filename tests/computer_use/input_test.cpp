/*
 * Drives the pointer and keyboard functions of computer_use and checks which events an X server
 * received from them. A shared fixture starts Xvfb, splits it into two monitors, points DISPLAY at
 * it and records its input. A typical test calls one function through a DisplayLink, compares the
 * answer text, then calls settle to collect the events caused so far. Settle also empties the
 * recorder and leaves the pointer at 3838,1439, a position later steps build on. Coordinate
 * mapping is tested without a server, and a fake device stands in where a move has to fail in
 * mid-drag.
 */
#include <cmath>
#include <limits>

#include "computer_use/input.hpp"
#include "platform/monitors.hpp"
#include "x_peers.hpp"

// last: its macros rename the types of headers after it
#include <X11/Xlib.h>

namespace {

using computer_use::DisplayInfo;
using nlohmann::json;

// A screenshot's longer edge is at most 1568 pixels, so a 2560x1440 display is shown as 1568x882
// and one screenshot pixel covers 2560 / 1568 = 1.633 physical ones. The centre 784,441 becomes
// 1280,720; at scale 1.5 that is divided down to 853,480 before the origin 100,50 is added. A
// 1280x720 display is not shrunk, so at scale 1 only its origin is added.
TEST(ComputerUseMapping, ScreenshotPixelsToDesktopPoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::int32_t max = std::numeric_limits<std::int32_t>::max();
  struct Row {
    DisplayInfo display;
    double x, y;
    std::int32_t want_x, want_y;
    const char* what;
  };
  // The rounding rows sit just either side of a half: 0.3062 * 1.63265 is 0.4999 and gives 0,
  // 0.3063 gives 0.5001 and so 1. Points outside the display are mapped like the others and not
  // clamped to its edges; only the range of int32 limits them.
  const Row rows[] = {
      {{1, "", 100, 50, 2560, 1440, 1.5, true}, 784, 441, 100 + 853, 50 + 480, "scaled screenshot at scale 1.5"},
      {{1, "", 0, 0, 2560, 1440, 1.0, true}, 784, 441, 1280, 720, "scaled screenshot"},
      {{1, "", 2560, 0, 1280, 720, 0.0, true}, 10, 20, 2570, 20, "scale 0 counts as 1"},
      {{1, "", 2560, 0, 1280, 720, nan, true}, 10, 20, 2570, 20, "scale NaN counts as 1"},
      {{1, "", 2560, 0, 1280, 720, 1.0, true}, -10, -5, 2550, -5, "left of and above the origin"},
      {{1, "", 2560, 0, 1280, 720, 1.0, true}, 2000, 1000, 4560, 1000, "beyond the edge"},
      {{1, "", 0, 0, 2560, 1440, 1.0, true}, 0.3062, 0.3063, 0, 1, "halves away from zero: 0.49 and 0.50"},
      {{1, "", 0, 0, 2560, 1440, 1.0, true}, -0.3063, -0.3063, -1, -1, "negative halves away from zero"},
      {{1, "", 7, 9, 1280, 720, 1.0, true}, nan, nan, 7, 9, "NaN maps to the origin"},
      {{1, "", 10, 0, 1280, 720, 1.0, true}, 1e300, -1e300, max, std::numeric_limits<std::int32_t>::min(),
       "saturated"},
  };
  for (auto& r : rows) {
    auto p = computer_use::map_point(r.display, r.x, r.y);
    EXPECT_EQ(p.x, r.want_x) << r.what;
    EXPECT_EQ(p.y, r.want_y) << r.what;
  }
}

// The pointer moved by a second device to two points in turn; the events up
// to the first of them are what the operation before caused.
std::vector<json> settle(cu_test::Recorder& recorder) {
  // Two different points make the second move a real change of position even when the pointer
  // already rests at 3838,1439 from an earlier settle, so the motion waited for below does arrive.
  auto device = platform::input::open_xtest().value();
  EXPECT_TRUE(device->move_to(3839, 1439));
  EXPECT_TRUE(device->move_to(3838, 1439));
  auto all = recorder.wait([](const std::vector<json>& ev) {
    return !ev.empty() && ev.back()["event"] == "motion" && ev.back()["x"] == 3838 && ev.back()["y"] == 1439;
  });
  std::vector<json> out;
  // Stopping at the first marker drops both marker motions. An operation under test must therefore
  // not move the pointer to 3839,1439 itself, or its events would be cut off there.
  for (auto& e : all) {
    if (e["event"] == "motion" && e["x"] == 3839 && e["y"] == 1439) break;
    out.push_back(e);
  }
  // Without this the next settle would return these events again.
  recorder.clear();
  return out;
}

// Turns events into short strings that compare as a list, such as "press 1 1280,720" or "key_press
// t". Any kind other than motion, press and release is taken for a key event and must carry a
// keysym string.
std::vector<std::string> compact(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (auto& e : events) {
    std::string kind = e["event"];
    if (kind == "motion") out.push_back(fmt::format("motion {},{}", e["x"].get<int>(), e["y"].get<int>()));
    else if (kind == "press" || kind == "release")
      out.push_back(fmt::format("{} {} {},{}", kind, e["button"].get<int>(), e["x"].get<int>(), e["y"].get<int>()));
    else out.push_back(fmt::format("{} {}", kind, e["keysym"].get<std::string>()));
  }
  return out;
}

// LEFT is 2560x1440 at the origin and RIGHT, the primary, is 1280x720 at 2560,0. Members are
// destroyed in reverse order, so the recorder and the DISPLAY setting go before the server they
// refer to.
class InputOnTwoMonitors : public ::testing::Test {
 protected:
  void SetUp() override {
    CU_REQUIRE_PROGRAMS("Xvfb", "xrandr");
    xvfb_ = std::make_unique<testing_support::Xvfb>("3840x1440x24");
    if (xvfb_->display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
    // Has to come before list_monitors, which is given no display name and so depends on the
    // environment.
    display_ = std::make_unique<cu_test::DisplayVariable>(xvfb_->display());
    cu_test::set_two_monitors(xvfb_->display(), true);
    auto displays = computer_use::display_list(platform::list_monitors().value());
    // The id is looked up by name; left_ stays 0 when no monitor is called LEFT, and the assertion
    // below then ends the set-up.
    for (auto& d : displays)
      if (d.name == "LEFT") left_ = d.id;
    ASSERT_NE(left_, 0u);
    recorder_ = std::make_unique<cu_test::Recorder>(xvfb_->display(), std::vector<std::string>{});
    ASSERT_TRUE(recorder_->wait_ready());
    // Throws away events from the start-up and puts the pointer at its known resting place.
    settle(*recorder_);
  }
  std::unique_ptr<testing_support::Xvfb> xvfb_;
  std::unique_ptr<cu_test::DisplayVariable> display_;
  std::unique_ptr<cu_test::Recorder> recorder_;
  std::uint32_t left_ = 0;
};

TEST_F(InputOnTwoMonitors, ClicksAtMappedPoints) {
  computer_use::DisplayLink link;
  using computer_use::MouseButton;
  struct Row {
    MouseButton button;
    const char* name;
    std::uint32_t count;
    bool on_left;
    double x, y;
    std::string answer;
    std::vector<std::string> events;
  };
  // Without a display id the primary is meant, so 100,200 lands at 2560 + 100,200. On LEFT the
  // last screenshot pixel 1567,881 maps to 2558.4,1438.4 and is rounded to 2558,1438. A double
  // click moves once and then sends two press and release pairs.
  const Row rows[] = {
      {MouseButton::Left, "Left", 1, true, 784, 441, "Left click \u00d71 done.",
       {"motion 1280,720", "press 1 1280,720", "release 1 1280,720"}},
      {MouseButton::Right, "Right", 1, false, 100, 200, "Right click \u00d71 done.",
       {"motion 2660,200", "press 3 2660,200", "release 3 2660,200"}},
      {MouseButton::Middle, "Middle", 1, true, 1567, 881, "Middle click \u00d71 done.",
       {"motion 2558,1438", "press 2 2558,1438", "release 2 2558,1438"}},
      {MouseButton::Left, "Double", 2, false, 0, 0, "Double click \u00d72 done.",
       {"motion 2560,0", "press 1 2560,0", "release 1 2560,0", "press 1 2560,0", "release 1 2560,0"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.answer);
    auto id = r.on_left ? std::optional<std::uint32_t>(left_) : std::nullopt;
    auto done = computer_use::click_at(link, r.button, r.name, r.x, r.y, id, r.count);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, r.answer);
    EXPECT_EQ(compact(settle(*recorder_)), r.events);
  }
  // in place, where the last settle left the pointer: no move
  auto done = computer_use::click_at(link, MouseButton::Left, "Left", std::nullopt, 5.0, left_, 1);
  // One missing coordinate is enough for a click in place; the y of 5.0 and the display id have no
  // effect on where it lands.
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(compact(settle(*recorder_)), (std::vector<std::string>{"press 1 3838,1439", "release 1 3838,1439"}));
  auto moved = computer_use::move_pointer(link, 784, 441, left_);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, "Mouse moved to (1280, 720).");
  EXPECT_EQ(compact(settle(*recorder_)), (std::vector<std::string>{"motion 1280,720"}));
}

// The path has 16 steps, here 10 pixels across and 1 up each. The answer gives the requested end,
// -16, even though the screen stops at 0.
TEST_F(InputOnTwoMonitors, DragHoldsTheButtonAlongItsPath) {
  computer_use::DisplayLink link;
  auto done = computer_use::drag_pointer(link, 0, 0, 160, -16, std::nullopt);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "Dragged from (2560, 0) to (2720, -16).");
  auto events = settle(*recorder_);
  auto presses = cu_test::only(events, "press");
  auto releases = cu_test::only(events, "release");
  ASSERT_EQ(presses.size(), 1u);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(presses[0]["x"], 2560);
  EXPECT_EQ(releases[0]["x"], 2720);
  EXPECT_EQ(releases[0]["y"], 0);  // the server keeps the pointer on the screen
  // every move between press and release carries the held left button
  std::vector<int> xs;
  bool pressed = false;
  // The flag leaves out the move to the start, which comes before the press, so xs holds only the
  // steps of the drag.
  for (auto& e : events) {
    if (e["event"] == "press") pressed = true;
    if (e["event"] == "release") pressed = false;
    if (e["event"] == "motion" && pressed) {
      xs.push_back(e["x"]);
      EXPECT_TRUE(e["state"].get<unsigned>() & Button1Mask);
    }
  }
  std::vector<int> want;
  // Runs from 2570 to 2720: the start is not repeated as a step, and the last step is the end
  // point.
  for (int i = 1; i <= 16; ++i) want.push_back(2560 + i * 10);
  EXPECT_EQ(xs, want);
}

TEST_F(InputOnTwoMonitors, WheelNotches) {
  computer_use::DisplayLink link;
  struct Row {
    std::int32_t dx, dy;
    std::string answer;
    std::vector<int> buttons;
  };
  // X reports the wheel as buttons: 4 up, 5 down, 6 left, 7 right, one press per notch. Vertical
  // notches come before horizontal ones, and 50 notches are cut to 20 although the answer still
  // says 50.
  const Row rows[] = {
      {0, 3, "Scrolled by (0, 3).", {5, 5, 5}},
      {0, 50, "Scrolled by (0, 50).", std::vector<int>(20, 5)},
      {0, -2, "Scrolled by (0, -2).", {4, 4}},
      {1, 0, "Scrolled by (1, 0).", {7}},
      {-2, -1, "Scrolled by (-2, -1).", {4, 6, 6}},
      {0, 0, "Scrolled by (0, 0).", {}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.answer);
    auto done = computer_use::scroll_wheel(link, 100.0, 100.0, r.dx, r.dy, std::nullopt);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, r.answer);
    auto events = settle(*recorder_);
    std::vector<int> buttons;
    for (auto& e : cu_test::only(events, "press")) buttons.push_back(e["button"]);
    EXPECT_EQ(buttons, r.buttons);
    EXPECT_EQ(cu_test::only(events, "release").size(), r.buttons.size());
  }
}

TEST_F(InputOnTwoMonitors, ChordsPressInOrder) {
  computer_use::DisplayLink link;
  struct Row {
    std::string chord;
    std::vector<std::string> events;
  };
  // Keys go down in the order written and come up in reverse, so the modifiers enclose the key.
  // Spaces and case do not matter: "Ctrl + C" presses a plain c with no Shift. Empty parts are
  // dropped, which leaves "ctrl++" with Control alone.
  const Row rows[] = {
      {"ctrl+shift+t",
       {"key_press Control_L", "key_press Shift_L", "key_press t", "key_release t", "key_release Shift_L",
        "key_release Control_L"}},
      {"Ctrl + C", {"key_press Control_L", "key_press c", "key_release c", "key_release Control_L"}},
      {"ctrl++", {"key_press Control_L", "key_release Control_L"}},
      {"alt+F4", {"key_press Alt_L", "key_press F4", "key_release F4", "key_release Alt_L"}},
      {"cmd+Home", {"key_press Super_L", "key_press Home", "key_release Home", "key_release Super_L"}},
      // a character the keyboard map lacks goes on a spare key for the call
      {"ctrl+\u00e9", {"key_press Control_L", "key_press eacute", "key_release eacute", "key_release Control_L"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.chord);
    auto done = computer_use::press_chord(link, r.chord);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "Pressed " + r.chord + ".");
    EXPECT_EQ(compact(settle(*recorder_)), r.events);
  }
}

// The whole chord is checked before anything is pressed; otherwise "ctrl+foo" would send a Control
// press before failing on foo. One settle after the loop covers every row.
TEST_F(InputOnTwoMonitors, RefusedChordsPressNothing) {
  computer_use::DisplayLink link;
  struct Row {
    std::string chord, error;
  };
  const Row rows[] = {
      {"ctrl+foo", "unknown key 'foo'"},
      {"Foo+c", "'foo' is not a modifier; only cmd/ctrl/alt/shift"},
      {"", "empty key chord"},
      {"+", "empty key chord"},
      {" + \t+", "empty key chord"},
      {"ctrl+f13", "unknown key 'f13'"},
  };
  for (auto& r : rows) {
    auto done = computer_use::press_chord(link, r.chord);
    ASSERT_FALSE(done) << r.chord;
    EXPECT_EQ(done.error(), r.error) << r.chord;
  }
  EXPECT_TRUE(compact(settle(*recorder_)).empty());
}

TEST(ComputerUseInput, AServerWithoutXtestRefusesTheDriver) {
  // The link is made before DISPLAY points at the new server, yet the error names that server, so
  // the device is opened on first use and not on construction.
  computer_use::DisplayLink link;
  CU_REQUIRE_PROGRAMS("Xvfb");
  // The option -tst makes Xvfb start without its testing extension.
  testing_support::Xvfb x("640x480x24", {"-tst"});
  if (x.display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
  cu_test::DisplayVariable display(x.display());
  auto done = computer_use::press_chord(link, "ctrl+c");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), fmt::format("init input driver: X display \"{}\" lacks the XTEST extension", x.display()));
}

// No key of the keyboard reported down by the server.
bool no_key_down(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  // An unreachable server counts as a failure, not as a keyboard with no key down.
  if (!dpy) return false;
  // XQueryKeymap fills 32 bytes with one bit for each of the 256 possible keycodes, so all bytes
  // zero means no key is held.
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  XCloseDisplay(dpy);
  for (char k : keys)
    if (k) return false;
  return true;
}

TEST_F(InputOnTwoMonitors, FailedModifierPressLeavesNothingDown) {
  computer_use::DisplayLink link;
  CU_REQUIRE_PROGRAMS("xmodmap");
  std::string keymap;
  ASSERT_EQ(cu_test::run_on(xvfb_->display(), "xmodmap", {"-pke"}, &keymap), 0);
  std::vector<std::string> clear;
  std::istringstream lines(keymap);
  // xmodmap -pke prints one "keycode N = ..." line per key. An assignment with nothing after the
  // equals sign removes the key's symbols, and this is done for each key that carries Super_L,
  // since one left over would let the chord succeed.
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" Super_L") == std::string::npos) continue;
    int keycode = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "keycode %d", &keycode), 1);
    clear.push_back("-e");
    clear.push_back(fmt::format("keycode {} =", keycode));
  }
  ASSERT_FALSE(clear.empty());
  ASSERT_EQ(cu_test::run_on(xvfb_->display(), "xmodmap", clear), 0);
  // Shift is already down when cmd fails, so it has to be released on the error path. Unlike the é
  // of ChordsPressInOrder, a missing modifier is not put on a spare key.
  auto done = computer_use::press_chord(link, "shift+cmd+t");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "press modifier: no key carries Super_L on the keyboard map");
  EXPECT_TRUE(no_key_down(xvfb_->display()));
  EXPECT_EQ(compact(settle(*recorder_)), (std::vector<std::string>{"key_press Shift_L", "key_release Shift_L"}));
}

// Records what it was asked to do; its `fail_move`-th move fails. Its answers
// are spelled Result<void>: Xlib, included above, defines Status as a macro.
class FakeDevice : public platform::input::Device {
 public:
  // The log is held by reference and must outlive the device. Moves are counted from 1, so a
  // fail_move of 0 never fails.
  FakeDevice(std::vector<std::string>& log, int fail_move) : log_(log), fail_move_(fail_move) {}
  util::Result<void> move_to(std::int32_t x, std::int32_t y) override {
    log_.push_back(fmt::format("move {},{}", x, y));
    // The move was logged first, so a refused one shows in the log too.
    if (++moves_ == fail_move_) return util::fail("the fake refuses");
    return {};
  }
  util::Result<void> button(unsigned b, bool press) override {
    log_.push_back(fmt::format("button {} {}", b, press ? "down" : "up"));
    return {};
  }
  util::Result<void> key(const platform::input::Key& k, bool press) override {
    log_.push_back(fmt::format("key {:x} {}", k.keysym, press ? "down" : "up"));
    return {};
  }
  util::Result<void> type(std::u32string_view) override { return {}; }
  util::Result<platform::screen::Point> pointer() override { return platform::screen::Point{}; }

 private:
  std::vector<std::string>& log_;
  int fail_move_;
  int moves_ = 0;
};

TEST_F(InputOnTwoMonitors, DragPathAndAFailedMoveReleasesTheButton) {
  std::vector<std::string> log;
  // The displays come from the server; the input goes to the fake.
  auto fake = [&](int fail_move) {
    // The link calls this factory after the outer lambda has returned, hence fail_move is captured
    // by value; log belongs to the test and outlives both.
    return std::make_unique<computer_use::DisplayLink>(
        [&log, fail_move]() -> util::Result<std::unique_ptr<platform::input::Device>> {
          return std::make_unique<FakeDevice>(log, fail_move);
        });
  };
  // on RIGHT, unscaled: screenshot pixels are offsets from its origin (2560, 0)
  auto done = computer_use::drag_pointer(*fake(0), 0, 0, 15, -15, std::nullopt);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "Dragged from (2560, 0) to (2575, -15).");
  std::vector<std::string> want = {"move 2560,0", "button 1 down"};
  // Integer division truncates: step 1 gives 15 / 16 = 0, step 2 gives 30 / 16 = 1, and step 16
  // gives exactly 15, so the drag ends on its target.
  for (int i = 1; i <= 16; ++i) want.push_back(fmt::format("move {},{}", 2560 + i * 15 / 16, -(i * 15 / 16)));
  want.push_back("button 1 up");
  EXPECT_EQ(log, want);
  EXPECT_EQ(log[2], "move 2560,0");  // truncating: 15 / 16 is 0
  EXPECT_EQ(log[3], "move 2561,-1");

  log.clear();
  // the fifth move between press and release fails
  auto failed = computer_use::drag_pointer(*fake(6), 0, 0, 15, -15, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "move mouse: the fake refuses");
  // The move to the start counts as the first, so the sixth is path step 5, at 5 * 15 / 16 = 4.
  // The log then holds the start, the press, five steps and the release.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[6], "move 2564,-4");
  EXPECT_EQ(log.back(), "button 1 up");
}

}  // namespace
