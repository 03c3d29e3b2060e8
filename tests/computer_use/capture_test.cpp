/*
 * Checks the route from an X server's monitors to a base64 JPEG screenshot, on Xvfb servers
 * started by the tests and, for the encoder, on images filled in memory. Monitors are listed,
 * turned into DisplayInfo values and resolved by id or by default; a capture then takes that
 * display's pixels, scales them and encodes them. The colour tests decode the result again and
 * sample points well away from colour edges. DISPLAY belongs to the whole process, so a test that
 * relies on it keeps a DisplayVariable alive around its calls. Failures come back as text in the
 * result, and the tests compare that text exactly.
 */
#include <turbojpeg.h>

#include "computer_use/capture.hpp"
#include "computer_use/input.hpp"
#include "platform/monitors.hpp"
#include "platform/screen.hpp"
#include "util/base64.hpp"
#include "x_peers.hpp"

// last: its macros rename the types of headers after it
#include <X11/Xlib.h>

namespace {

using computer_use::DisplayInfo;

// Pixels are packed RGB, three bytes each with no padding between rows, top row first. A failed
// base64 decode leaves the size at 0 by 0 and rgb empty.
struct DecodedJpeg {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  // There is no bounds check, so the point must lie inside the decoded size. In a 1568 wide image
  // (392, 441) starts at byte (441 * 1568 + 392) * 3 = 2075640. The cast makes the product a
  // size_t before it can overflow an int.
  std::array<int, 3> at(int x, int y) const {
    auto* p = &rgb[(std::size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// Reads the header first, because the buffer can't be sized until width and height are known, then
// decompresses into it. The checks are EXPECT and not ASSERT since ASSERT can't be used in a
// function that returns a value.
DecodedJpeg decode_jpeg(const std::string& base64) {
  auto bytes = util::base64_decode(base64);
  EXPECT_TRUE(bytes.has_value());
  DecodedJpeg out;
  if (!bytes) return out;
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
  EXPECT_EQ(tjDecompressHeader3(tj, data, bytes->size(), &out.width, &out.height, &sub, &cs), 0);
  out.rgb.resize(std::size_t(out.width) * out.height * 3);
  // The 0 after the width is the pitch and means tightly packed rows, which is the layout at()
  // computes with.
  EXPECT_EQ(tjDecompress2(tj, data, bytes->size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  return out;
}

// The server lists its primary monitor first.
const DisplayInfo& named(const std::vector<DisplayInfo>& displays, const std::string& name) {
  // The result refers into the caller's vector, so that vector must outlive it.
  for (auto& d : displays)
    if (d.name == name) return d;
  // A reference has to be returned even when the name is missing, so the failure is recorded and
  // the first display stands in. That needs a list that isn't empty.
  ADD_FAILURE() << "no display " << name;
  return displays.front();
}

// JPEG is lossy, so each channel may be off by up to 12: a wanted 255 accepts 243 and above, a
// wanted 0 accepts up to 12.
void expect_colour(const DecodedJpeg& img, int x, int y, std::array<int, 3> want, const std::string& where) {
  auto got = img.at(x, y);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(got[c], want[c], 12) << where << " at (" << x << ", " << y << ") channel " << c;
}

// Gives each test an Xvfb root large enough for both monitors, with DISPLAY pointing at it. The
// monitors themselves are set up by the test body, because the primary differs between tests.
class TwoMonitors : public ::testing::Test {
 protected:
  void SetUp() override {
    CU_REQUIRE_PROGRAMS("Xvfb", "xrandr");
    // 3840 is the 2560 of LEFT plus the 1280 of RIGHT beside it; 1440 is the height of LEFT, the
    // taller one.
    xvfb_ = std::make_unique<testing_support::Xvfb>("3840x1440x24");
    if (xvfb_->display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
    display_ = std::make_unique<cu_test::DisplayVariable>(xvfb_->display());
  }
  // Declared before display_ and so destroyed after it: the server outlives the variable that
  // names it.
  std::unique_ptr<testing_support::Xvfb> xvfb_;
  std::unique_ptr<cu_test::DisplayVariable> display_;
};

TEST_F(TwoMonitors, DisplaysWithAndWithoutAPrimary) {
  computer_use::DisplayLink link;
  // The round with a primary comes first and finds no monitors to delete. The second has to remove
  // both before it can define them again without the star.
  for (bool star : {true, false}) {
    SCOPED_TRACE(star ? "*RIGHT" : "RIGHT");
    if (!star) {
      ASSERT_EQ(cu_test::run_on(xvfb_->display(), "xrandr", {"--delmonitor", "LEFT"}), 0);
      ASSERT_EQ(cu_test::run_on(xvfb_->display(), "xrandr", {"--delmonitor", "RIGHT"}), 0);
    }
    cu_test::set_two_monitors(xvfb_->display(), star);
    auto monitors = platform::list_monitors();
    ASSERT_TRUE(monitors) << monitors.error();
    auto displays = computer_use::display_list(*monitors);
    ASSERT_EQ(displays.size(), 2u);
    // The primary leads the list although RIGHT lies further right; with no primary, LEFT comes
    // first.
    EXPECT_EQ(displays[0].name, star ? "RIGHT" : "LEFT");
    auto& left = named(displays, "LEFT");
    auto& right = named(displays, "RIGHT");
    // The server hands out the id, so it is copied from the result and the other fields are what
    // the comparison really tests.
    EXPECT_EQ(left, (DisplayInfo{left.id, "LEFT", 0, 0, 2560, 1440, 1.0, false}));
    EXPECT_EQ(right, (DisplayInfo{right.id, "RIGHT", 2560, 0, 1280, 720, 1.0, star}));
    // the id is the name's atom: the same monitor in later calls
    EXPECT_NE(left.id, right.id);
    // This listing names the display while the first one went through DISPLAY; both must give
    // equal lists, ids included.
    auto again = platform::list_monitors(xvfb_->display());
    ASSERT_TRUE(again);
    EXPECT_EQ(computer_use::display_list(*again), displays);

    auto by_id = computer_use::resolve_display(link, left.id);
    ASSERT_TRUE(by_id) << by_id.error();
    EXPECT_EQ(by_id->name, "LEFT");
    // Without an id the choice is the primary, or LEFT when no monitor is marked as one.
    auto chosen = computer_use::resolve_display(link, std::nullopt);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->name, star ? "RIGHT" : "LEFT");
  }
  // 7 can't be either monitor's id: the atoms up to 68 are predefined by X, and LEFT and RIGHT are
  // not among those names.
  auto missing = computer_use::resolve_display(link, 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no display with id 7");
}

TEST(ComputerUseDisplays, WithoutAUsableDisplay) {
  // The same link serves the unset DISPLAY and then ":999", so the second message also shows that
  // the first failure was not kept.
  computer_use::DisplayLink link;
  {
    // The inner scope ends this setting before the next DisplayVariable is made, so the two never
    // overlap.
    cu_test::DisplayVariable unset(std::nullopt);
    auto r = computer_use::resolve_display(link, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "list monitors: DISPLAY is not set");
  }
  // Each failure names the display and why it took no connection.
  const std::string none = "cannot open X display \":999\": no X server is running there";
  cu_test::DisplayVariable bad(":999");
  auto r = computer_use::resolve_display(link, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "list monitors: " + none);
  auto c = computer_use::capture_display(link, std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "list monitors: " + none);
  // input opens its device first
  auto click = computer_use::click_at(link, computer_use::MouseButton::Left, "Left", 1.0, 1.0, std::nullopt, 1);
  ASSERT_FALSE(click);
  EXPECT_EQ(click.error(), "init input driver: " + none);
  auto typed = computer_use::type_unicode_text(link, "x");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "init input driver: " + none);
  // A move needs the display's position first, so it fails at the monitor list and carries that
  // prefix, unlike the click and the typing above.
  auto moved = computer_use::move_pointer(link, 1, 1, std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "list monitors: " + none);
}

TEST(ComputerUseDisplays, NamesNoServerCanTakeFailAtOnce) {
  CU_REQUIRE_PROGRAMS("Xvfb");
  testing_support::Xvfb x("640x480x24");
  if (x.display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
  struct Row {
    std::string name, reason;
  };
  // The second row takes the running server's own name and adds a screen it doesn't have, for
  // example ":5" becoming ":5.7". The server answers, yet the opening must still fail with its own
  // reason.
  const Row rows[] = {
      {"no-display-here", "not a display name"},
      {x.display() + ".7", "the server has no such screen"},
  };
  for (auto& row : rows) {
    // The connection is opened directly, so the message has no "list monitors: " in front.
    auto conn = platform::x11::open_display(row.name);
    ASSERT_FALSE(conn) << row.name;
    EXPECT_EQ(conn.error(), fmt::format("cannot open X display \"{}\": {}", row.name, row.reason));
  }
}

// The opening rides over a server that refuses a few connections in a row,
// which one attempt (with Xlib's own second tries over other transports) did
// not, and names the display and the refusal when it goes on refusing.
TEST(ComputerUseDisplays, ARefusedConnectionIsTriedAgain) {
  CU_REQUIRE_PROGRAMS("Xvfb");
  testing_support::Xvfb x("640x480x24");
  if (x.display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
  {
    cu_test::RefusingXServer flaky(x.display(), 6);
    auto conn = platform::x11::open_display(flaky.display());
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(flaky.refused(), 6);
    // A width of 640 shows that the connection made after the refusals leads to the Xvfb started
    // above.
    auto monitors = platform::list_monitors(*conn);
    ASSERT_TRUE(monitors) << monitors.error();
    EXPECT_EQ(monitors->front().width, 640u);
  }
  // Far more refusals than the opening is willing to sit through, so here it has to give up and
  // report.
  cu_test::RefusingXServer refusing(x.display(), 1000);
  auto conn = platform::x11::open_display(refusing.display());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(),
            fmt::format("cannot open X display \"{}\": the server refused the connection", refusing.display()));
}

TEST(ComputerUseDisplays, OneRootCoveringDisplayWithoutMonitorsOfItsOwn) {
  CU_REQUIRE_PROGRAMS("Xvfb");
  testing_support::Xvfb x("1024x768x24");
  if (x.display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
  // Xvfb names its one output's monitor; what matters is that it covers the root.
  auto monitors = platform::list_monitors(x.display());
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  auto d = computer_use::display_info(monitors->front());
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.width, 1024u);
  EXPECT_EQ(d.height, 768u);
  EXPECT_EQ(d.scale, 1.0);
}

TEST(ComputerUseCapture, ScreenshotSizes) {
  struct Row {
    std::uint32_t w, h, tw, th;
  };
  // The longer side is cut to 1568 and the other follows in proportion: 3440 by 1440 gives 1440 *
  // 1568 / 3440, about 656.4, so 656. Portrait sizes are limited by their height. Sizes that
  // already fit are not enlarged, and 0 by 0 becomes 1 by 1 so that no side is empty.
  const Row rows[] = {{3840, 2160, 1568, 882}, {2560, 1440, 1568, 882}, {1920, 1080, 1568, 882},
                      {3440, 1440, 1568, 656}, {1080, 1920, 882, 1568}, {1568, 1568, 1568, 1568},
                      {1280, 720, 1280, 720},  {0, 0, 1, 1}};
  for (auto& r : rows) {
    DisplayInfo d;
    d.width = r.w;
    d.height = r.h;
    EXPECT_EQ(computer_use::screenshot_size(d), (computer_use::ScreenshotSize{r.tw, r.th})) << r.w << "x" << r.h;
  }
}

TEST_F(TwoMonitors, CapturedColoursOfEachMonitor) {
  computer_use::DisplayLink link;
  cu_test::set_two_monitors(xvfb_->display(), true);
  // Each string is x, y, width, height and colour in root coordinates. LEFT is split into red and
  // green at x = 1280, RIGHT into blue and yellow at y = 360, so a capture of the wrong monitor or
  // a shifted one shows up as a wrong colour.
  cu_test::Recorder recorder(xvfb_->display(), {"0,0,1280,1440,ff0000", "1280,0,1280,1440,00ff00",
                                                "2560,0,1280,360,0000ff", "2560,360,1280,360,ffff00"});
  // The colours exist once the recorder's windows are up, so the captures must wait for it.
  ASSERT_TRUE(recorder.wait_ready());
  auto displays = computer_use::display_list(platform::list_monitors().value());

  auto left = computer_use::capture_display(link, named(displays, "LEFT").id);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->width, 1568u);
  EXPECT_EQ(left->height, 882u);
  EXPECT_EQ(left->display.name, "LEFT");
  auto l = decode_jpeg(left->base64);
  ASSERT_EQ(l.width, 1568);
  ASSERT_EQ(l.height, 882);
  // LEFT is scaled by 1568 / 2560, so x = 392 shows root column 640 and x = 1176 column 1920, the
  // middles of the two halves; y = 441 is row 720.
  expect_colour(l, 392, 441, {255, 0, 0}, "LEFT red half");
  expect_colour(l, 1176, 441, {0, 255, 0}, "LEFT green half");

  auto right = computer_use::capture_display(link, std::nullopt);  // the primary
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(right->display.name, "RIGHT");
  auto r = decode_jpeg(right->base64);
  ASSERT_EQ(r.width, 1280);
  ASSERT_EQ(r.height, 720);
  // RIGHT fits within 1568 and is not scaled, so rows 180 and 540 are the middles of its two
  // halves as they stand on the screen.
  expect_colour(r, 640, 180, {0, 0, 255}, "RIGHT blue top");
  expect_colour(r, 640, 540, {255, 255, 0}, "RIGHT yellow bottom");

  // the same pixels through the connection when shared memory is not used
  auto conn = platform::x11::open_display().value();
  auto shm = platform::screen::capture(conn, {2560, 0, 1280, 720});
  auto plain = platform::screen::capture(conn, {2560, 0, 1280, 720}, {.shared_memory = false});
  ASSERT_TRUE(shm) << shm.error();
  ASSERT_TRUE(plain) << plain.error();
  // No JPEG is involved at this level, so the two ways of reading must agree byte for byte.
  EXPECT_EQ(shm->rgba, plain->rgba);
  // clipped to the root
  auto clipped = platform::screen::capture(conn, {3800, 1400, 100, 100});
  ASSERT_TRUE(clipped) << clipped.error();
  EXPECT_EQ(clipped->width, 40u);
  EXPECT_EQ(clipped->height, 40u);
}

TEST(ComputerUseCapture, TransparentPixelsEncodeAsTheirColour) {
  DisplayInfo d{1, "X", 0, 0, 64, 32, 1.0, true};
  platform::screen::Image img{64, 32, std::vector<std::uint8_t>(64 * 32 * 4)};
  for (std::size_t i = 0; i < 64 * 32; ++i) {
    bool left = (i % 64) < 32;
    // The expected colours are these values unchanged. Blending over black would turn the left
    // half black and the right half's 220 at alpha 128 into about 110, both far outside the
    // tolerance.
    img.rgba[i * 4] = left ? 200 : 10;
    img.rgba[i * 4 + 1] = 40;
    img.rgba[i * 4 + 2] = left ? 10 : 220;
    img.rgba[i * 4 + 3] = left ? 0 : 128;  // fully and half transparent
  }
  auto shot = computer_use::encode_screenshot(d, img);
  ASSERT_TRUE(shot) << shot.error();
  auto bytes = util::base64_decode(shot->base64).value();
  // The header is read here as well because decode_jpeg doesn't hand on the colour space.
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &w, &h, &sub,
                                &cs),
            0);
  tjDestroy(tj);
  EXPECT_NE(cs, TJCS_CMYK);  // three colour components, no alpha
  auto j = decode_jpeg(shot->base64);
  // Columns 8 and 56 lie in 16 pixel blocks that don't touch the edge at column 32, so JPEG can't
  // bleed one half's colour into the sample.
  expect_colour(j, 8, 16, {200, 40, 10}, "transparent");
  expect_colour(j, 56, 16, {10, 40, 220}, "half transparent");
}

TEST(ComputerUseCapture, LargerCaptureThanItsDisplayIsResized) {
  DisplayInfo d{1, "X", 0, 0, 1280, 720, 1.0, true};
  // Twice the display's size in both directions. The screenshot's size has to come from the
  // DisplayInfo, not from the image, and the colour change at source row 720 lands on row 360.
  platform::screen::Image img{2560, 1440, std::vector<std::uint8_t>(std::size_t(2560) * 1440 * 4)};
  for (std::size_t y = 0; y < 1440; ++y)
    for (std::size_t x = 0; x < 2560; ++x) {
      auto* p = &img.rgba[(y * 2560 + x) * 4];
      p[0] = y < 720 ? 255 : 0;
      p[1] = 0;
      p[2] = y < 720 ? 0 : 255;
      p[3] = 255;
    }
  auto shot = computer_use::encode_screenshot(d, img);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 1280u);
  EXPECT_EQ(shot->height, 720u);
  auto j = decode_jpeg(shot->base64);
  ASSERT_EQ(j.width, 1280);
  ASSERT_EQ(j.height, 720);
  expect_colour(j, 640, 180, {255, 0, 0}, "top");
  expect_colour(j, 640, 540, {0, 0, 255}, "bottom");
}

TEST(ComputerUseCapture, OtherVisualsAreRefused) {
  computer_use::DisplayLink link;
  CU_REQUIRE_PROGRAMS("Xvfb");
  // At depth 16 the monitors can still be listed, so the failure comes from the capture step and
  // has its prefix.
  testing_support::Xvfb x("640x480x16");
  if (x.display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
  cu_test::DisplayVariable display(x.display());
  auto shot = computer_use::capture_display(link, std::nullopt);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(), "capture display: unsupported visual (depth 16)");
}

TEST(ComputerUseCapture, LostServerFailsTheCaptureAndTheProcessLives) {
  CU_REQUIRE_PROGRAMS("Xvfb");
  testing_support::Xvfb x("640x480x24");
  if (x.display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
  auto conn = platform::x11::open_display(x.display());
  ASSERT_TRUE(conn) << conn.error();
  // A capture that works first proves the later failures are due to the killed server.
  ASSERT_TRUE(platform::screen::capture(*conn, {0, 0, 640, 480}));
  x.kill();
  // The second round uses a connection already found lost, and must return the same error again.
  // Xlib's default reaction to a broken connection is to exit the process, so reaching the end of
  // the test is part of what is checked.
  for (bool shm : {true, false}) {
    auto shot = platform::screen::capture(*conn, {0, 0, 640, 480}, {.shared_memory = shm});
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error(), fmt::format("lost the connection to X display \"{}\"", x.display()));
  }
  EXPECT_TRUE(conn->lost());
}

TEST(ComputerUseCapture, XErrorIsTheFailingRequestsText) {
  CU_REQUIRE_PROGRAMS("Xvfb");
  testing_support::Xvfb x("640x480x24");
  if (x.display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
  auto conn = platform::x11::open_display(x.display());
  ASSERT_TRUE(conn) << conn.error();
  // Xlib just queues this request; the server's error arrives later, and check() is where it is
  // collected.
  XMapWindow(conn->get(), 0x7ffffff0);  // no such window
  auto status = conn->check();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "BadWindow (invalid Window parameter) in X_MapWindow");
  // the error belonged to that step: the connection goes on
  EXPECT_TRUE(conn->check());
  EXPECT_TRUE(platform::screen::capture(*conn, {0, 0, 64, 64}));
}

}  // namespace
