// A real browser through the relay path: headless chromium driven over its
// DevTools protocol, every request carrying the relay's header, pairs with
// the key typed in lower case, waits, and lands on the front end once the
// device is approved through the dispatcher.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "support/chromium.hpp"
#include "support/peers.hpp"
#include "util/base64.hpp"
#include "web/web_fixture.hpp"

namespace web_chromium_tests {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;
using nlohmann::json;

// One page target of the browser, spoken to over its DevTools socket.
class DevToolsPage {
 public:
  DevToolsPage(std::uint16_t port, const std::string& path) : ws_(io_) {
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
  }
  json call(const std::string& method, const json& params = json::object()) {
    int id = ++next_;
    ws_.write(asio::buffer(json{{"id", id}, {"method", method}, {"params", params}}.dump()));
    for (;;) {
      beast::flat_buffer buf;
      ws_.read(buf);
      auto msg = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      if (msg.is_object() && msg.value("id", 0) == id) return msg.value("result", json::object());
    }
  }
  std::string evaluate(const std::string& expression) {
    auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    auto v = r["result"].value("value", json());
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  bool wait_title(const std::string& title, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (evaluate("document.title") == title) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void screenshot(const fs::path& to) {
    auto r = call("Page.captureScreenshot", {{"format", "png"}});
    auto png = util::base64_decode(r.value("data", ""));
    std::ofstream(to, std::ios::binary) << (png ? *png : std::string());
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
  int next_ = 0;
};

// Headless chromium with its first page target open over DevTools; `page`
// stays empty when it could not be reached (`failure` says why).
struct ChromiumUnderTest {
  explicit ChromiumUnderTest(web_testing::Fixture& f)
      : profile(f.dir / "profile"),
        browser("about:blank", profile, {"--remote-debugging-port=0", "--window-size=480,720"}) {
    std::string active;
    for (int i = 0; i < 200 && active.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(profile / "DevToolsActivePort");
      active.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (active.find('\n') == std::string::npos) {
      failure = "no DevTools port";
      return;
    }
    auto devtools = static_cast<std::uint16_t>(std::stoi(active.substr(0, active.find('\n'))));
    json targets;
    for (int i = 0; i < 50; ++i) {
      auto list = testing_support::curl(f.dir / "curl", {"http://127.0.0.1:" + std::to_string(devtools) + "/json/list"});
      targets = json::parse(list.body, nullptr, false);
      if (targets.is_array() && !targets.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string ws_url;
    if (targets.is_array())
      for (auto& t : targets)
        if (t.value("type", "") == "page") ws_url = t.value("webSocketDebuggerUrl", "");
    if (ws_url.empty()) {
      failure = "no page target";
      return;
    }
    page = std::make_unique<DevToolsPage>(devtools, ws_url.substr(ws_url.find("/devtools/")));
  }
  fs::path profile;
  testing_support::HeadlessChromium browser;
  std::unique_ptr<DevToolsPage> page;
  std::string failure;
};

TEST(WebChromium, PairsWaitsAndEntersThroughTheRelayPath) {
  if (!testing_support::HeadlessChromium::available()) ORVANE_SKIP_WITHOUT_PEER() << "chromium is not installed";
  web_testing::Fixture f(true, "web-chromium");
  f.write_settings(R"({"webAuthEnabled": true, "webAuthKey": "BCDFGHJK"})");
  f.start();
  ChromiumUnderTest browser(f);
  ASSERT_TRUE(browser.page) << browser.failure;
  auto& page = *browser.page;
  page.call("Network.enable");
  page.call("Network.setExtraHTTPHeaders", {{"headers", {{"x-pallix-via", "relay"}}}});
  page.call("Page.enable");
  page.call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(f.port()) + "/"}});

  ASSERT_TRUE(page.wait_title("Pallix 需要配对密钥")) << page.evaluate("document.documentElement.outerHTML");
  auto shots = std::getenv("ORVANE_WEB_SCREENSHOTS") ? fs::path(std::getenv("ORVANE_WEB_SCREENSHOTS")) : f.dir.path();
  page.screenshot(shots / "pairing.png");
  page.evaluate("document.querySelector('input[name=key]').value = 'bcdfghjk'; document.querySelector('form').submit(); 'sent'");
  ASSERT_TRUE(page.wait_title("Pallix 等待授权"));
  page.screenshot(shots / "waiting.png");
  EXPECT_GT(fs::file_size(shots / "pairing.png"), 1000u);
  EXPECT_GT(fs::file_size(shots / "waiting.png"), 1000u);

  auto devices = f.state->db->list_web_devices();
  ASSERT_TRUE(devices && devices->size() == 1);
  EXPECT_NE((*devices)[0].user_agent.find("Chrome"), std::string::npos);
  std::promise<dispatch::Reply> approved;
  dispatch::Invocation inv;
  inv.cmd = "web_device_approve";
  inv.args = dispatch::json{{"id", (*devices)[0].id}};
  inv.caller.kind = dispatch::Caller::Kind::App;
  inv.caller.window_label = "main";
  ASSERT_TRUE(dispatch::invoke(*f.state, std::move(inv), [&](dispatch::Reply r) { approved.set_value(std::move(r)); }));
  auto reply = approved.get_future().get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, true);
  // The waiting page reloads "/" every two seconds.
  EXPECT_TRUE(page.wait_title("fixture"));
  EXPECT_NE(page.evaluate("document.body.textContent").find("fixture page"), std::string::npos);
}

// The fixture front end opened with its token: the page's own script opens
// /ws with the token of its address, makes a call and hears an event.
TEST(WebChromium, AFrontEndPageOpensARemoteSession) {
  if (!testing_support::HeadlessChromium::available()) ORVANE_SKIP_WITHOUT_PEER() << "chromium is not installed";
  web_testing::Fixture f(true, "web-chromium-ws");
  f.start();
  ChromiumUnderTest browser(f);
  ASSERT_TRUE(browser.page) << browser.failure;
  auto& page = *browser.page;
  page.call("Page.enable");
  page.call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(f.port()) + "/?token=" + f.token()}});
  ASSERT_TRUE(page.wait_title("fixture")) << page.evaluate("document.documentElement.outerHTML");
  page.evaluate(R"(window.seen = [];
    const token = new URLSearchParams(location.search).get('token');
    const ws = new WebSocket('ws://' + location.host + '/ws?token=' + token);
    ws.onmessage = (m) => {
      const f = JSON.parse(m.data);
      window.seen.push(f.type + ':' + (f.name || f.id || f.version || ''));
      if (f.type === 'hello') ws.send(JSON.stringify({type: 'invoke', id: 'c1', cmd: 'clipboard_file_paths'}));
      if (f.type === 'response') window.seen.push('payload:' + JSON.stringify(f.payload));
    };
    'opened')");
  auto seen = [&] { return page.evaluate("window.seen.join(' ')"); };
  for (int i = 0; i < 100 && seen().find("payload:") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(seen().find("hello:"), std::string::npos) << seen();
  EXPECT_NE(seen().find("response:c1 payload:[]"), std::string::npos) << seen();
  f.state->emitter->emit("sessions://changed", "null");
  for (int i = 0; i < 100 && seen().find("event:") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(seen().find("event:sessions://changed"), std::string::npos) << seen();
}

}  // namespace web_chromium_tests
