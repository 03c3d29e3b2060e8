// One page target of a headless chromium, spoken to over its DevTools socket.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

class DevToolsPage {
 public:
  DevToolsPage(std::uint16_t port, const std::string& path);
  // The first page of a browser started with --remote-debugging-port=0 on
  // `profile`; null when none shows up. curl runs in `scratch`.
  static std::unique_ptr<DevToolsPage> first_page(const std::filesystem::path& profile,
                                                  const std::filesystem::path& scratch);
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  std::string evaluate(const std::string& expression);
  bool wait_title(const std::string& title, std::chrono::seconds limit = std::chrono::seconds(20));
  void screenshot(const std::filesystem::path& to);

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  int next_ = 0;
};

}  // namespace testing_support
