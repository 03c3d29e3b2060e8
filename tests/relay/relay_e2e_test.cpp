// The whole relay path: the Worker in the Worker runtime (miniflare), the real
// orvane-desk dialling it through web_relay_start on its command channel, and
// headless chromium as the phone, which pairs, waits, is approved and then
// talks to the remote dispatcher through the Worker.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/bridge_page.hpp"
#include "support/chromium.hpp"
#include "support/desk_process.hpp"
#include "support/devtools_page.hpp"
#include "support/peers.hpp"
#include "support/temp_home.hpp"

namespace relay_e2e_tests {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kRelayKey = "23456789BCDFGHJKLMNPQRSTVWXZ2345";

std::string worker_modules() { return std::string(ORVANE_TEST_BINARY_DIR) + "/npm-worker/node_modules"; }

// The Worker on loopback, for as long as the object lives.
class WorkerHost {
 public:
  WorkerHost() {
    namespace proc = platform::process;
    group_ = *proc::KillGroup::create();
    proc::SpawnOptions o;
    o.program = *proc::find_program("node");
    o.args = {std::string(ORVANE_TEST_SOURCE_DIR) + "/peers/relay_worker_host.mjs", worker_modules(),
              std::string(ORVANE_SOURCE_DIR) + "/src/relay/worker.js", kRelayKey};
    o.stdin_mode = proc::Stdio::Pipe;
    o.stdout_mode = proc::Stdio::Pipe;
    o.group = group_;
    child_ = std::move(*proc::spawn(o));
    port = json::parse(line(), nullptr, false).value("port", 0);
  }
  ~WorkerHost() {
    group_->kill();
    (void)child_.wait();
  }
  std::string line() {
    std::string out;
    char c;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  std::shared_ptr<platform::process::KillGroup> group_;
  platform::process::Child child_;
};

json payload_of(const json& reply) { return reply.value("payload", json()); }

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
  if (!platform::process::find_program("node")) ORVANE_SKIP_WITHOUT_PEER() << "node is not on PATH";
  if (!fs::exists(worker_modules() + "/miniflare/package.json"))
    ORVANE_SKIP_WITHOUT_PEER() << "miniflare is not installed (scripts/install-deps.sh --npm)";
  WorkerHost worker;
  ASSERT_GT(worker.port, 0);

  testing_support::ScratchDir home("relay-e2e");
  testing_support::write_file(home / ".orvane-desk" / "settings.json",
                              R"({"webAuthEnabled": true, "webAuthKey": "BCDFGHJK"})");
  testing_support::DeskProcess desk(home.path());
  auto info = desk.wait_ready();
  ASSERT_TRUE(info) << desk.stderr_text();
  auto page = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(page->open());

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
  ASSERT_TRUE(response.is_object()) << answer;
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

}  // namespace relay_e2e_tests
