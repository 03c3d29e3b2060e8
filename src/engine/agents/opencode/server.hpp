// The one local OpenCode server every OpenCode run shares, and the one request
// function that speaks to it.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace platform::process { class Child; class KillGroup; }

namespace engine::opencode_server {

// Waiting values; tests shorten them and pick their own default port.
struct ServerParams {
  std::chrono::milliseconds start_deadline{20'000};
  std::chrono::milliseconds health_pause{250};
  // How long a turn waits for its event stream before it warns and goes on.
  std::chrono::milliseconds ready_wait{5'000};
  std::uint16_t default_port = 4096;
};

struct OpencodeServer {
  std::mutex url_mutex;
  std::optional<std::string> base_url;
  std::mutex job_mutex;
  std::shared_ptr<platform::process::KillGroup> job;
  std::mutex child_mutex;
  std::shared_ptr<platform::process::Child> child;
  // The password our own server was started with; absent for an adopted one.
  std::mutex credential_mutex;
  std::optional<std::string> password;
  std::mutex start_lock;
  ServerParams params;
};

// The application's one server record.
OpencodeServer& shared_server();

// The base URL of the server for this turn, starting one when none is known
// or the known one has died.
util::Result<std::string> ensure_server(OpencodeServer& server, const std::string& program);
bool check_health(const std::string& base_url);
util::Result<std::uint16_t> free_port();

// Teardown: our server's tree is killed and everything recorded cleared; an
// adopted server is left alone.
void kill_server_on_exit(OpencodeServer& server);

// The basic-authentication header value for requests to `origin`, when it is
// our own server.
std::optional<std::string> authorization_for(const std::string& origin);

// POST origin+path?directory=<dir> (the body as JSON when given), 10 s in all.
// A status outside 200..299 fails with "opencode <path> 失败（<status> <reason>）: <body>".
util::Status send_request(const std::optional<nlohmann::ordered_json>& body, const std::string& origin,
                          const std::string& path, const std::string& directory);


}  // namespace engine::opencode_server
