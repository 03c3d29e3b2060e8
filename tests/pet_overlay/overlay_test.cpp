// The pet overlay in process, on the shell bridge's window registry with a
// recording event target, and the follow task's tick as a table.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "computer_use/x_peers.hpp"
#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "pet_overlay/overlay.hpp"
#include "platform/input.hpp"
#include "platform/windows.hpp"
#include "shell/shell.hpp"
#include "support/desk_bridge.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Keeps each emitted event as a name and payload pair in arrival order, so a test can ask which
// events a command caused. The mutex lets a test poll while another thread emits.
class RecordedEvents : public event_sink::EmitTarget {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mu_);
    // The views are copied into owned strings, since they need not outlive the call.
    events_.emplace_back(std::string(name), std::string(payload));
  }
  // Returns the parsed payloads of one event name, oldest first. The result is a copy, so later
  // events don't show up in it, and a payload that isn't JSON throws here.
  std::vector<nlohmann::json> named(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (auto& [n, p] : events_)
      if (n == name) out.push_back(nlohmann::json::parse(p));
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Runs the overlay on a scratch home and a bridge of its own. The overlay's state is global to the
// process, so it is reset on both sides of each test. TearDown runs before the members are
// destroyed, so the reset happens while the bridge and the home still exist.
class PetOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    pet_overlay::detail::reset_for_tests();
    // Registered before any test starts the overlay, so events sent during start-up are recorded
    // too.
    desk.state().emitter->add_target(events);
    // The folder stays empty: the tests show the window for "cat" without a manifest or a sheet.
    fs::create_directories(home.path() / "pets" / "cat");
  }
  void TearDown() override { pet_overlay::detail::reset_for_tests(); }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next overlay call.
  void write_settings(const nlohmann::json& j) { std::ofstream(settings_path(), std::ios::trunc) << j.dump(); }
  fs::path settings_path() const { return home.path() / "settings.json"; }
  nlohmann::json stored_settings() const { return nlohmann::json::parse(testing_support::read_file(settings_path())); }
  // The settings have to be on disk first, because start-up already acts on them: with petEnabled
  // true it opens the window.
  void start(const nlohmann::json& settings) {
    write_settings(settings);
    pet_overlay::start_pet_overlay({desk.state().windows, desk.state().emitter, settings_path()});
  }
  // A snapshot of the registry's record, or nothing when no window exists. Call it again after a
  // command; an older result doesn't change.
  std::optional<platform::WindowState> window() { return desk.bridge().get(pet_overlay::kWindowLabel); }
  // Where the bridge opens a window that names no position of its own.
  std::pair<double, double> unplaced(const platform::WindowSpec& spec) {
    return platform::default_position(spec, desk.bridge().monitors());
  }

  // Without a display the follow task reads no pointer and changes nothing.
  cu_test::DisplayVariable no_display{std::nullopt};
  testing_support::ScratchDir home{"pet-overlay"};
  testing_support::DeskBridge desk;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
};

// Nothing calls start() here, and SetUp's reset has dropped whatever an earlier test started. Even
// hiding, which succeeds without a window once started, is an error at this point.
TEST_F(PetOverlay, CommandsBeforeStartUpAnswerNotInitialized) {
  EXPECT_EQ(pet_overlay::set_pet_visible(false).error(), "pet overlay is not initialized");
  EXPECT_EQ(pet_overlay::set_pet_scale(1.0).error(), "pet overlay is not initialized");
}

