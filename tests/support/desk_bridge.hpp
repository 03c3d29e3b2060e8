// The loopback shell bridge in front of the real dispatcher and application
// state, inside the test process: commands and events travel as the front end
// meets them, while the test can still swap a subsystem's services.
#pragma once
#include <memory>
#include <thread>

#include "support/bridge_page.hpp"
#include "support/temp_home.hpp"

namespace app { struct AppState; }
namespace shell { class Bridge; }

namespace testing_support {

class DeskBridge {
 public:
  DeskBridge();
  ~DeskBridge();
  DeskBridge(const DeskBridge&) = delete;
  DeskBridge& operator=(const DeskBridge&) = delete;

  app::AppState& state() { return *state_; }
  shell::Bridge& bridge() { return *bridge_; }
  // A fresh command channel of a window (or a browser tab's record); events reach it as frames.
  std::unique_ptr<BridgePage> page(const std::string& label = "main");

 private:
  ScratchDir home_{"desk-bridge"};
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<shell::Bridge> bridge_;
  std::thread loop_;
};

}  // namespace testing_support
