// The whole relay path: the Worker in the Worker runtime (miniflare), the real
// orvane-desk dialling it through web_relay_start on its command channel, and
// headless chromium as the phone, which pairs, waits, is approved and then
// talks to the remote dispatcher through the Worker. Also the deploy pack the
// desktop writes, unpacked and run with the configuration it ships.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "platform/process.hpp"
#include "relay/runtime_host.hpp"
#include "support/bridge_page.hpp"
#include "support/chromium.hpp"
#include "support/desk_process.hpp"
#include "support/devtools_page.hpp"
#include "support/peers.hpp"
#include "support/npm_pins.hpp"
#include "support/temp_home.hpp"

namespace relay_e2e_tests {

namespace fs = std::filesystem;
using nlohmann::json;

std::string worker_modules() { return relay_testing::runtime_modules(); }

using WorkerHost = relay_testing::RuntimeHost;
const std::string& kRelayKey = relay_testing::kRuntimeKey;

json payload_of(const json& reply) { return reply.value("payload", json()); }

// What keeps the Worker from running here, if anything.
std::optional<std::string> missing_worker_peer() {
  if (!platform::process::find_program("node")) return "node is not on PATH";
  if (!platform::process::find_program("curl")) return "curl is not on PATH";
  if (!fs::exists(worker_modules() + "/miniflare/package.json"))
    return "miniflare is not installed (scripts/install-deps.sh --npm)";
  return std::nullopt;
}

// The real orvane-desk with its web gate on, and its main window's bridge.
struct GatedDesk {
  explicit GatedDesk(const std::string& name) : home(name) {
    testing_support::write_file(home / ".orvane-desk" / "settings.json",
                                R"({"webAuthEnabled": true, "webAuthKey": "BCDFGHJK"})");
    desk.emplace(home.path());
  }
  // Empty once the bridge is open, else what went wrong.
  std::string open() {
    auto info = desk->wait_ready();
    if (!info) return "not ready: " + desk->stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    return page->open() ? "" : "the bridge did not open";
  }
  testing_support::ScratchDir home;
  std::optional<testing_support::DeskProcess> desk;
  std::unique_ptr<testing_support::BridgePage> page;
};

// A phone's plain GET through a Worker: the status and the body.
struct Fetched {
  int status = 0;
  std::string body;
};

Fetched fetch_through(const std::string& url) {
  namespace proc = platform::process;
  proc::SpawnOptions get;
  get.program = proc::find_program("curl").value_or("curl");
  get.args = {"-s", "--max-time", "20", "-w", "\n%{http_code}", url};
  get.stdout_mode = proc::Stdio::Pipe;
  auto out = proc::run_with_timeout(get, std::chrono::seconds(30));
  if (!out || !out->status.success()) return {};
  auto cut = out->stdout_text.rfind('\n');
  if (cut == std::string::npos) return {};
  return {std::atoi(out->stdout_text.c_str() + cut + 1), out->stdout_text.substr(0, cut)};
}

// The relay status once `settled` holds for it, or the last one seen after 10 s.
json wait_relay_status(testing_support::BridgePage& page, const std::function<bool(const json&)>& settled) {
  json status;
  for (int i = 0; i < 100; ++i) {
    status = payload_of(page.call("web_relay_status"));
    if (settled(status)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return status;
}

bool relay_connected(const json& status) { return status.is_object() && status.value("connected", false); }

// Polls a Worker until its answer has `status` (the desktop's going away
// reaches it a moment later); the last answer.
Fetched wait_fetch_status(const std::string& url, int status) {
  Fetched got;
  for (int i = 0; i < 50; ++i) {
    got = fetch_through(url);
    if (got.status == status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return got;
}

bool remote_event(testing_support::BridgePage& page, bool active, std::chrono::seconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  auto seen = [&] {
    for (auto& e : page.events)
      if (e.value("name", "") == "web://remote" && e["payload"].is_object() &&
          e["payload"].value("active", !active) == active)
        return true;
    return false;
  };
  while (std::chrono::steady_clock::now() < until) {
    if (seen()) return true;
    (void)page.call("remote_control_active");
  }
  return seen();
}

TEST(RelayEndToEnd, APhonePairsAndCommandsThroughTheWorker) {
  if (!testing_support::HeadlessChromium::available()) ORVANE_SKIP_WITHOUT_PEER() << "chromium is not installed";
  if (auto why = missing_worker_peer()) ORVANE_SKIP_WITHOUT_PEER() << *why;
  WorkerHost worker;
  ASSERT_GT(worker.port, 0) << worker.failure();

  GatedDesk gated("relay-e2e");
  ASSERT_EQ(gated.open(), "");
  auto& page = gated.page;
  const auto& home = gated.home;

  // A wrong key shows as a connection error.
  auto started = page->call("web_relay_start", {{"url", worker.base()}, {"key", "WRONG"}});
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  json status;
  for (int i = 0; i < 100; ++i) {
    status = payload_of(page->call("web_relay_status"));
    if (status.is_object() && status["error"].is_string()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(status["error"].is_string()) << status.dump();
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("连接中继失败，第 1 次重试：")) << status.dump();
  EXPECT_NE(status["error"].get<std::string>().find("403"), std::string::npos) << status.dump();
  EXPECT_EQ(status["connected"], false);

  started = page->call("web_relay_start", {{"url", worker.base()}, {"key", kRelayKey}});
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  for (int i = 0; i < 100 && !payload_of(page->call("web_relay_status")).value("connected", false); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  status = payload_of(page->call("web_relay_status"));
  ASSERT_EQ(status["connected"], true) << status.dump();
  EXPECT_TRUE(status["error"].is_null());

  auto profile = home / "profile";
  testing_support::HeadlessChromium browser("about:blank", profile, {"--remote-debugging-port=0"});
  auto phone = testing_support::DevToolsPage::first_page(profile, home / "curl");
  ASSERT_TRUE(phone) << "no DevTools page";
  phone->call("Page.enable");
  phone->call("Page.navigate", {{"url", worker.base() + "/"}});
  ASSERT_TRUE(phone->wait_title("Pallix 需要配对密钥")) << phone->evaluate("document.documentElement.outerHTML");
  // The key is rotated at launch: a fresh one, as the desktop shows it.
  auto pair_key = payload_of(page->call("rotate_web_pair_key"));
  ASSERT_TRUE(pair_key.is_string()) << pair_key.dump();
  phone->evaluate("document.querySelector('input[name=key]').value = '" + pair_key.get<std::string>() +
                  "'; document.querySelector('form').submit(); 'sent'");
  ASSERT_TRUE(phone->wait_title("Pallix 等待授权")) << phone->evaluate("document.documentElement.outerHTML");

  auto devices = payload_of(page->call("web_devices"));
  ASSERT_TRUE(devices.is_array() && devices.size() == 1) << devices.dump();
  auto approved = page->call("web_device_approve", {{"id", devices[0]["id"]}});
  ASSERT_TRUE(approved.value("ok", false)) << approved.dump();
  // The waiting page reloads itself; once admitted the front end's route answers.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (phone->evaluate("document.title") == "Pallix 等待授权" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(phone->evaluate("document.title"), "Pallix 等待授权");

  page->events.clear();
  auto answer = phone->evaluate(R"JS(new Promise((resolve) => {
    const ws = new WebSocket(location.origin.replace("http", "ws") + "/ws");
    window.relaySocket = ws;
    ws.onmessage = (m) => {
      const f = JSON.parse(m.data);
      if (f.type === "hello") ws.send(JSON.stringify({ type: "invoke", id: 1, cmd: "clipboard_file_paths", args: {} }));
      if (f.type === "response") resolve(JSON.stringify(f));
    };
    ws.onclose = (e) => resolve("closed " + e.code);
    setTimeout(() => resolve("no answer"), 15000);
  }))JS");
  auto response = json::parse(answer, nullptr, false);
  ASSERT_TRUE(response.is_object()) << answer << "\n" << gated.desk->stderr_text();
  EXPECT_EQ(response.value("ok", false), true) << answer;
  EXPECT_EQ(response["payload"], json::array()) << answer;
  ASSERT_TRUE(remote_event(*page, true, std::chrono::seconds(10)));
  EXPECT_EQ(payload_of(page->call("remote_control_active")), true);
  phone->evaluate("window.relaySocket.close(); 'closed'");
  ASSERT_TRUE(remote_event(*page, false, std::chrono::seconds(10)));
  EXPECT_EQ(payload_of(page->call("remote_control_active")), false);

  ASSERT_TRUE(page->call("web_relay_stop").value("ok", false));
  EXPECT_TRUE(payload_of(page->call("web_relay_status")).is_null());
}

// The desktop writes the pack; it is unpacked by Python's zipfile and its
// Worker run with what its wrangler.toml names (read by toml++): the script
// at `main`, the compatibility date, the Durable Object bindings and `vars`.
// The host's own default key is another one, so the desktop connects only if
// the pack's RELAY_KEY is what the Worker holds.
TEST(RelayEndToEnd, TheUnpackedDeployPackServesTheDesktopWithItsKey) {
  namespace proc = platform::process;
  if (auto why = missing_worker_peer()) ORVANE_SKIP_WITHOUT_PEER() << *why;
  if (!proc::find_program("python3")) ORVANE_SKIP_WITHOUT_PEER() << "python3 is not on PATH";

  GatedDesk gated("relay-pack-e2e");
  ASSERT_EQ(gated.open(), "");
  auto& page = gated.page;
  const auto& home = gated.home;

  const auto pack = home / "relay.zip";
  auto written = page->call("relay_deploy_pack", {{"path", pack.string()}});
  ASSERT_TRUE(written.value("ok", false)) << written.dump();
  const std::string key = payload_of(written).get<std::string>();
  ASSERT_EQ(key.size(), 32u);

  const auto unpacked = home / "unpacked";
  proc::SpawnOptions unzip;
  unzip.program = *proc::find_program("python3");
  unzip.args = {"-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])", pack.string(),
                unpacked.string()};
  unzip.stderr_mode = proc::Stdio::Pipe;
  auto extracted = proc::run_with_timeout(unzip, std::chrono::seconds(30));
  ASSERT_TRUE(extracted && extracted->status.success()) << (extracted ? extracted->stderr_text : "");
  const auto folder = unpacked / "pallix-relay";

  toml::table config;
  try {
    config = toml::parse_file((folder / "wrangler.toml").string());
  } catch (const toml::parse_error& e) {
    FAIL() << e.what();
  }
  auto main = config["main"].value<std::string>();
  auto date = config["compatibility_date"].value<std::string>();
  ASSERT_TRUE(main && date);
  json options{{"compatibilityDate", *date}, {"durableObjects", json::object()}, {"bindings", json::object()}};
  auto* durable = config["durable_objects"]["bindings"].as_array();
  ASSERT_TRUE(durable && !durable->empty());
  for (auto& binding : *durable) {
    auto* table = binding.as_table();
    ASSERT_TRUE(table);
    auto name = (*table)["name"].value<std::string>();
    auto class_name = (*table)["class_name"].value<std::string>();
    ASSERT_TRUE(name && class_name);
    options["durableObjects"][*name] = *class_name;
  }
  auto* vars = config["vars"].as_table();
  ASSERT_TRUE(vars);
  for (auto& [name, value] : *vars) {
    ASSERT_TRUE(value.is_string()) << name.str();
    options["bindings"][std::string(name.str())] = *value.value<std::string>();
  }
  EXPECT_EQ(options["bindings"].value("RELAY_KEY", ""), key);
  ASSERT_TRUE(fs::exists(folder / *main));

  WorkerHost worker((folder / *main).string(), "NOT-THE-PACK-KEY", options.dump());
  ASSERT_GT(worker.port, 0) << worker.failure();
  auto started = page->call("web_relay_start", {{"url", worker.base()}, {"key", key}});
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  auto status = wait_relay_status(*page, [](const json& s) {
    return s.is_object() && (s.value("connected", false) || s["error"].is_string());
  });
  ASSERT_TRUE(status.is_object()) << status.dump();
  EXPECT_EQ(status["connected"], true) << status.dump();
  EXPECT_TRUE(status["error"].is_null()) << status.dump();

  // A phone's request through the pack's Worker reaches the desktop's gate.
  auto fetched = fetch_through(worker.base() + "/");
  EXPECT_EQ(fetched.status, 403) << fetched.body;
  EXPECT_NE(fetched.body.find("Pallix 需要配对密钥"), std::string::npos) << fetched.body;

  ASSERT_TRUE(page->call("web_relay_stop").value("ok", false));
}

// Against live Workers: a second start moves the desktop from one Worker to
// the other (the first client is stopped, the second one's reports stand), and
// a stop leaves the Worker without a desktop.
TEST(RelayEndToEnd, ASecondStartMovesTheDesktopAndAStopLeavesTheWorker) {
  if (auto why = missing_worker_peer()) ORVANE_SKIP_WITHOUT_PEER() << *why;
  const std::string other_key = "ZXWVTSRQPNMLKJHGFDCB98765432ZXWV";
  WorkerHost first;
  WorkerHost second(relay_testing::repository_worker(), other_key);
  ASSERT_GT(first.port, 0) << first.failure();
  ASSERT_GT(second.port, 0) << second.failure();

  GatedDesk gated("relay-move-e2e");
  ASSERT_EQ(gated.open(), "");
  auto& page = gated.page;

  ASSERT_TRUE(page->call("web_relay_start", {{"url", first.base()}, {"key", kRelayKey}}).value("ok", false));
  auto status = wait_relay_status(*page, relay_connected);
  ASSERT_TRUE(relay_connected(status)) << status.dump();
  EXPECT_EQ(fetch_through(first.base() + "/").status, 403);
  EXPECT_EQ(fetch_through(second.base() + "/").status, 503);

  ASSERT_TRUE(page->call("web_relay_start", {{"url", second.base()}, {"key", other_key}}).value("ok", false));
  status = wait_relay_status(*page, relay_connected);
  ASSERT_TRUE(relay_connected(status)) << status.dump();
  EXPECT_EQ(status.value("url", "").rfind(second.base(), 0), 0u) << status.dump();
  EXPECT_TRUE(status["error"].is_null()) << status.dump();
  EXPECT_EQ(wait_fetch_status(first.base() + "/", 503).status, 503);
  EXPECT_EQ(fetch_through(second.base() + "/").status, 403);
  // The first client's end, reported late, leaves the second one connected.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  status = payload_of(page->call("web_relay_status"));
  EXPECT_TRUE(relay_connected(status)) << status.dump();

  ASSERT_TRUE(page->call("web_relay_stop").value("ok", false));
  EXPECT_TRUE(payload_of(page->call("web_relay_status")).is_null());
  EXPECT_EQ(wait_fetch_status(second.base() + "/", 503).status, 503);
}

}  // namespace relay_e2e_tests