TEST_F(PetOverlay, ScaleBoundsSizeAndSpriteCorner) {
  start({{"petId", "cat"}});
  // NaN compares false with both bounds, so a check written as "below 0.5 or above 1.5" would let
  // it through.
  for (double bad : {0.49, 1.51, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(pet_overlay::set_pet_scale(bad).error(), "pet scale must be between 0.5 and 1.5") << bad;
  // Both bounds are allowed. 0.5 and 1.5 are exact in binary, so they survive the trip through the
  // JSON file and can be compared with EXPECT_EQ.
  for (double ok : {0.5, 1.5}) {
    events->clear();
    auto r = pet_overlay::set_pet_scale(ok);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, ok);
    EXPECT_EQ(stored_settings()["petScale"], ok);
    EXPECT_TRUE(events->named("pet://scale").empty()) << "no window, no scale event";
    EXPECT_EQ(events->named("settings://changed").size(), 1u);
  }
  ASSERT_TRUE(pet_overlay::set_pet_scale(1.0));
  ASSERT_TRUE(pet_overlay::set_pet_visible(true));
  auto w = window();
  ASSERT_TRUE(w);
  // The 420 x 272 window of the tick tests splits into 64 above the sprite and 208 of sprite. At
  // scale 1 the width is 420 * 0.6 = 252 and the height 64 + 208 * 0.6 = 188.8: the top 64 is not
  // scaled.
  EXPECT_DOUBLE_EQ(w->spec.width, 252);
  EXPECT_DOUBLE_EQ(w->spec.height, 188.8);
  desk.bridge().update(pet_overlay::kWindowLabel, [](platform::WindowState& s) {
    s.spec.x = 100;
    s.spec.y = 40;
  });
  events->clear();
  ASSERT_TRUE(pet_overlay::set_pet_scale(1.5));
  w = window();
  // The sprite's left edge stays put, not the window's. It lies 114 * 0.6 = 68.4 into the window
  // at scale 1 and 102.6 at 1.5, so x becomes 100 + 68.4 - 102.6 = 65.8. The sprite's top is 64
  // down at either scale, so y stays 40.
  EXPECT_NEAR(*w->spec.x, 65.8, 1e-9);
  EXPECT_EQ(*w->spec.y, 40);
  EXPECT_NEAR(w->spec.width, 378, 1e-9);
  EXPECT_NEAR(w->spec.height, 251.2, 1e-9);
  auto scale_events = events->named("pet://scale");
  ASSERT_EQ(scale_events.size(), 1u);
  // The payload is the bare number, not an object.
  EXPECT_EQ(scale_events[0], 1.5);
  EXPECT_EQ(events->named("settings://changed").size(), 1u);
  EXPECT_EQ(stored_settings()["petScale"], 1.5);
}

TEST_F(PetOverlay, ShowAndHideRebuildTheWindowAndLeavePetEnabledAlone) {
  start({{"petId", ""}});
  EXPECT_EQ(pet_overlay::set_pet_visible(true).error(), "pet.err.need_import");
  EXPECT_FALSE(window());

  // Written behind the overlay's back after start-up: showing works only if the command reads the
  // file again instead of using the settings it started with.
  write_settings({{"petId", "cat"}, {"petEnabled", false}, {"petPosition", {{"x", 9000}, {"y", 50}}}});
  ASSERT_TRUE(pet_overlay::set_pet_visible(true));
  auto w = window();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->spec.visible);
  EXPECT_TRUE(w->spec.ignore_cursor_events);
  // No monitor holds the saved place: the window opens where a window without a
  // position does.
  ASSERT_TRUE(w->spec.x && w->spec.y);
  EXPECT_EQ(std::pair(*w->spec.x, *w->spec.y), unplaced(w->spec)) << "no monitor holds the saved place";
  EXPECT_EQ(w->spec.title, "Pallix Pet");
  EXPECT_EQ(w->spec.url, "/index.html");
  EXPECT_EQ(w->spec.initialization_scripts, std::vector<std::string>{"window.location.hash = '#/pet-overlay';"});
  EXPECT_TRUE(w->spec.transparent && w->spec.always_on_top && w->spec.skip_taskbar);
  EXPECT_FALSE(w->spec.decorations || w->spec.shadow || w->spec.resizable);
  auto shown = events->named("pet://state");
  ASSERT_EQ(shown.size(), 1u);
  // nlohmann::json sorts its keys, so the expected text is alphabetical whatever order the overlay
  // wrote them in.
  EXPECT_EQ(shown[0].dump(),
            R"({"activity":"idle","changedAt":0,"cursorNearby":false,"cursorOver":false,"lookDirection":0,"sessionKey":null,"sessionName":null,"status":"idle"})");
  EXPECT_EQ(events->named("settings://changed").size(), 1u);

  // Taking input while shown (as when the pointer was over it), then hidden: the record goes.
  desk.bridge().update(pet_overlay::kWindowLabel, [](platform::WindowState& s) { s.spec.ignore_cursor_events = false; });
  events->clear();
  ASSERT_TRUE(pet_overlay::set_pet_visible(false));
  EXPECT_FALSE(window());
  EXPECT_EQ(events->named("settings://changed").size(), 1u);
  EXPECT_TRUE(pet_overlay::set_pet_visible(false)) << "hiding twice is no failure";
  // Showing again builds a new record, so the false written above is gone and the window starts
  // click-through.
  ASSERT_TRUE(pet_overlay::set_pet_visible(true));
  ASSERT_TRUE(window());
  EXPECT_TRUE(window()->spec.ignore_cursor_events);
  // The fallback is true, so the check fails if petEnabled was switched on and also if the key was
  // lost from the file.
  EXPECT_EQ(stored_settings().value("petEnabled", true), false);
}

