// Browser tabs through the command channel, with a test program attached to
// the tab's record as its web view.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/browser.hpp"
#include "shell/shell.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_bridge.hpp"

namespace {

using json = nlohmann::json;
using testing_support::BridgePage;

using testing_support::error_of;

// The next frame of `type` (and event `name`), events already gathered by call() first.
json next_frame(BridgePage& page, const std::string& type, const std::string& name = {}) {
  // An empty `name` accepts an event of whatever name. value() gives "" for frames that have no
  // name, so a search for a named event passes over them instead of throwing.
  auto matches = [&](const json& f) { return f["type"] == type && (name.empty() || f.value("name", "") == name); };
  for (auto it = page.events.begin(); it != page.events.end(); ++it)
    if (matches(*it)) {
      // The frame is copied out first, because erase() destroys the element that the iterator
      // points to.
      auto f = *it;
      page.events.erase(it);
      return f;
    }
  // This loop does not put back a frame that fails to match, so a test has to ask for frames in
  // the order they arrive. Asking for a title while a nav event is still unread would lose the nav
  // event.
  for (;;) {
    auto f = page.read(10);
    if (matches(f)) return f;
  }
}

// The defaults carry a fractional x to show that positions are not rounded, and a width of 0 and a
// height of -5 that lie below the smallest size a tab may have.
json create_args(const std::string& id, const std::string& url) {
  return {{"id", id}, {"url", url}, {"x", 10.5}, {"y", 20}, {"width", 0}, {"height", -5}};
}

// The order of the members matters: `main` is made from `desk`, so `desk` has to be declared
// first, and it is then destroyed after the page.
struct BrowserTabs : ::testing::Test {
  testing_support::DeskBridge desk;
  std::unique_ptr<BridgePage> main = desk.page();
  json call(const std::string& cmd, const json& args) { return main->call(cmd, args); }
  // A program attached to the tab's record, past its hello and what to show.
  std::unique_ptr<BridgePage> attach(const std::string& id, json* shown = nullptr) {
    // The tab must have been created already, since its record supplies the first frame. That
    // frame is consumed here, so the caller's next read() starts with what the test itself causes.
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    auto tab = desk.page(browser::tab_label(id));
    EXPECT_TRUE(tab->open());
    auto first = tab->read();
    EXPECT_EQ(first["type"], "webview");
    if (shown) *shown = first;
    return tab;
  }
};

TEST_F(BrowserTabs, CreateKeepsAnExistingTabAndClampsItsSize) {
  ASSERT_EQ(error_of(call("browser_create", create_args("t1", "https://example.test/a"))), "<ok>");
  // No program is attached yet, so this event comes from the create command itself and not from a
  // page that reports a load.
  auto nav = next_frame(*main, "event", "browser-tab-nav");
  // json keeps its members sorted by key, so comparing the dump checks the exact set of members
  // and values, not the order in which they were sent.
  EXPECT_EQ(nav["payload"].dump(), R"({"id":"t1","url":"https://example.test/a"})");
  auto rec = desk.bridge().webview("browser-t1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->parent, "main");
  EXPECT_EQ(rec->x, 10.5);
  EXPECT_EQ(rec->y, 20);
  // The width of 0 and the height of -5 are both raised to 1, while the position above is kept as
  // given.
  EXPECT_EQ(rec->width, 1);
  EXPECT_EQ(rec->height, 1);
  EXPECT_EQ(desk.bridge().get("main")->child_webviews, std::vector<std::string>{"browser-t1"});
  EXPECT_EQ(rec->initialization_scripts, std::vector<std::string>{std::string(browser::kTabInitScript)});

  // Another create with the same id changes nothing, even with another URL.
  auto again = create_args("t1", "https://other.test/");
  // A width of 500 is valid, so it would show in the record if the second create updated anything.
  // The width stays at the 1 that came from the first create.
  again["width"] = 500;
  ASSERT_EQ(error_of(call("browser_create", again)), "<ok>");
  EXPECT_EQ(desk.bridge().webview("browser-t1")->width, 1);
  EXPECT_EQ(call("browser_current_url", {{"id", "t1"}})["payload"], "https://example.test/a");

  // The lower limit holds for later changes too: 300 is kept and 0.5 becomes 1.
  ASSERT_EQ(error_of(call("browser_set_bounds", {{"id", "t1"}, {"x", 1}, {"y", 2}, {"width", 300}, {"height", 0.5}})), "<ok>");
  rec = desk.bridge().webview("browser-t1");
  EXPECT_EQ(rec->width, 300);
  EXPECT_EQ(rec->height, 1);
  ASSERT_EQ(error_of(call("browser_set_visible", {{"id", "t1"}, {"visible", false}})), "<ok>");
  EXPECT_FALSE(desk.bridge().webview("browser-t1")->visible);

  ASSERT_EQ(error_of(call("browser_close", {{"id", "t1"}})), "<ok>");
  // Closing has to undo both traces of the tab, its own record and its entry in the parent's list
  // of children.
  EXPECT_FALSE(desk.bridge().webview("browser-t1"));
  EXPECT_TRUE(desk.bridge().get("main")->child_webviews.empty());
}

TEST_F(BrowserTabs, TheAttachedTabLoadsRunsAndReports) {
  ASSERT_EQ(error_of(call("browser_create", create_args("t1", "https://example.test/a"))), "<ok>");
  // The event from the create is taken out here. Otherwise the nav check further down would find
  // this one, with the URL ending in /a, instead of the one the page reports.
  next_frame(*main, "event", "browser-tab-nav");
  json shown;
  auto tab = attach("t1", &shown);
  EXPECT_EQ(shown["url"], "https://example.test/a");
  EXPECT_EQ(shown["initialization_scripts"][0], std::string(browser::kTabInitScript));

  // A title the page reports.
  tab->send(R"({"type":"title","title":"Example"})");
  EXPECT_EQ(next_frame(*main, "event", "browser-tab-title")["payload"].dump(), R"({"id":"t1","title":"Example"})");
  // A navigation the page starts itself.
  tab->send(R"({"type":"navigation","url":"https://example.test/b"})");
  EXPECT_EQ(next_frame(*main, "event", "browser-tab-nav")["payload"]["url"], "https://example.test/b");
  EXPECT_EQ(call("browser_current_url", {{"id", "t1"}})["payload"], "https://example.test/b");
  // A new window loads in the same tab.
  tab->send(R"({"type":"new-window","url":"https://example.test/popup"})");
  EXPECT_EQ(next_frame(*main, "event", "browser-tab-nav")["payload"]["url"], "https://example.test/popup");
  // This is the first frame the tab gets since its hello, so the navigation it reported itself was
  // not sent back to it as a load. Only the new window needs a navigate frame.
  auto load = tab->read();
  EXPECT_EQ(load["type"], "navigate");
  EXPECT_EQ(load["url"], "https://example.test/popup");

  ASSERT_EQ(error_of(call("browser_go_back", {{"id", "t1"}})), "<ok>");
  ASSERT_EQ(error_of(call("browser_go_forward", {{"id", "t1"}})), "<ok>");
  // Both commands were sent before anything is read, so the two scripts must also arrive in the
  // order of the commands.
  EXPECT_EQ(tab->read()["script"], "history.back()");
  EXPECT_EQ(tab->read()["script"], "history.forward()");
  ASSERT_EQ(error_of(call("browser_reload", {{"id", "t1"}})), "<ok>");
  // A reload announces the recorded URL again, although it has not changed.
  EXPECT_EQ(next_frame(*main, "event", "browser-tab-nav")["payload"]["url"], "https://example.test/popup");
  EXPECT_EQ(tab->read()["type"], "reload");
  EXPECT_EQ(call("browser_current_url", {{"id", "t1"}})["payload"], "https://example.test/popup");

  // The tab's channel reaches no command, whatever it asks.
  auto refused = tab->call("get_app_settings", json::object());
  EXPECT_EQ(error_of(refused), "browser tabs are admitted to no command");
}

TEST_F(BrowserTabs, TwoTabsEventsCarryTheirIds) {
  ASSERT_EQ(error_of(call("browser_create", create_args("left", "https://l.test/"))), "<ok>");
  ASSERT_EQ(error_of(call("browser_create", create_args("right", "https://r.test/"))), "<ok>");
  EXPECT_EQ(next_frame(*main, "event", "browser-tab-nav")["payload"]["id"], "left");
  EXPECT_EQ(next_frame(*main, "event", "browser-tab-nav")["payload"]["id"], "right");
  // The tabs attach and report in the reverse order of their creation, so an id taken from the
  // order of events instead of the channel would fail here.
  auto right = attach("right");
  auto left = attach("left");
  right->send(R"({"type":"title","title":"R"})");
  EXPECT_EQ(next_frame(*main, "event", "browser-tab-title")["payload"].dump(), R"({"id":"right","title":"R"})");
  left->send(R"({"type":"title","title":"L"})");
  EXPECT_EQ(next_frame(*main, "event", "browser-tab-title")["payload"].dump(), R"({"id":"left","title":"L"})");
}

TEST_F(BrowserTabs, IdsUrlsAndMissingTabs) {
  const std::string id64(64, 'a');
  struct Case {
    std::string id;
    bool valid;
  };
  // The cases mark the limits: 64 characters pass and 65 do not, and letters, digits, "-" and "_"
  // are accepted. The last id holds one accented letter, written as its two UTF-8 bytes.
  const Case ids[] = {{id64, true}, {"A-z_09", true}, {id64 + "a", false}, {"", false},
                      {"a b", false}, {"a.b", false}, {"caf\xC3\xA9", false}};
  for (auto& c : ids) {
    // No tab exists in this test, so a valid id gets as far as the lookup and fails there. The two
    // messages therefore show which step refused the id.
    auto r = call("browser_reload", {{"id", c.id}});
    EXPECT_EQ(error_of(r), c.valid ? "browser webview " + c.id + " not found" : "invalid browser tab id: " + c.id);
  }
  // The URL is judged before the tab is looked for.
  auto bad = error_of(call("browser_navigate", {{"id", "none"}, {"url", "not a url"}}));
  EXPECT_TRUE(bad.starts_with("invalid url not a url: ")) << bad;
  // The same missing tab with a well-formed URL gives the other error, which proves the order of
  // the two checks.
  EXPECT_EQ(error_of(call("browser_navigate", {{"id", "none"}, {"url", "https://x.test/"}})),
            "browser webview none not found");
  auto bad_create = error_of(call("browser_create", create_args("n", "http://")));
  EXPECT_EQ(bad_create, "invalid url http://: empty host");
  // A refused create must not leave a record behind.
  EXPECT_FALSE(desk.bridge().webview("browser-n"));
  // Close and the current URL of a missing tab answer null.
  auto closed = call("browser_close", {{"id", "none"}});
  EXPECT_TRUE(closed["ok"]);
  EXPECT_TRUE(closed["payload"].is_null());
  auto url = call("browser_current_url", {{"id", "none"}});
  EXPECT_TRUE(url["ok"]);
  EXPECT_TRUE(url["payload"].is_null());
  for (std::string cmd : {"browser_go_back", "browser_go_forward"})
    EXPECT_EQ(error_of(call(cmd, {{"id", "none"}})), "browser webview none not found");
  EXPECT_EQ(error_of(call("browser_set_visible", {{"id", "none"}, {"visible", true}})), "browser webview none not found");
}

}  // namespace
