// A real browser frames plugin pages from the main page, at the address the
// desktop gives (through /__page on the main page's host): a bundle page's
// script runs on the plugin's own host and reads its bundle, an HTML document
// of the plugin's storage framed the same way runs nothing.
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/plugin_asset_scheme.hpp"
#include "core/context/config.hpp"
#include "platform/env.hpp"
#include "shell/shell.hpp"
#include "support/chromium.hpp"
#include "support/peers.hpp"
#include "support/temp_home.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kFramed = "demo.framed";

// Reports through the command channel as a plugin page may: on its own host,
// where the cookie its first load left rides along.
std::string report_script(const std::string& key, const std::string& value_expr) {
  return "const ws = new WebSocket(`ws://${location.host}/ipc?label=main`);\n"
         "ws.onmessage = async (e) => { const f = JSON.parse(e.data); if (f.type !== 'hello') return;\n"
         "  const value = await (" + value_expr + ");\n"
         "  ws.send(JSON.stringify({type: 'invoke', id: 1, cmd: 'plugin_storage_set', args: {id: '" +
         std::string(kFramed) + "', key: '" + key + "', value}})); };\n";
}

TEST(ChromiumAssets, BundleScriptRunsAndDocumentsDoNot) {
  if (!testing_support::HeadlessChromium::available()) ORVANE_SKIP_WITHOUT_PEER() << "chromium is not installed";
  testing_support::ScratchDir scratch("chromium-assets");
  const fs::path home = fs::canonical(scratch.path()) / "home";
  const fs::path app_home = home / ".orvane-desk";
  platform::env::set("HOME", home.string());
  testing_support::write_file(
      app_home / "plugins.json",
      json{{"plugins",
            {{kFramed,
              {{"version", "1.0.0"}, {"enabled", true}, {"source", "local"},
               {"permissions", {"assets:bundle", "plugin.storage"}}, {"quarantined", false}, {"lastError", nullptr},
               {"installedAt", 1}}}}}}
          .dump());
  const fs::path bundle = app_home / "plugins" / kFramed;
  testing_support::write_file(bundle / "index.html", "<html><body><script src=\"main.js\"></script></body></html>");
  testing_support::write_file(bundle / "data.txt", "bundle bytes");
  testing_support::write_file(bundle / "main.js", report_script("bundle", "fetch('data.txt').then(r => r.text())"));
  testing_support::write_file(app_home / "plugin-data" / kFramed / "page.html",
                              "<html><body><script>" + report_script("doc", "'ran'") + "</script></body></html>");

  const std::string label = shell::Bridge::plugin_host_label(kFramed);
  const std::string main_script =
      "for (const p of ['bundle/index.html', 'doc/page.html']) {\n"
      "  const f = document.createElement('iframe');\n"
      "  f.src = '/__page/" + label + ".pluginasset.localhost/" + kFramed + "/' + p;\n"
      "  document.body.appendChild(f); }\n";
  auto assets = std::make_shared<context::Assets>();
  (*assets)["/index.html"] = {"<html><body><script src=\"/app.js\"></script></body></html>", "text/html; charset=utf-8"};
  (*assets)["/app.js"] = {main_script, "text/javascript"};
  shell::Options o;
  o.home = home;
  o.app_home = app_home;
  o.print_url = false;
  o.write_runtime_file = false;
  // The application's policy frames previews only; plugin hosts are added
  // here the way the bridge widens the other scheme sources.
  auto app_context = context::build_context(assets);
  auto& csp = app_context.config.security.csp;
  const std::string frames = "frame-src 'self'";
  ASSERT_NE(csp.find(frames), std::string::npos);
  csp.insert(csp.find(frames) + frames.size(), " http://pluginasset.localhost");
  o.context = std::make_shared<const context::AppContext>(std::move(app_context));
  auto bridge = *shell::Bridge::start(o);
  platform::WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(bridge->create(main));
  lib::register_plugin_asset_scheme(*bridge);

  std::mutex mu;
  std::map<std::string, json> reported;
  std::vector<std::string> callers;
  bridge->set_command_handler([&](dispatch::Invocation inv, dispatch::Responder respond) {
    std::lock_guard lock(mu);
    if (inv.cmd == "plugin_storage_set") {
      reported[inv.args.get().value("key", "")] = inv.args.get()["value"];
      callers.push_back(inv.caller.plugin_id);
    }
    respond(json(nullptr));
    return true;
  });
  std::thread loop([&] { bridge->run(); });
  auto browser = std::make_unique<testing_support::HeadlessChromium>(bridge->main_url(), scratch.path() / "profile");
  auto seen = [&] {
    std::lock_guard lock(mu);
    return reported.contains("bundle");
  };
  for (int i = 0; i < 300 && !seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The document had as long as the bundle page to report, and a second more.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  browser.reset();
  bridge->quit(0);
  loop.join();
  bridge->stop();
  platform::env::reset("HOME");

  std::lock_guard lock(mu);
  ASSERT_TRUE(reported.contains("bundle")) << "the bundle page's script never reported";
  EXPECT_EQ(reported["bundle"], "bundle bytes");
  EXPECT_FALSE(reported.contains("doc")) << "a stored document ran script";
  EXPECT_EQ(callers, std::vector<std::string>{kFramed});
}

}  // namespace
