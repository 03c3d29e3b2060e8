// A real browser against the bridge: the main page's cookie opens the command
// channel, the page frames the preview scheme, a sandboxed preview page loads
// its own files, and the page's images load from the asset host. Skipped where
// no chromium is installed.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context/config.hpp"
#include "shell/shell.hpp"
#include "support/chromium.hpp"
#include "support/pictures.hpp"
#include "support/temp_home.hpp"
#include "support/peers.hpp"

namespace {

using json = nlohmann::json;

// The script tag stands inside the body, so document.body already exists when the script appends
// its frame to it.
constexpr std::string_view kPage = "<html><head></head><body><script src=\"/app.js\"></script></body></html>";
// The page waits for the bridge's hello before it sends anything, then reports what
// document.cookie shows it. The response to that comes back to the test as the arguments of
// "answered", which proves both directions of the channel. The frame is sandboxed without
// allow-same-origin, so the preview page runs with an opaque origin.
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

// A bridge whose main window serves `page` with `script` as /app.js (both
// kept by the caller while the bridge runs).
std::shared_ptr<shell::Bridge> main_window_bridge(std::string_view page, std::string_view script,
                                                  const std::filesystem::path& home,
                                                  const std::filesystem::path& app_home) {
  auto assets = std::make_shared<context::Assets>();
  (*assets)["/index.html"] = {page, "text/html; charset=utf-8"};
  (*assets)["/app.js"] = {script, "text/javascript"};
  // No address is printed and no runtime file is written; the tests take the address straight from
  // the bridge through main_url().
  shell::Options o;
  o.home = home;
  o.app_home = app_home;
  o.print_url = false;
  o.write_runtime_file = false;
  o.context = std::make_shared<const context::AppContext>(context::build_context(assets));
  auto bridge = *shell::Bridge::start(o);
  platform::WindowSpec main;
  // Both pages connect with label=main, and the bridge refuses a channel for a window it does not
  // know, so this window has to exist before the browser starts.
  main.label = "main";
  EXPECT_TRUE(bridge->create(main));
  return bridge;
}

TEST(Chromium, MainPageCookieOpensTheChannel) {
  if (!testing_support::HeadlessChromium::available()) ORVANE_SKIP_WITHOUT_PEER() << "chromium is not installed";
  testing_support::ScratchDir home("chromium");
  auto bridge = main_window_bridge(kPage, kScript, home.path(), home.path());

  std::mutex mu;
  std::vector<std::string> preview_paths;
  std::optional<json> echoed, answered;
  // The HTML names its image by a relative address, so the browser resolves it to
  // /home/u/proj/pic.png. The image's bytes need not decode: the test looks only at which paths
  // were asked for.
  bridge->register_scheme("pallix-preview", [&](shell::SchemeRequest req, shell::SchemeResponder r) {
    {
      // Held only while the path is noted, and released before the responder is called.
      std::lock_guard lock(mu);
      preview_paths.push_back(req.path);
    }
    if (req.path == "/home/u/proj/index.html")
      r({200, {{"content-type", "text/html"}}, "<html><body><img src=\"pic.png\"></body></html>", {}});
    else
      r({200, {{"content-type", "image/png"}}, "not really a png", {}});
  });
  // Every command gets "pong", so the payload checked at the end is the same whichever response
  // the page reported last. Returning true tells the bridge that the command was handled.
  bridge->set_command_handler([&](dispatch::Invocation inv, dispatch::Responder respond) {
    std::lock_guard lock(mu);
    if (inv.cmd == "echo") echoed = inv.args.get();
    if (inv.cmd == "answered") answered = inv.args.get();
    respond(json("pong"));
    return true;
  });
  // run() does not return until quit(), so it gets a thread of its own while the test polls.
  std::thread loop([&] { bridge->run(); });

  auto browser = std::make_unique<testing_support::HeadlessChromium>(bridge->main_url(), home.path() / "profile");

  // The channel's answer and the preview's two requests arrive independently, so both are waited
  // for.
  auto done = [&] {
    std::lock_guard lock(mu);
    return answered && preview_paths.size() >= 2;
  };
  // Gives up after 300 waits of 100 ms, about 30 seconds. A timeout still goes through the
  // shutdown below, and the assertions then tell what was missing.
  for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The browser goes first so that no page is left asking, then the loop is ended and joined, then
  // the bridge is stopped. The handlers refer to locals of this test, so they must be done before
  // it returns.
  browser.reset();
  bridge->quit(0);
  loop.join();
  bridge->stop();

  std::lock_guard lock(mu);
  ASSERT_TRUE(echoed) << "the page's channel never carried a command";
  EXPECT_EQ((*echoed)["cookie"], "");  // HttpOnly: the page's script never sees the token
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["payload"], "pong");
  // Compares the whole list, so an extra request, a missing one or another order fails too.
  EXPECT_EQ(preview_paths, (std::vector<std::string>{"/home/u/proj/index.html", "/home/u/proj/pic.png"}));
}

