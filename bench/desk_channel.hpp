// The desktop's command channel, opened as the main window the way a page
// opens it, with its hello frame read.
#pragma once
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace bench_desk {

inline void open_channel(boost::beast::websocket::stream<boost::beast::tcp_stream>& ws, const nlohmann::json& rt) {
  std::uint16_t port = rt["port"];
  boost::beast::get_lowest_layer(ws).connect({boost::asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("localhost:" + std::to_string(port), "/ipc?label=main&token=" + rt["token"].get<std::string>());
  boost::beast::flat_buffer hello;
  ws.read(hello);
}

}  // namespace bench_desk
