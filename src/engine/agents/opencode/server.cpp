/*
 * Finds, starts and ends the OpenCode server that turns talk to, and posts requests to it.
 * ensure_server returns the recorded URL while that server is alive, else adopts one already
 * listening on the default port under this account, else spawns one with a fresh password and
 * waits until it reports healthy. URL, child, job and password each have their own mutex, while
 * start_lock covers a whole start so that concurrent turns do not spawn twice. Requests get their
 * credential from authorization_for, which compares their origin with the URL in the shared
 * record.
 */
#include "engine/agents/opencode/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "engine/run/child.hpp"
#include "engine/run/resolve.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "util/base64.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace engine::opencode_server {

namespace proc = platform::process;

namespace {

// Only a server of this account is adopted: a process of another user listening
// on the default port would otherwise receive every prompt. A socket whose owner
// cannot be read (another user's process) is not ours.
bool listener_is_ours(std::uint16_t port) {
  platform::sysinfo::ProcFs procfs;
  auto listeners = procfs.tcp_listeners(port);
  if (listeners.empty()) return false;
  for (const auto& l : listeners) {
    if (!l.pid) return false;
    auto uid = procfs.owner_uid(*l.pid);
    if (!uid || *uid != ::getuid()) return false;
  }
  return true;
}

// The first `limit` characters (code points) of the text.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < text.size(); ++n) {
    char32_t cp;
    // Advances at least one byte per step, so the loop ends even if the decoder reports no length.
    // With a limit of 2, "é1x" stops at byte 3 and gives "é1".
    i += std::max<std::size_t>(1, util::decode_utf8(text, i, cp));
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

std::string url_for_port(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

std::optional<std::string> random_password() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  unsigned char bytes[32];
  // 32 random bytes become 64 hex digits; a short read gives nullopt, and ensure_server then
  // refuses to start a server.
  if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return std::nullopt;
  std::string hex;
  for (auto b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// The user name here must match OPENCODE_SERVER_USERNAME as ensure_server sets it, or the
// credentials would not agree.
std::string basic_header(const std::string& password) {
  return "Basic " + util::base64_encode("opencode:" + password);
}

// True only for a JSON object whose `healthy` is the boolean true; a failed request, a body that
// is not JSON and the string "true" all give false. The password is a parameter because a starting
// server is probed before its credential is recorded.
bool health_with(const std::string& base_url, const std::optional<std::string>& password) {
  http::Request req;
  req.url = base_url + "/global/health";
  req.connect_timeout = std::chrono::seconds(3);
  req.total_timeout = std::chrono::seconds(3);
  req.use_proxy_env = false;
  if (password) req.headers.emplace_back("Authorization", basic_header(*password));
  auto outcome = http::perform(req);
  if (!outcome.response) return false;
  auto body = nlohmann::json::parse(outcome.response->body, nullptr, false);
  return body.is_object() && body.contains("healthy") && body["healthy"].is_boolean() &&
         body["healthy"].get<bool>();
}

// Forgets the recorded server: our child's group is released (ending it) and
// the URL and credential cleared.
void forget_server(OpencodeServer& server) {
  // Both handles are moved out under their mutexes and the killing is done afterwards, so neither
  // mutex is held while the process tree ends. For an adopted server the child is null and only
  // the record is cleared.
  std::shared_ptr<proc::Child> child;
  std::shared_ptr<proc::KillGroup> job;
  { std::lock_guard l(server.child_mutex); child = std::move(server.child); }
  { std::lock_guard l(server.job_mutex); job = std::move(server.job); }
  if (child) registry::kill_process_tree(*child);
  job.reset();
  { std::lock_guard l(server.url_mutex); server.base_url.reset(); }
  { std::lock_guard l(server.credential_mutex); server.password.reset(); }
}

// A recorded server still answers: ours while its child runs, an adopted one
// while it passes one health check.
bool recorded_alive(OpencodeServer& server, const std::string& url) {
  std::shared_ptr<proc::Child> child;
  { std::lock_guard l(server.child_mutex); child = server.child; }
  if (child) {
    // Running means that try_wait worked and returned no exit status; an error from it counts as
    // dead, which makes ensure_server replace the server.
    auto status = child->try_wait();
    return status && !status->has_value();
  }
  return check_health(url);
}

}  // namespace

OpencodeServer& shared_server() {
  static OpencodeServer server;
  return server;
}

std::optional<std::string> authorization_for(const std::string& origin) {
  auto& server = shared_server();
  std::optional<std::string> url;
  { std::lock_guard l(server.url_mutex); url = server.base_url; }
  // The password goes only to the exact recorded URL. Origins are compared as plain text, so a
  // trailing slash is enough to get no header.
  if (!url || *url != origin) return std::nullopt;
  std::lock_guard l(server.credential_mutex);
  if (!server.password) return std::nullopt;
  return basic_header(*server.password);
}

bool check_health(const std::string& base_url) {
  std::optional<std::string> password;
  // The header serves only as a test that this URL is the recorded one and has a password;
  // health_with builds its own.
  if (auto header = authorization_for(base_url)) {
    auto& server = shared_server();
    std::lock_guard l(server.credential_mutex);
    password = server.password;
  }
  return health_with(base_url, password);
}

util::Result<std::uint16_t> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail(fmt::format("no free port for opencode serve: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the number back, in network byte order.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Copied before close, which may overwrite errno.
    auto err = std::string(std::strerror(errno));
    ::close(fd);
    return util::fail(fmt::format("no free port for opencode serve: {}", err));
  }
  ::close(fd);
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

util::Result<std::string> ensure_server(OpencodeServer& server, const std::string& program) {
  std::optional<std::string> recorded;
  { std::lock_guard l(server.url_mutex); recorded = server.base_url; }
  // A server that died is replaced instead of failing every later turn.
  if (recorded && recorded_alive(server, *recorded)) return *recorded;

  // Another caller may have started or replaced the server while this one waited for the lock, so
  // the record is read and checked again before anything is killed.
  std::lock_guard start(server.start_lock);
  { std::lock_guard l(server.url_mutex); recorded = server.base_url; }
  if (recorded) {
    if (recorded_alive(server, *recorded)) return *recorded;
    forget_server(server);
  }

  auto adopted = url_for_port(server.params.default_port);
  // The probe carries no password, so a server that does not report healthy without one is passed
  // over and a new one is started. Only the URL is recorded: child and password stay empty, which
  // is how kill_server_on_exit knows to leave an adopted server alone.
  if (listener_is_ours(server.params.default_port) && health_with(adopted, std::nullopt)) {
    std::lock_guard l(server.url_mutex);
    server.base_url = adopted;
    return adopted;
  }

  std::filesystem::path resolved = program;
  if (program.find('/') == std::string::npos)
    if (auto found = proc::find_program(program)) resolved = *found;
  auto port = TRY(free_port());
  auto url = url_for_port(port);
  auto password = random_password();
  if (!password) return util::fail("opencode serve: no random source for its password");

  auto command = resolve::command_for_executable(resolved.string());
  proc::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  for (auto a : {"serve", "--hostname", "127.0.0.1", "--port"}) options.args.emplace_back(a);
  options.args.push_back(std::to_string(port));
  // The password lives in the server's own environment only: no argument a
  // process list shows, nothing other children inherit.
  auto env = platform::env::child_environment();
  env.insert_or_assign("OPENCODE_SERVER_USERNAME", "opencode");
  env.insert_or_assign("OPENCODE_SERVER_PASSWORD", *password);
  env.insert_or_assign("PATH", resolve::default_path_value());
  options.env = std::move(env);
  auto spawned = proc::spawn(options);
  if (!spawned)
    return util::fail(fmt::format("无法启动 opencode serve（{}）：{}。请确认已安装 opencode。", resolved.string(),
                                  spawned.error()));
  auto child = std::make_shared<proc::Child>(std::move(*spawned));
  auto job = attach_kill_on_close_job(*child);
  auto deadline = std::chrono::steady_clock::now() + server.params.start_deadline;
  for (;;) {
    // The probe comes before the exit and deadline checks, so it runs once even with a zero
    // deadline, and a slow one can end up to 3 s past it. On success the URL is recorded last, so
    // whoever reads it finds the child and password already in place.
    if (health_with(url, password)) {
      { std::lock_guard l(server.child_mutex); server.child = child; }
      { std::lock_guard l(server.job_mutex); server.job = job; }
      { std::lock_guard l(server.credential_mutex); server.password = password; }
      { std::lock_guard l(server.url_mutex); server.base_url = url; }
      return url;
    }
    auto status = child->try_wait();
    if (!status) {
      registry::kill_process_tree(*child);
      return util::fail(fmt::format("opencode serve 状态异常:{}", status.error()));
    }
    if (status->has_value())
      return util::fail(fmt::format("opencode serve 启动后立即退出（{}）。请检查 opencode 安装。",
                                    proc::exit_status_text(*status)));
    if (std::chrono::steady_clock::now() >= deadline) {
      registry::kill_process_tree(*child);
      return util::fail("opencode serve 启动超时(20s 未通过健康检查)");
    }
    std::this_thread::sleep_for(server.params.health_pause);
  }
}

void kill_server_on_exit(OpencodeServer& server) {
  bool ours;
  { std::lock_guard l(server.child_mutex); ours = server.child != nullptr; }
  if (ours) forget_server(server);
}

util::Status send_request(const std::optional<nlohmann::ordered_json>& body, const std::string& origin,
                          const std::string& path, const std::string& directory) {
  http::Request req;
  req.method = "POST";
  req.url = origin + path + "?directory=" + util::url::query_escape(directory);
  req.connect_timeout = std::chrono::seconds(10);
  req.total_timeout = std::chrono::seconds(10);
  // No configured proxy: one without a loopback exception would receive every prompt.
  req.use_proxy_env = false;
  if (auto auth = authorization_for(origin)) req.headers.emplace_back("Authorization", *auth);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->dump();
  }
  auto outcome = http::perform(req);
  if (!outcome.response) {
    if (outcome.failure) return util::fail(outcome.failure->message);
    return util::fail(outcome.aborted.value_or("request failed"));
  }
  auto status = outcome.response->status;
  if (status >= 200 && status <= 299) return {};
  // Trimmed before cutting, so leading blanks do not use up the 200 characters kept for the error
  // text.
  auto text = first_chars(util::trim_unicode_space_view(outcome.response->body), 200);
  return util::fail(fmt::format("opencode {} 失败（{} {}）: {}", path, status, http::reason_phrase(status), text));
}

}  // namespace engine::opencode_server
