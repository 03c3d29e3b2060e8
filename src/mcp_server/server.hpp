// The MCP server side every server of this program shares: JSON-RPC 2.0, one
// message per line on standard input and output, the protocol revisions with
// their per-request rules, and the fixed answers to what these servers do not
// offer. Each server brings only its information, its tools and what a tool
// call does.
//
// One loop on the calling thread answers requests in arrival order: none of
// the tool handlers waits, so nothing is gained by running them side by side.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace mcp_server {

// True for "2026-07-28" and later (revisions are dates, so byte order is date
// order): the revisions without an initialize handshake, whose requests each
// carry their revision and the client's capabilities.
bool protocol_version(std::string_view revision);

using json = nlohmann::ordered_json;

inline constexpr std::string_view kDefaultVersion = "2025-11-25";
inline constexpr std::string_view kPerRequestVersion = "2026-07-28";
inline constexpr std::string_view kMetaVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";

// Oldest first.
const std::vector<std::string>& supported_versions();
// The requested revision when it has a handshake and is known, else the default.
std::string negotiate_version(std::string_view requested);

struct RpcError {
  int code = 0;
  std::string message;
  std::optional<json> data;
};

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
};
// {protocolVersion, capabilities {tools {}}, serverInfo {name, version}, instructions}.
json initialize_result(const ServerInfo& info, std::string_view version);

// One text item, flagged as an error result when `is_error`.
json text_tool_result(std::string text, bool is_error);

// A tool's answer: a tool result ({content, isError}) or a JSON-RPC error.
using ToolAnswer = util::Expected<json, RpcError>;

struct Server {
  ServerInfo info;
  // The tool descriptors, asked for at every listing and call.
  std::function<json()> tools;
  // A call of a listed tool; `arguments` is an empty object when the request had none.
  std::function<ToolAnswer(const std::string& name, const json& arguments)> call_tool;
  // Called once, as soon as the session is established.
  std::function<void()> on_established;
};

// The answers shared by every server for what none of them offers.
// prompts/list, resources/list, resources/templates/list: an empty list, no cursor.
json completion_unsupported(std::string_view method);
// Any method the protocol does not define: -32601 with the method as its message.
RpcError default_handler_a(std::string_view method);
// completion/complete: no values.
json default_handler_b();
RpcError logging_set_level_unsupported();
RpcError prompts_get_unsupported();
RpcError resources_read_unsupported();
RpcError resources_subscribe_unsupported();
RpcError resources_unsubscribe_unsupported();

// One connection's state: what the client said at initialize.
class Session {
 public:
  explicit Session(const Server& server) : server_(server) {}
  // The answer to one line as one line of compact JSON, or nothing (a
  // notification, a response, a blank line).
  std::optional<std::string> handle_line(std::string_view line);
  // The answer to one parsed message, or nothing.
  std::optional<json> handle_message(const json& message);
  // An initialize was answered, or a request was served in the per-request form.
  bool established() const { return established_; }
  const std::string& agreed_version() const { return agreed_version_; }
  const json& client_info() const { return client_info_; }

 private:
  util::Expected<json, RpcError> dispatch(const std::string& method, const json& params);
  const Server& server_;
  bool established_ = false;
  std::string agreed_version_{kDefaultVersion};
  json client_info_ = json::object();
};

// Serves one client on the two descriptors until its input ends. Success when
// the session was established; before that, "MCP initialize: " and the reason.
// Until then only an initialize, a ping or a request of the per-request form
// is served: any other message ends the handshake at once, unanswered.
util::Status serve_stdio(const Server& server, int in_fd = 0, int out_fd = 1);

}  // namespace mcp_server
