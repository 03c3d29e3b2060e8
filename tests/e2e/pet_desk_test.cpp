// The pet as the front end meets it: the real program, its bridge and, where
// the pointer matters, a private X server with two monitors.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "computer_use/x_peers.hpp"
#include "pets/sheet_fixtures.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The tests drive the pet from the main window's page, so calls about the pet's own window have to
// name it by its label.
std::unique_ptr<testing_support::BridgePage> pet_page(const testing_support::BridgeInfo& info) {
  return testing_support::main_window_page(info.port, info.token);
}

// Encoded once, on the first call. The static string lives to the end of the program, so its
// address can be handed to write_package. Only cell (0, 0) is drawn, hence the single frame
// counted for row 0 below.
const std::string& small_sheet() {
  static const std::string s = [] {
    pet_fixtures::Picture p;
    p.draw_cell(0, 0);
    return pet_fixtures::encode_png(p);
  }();
  return s;
}

std::size_t count_lines_like(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search goes on one character after the start of each match, so overlapping matches count
  // too: "aa" is found twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(PetDesk, WithoutADisplayThePetStaysClickThroughAndAnswers) {
  testing_support::ScratchDir home{"pet-nodisplay"};
  auto app_home = home.path() / ".orvane-desk";
  // The package and the settings that enable it are written before the start, so the pet is
  // already on when the desktop comes up.
  pet_fixtures::write_package(app_home / "pets" / "cat", "cat", "sheet.png", &small_sheet());
  std::ofstream(app_home / "settings.json") << R"({"petId":"cat","petEnabled":true})";
  testing_support::DeskProcess desk(home.path());
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = pet_page(*info);
  ASSERT_TRUE(page->open());

  auto windows = page->call("plugin:window|get_all_windows");
  ASSERT_EQ(windows["ok"], true) << windows.dump();
  EXPECT_NE(windows["payload"].dump().find("pet-overlay"), std::string::npos) << windows.dump();
  // Several reconnect attempts pass; the line is written once.
  std::this_thread::sleep_for(2500ms);
  const std::string line =
      "[pet-overlay] cursor position unavailable on this platform; pet overlay stays click-through (DISPLAY is not set)\n";
  // The needle ends with its newline and is compared whole, so a changed message fails this check
  // just as a repeated one does.
  EXPECT_EQ(count_lines_like(desk.stderr_text(), line), 1u) << desk.stderr_text();

  auto listed = page->call("pet_list");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["payload"].size(), 1u);
  EXPECT_EQ(listed["payload"][0]["id"], "cat");
  auto got = page->call("pet_get_package", {{"id", "cat"}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["payload"]["frameCounts"][0], 1);
  auto state = page->call("pet_set_state", {{"next", {{"status", "busy"}, {"lookDirection", 0}, {"activity", "x"}, {"changedAt", 1}}}});
  EXPECT_EQ(state["ok"], true) << state.dump();
  // Differs from the accepted state above only in lookDirection, 300 instead of 0, so the refusal
  // is about that value.
  auto bad = page->call("pet_set_state", {{"next", {{"status", "busy"}, {"lookDirection", 300}, {"activity", "x"}, {"changedAt", 1}}}});
  EXPECT_EQ(bad["ok"], false) << bad.dump();
  auto scale = page->call("pet_set_scale", {{"scale", 1.2}});
  ASSERT_EQ(scale["ok"], true) << scale.dump();
  EXPECT_EQ(scale["payload"], 1.2);
  EXPECT_EQ(desk.stop(SIGTERM), 0);
}

TEST(PetDesk, ImportEnableShowSaveAndComeBackThereAfterARestart) {
  testing_support::Xvfb xvfb("3840x1440x24");
  if (xvfb.display().empty()) ORVANE_SKIP_WITHOUT_PEER() << "Xvfb did not start";
  if (!cu_test::have_program("xrandr")) ORVANE_SKIP_WITHOUT_PEER() << "xrandr is missing";
  cu_test::set_two_monitors(xvfb.display(), false);
  testing_support::ScratchDir home{"pet-restart"};
  auto source = home.path() / "Downloads" / "cat";
  // The package lies outside the application's home and keeps its picture in a subfolder, so it
  // has to come in through pet_import.
  pet_fixtures::write_package(source, "cat", "art/sheet.png", &small_sheet());
  const std::map<std::string, std::string> env = {{"DISPLAY", xvfb.display()}};

  auto desk = std::make_unique<testing_support::DeskProcess>(home.path(), env);
  auto info = desk->wait_ready();
  ASSERT_TRUE(info) << desk->stderr_text();
  auto page = pet_page(*info);
  // The spaces around the path are deliberate: the import has to accept a path padded on both
  // sides.
  auto imported = page->call("pet_import", {{"path", " " + (source / "pet.json").string() + " "}});
  ASSERT_EQ(imported["ok"], true) << imported.dump();
  EXPECT_EQ(imported["payload"]["id"], "cat");
  auto settings = page->call("get_app_settings");
  ASSERT_EQ(settings["ok"], true) << settings.dump();
  // The whole settings record is read, changed in two fields and sent back, so the other settings
  // keep their values.
  auto record = settings["payload"];
  record["petEnabled"] = true;
  record["petId"] = "cat";
  ASSERT_EQ(page->call("update_app_settings", {{"settings", record}})["ok"], true);
  auto shown = page->call("pet_set_visible", {{"visible", true}});
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  auto saved = page->call("pet_save_position", {{"position", {{"x", 3000}, {"y", 300}}}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  page.reset();
  EXPECT_EQ(desk->stop(SIGTERM), 0);

  // The same home and display are used again, so the position can only come from what the first
  // run stored. The new object is built before the old one is destroyed, which is why the first
  // desktop had to be stopped above.
  desk = std::make_unique<testing_support::DeskProcess>(home.path(), env);
  info = desk->wait_ready();
  ASSERT_TRUE(info) << desk->stderr_text();
  page = pet_page(*info);
  json position;
  // The overlay may not be there yet when the bridge is ready, so it is asked for up to 100 times,
  // 50 ms apart, about 5 s.
  for (int i = 0; i < 100; ++i) {
    position = page->call("plugin:window|outer_position", {{"label", "pet-overlay"}});
    if (position["ok"] == true) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(position["ok"], true) << position.dump() << desk->stderr_text();
  // The window's corner is not the saved point itself: from (3000, 300) it lies 68 to the left and
  // 64 above, at (2932, 236).
  EXPECT_EQ(position["payload"], (json{{"x", 2932}, {"y", 236}}));
  auto visible = page->call("plugin:window|is_visible", {{"label", "pet-overlay"}});
  EXPECT_EQ(visible["payload"], true) << visible.dump();
  EXPECT_EQ(desk->stop(SIGTERM), 0);
}

}  // namespace
