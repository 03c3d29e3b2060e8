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
#include "support/devtools_page.hpp"
#include "support/peers.hpp"
#include "util/base64.hpp"
#include "web/web_fixture.hpp"

namespace web_chromium_tests {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;
using nlohmann::json;

// Headless chromium with a profile in the fixture's folder and its first page
// open over DevTools (null when it could not be reached).
struct WebChromiumPage {
  explicit WebChromiumPage(web_testing::Fixture& f)
      : browser("about:blank", f.dir / "profile", {"--remote-debugging-port=0", "--window-size=480,720"}),
        page(testing_support::DevToolsPage::first_page(f.dir / "profile", f.dir / "curl")) {}
  testing_support::HeadlessChromium browser;
  std::unique_ptr<testing_support::DevToolsPage> page;
};

TEST(WebChromium, PairsWaitsAndEntersThroughTheRelayPath) {
  if (!testing_support::HeadlessChromium::available()) ORVANE_SKIP_WITHOUT_PEER() << "chromium is not installed";
  web_testing::Fixture f(true, "web-chromium");
  f.write_settings(R"({"webAuthEnabled": true, "webAuthKey": "BCDFGHJK"})");
  f.start();
  WebChromiumPage chromium(f);
  ASSERT_TRUE(chromium.page) << "no DevTools page";
  auto& page = *chromium.page;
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
  WebChromiumPage chromium(f);
  ASSERT_TRUE(chromium.page) << "no DevTools page";
  auto& page = *chromium.page;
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
