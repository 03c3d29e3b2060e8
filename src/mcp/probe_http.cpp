// The streamable-HTTP side of the probe: every message is one POST; the answer
// is a JSON body or an event stream whose data lines carry it.
#include <fmt/format.h>

#include "mcp/probe.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"

namespace mcp::probe {

namespace {

// A body is read whole before it is searched; past this size it is refused, so a
// server cannot fill the application's memory within the time limit.
constexpr std::size_t kBodyLimit = mcp_server::LineReader::kDefaultLimit;

// The outcome of one POST. With send_error set, the status and body mean nothing; with body_error
// set, the status is valid but the body may be cut short. probe_http therefore tests send_error,
// then the status, then body_error.
struct Posted {
  std::optional<std::string> send_error;  // not sent, or no head arrived
  long status = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> body_error;  // head arrived, body not readable
  std::string body;
};

// Timeouts are sorted out first, so a connection attempt that ran out of time is reported as a
// timeout even if its message mentions "connect".
std::string send_error_text(const http::Failure& failure) {
  if (failure.kind == http::FailureKind::Timeout) return "连接超时";
  if (failure.kind == http::FailureKind::Connect || failure.message.find("connect") != std::string::npos)
    return "无法建立连接（服务未启动或地址不可达）";
  return failure.message;
}

using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// Sends one message and waits for the whole answer. The limit applies to each call anew, so the
// three POSTs of a probe can take up to three times http_request, 36 s with the default of 12 s.
Posted post_message(const std::string& url, const http::Headers& headers, const std::optional<std::string>& session,
                    const ojson& message, const ProbeLimits& limits) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  // Configured headers are added after the two fixed ones and do not replace them here.
  for (const auto& h : headers) request.headers.push_back(h);
  if (session) request.headers.emplace_back("mcp-session-id", *session);
  request.body = message.dump();
  request.connect_timeout = limits.http_request;
  request.total_timeout = limits.http_request;
  // A proxy would resolve a loopback address to its own machine, so such URLs bypass the proxy
  // settings.
  request.use_proxy_env = !is_loopback_url(url);

  Posted posted;
  bool head = false;
  http::Headers head_headers;
  auto outcome = http::perform(
      request,
      [&](long status, const http::Headers& received) -> std::optional<std::string> {
        // Marks that the server did answer; a later failure is then reported as an unreadable
        // body, not as a failed connection.
        head = true;
        posted.status = status;
        head_headers = received;
        return std::nullopt;
      },
      [&](std::string_view chunk) -> std::optional<std::string> {
        // Tested before the append, so the stored body never grows past the limit. The returned
        // text stops the transfer and comes back as outcome.aborted.
        if (posted.body.size() + chunk.size() > kBodyLimit)
          return fmt::format("响应超过 {} MiB 上限", kBodyLimit / (1024 * 1024));
        posted.body.append(chunk);
        return std::nullopt;
      });
  if (outcome.aborted || outcome.failure) {
    std::string why = outcome.aborted ? *outcome.aborted : outcome.failure->message;
    if (head)
      posted.body_error = fmt::format("读取响应失败：{}", why);
    else
      posted.send_error = outcome.failure ? send_error_text(*outcome.failure) : why;
    return posted;
  }
  // Built for its header lookup alone; the body stays in posted.
  http::Response response;
  response.headers = std::move(head_headers);
  posted.session_id = response.header("mcp-session-id");
  return posted;
}

// Starts from a failed result, so the message is kept while the status tells the caller that
// credentials are needed.
McpProbeResult needs_auth(long status) {
  auto r = probe_failed(fmt::format("服务要求认证（HTTP {}）", status));
  r.status = "needs_auth";
  return r;
}

// A redirect status such as 302 that reaches this test counts as a failure.
bool success(long status) { return status >= 200 && status <= 299; }


}  // namespace

// Runs the same three messages as the stdio handshake, one POST each. The session id from the
// initialize answer, if the server gave one, goes with the two that follow.
McpProbeResult probe_http(const McpServerSpec& spec, const ProbeLimits& limits) {
  if (!spec.url) return probe_failed("配置里没有服务器地址");
  Lookup lookup;
  if (limits.workspace_file) {
    lookup = [&spec](const std::string& name) -> std::optional<std::string> {
      // The loop runs to the end, so the last of several pairs with the same name wins. The value
      // is handed over as written, without expanding references inside it. The lambda refers to
      // spec and must not outlive this call.
      std::optional<std::string> found;
      for (const auto& [n, v] : spec.env)
        if (n == name) found = v;
      return found;
    };
  } else {
    lookup = [](const std::string& name) { return platform::env::get(name); };
  }
  auto url = expand_env_refs(*spec.url, lookup);
  http::Headers headers;
  for (const auto& [name, value] : spec.headers) headers.emplace_back(name, expand_env_refs(value, lookup));

  auto init = post_message(url, headers, std::nullopt, initialize_request(), limits);
  if (init.send_error) return probe_failed(fmt::format("无法连接：{}", *init.send_error));
  // The status is judged before body_error, so a 401 whose body could not be read still reports
  // that authentication is needed.
  if (init.status == 401 || init.status == 403) return needs_auth(init.status);
  if (!success(init.status)) return probe_failed(fmt::format("HTTP {}", init.status));
  if (init.body_error) return probe_failed(std::move(*init.body_error));
  auto response = find_response_in_body(init.body, 1);
  if (!response) return probe_failed("服务没有返回可识别的 initialize 响应");
  if (auto error = response->find("error"); error != response->end()) return probe_failed(rpc_error_text(*error));
  // An answer without a result becomes null, which connected_result accepts: the server counts as
  // connected, with no name or protocol version.
  ojson initialize = response->contains("result") ? (*response)["result"] : ojson(nullptr);

  // Whatever becomes of the notification, the probe goes on.
  (void)post_message(url, headers, init.session_id, notification_message("notifications/initialized"), limits);

  auto listed = post_message(url, headers, init.session_id, tools_list_request(), limits);
  if (listed.send_error) return probe_failed(fmt::format("tools/list 失败：{}", *listed.send_error));
  if (listed.status == 401 || listed.status == 403) return needs_auth(listed.status);
  if (!success(listed.status)) return probe_failed(fmt::format("tools/list 返回 HTTP {}", listed.status));
  if (listed.body_error) return probe_failed(std::move(*listed.body_error));
  // Stays null when the answer is missing or is an error, and the probe then reports a connected
  // server with zero tools. Failures of the POST itself or a bad HTTP status were already returned
  // above.
  ojson tools(nullptr);
  if (auto answer = find_response_in_body(listed.body, 2); answer && !answer->contains("error"))
    tools = answer->contains("result") ? (*answer)["result"] : ojson(nullptr);

  if (initialize.is_object())
    if (auto error = initialize.find("error"); error != initialize.end()) return probe_failed(rpc_error_text(*error));
  return connected_result(initialize, tools);
}

}  // namespace mcp::probe