// The front end's own form: a module script in the head that, the moment it
// runs, shows a workspace's picture through the asset host at the address it
// writes itself, as well as a picture in a hidden folder beside it.
TEST(Chromium, MainPageShowsAWorkspacePictureThroughTheAssetHost) {
  if (!testing_support::HeadlessChromium::available()) ORVANE_SKIP_WITHOUT_PEER() << "chromium is not installed";
  testing_support::ScratchDir scratch("chromium-asset");
  const auto home = std::filesystem::canonical(scratch.path()) / "home";
  const auto workspace = home / "projects" / "demo";
  const std::string picture = testing_support::small_png();
  testing_support::write_file(workspace / "shot.png", picture);
  // The same bytes as the visible picture, so if only this one fails to load, the cause is its
  // folder and not its data.
  testing_support::write_file(workspace / ".cache/shot.png", picture);
  // An image that fails gives -1 instead of rejecting, so Promise.all yields both results whatever
  // happens. Loading begins as soon as the script runs, and the report waits for both the hello
  // and the pictures. The raw string is broken off twice to put the real paths between the quotes
  // of the load() calls. This string has to outlive the bridge, which serves it as /app.js.
  const std::string script = R"JS(
const load = (path) => new Promise((done) => {
  const img = document.createElement('img');
  img.onload = () => done(img.naturalWidth);
  img.onerror = () => done(-1);
  img.src = `http://asset.localhost:${location.port}${path}`;
  document.documentElement.appendChild(img);
});
const shown = Promise.all([load(')JS" + (workspace / "shot.png").string() + R"JS('), load(')JS" +
                             (workspace / ".cache/shot.png").string() + R"JS(')]);
const ws = new WebSocket(`ws://${location.host}/ipc?label=main`);
ws.onmessage = async (e) => {
  if (JSON.parse(e.data).type !== 'hello') return;
  const [width, hidden] = await shown;
  ws.send(JSON.stringify({type: 'invoke', id: 1, cmd: 'shown', args: {width, hidden}}));
};
)JS";
  auto bridge = main_window_bridge(
      "<html><head><script type=\"module\" src=\"/app.js\"></script></head><body></body></html>", script, home,
      home / ".orvane-desk");
  std::mutex mu;
  std::optional<json> shown;
  bridge->set_command_handler([&](dispatch::Invocation inv, dispatch::Responder respond) {
    std::lock_guard lock(mu);
    if (inv.cmd == "shown") shown = inv.args.get();
    respond(json(nullptr));
    return true;
  });
  std::thread loop([&] { bridge->run(); });
  // The browser's profile lies beside the home directory given to the bridge, not inside it.
  auto browser = std::make_unique<testing_support::HeadlessChromium>(bridge->main_url(), scratch.path() / "profile");
  auto reported = [&] {
    std::lock_guard lock(mu);
    return shown.has_value();
  };
  for (int i = 0; i < 300 && !reported(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  browser.reset();
  bridge->quit(0);
  loop.join();
  bridge->stop();

  std::lock_guard lock(mu);
  ASSERT_TRUE(shown) << "the page never reported its pictures";
  // The width the browser decoded, so the picture's bytes arrived whole enough to be read as an
  // image; an error would have given -1.
  EXPECT_EQ((*shown)["width"], 3) << "the workspace's picture did not load";
  EXPECT_EQ((*shown)["hidden"], -1) << "a picture in a hidden folder loaded";
}

}  // namespace
