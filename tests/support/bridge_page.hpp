// A page of the shell bridge as a test sees it: one command channel over a
// real WebSocket connection to the loopback bridge.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

class BridgePage {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Opens the command channel; `status` is 101 on success, else the refusal's.
  BridgePage(std::uint16_t port, const std::string& host, const std::string& target, const Headers& headers = {});
  ~BridgePage();
  bool open() const { return status == 101; }
  void send(const std::string& text);
  void invoke(const nlohmann::json& id, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  std::string read_text(int timeout_seconds = 5);
  nlohmann::json read(int timeout_seconds = 5);
  // The next frame, or null when none came within the limit (the connection is
  // unusable afterwards). The reads above wait as long as the peer makes them.
  nlohmann::json read_within(std::chrono::milliseconds limit);
  // Calls and waits for the answer with that id; events read meanwhile are kept.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  std::vector<nlohmann::json> events;  // event frames seen by call()
  int status = 0;

  // The next run event of `run_id`: an entry of an event frame's payload, with
  // "stream" set to the frame's name; frames kept by call() come first. Other
  // runs' entries are passed over.
  nlohmann::json next_run_event(const std::string& run_id, int timeout_seconds = 30);
  // Every further run event of `run_id` up to its final `done` or `error` on `stream`.
  std::vector<nlohmann::json> run_events(const std::string& run_id, const std::string& stream = "engine://event");

 private:
  std::vector<nlohmann::json> pending_;  // entries of frames already read, in order
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The command channel of the main window, as the application's own page opens it.
inline std::unique_ptr<BridgePage> main_window_page(std::uint16_t port, const std::string& token) {
  return std::make_unique<BridgePage>(port, "localhost:" + std::to_string(port), "/ipc?label=main&token=" + token);
}

// The address the application opens a page of a scheme host with (`host` such
// as "pallix-preview.localhost", `target` "/path?query"), as its own page
// learns it: /__page/<host><target> on the application's host, shown the
// token, redirects there. Empty when the bridge does not redirect.
std::string page_address(std::uint16_t port, const std::string& token, const std::string& host,
                         const std::string& target);
// The page secret such an address carries.
std::string page_secret_of(const std::string& address);
// The cookie in which a scheme host keeps its page secret.
inline std::string page_cookie(std::uint16_t port, const std::string& secret) {
  return "orvane_page_" + std::to_string(port) + "=" + secret;
}
// "<hex of the id>.pluginasset.localhost"
std::string plugin_host(const std::string& plugin_id);
// The command channel of a plugin's page opened as the page opens it: its
// address from the desktop, then the channel on its own host with the cookie
// that address left.
std::unique_ptr<BridgePage> plugin_page_channel(std::uint16_t port, const std::string& token,
                                                const std::string& plugin_id, const std::string& label = "main");

// A bridge reply's failure text, or "<ok>".
inline std::string error_of(const nlohmann::json& reply) {
  return reply.value("ok", false) ? "<ok>" : reply.value("error", reply.dump());
}

// The desktop answers its first commands before app.db is open and its
// start-up work on it done; a command that reads app.db waits for both. A test
// that reads or writes app.db from outside calls this first (ASSERT_EQ(..., "<ok>")).
inline std::string wait_for_app_db(BridgePage& page) { return error_of(page.call("list_workspaces")); }

// Web access as a remote browser meets it: started through the desktop's own
// channel; a session is a channel on its /ws with the token the start answered.
struct WebAccess {
  std::string error;  // "<ok>", or the start's failure
  std::uint16_t port = 0;
  std::string token;
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string target() const { return "/ws?token=" + token; }
  // A remote browser's session (check open()).
  std::unique_ptr<BridgePage> session() const { return std::make_unique<BridgePage>(port, host(), target()); }
};
inline WebAccess start_web_access(BridgePage& page) {
  auto started = page.call("web_access_start");
  WebAccess web;
  web.error = error_of(started);
  if (web.error != "<ok>") return web;
  web.port = started["payload"]["port"];
  web.token = started["payload"]["token"];
  return web;
}

}  // namespace testing_support
