// The web access server in the bench process, on a scratch home with a small
// front end, started for the bench's life.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.hpp"
#include "core/context/config.hpp"
#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "web/web.hpp"

namespace bench_common {

// Starts a web access server on a scratch database and a one-page front end, and stops it on
// destruction. The constructor throws when the database or the server fails, so a built object has
// a filled-in info. The destructor's body stops the server while state and dir still exist;
// members then go in reverse order, the folder last.
struct WebBenchServer {
  bench_common::BenchDir dir{"orvane-web-bench"};
  std::shared_ptr<app::AppState> state;
  web::WebAccessInfo info;
  WebBenchServer() {
    auto app_home = dir.path / ".orvane-desk";
    std::filesystem::create_directories(app_home);
    auto db = db::Db::open_with_schema(app_home / "app.db");
    if (!db) throw std::runtime_error(db.error());
    state = app::make_app_state(*db, nullptr);
    auto assets = std::make_shared<context::Assets>();
    // The keep-alive benchmark checks for a body of exactly 2048 bytes, so the two must change
    // together.
    static const std::string page(2048, 'p');
    (*assets)["/index.html"] = {page, "text/html; charset=utf-8"};
    web::WebAccessOptions o;
    o.settings_path = app_home / "settings.json";
    o.app_home = app_home;
    o.context = std::make_shared<const context::AppContext>(context::build_context(assets));
    o.user_home = [h = dir.path] { return std::optional<std::filesystem::path>(h); };
    // Fixed answers keep the machine's real network interfaces out of the run.
    o.addresses.listing = [] { return std::vector<web::InterfaceAddress>{{"127.0.0.1", "lo"}}; };
    o.addresses.routed = [] { return std::optional<std::string>(); };
    // Must come before web_access_start, which is given only the state.
    state->web = web::make_web_access(std::move(o));
    auto started = web::web_access_start(*state);
    if (!started) throw std::runtime_error(started.error());
    info = *started;
  }
  ~WebBenchServer() { web::web_access_stop(*state); }
};

}  // namespace bench_common
