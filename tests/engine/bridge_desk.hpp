// The shell bridge in front of the real dispatcher, in this process, and the
// main window's command channel: the engine commands as the front end calls them.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context/config.hpp"
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "shell/shell.hpp"
#include "support/temp_home.hpp"

namespace engine_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The shell bridge in front of the real dispatcher, as the desktop wires it.
struct Desk {
  testing_support::ScratchDir home{"engine-bridge"};
  std::shared_ptr<app::AppState> state = app::make_app_state(nullptr, nullptr);
  std::shared_ptr<shell::Bridge> bridge;
  std::thread loop;

  Desk() {
    shell::Options o;
    o.home = home.path();
    o.app_home = home / ".orvane-desk";
    fs::create_directories(o.app_home);
    o.print_url = false;
    o.handle_signals = false;
    o.context = std::make_shared<const context::AppContext>(context::build_context(nullptr));
    auto b = shell::Bridge::start(o);
    EXPECT_TRUE(b) << b.error();
    bridge = *b;
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = "/index.html";
    EXPECT_TRUE(bridge->create(spec));
    bridge->set_command_handler([this](dispatch::Invocation inv, dispatch::Responder respond) {
      return dispatch::invoke(*state, std::move(inv), std::move(respond));
    });
    loop = std::thread([this] { bridge->run(); });
  }
  ~Desk() {
    bridge->quit(0);
    loop.join();
    bridge->stop();
  }
};

// The main window's command channel.
class Channel {
 public:
  Channel(std::uint16_t port, const std::string& token) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("localhost:" + std::to_string(port), "/ipc?label=main&token=" + token);
    read();  // the greeting
  }
  ordered_json call(const std::string& cmd, const ordered_json& args) {
    int id = next_++;
    auto frame = ordered_json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump();
    ws_.write(asio::buffer(frame));
    for (;;) {
      auto f = read();
      if (f["type"] == "response" && f["id"] == id) return f;
    }
  }

 private:
  ordered_json read() {
    beast::flat_buffer buf;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    ws_.read(buf);
    return ordered_json::parse(beast::buffers_to_string(buf.data()));
  }
  asio::io_context io_;
  beast::websocket::stream<beast::tcp_stream> ws_;
  int next_ = 1;
};


}  // namespace engine_test
