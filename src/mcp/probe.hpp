// The MCP probe: connects to one configured server the way its agent would
// (a child over standard input and output, or POSTs of streamable HTTP), runs
// the handshake, asks for the tool list once and reports what it found.
// Read-only and stateless: everything it learns is in its result.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/error.hpp"
#include "mcp/sources/read.hpp"
#include "mcp_server/line_reader.hpp"

namespace mcp::probe {

struct McpProbeResult {
  std::string status = "failed";  // "connected", "failed" or "needs_auth"
  std::optional<std::string> message;
  std::vector<std::string> tools;
  std::uint64_t tool_count = 0;
  std::optional<std::string> server_name, protocol_version;
  std::uint64_t elapsed_ms = 0;
};
ojson to_json(const McpProbeResult& result);

McpProbeResult failed_probe_result();
McpProbeResult probe_failed(std::string message);

// The time limits (tests shorten them, the command uses the defaults) and
// where the entry came from.
struct ProbeLimits {
  std::chrono::milliseconds stdio_handshake = std::chrono::seconds(25);
  std::chrono::milliseconds http_request = std::chrono::seconds(12);
  // An entry of a file inside the workspace: the repository chose it, so the
  // URL and headers of an HTTP entry are expanded from the entry's own `env`
  // pairs only, never from the application's environment (its secrets).
  bool workspace_file = false;
};

// "${NAME}" and "${NAME:-default}" from the application's environment.
std::string expand_env_refs(std::string_view text);
// The same over a given lookup (an unset name answers nullopt).
std::string expand_env_refs(std::string_view text,
                            const std::function<std::optional<std::string>(const std::string&)>& lookup);
bool is_loopback_url(std::string_view url);

ojson initialize_request();
ojson notification_message(std::string_view method);
ojson tools_list_request();

// "" when no line was dropped, else the note naming their count and the limit.
std::string oversize_note(const mcp_server::LineReader& reader);
std::string rpc_error_text(const ojson& error);
std::optional<ojson> find_response_in_body(std::string_view body, std::int64_t id);
McpProbeResult connected_result(const ojson& initialize, const ojson& tools_list);

McpProbeResult probe_stdio(const McpServerSpec& spec, const ProbeLimits& limits = {});
McpProbeResult probe_http(const McpServerSpec& spec, const ProbeLimits& limits = {});
// Transport choice, the probe and the elapsed time; never fails.
McpProbeResult probe_entry(const McpServerSpec& spec, const ProbeLimits& limits = {});

}  // namespace mcp::probe