TEST_F(PetOverlay, StateUpdatesAndSavedPositions) {
  start({{"petId", "cat"}});
  pet_overlay::PetStateUpdate busy{"s1", "Session", "busy", 3, "typing", 5};
  ASSERT_TRUE(pet_overlay::set_pet_state(busy));
  // The update is stored although no window exists to be told; the repeat below is compared with
  // it.
  EXPECT_TRUE(events->named("pet://state").empty()) << "no window";
  ASSERT_TRUE(pet_overlay::set_pet_visible(true));
  events->clear();
  // Differs from the stored update only in time and direction. That counts as no change: no event
  // goes out, and the stored time stays 5 instead of becoming 9.
  auto repeat = busy;
  repeat.changed_at = 9;
  repeat.look_direction = 7;
  ASSERT_TRUE(pet_overlay::set_pet_state(repeat));
  EXPECT_TRUE(events->named("pet://state").empty());
  {
    // The state is guarded by its own mutex. The inner block releases it before the next overlay
    // command, so the test never holds it across a call.
    std::lock_guard lock(pet_overlay::pet_state().mutex);
    EXPECT_EQ(pet_overlay::pet_state().state.changed_at, 5u);
    EXPECT_EQ(pet_overlay::pet_state().state.look_direction, 0) << "the update's direction is not used";
  }
  // A new status is a real change, so this time the new timestamp is taken along. The missing
  // session name goes out as JSON null, not as an absent key.
  auto done = busy;
  done.status = "done";
  done.session_name = std::nullopt;
  done.changed_at = 10;
  ASSERT_TRUE(pet_overlay::set_pet_state(done));
  auto sent = events->named("pet://state");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], "done");
  EXPECT_EQ(sent[0]["sessionName"], nullptr);
  EXPECT_EQ(sent[0]["changedAt"], 10);

  // Each coordinate is tried alone, with NaN and with infinity of either sign, so checking only
  // one of them would fail.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(pet_overlay::save_pet_position({bad, 1}).error(), "pet position must be finite");
    EXPECT_EQ(pet_overlay::save_pet_position({1, -bad}).error(), "pet position must be finite");
  }
  // A copy from before the save. Saving only writes the settings; the open window must stay where
  // it is.
  auto before = window();
  events->clear();
  ASSERT_TRUE(pet_overlay::save_pet_position({10.5, 20}));
  EXPECT_EQ(stored_settings()["petPosition"], (nlohmann::json{{"x", 10.5}, {"y", 20}}));
  EXPECT_EQ(events->named("settings://changed").size(), 1u);
  EXPECT_EQ(window()->spec.x, before->spec.x);
  EXPECT_EQ(window()->spec.y, before->spec.y);
}

// ---- the tick ----

// A window at (0, 0) of 420 x 272: the sprite box is 114..306 by 64..272,
// centred on (210, 168); the near radius 0.5 * 208 + 220 = 324.
pet_overlay::TickInput tick_at(double x, double y, pet_overlay::PointerFields stored = {},
                               pet_overlay::SteadyTime now = pet_overlay::SteadyTime{} + 1h) {
  pet_overlay::TickInput in;
  in.window_width = 420;
  in.window_height = 272;
  in.pointer_x = x;
  in.pointer_y = y;
  in.now = now;
  // A deadline equal to now is already due, so a single tick may turn at once. The test of the 180
  // ms hold overwrites this field.
  in.look_deadline = now;
  in.stored = stored;
  return in;
}

