/*
 * Drives a browser page through its DevTools WebSocket with blocking calls. first_page finds the
 * debugging port in the profile folder, asks the HTTP endpoint for the targets and connects to a
 * page; evaluate, wait_title and screenshot all go through call, which pairs each request with its
 * reply by id.
 */
#include "support/devtools_page.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>

#include <fstream>
#include <thread>

#include "support/curl.hpp"
#include "util/base64.hpp"

namespace testing_support {

DevToolsPage::DevToolsPage(std::uint16_t port, const std::string& path) : ws_(io_) {
  boost::asio::ip::tcp::resolver resolver(io_);
  boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  ws_.handshake("127.0.0.1:" + std::to_string(port), path);
}

std::unique_ptr<DevToolsPage> DevToolsPage::first_page(const std::filesystem::path& profile,
                                                       const std::filesystem::path& scratch) {
  std::string active;
  // Up to 200 waits of 50 ms, about 10 seconds. The newline shows that the port line was written
  // completely, so a half-written number is not parsed.
  for (int i = 0; i < 200 && active.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(profile / "DevToolsActivePort");
    active.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (active.find('\n') == std::string::npos) return nullptr;
  auto devtools = static_cast<std::uint16_t>(std::stoi(active.substr(0, active.find('\n'))));
  for (int i = 0; i < 50; ++i) {
    auto list = curl(scratch, {"http://127.0.0.1:" + std::to_string(devtools) + "/json/list"});
    auto targets = nlohmann::json::parse(list.body, nullptr, false);
    if (targets.is_array())
      for (auto& t : targets)
        if (t.value("type", "") == "page") {
          auto url = t.value("webSocketDebuggerUrl", "");
          if (!url.empty()) return std::make_unique<DevToolsPage>(devtools, url.substr(url.find("/devtools/")));
        }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

nlohmann::json DevToolsPage::call(const std::string& method, const nlohmann::json& params) {
  int id = ++next_;
  ws_.write(boost::asio::buffer(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump()));
  for (;;) {
    boost::beast::flat_buffer buf;
    ws_.read(buf);
    auto msg = nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()), nullptr, false);
    // Ids start at 1, so events, which carry no id and read as 0 here, never match and are
    // dropped. An error reply has no result and gives an empty object.
    if (msg.is_object() && msg.value("id", 0) == id) return msg.value("result", nlohmann::json::object());
  }
}

std::string DevToolsPage::evaluate(const std::string& expression) {
  auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  auto v = r["result"].value("value", nlohmann::json());
  // Strings come back without quotes, other values as JSON text: 3 gives "3", and a missing value
  // gives "null".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

bool DevToolsPage::wait_title(const std::string& title, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The limit is checked between polls, so a zero limit returns false without asking the page.
  while (std::chrono::steady_clock::now() < deadline) {
    if (evaluate("document.title") == title) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void DevToolsPage::screenshot(const std::filesystem::path& to) {
  auto r = call("Page.captureScreenshot", {{"format", "png"}});
  auto png = util::base64_decode(r.value("data", ""));
  std::ofstream(to, std::ios::binary) << (png ? *png : std::string());
}

}  // namespace testing_support
