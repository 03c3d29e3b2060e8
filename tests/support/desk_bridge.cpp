/*
 * Starts a shell bridge on a scratch home, connects it to the application state through a command
 * handler, and runs its loop on a separate thread. Pages then reach that state over real sockets.
 * Teardown runs in the opposite direction: the loop ends first, then the links between bridge and
 * state are cut.
 */
#include "support/desk_bridge.hpp"

#include <gtest/gtest.h>

#include "core/context/config.hpp"
#include "core/dispatch.hpp"
#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "shell/shell.hpp"

namespace testing_support {

DeskBridge::DeskBridge() {
  shell::Options o;
  o.home = home_.path();
  o.app_home = home_ / ".orvane-desk";
  std::filesystem::create_directories(o.app_home);
  o.print_url = false;
  o.handle_signals = false;
  o.context = std::make_shared<const context::AppContext>(context::build_context(nullptr));
  auto started = shell::Bridge::start(o);
  if (!started) throw std::runtime_error("bridge did not start: " + started.error());
  bridge_ = *started;
  state_ = app::make_app_state(nullptr, bridge_->desktop_target());
  // Bridge and state now refer to each other through shared pointers, since the handler below
  // captures the state; the destructor has to break that cycle.
  state_->windows = bridge_;
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = "/index.html";
  EXPECT_TRUE(bridge_->create(spec));
  bridge_->set_command_handler([state = state_](dispatch::Invocation inv, dispatch::Responder respond) {
    return dispatch::invoke(*state, std::move(inv), std::move(respond));
  });
  loop_ = std::thread([bridge = bridge_] { bridge->run(); });
}

DeskBridge::~DeskBridge() {
  // The join waits for run() to return, so quit has to come first.
  bridge_->quit(0);
  loop_.join();
  bridge_->stop();
  // The state holds the bridge and the bridge's handler holds the state.
  bridge_->set_command_handler(nullptr);
  state_->windows.reset();
}

std::unique_ptr<BridgePage> DeskBridge::page(const std::string& label) {
  auto port = bridge_->port();
  return std::make_unique<BridgePage>(port, "localhost:" + std::to_string(port),
                                      "/ipc?label=" + label + "&token=" + bridge_->token());
}

}  // namespace testing_support