TEST(PetFollowTick, DirectionsRadiusAndBox) {
  struct Case {
    double x, y;
    int direction;
    bool nearby, over;
  };
  // Directions are sixteen sectors of 22.5 degrees, clockwise from straight up. The corner (114,
  // 64) is 96 left of and 104 above the centre, 42.7 degrees left of up: 317.3 / 22.5 = 14.1, so
  // sector 14.
  const Case cases[] = {
      {210, 100, 0, true, true},     // above the centre
      {260, 168, 4, true, true},     // right
      {210, 250, 8, true, true},     // below
      {160, 168, 12, true, true},    // left
      {210 + 324, 168, 4, true, false},       // on the near radius
      {210 + 324.5, 168, 0, false, false},    // just beyond: the direction is not taken
      {114, 64, 14, true, true},     // left and top edges are inside the box
      {306, 168, 4, true, false},    // the right edge is outside
      {210, 272, 8, true, false},    // the bottom edge is outside
  };
  for (const auto& c : cases) {
    // Every case starts from default stored fields. The 0 just beyond the radius is therefore the
    // stored direction kept, where pointing right would have given 4.
    auto out = pet_overlay::follow_tick(tick_at(c.x, c.y));
    EXPECT_EQ(out.fields.look_direction, c.direction) << c.x << "," << c.y;
    EXPECT_EQ(out.fields.cursor_nearby, c.nearby) << c.x << "," << c.y;
    EXPECT_EQ(out.fields.cursor_over, c.over) << c.x << "," << c.y;
    // A change of click-through is requested only on crossing the box edge. The stored state is
    // "not over", so cases outside the box ask for nothing.
    EXPECT_EQ(out.click_through, c.over ? std::optional<bool>(false) : std::nullopt) << c.x << "," << c.y;
  }
  // Physical pixels at a scale factor of 2 land on the same logical places.
  auto in = tick_at(2 * 260, 2 * 168);
  in.window_width *= 2;
  in.window_height *= 2;
  in.scale_factor = 2;
  auto scaled = pet_overlay::follow_tick(in);
  EXPECT_EQ(scaled.fields, (pet_overlay::PointerFields{4, true, true}));
}

TEST(PetFollowTick, SectorsRoundAwayFromZeroAndWrap) {
  // Halves round away from zero before wrapping modulo 16: -0.5 becomes -1 and then 15, 15.5
  // becomes 16 and then 0. 1e12 is cut to 2147483647, which leaves 15, and -1e12 to -2147483648,
  // which leaves 0. NaN gives 0.
  const std::pair<double, int> cases[] = {
      {-0.5, 15}, {15.5, 0}, {std::nan(""), 0}, {0.49, 0}, {3.5, 4}, {-1, 15}, {16, 0},
      {1e12, 15}, {-1e12, 0},  // saturated to the 32-bit range first
  };
  for (auto [sectors, want] : cases) EXPECT_EQ(pet_overlay::look_direction_of(sectors), want) << sectors;
}

TEST(PetFollowTick, DirectionTurnsAtMostOnceIn180MsAndOnlyWhenNear) {
  auto t0 = pet_overlay::SteadyTime{} + 1h;
  auto first = pet_overlay::follow_tick(tick_at(260, 168, {}, t0));
  EXPECT_EQ(first.fields.look_direction, 4);
  EXPECT_EQ(first.look_deadline, t0 + 180ms);
  EXPECT_TRUE(first.send);

  // 100 ms after the first turn the pointer is below the centre, but the deadline is t0 + 180 ms.
  // Direction 4 is held, and as nearby and over are unchanged too, there is nothing to send.
  auto in = tick_at(210, 250, first.fields, t0 + 100ms);
  in.look_deadline = first.look_deadline;
  auto second = pet_overlay::follow_tick(in);
  EXPECT_EQ(second.fields.look_direction, 4) << "held";
  EXPECT_EQ(second.look_deadline, first.look_deadline);
  EXPECT_FALSE(second.send);

  in = tick_at(210, 250, second.fields, t0 + 200ms);
  in.look_deadline = second.look_deadline;
  EXPECT_EQ(pet_overlay::follow_tick(in).fields.look_direction, 8);

  // Far away: the last direction stays, nearby turns off.
  auto far = pet_overlay::follow_tick(tick_at(-2000, 168, {4, true, false}));
  EXPECT_EQ(far.fields, (pet_overlay::PointerFields{4, false, false}));
  EXPECT_TRUE(far.send);
  // Leaving the box asks for click-through again.
  auto left = pet_overlay::follow_tick(tick_at(-2000, 168, {4, true, true}));
  EXPECT_EQ(left.click_through, std::optional<bool>(true));
  // Already far and not over: no field changes, so no event is due.
  EXPECT_FALSE(pet_overlay::follow_tick(tick_at(-2000, 168, {4, false, false})).send);
}

