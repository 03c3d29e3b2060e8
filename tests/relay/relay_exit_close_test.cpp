// The relay client at the application's exit: the real orvane-desk dials a
// loopback WebSocket server of the test as its Worker, is ended by SIGTERM,
// and the server tells whether the connection ended with a close frame.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/temp_home.hpp"

namespace relay_exit_tests {

namespace xasio = boost::asio;
namespace xws = boost::beast::websocket;
using namespace std::chrono_literals;

// How the one agent connection ended, as the server saw it.
struct AgentEnd {
  bool close_frame = false;
  int code = 0;
};

// Takes one agent connection. An answering server reads messages (and so
// answers a close frame, as Beast does); a silent one only takes the bytes and
// never answers.
class AgentServer {
 public:
  explicit AgentServer(bool answers) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, answers] {
      AgentEnd end;
      std::optional<xws::stream<xasio::ip::tcp::socket>> ws;
      try {
        xasio::ip::tcp::socket sock(io_);
        acceptor_.accept(sock);
        ws.emplace(std::move(sock));
        ws->accept();
        connected_.set_value();
        if (answers) {
          boost::beast::flat_buffer b;
          for (;;) ws->read(b);
        }
        // Reads the client's frames as bytes until it lets the socket go: a
        // ping may come first; a close frame has opcode 8. Client frames are
        // masked, and these are control frames of at most 125 bytes.
        boost::system::error_code ec;
        unsigned char head[2];
        while (!ec && xasio::read(ws->next_layer(), xasio::buffer(head), ec) == 2) {
          if ((head[0] & 0x0f) == 8) end.close_frame = true;
          std::vector<unsigned char> rest(4 + (head[1] & 0x7f));
          xasio::read(ws->next_layer(), xasio::buffer(rest), ec);
        }
      } catch (const boost::system::system_error& e) {
        if (e.code() == xws::error::closed && ws) end = {true, static_cast<int>(ws->reason().code)};
      }
      ended_.set_value(end);
    });
  }
  ~AgentServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  bool connected(std::chrono::seconds within) { return connected_future_.wait_for(within) == std::future_status::ready; }
  std::optional<AgentEnd> ended(std::chrono::seconds within) {
    if (ended_future_.wait_for(within) != std::future_status::ready) return std::nullopt;
    return ended_future_.get();
  }
  std::uint16_t port = 0;

 private:

  xasio::io_context io_;
  xasio::ip::tcp::acceptor acceptor_{io_, {xasio::ip::make_address_v4("127.0.0.1"), 0}};
  std::promise<void> connected_;
  std::future<void> connected_future_ = connected_.get_future();
  std::promise<AgentEnd> ended_;
  std::future<AgentEnd> ended_future_ = ended_.get_future();
  std::thread thread_;
};

// A desktop whose relay client is connected to `server`.
struct RelayDesk {
  explicit RelayDesk(AgentServer& server) {
    testing_support::write_file(home.path() / ".orvane-desk" / "settings.json",
                                R"({"webAuthEnabled": true, "webAuthKey": "BCDFGHJK"})");
    desk.emplace(home.path());
    auto info = desk->wait_ready();
    if (!info) return;
    page = testing_support::main_window_page(info->port, info->token);
    if (!page->open()) return;
    auto started = page->call("web_relay_start", {{"url", "http://127.0.0.1:" + std::to_string(server.port)},
                                                  {"key", "23456789BCDFGHJKLMNPQRSTVWXZ2345"}});
    if (!started.value("ok", false) || !server.connected(20s)) return;
    // The server's side of the upgrade is done before the client has read its
    // answer: the session counts once the desktop reports it connected.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!dialled && std::chrono::steady_clock::now() < until) {
      auto status = page->call("web_relay_status").value("payload", nlohmann::json());
      dialled = status.is_object() && status.value("connected", false);
      if (!dialled) std::this_thread::sleep_for(20ms);
    }
  }
  testing_support::ScratchDir home{"relay-exit"};
  std::optional<testing_support::DeskProcess> desk;
  std::unique_ptr<testing_support::BridgePage> page;
  bool dialled = false;
};

// Whether the Worker answers the close frame or not, it gets one, and the
// exit goes on: a Worker that never answers is given up on.
TEST(RelayExit, TheClientSendsACloseFrameAtExit) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "an answering Worker" : "a Worker that never answers");
    AgentServer server(answers);
    RelayDesk relay(server);
    ASSERT_TRUE(relay.dialled) << relay.desk->stderr_text();
    EXPECT_EQ(relay.desk->stop(SIGTERM), 0) << relay.desk->stderr_text();
    auto end = server.ended(10s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->close_frame) << "the connection ended without a close frame";
    if (answers) {
      EXPECT_EQ(end->code, 1001);  // going away
    }
  }
}

}  // namespace relay_exit_tests
