/*
 * Runs a web access server in the test process over a scratch home and drives it with curl. The
 * constructor lays out the home, opens the database, makes the app state and gives the web layer
 * callbacks that read the fixture's own fields, so a test steers the clock, the addresses and the
 * plugin assets by assigning to them. token and port ask the server's status on each call, so
 * every request goes to the port of that moment.
 */
#include "web/web_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/state.hpp"
#include "db/db.hpp"

namespace web_testing {

namespace {
std::shared_ptr<const context::AppContext> fixture_context(bool front_end) {
  auto assets = std::make_shared<context::Assets>();
  if (front_end) {
    (*assets)["/index.html"] = {"<!doctype html><title>fixture</title><h1>fixture page</h1>", "text/html; charset=utf-8"};
    (*assets)["/assets/app.js"] = {"console.log('app')", ""};
  }
  return std::make_shared<const context::AppContext>(context::build_context(assets));
}
}  // namespace

Fixture::Fixture(bool front_end, const std::string& label) : dir(label) {
  home = dir / "home";
  app_home = home / ".orvane-desk";
  settings_path = app_home / "settings.json";
  fs::create_directories(app_home);
  // A constructor has no result to return and a gtest expectation would let it run on, so a
  // database that does not open ends the test by exception.
  auto db = db::Db::open_with_schema(app_home / "app.db");
  if (!db) throw std::runtime_error(db.error());
  state = app::make_app_state(*db, events);
  web::WebAccessOptions o;
  o.settings_path = settings_path;
  o.app_home = app_home;
  o.context = fixture_context(front_end);
  o.user_home = [h = home] { return std::optional<fs::path>(h); };
  // This callback and those for the clock and plugin assets keep the fixture's address. The fields
  // they read are destroyed before state, which is declared ahead of them, so the destructor body
  // has to stop the server first.
  o.addresses.listing = [this] { return addresses; };
  o.addresses.routed = [] { return std::optional<std::string>(); };
  o.clock = [this] { return now.load(); };
  o.plugin_assets = [this](const web::AssetRequest& r) {
    return plugin_service ? plugin_service(r) : web::plugin_assets_unavailable(r);
  };
  state->web = web::make_web_access(std::move(o));
}

Fixture::~Fixture() {
  if (!state || !state->web) return;
  web::web_access_stop(*state);
  // The stopped server lets go of the web state on the network thread. Were
  // that the last hold, the web state would end there and its thread detach,
  // still running while the test program exits; so the fixture waits until
  // its own hold is the only one and the web state ends on this thread.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       state->web.use_count() > 1 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void Fixture::write_settings(const std::string& json) { testing_support::write_file(settings_path, json); }
std::string Fixture::settings_text() { return testing_support::read_file(settings_path); }

web::WebAccessInfo Fixture::start() {
  // A failed start is recorded but does not end the test: the caller goes on with a default info.
  auto info = web::web_access_start(*state);
  EXPECT_TRUE(info) << (info ? "" : info.error());
  return info ? *info : web::WebAccessInfo{};
}

std::string Fixture::token() {
  auto s = web::web_access_status(*state);
  return s ? s->token : std::string();
}

std::uint16_t Fixture::port() {
  auto s = web::web_access_status(*state);
  return s ? s->port : 0;
}

testing_support::CurlResult Fixture::get(const std::string& target, bool relay, std::vector<std::string> extra) {
  std::vector<std::string> args = std::move(extra);
  if (relay) args.insert(args.end(), {"-H", "x-pallix-via: relay"});
  args.push_back("http://127.0.0.1:" + std::to_string(port()) + target);
  return testing_support::curl(dir / "curl", args);
}

testing_support::CurlResult Fixture::unlock(const std::string& body, const std::string& cookie,
                                            std::vector<std::string> extra) {
  std::vector<std::string> args = std::move(extra);
  args.insert(args.end(), {"-H", "x-pallix-via: relay", "--data-binary", body});
  if (!cookie.empty()) args.insert(args.end(), {"-H", "Cookie: pallix_device=" + cookie});
  args.push_back("http://127.0.0.1:" + std::to_string(port()) + "/unlock");
  return testing_support::curl(dir / "curl", args);
}

// Writes the device straight into the database, with no unlock request. The relay header is not
// among the arguments, so pass them to get with relay set; unlock adds that header itself.
std::vector<std::string> Fixture::approved_relay_device() {
  auto id = web::random_hex_uuid();
  EXPECT_TRUE(state->db->touch_web_device(id, "test", now.load()));
  EXPECT_TRUE(state->db->approve_web_device(id, now.load()));
  return {"-H", "Cookie: pallix_device=" + id};
}

std::string Fixture::sqlite(const std::string& statements) {
  return testing_support::sqlite_script(app_home / "app.db", statements, dir.path());
}

}  // namespace web_testing
