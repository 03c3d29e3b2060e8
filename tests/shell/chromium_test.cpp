// A real browser against the bridge: the main page's cookie opens the command
// channel, the page frames the preview scheme, and a sandboxed preview page
// loads its own files. Skipped where no chromium is installed.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context/config.hpp"
#include "shell/shell.hpp"
#include "support/chromium.hpp"
#include "support/temp_home.hpp"
#include "support/peers.hpp"

namespace {

using json = nlohmann::json;

constexpr std::string_view kPage = "<html><head></head><body><script src=\"/app.js\"></script></body></html>";
constexpr std::string_view kScript = R"JS(
const ws = new WebSocket(`ws://${location.host}/ipc?label=main`);
ws.onmessage = (e) => {
  const f = JSON.parse(e.data);
  if (f.type === 'hello') ws.send(JSON.stringify({type: 'invoke', id: 1, cmd: 'echo', args: {cookie: document.cookie}}));
  if (f.type === 'response') ws.send(JSON.stringify({type: 'invoke', id: 2, cmd: 'answered', args: f}));
};
const frame = document.createElement('iframe');
frame.setAttribute('sandbox', 'allow-scripts');
frame.src = '/__page/pallix-preview.localhost/home/u/proj/index.html';
document.body.appendChild(frame);
)JS";

TEST(Chromium, MainPageCookieOpensTheChannel) {
  if (!testing_support::HeadlessChromium::available()) ORVANE_SKIP_WITHOUT_PEER() << "chromium is not installed";
  testing_support::ScratchDir home("chromium");
  auto assets = std::make_shared<context::Assets>();
  (*assets)["/index.html"] = {kPage, "text/html; charset=utf-8"};
  (*assets)["/app.js"] = {kScript, "text/javascript"};
  shell::Options o;
  o.home = home.path();
  o.app_home = home.path();
  o.print_url = false;
  o.write_runtime_file = false;
  o.context = std::make_shared<const context::AppContext>(context::build_context(assets));
  auto bridge = *shell::Bridge::start(o);
  platform::WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(bridge->create(main));

  std::mutex mu;
  std::vector<std::string> preview_paths;
  std::optional<json> echoed, answered;
  bridge->register_scheme("pallix-preview", [&](shell::SchemeRequest req, shell::SchemeResponder r) {
    {
      std::lock_guard lock(mu);
      preview_paths.push_back(req.path);
    }
    if (req.path == "/home/u/proj/index.html")
      r({200, {{"content-type", "text/html"}}, "<html><body><img src=\"pic.png\"></body></html>", {}});
    else
      r({200, {{"content-type", "image/png"}}, "not really a png", {}});
  });
  bridge->set_command_handler([&](dispatch::Invocation inv, dispatch::Responder respond) {
    std::lock_guard lock(mu);
    if (inv.cmd == "echo") echoed = inv.args;
    if (inv.cmd == "answered") answered = inv.args;
    respond(json("pong"));
    return true;
  });
  std::thread loop([&] { bridge->run(); });

  auto browser = std::make_unique<testing_support::HeadlessChromium>(bridge->main_url(), home.path() / "profile");

  auto done = [&] {
    std::lock_guard lock(mu);
    return answered && preview_paths.size() >= 2;
  };
  for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  browser.reset();
  bridge->quit(0);
  loop.join();
  bridge->stop();

  std::lock_guard lock(mu);
  ASSERT_TRUE(echoed) << "the page's channel never carried a command";
  EXPECT_EQ((*echoed)["cookie"], "");  // HttpOnly: the page's script never sees the token
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["payload"], "pong");
  EXPECT_EQ(preview_paths, (std::vector<std::string>{"/home/u/proj/index.html", "/home/u/proj/pic.png"}));
}

}  // namespace
