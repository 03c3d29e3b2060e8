// A web access server inside the test process: a real database and settings
// file in a scratch home, the events it emits recorded, its clock, its home
// and its address listing in the test's hands; curl as the browser.
#pragma once
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/context/config.hpp"
#include "core/event_sink.hpp"
#include "support/curl.hpp"
#include "support/temp_home.hpp"
#include "web/web.hpp"

namespace app { struct AppState; }

namespace web_testing {

namespace fs = std::filesystem;

class EventLog : public event_sink::EmitTarget {
 public:
  void emit(std::string_view name, std::string_view) override {
    std::lock_guard lock(mu_);
    names_.emplace_back(name);
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mu_);
    return std::size_t(std::count(names_.begin(), names_.end(), name));
  }
  void clear() {
    std::lock_guard lock(mu_);
    names_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

struct Fixture {
  // `front_end`: the fixture pages, or none (no front end was built in).
  explicit Fixture(bool front_end = true, const std::string& label = "web");
  ~Fixture();

  testing_support::ScratchDir dir;
  fs::path home, app_home, settings_path;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<app::AppState> state;
  std::atomic<std::int64_t> now{1'700'000'000'000};
  std::vector<web::InterfaceAddress> addresses{{"127.0.0.1", "lo"}};
  web::PluginAssetService plugin_service;  // the service's stand-in when set

  void write_settings(const std::string& json);
  std::string settings_text();
  web::WebAccessInfo start();
  std::string token();
  std::uint16_t port();
  // curl against 127.0.0.1:<port><target>; `relay` adds the relay's header.
  testing_support::CurlResult get(const std::string& target, bool relay = false,
                                  std::vector<std::string> extra = {});
  testing_support::CurlResult unlock(const std::string& body, const std::string& cookie,
                                     std::vector<std::string> extra = {});
  std::string sqlite(const std::string& statements);
  // A paired and approved relay device: the arguments that carry it.
  std::vector<std::string> approved_relay_device();
};

}  // namespace web_testing