// ---- under Xvfb: the real pointer, moved by XTest ----

template <class Pred>
bool pet_eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  // Polls every 10 ms. The last check after the deadline gives the condition one more chance if
  // the thread was slow to wake, and means it is tested at least once even with a zero limit.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST_F(PetOverlay, FollowsTheRealPointerOnTwoMonitors) {
  testing_support::Xvfb xvfb("3840x1440x24");
  if (xvfb.display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
  if (!cu_test::have_program("xrandr")) ORVANE_SKIP_WITHOUT_PEER() << "xrandr is missing";
  cu_test::set_two_monitors(xvfb.display(), false);
  // Replaces the fixture's unset display before the overlay starts, so the follow task reads this
  // server. Declared after xvfb, it is destroyed while the server is still running.
  cu_test::DisplayVariable display(xvfb.display());
  auto device = platform::input::open_xtest(xvfb.display());
  ASSERT_TRUE(device) << device.error();
  ASSERT_TRUE((*device)->move_to(10, 10));

  // A saved place off every monitor leaves the default place; one on RIGHT is used.
  start({{"petId", "cat"}, {"petEnabled", true}, {"petPosition", {{"x", 9000}, {"y", 300}}}});
  // No command was given: petEnabled alone opened the window at start-up.
  ASSERT_TRUE(window());
  ASSERT_TRUE(window()->spec.x && window()->spec.y);
  EXPECT_EQ(std::pair(*window()->spec.x, *window()->spec.y), unplaced(window()->spec));
  ASSERT_TRUE(pet_overlay::set_pet_visible(false));
  write_settings({{"petId", "cat"}, {"petEnabled", true}, {"petPosition", {{"x", 3000}, {"y", 300}}}});
  ASSERT_TRUE(pet_overlay::set_pet_visible(true));
  auto w = window();
  ASSERT_TRUE(w && w->spec.x && w->spec.y);
  // The saved place is the sprite's corner, not the window's. The window goes 114 * 0.6 = 68.4
  // further left, to 2931.6, and 64 further up, to 236.
  EXPECT_NEAR(*w->spec.x, 3000 - 114 * 0.6, 1e-9);
  EXPECT_EQ(*w->spec.y, 300 - 64);

  // The record's outer rectangle is (2932, 236) 252 x 189: the box is
  // 3000.4..3115.6 by 300..425, centred on (3058, 362.5).
  auto last_state = [&] {
    auto all = events->named("pet://state");
    return all.empty() ? nlohmann::json() : all.back();
  };
  // All three values must hold in the newest event together; matches spread over several events
  // don't count.
  auto state_is = [&](int direction, bool nearby, bool over) {
    return pet_eventually([&] {
      auto s = last_state();
      return s.is_object() && s["lookDirection"] == direction && s["cursorNearby"] == nearby && s["cursorOver"] == over;
    });
  };
  ASSERT_TRUE((*device)->move_to(3058, 320));
  EXPECT_TRUE(state_is(0, true, true)) << last_state().dump();
  EXPECT_TRUE(pet_eventually([&] { return !window()->spec.ignore_cursor_events; })) << "takes clicks while over";
  // 200 to the right of the centre: outside the box but within the near radius, here 0.5 * 125 +
  // 220 = 282.5. The 220 does not shrink with the sprite.
  ASSERT_TRUE((*device)->move_to(3258, 362));
  EXPECT_TRUE(state_is(4, true, false)) << last_state().dump();
  EXPECT_TRUE(pet_eventually([&] { return window()->spec.ignore_cursor_events; })) << "click-through once left";
  // 837.5 below the centre is beyond the radius, so the direction stays 4 instead of turning to 8.
  ASSERT_TRUE((*device)->move_to(3058, 1200));
  EXPECT_TRUE(state_is(4, false, false)) << last_state().dump();

  // Hidden: nothing is sent, whatever the pointer does.
  desk.bridge().update(pet_overlay::kWindowLabel, [](platform::WindowState& s) { s.spec.visible = false; });
  // Lets a tick already under way finish, so its event can't arrive after the clear.
  std::this_thread::sleep_for(100ms);
  events->clear();
  // Over the sprite again, where a visible window would report direction 0, nearby and over. An
  // empty list therefore shows that hiding stopped the events, not that nothing had changed.
  ASSERT_TRUE((*device)->move_to(3058, 320));
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(events->named("pet://state").empty());
}

}  // namespace
