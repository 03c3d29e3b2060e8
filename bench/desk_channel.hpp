// The desktop's command channel, opened as the main window the way a page
// opens it, with its hello frame read; and a desktop running for a benchmark
// with that channel open.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "desk_launch.hpp"

namespace bench_desk {

inline void open_channel(boost::beast::websocket::stream<boost::beast::tcp_stream>& ws, const nlohmann::json& rt) {
  std::uint16_t port = rt["port"];
  boost::beast::get_lowest_layer(ws).connect({boost::asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("localhost:" + std::to_string(port), "/ipc?label=main&token=" + rt["token"].get<std::string>());
  boost::beast::flat_buffer hello;
  ws.read(hello);
}

// The desktop in a private home named after `name` and this process, with the
// main window's channel open on `ws`; stopped and its home removed at the end.
struct RunningDesk {
  std::filesystem::path home;
  pid_t pid = -1;
  nlohmann::json rt;
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws{io};
  bool up = false;
  std::string error;  // why it is not up
  explicit RunningDesk(const std::string& name = "orvane-bridge-bench-") : RunningDesk(name, nullptr) {}
  // `prepare` fills the home before the desktop starts, answering an error
  // (empty for none); with one the desktop is not started.
  RunningDesk(const std::string& name, const std::function<std::string(const std::filesystem::path&)>& prepare)
      : home(std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    if (prepare) error = prepare(home);
    if (!error.empty()) return;
    pid = spawn(home);
    rt = wait_runtime_file(home, 20000);
    up = is_up(rt);
    if (up) open_channel(ws, rt);
    else error = "the desktop did not come up";
  }
  ~RunningDesk() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

}  // namespace bench_desk
