// The DSH host's HTTP RPC: one POST of a JSON envelope to /api/<method> per
// call, answered by an envelope carrying a value or a structured error. Calls
// block their thread for at most 3 s (800 ms to connect) and hold no lock, so
// callers run them off the runtime's workers.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch.hpp"
#include "util/result.hpp"

namespace http {
class ConnectionPool;
}

namespace dsh_host {

using json = dispatch::json;

struct RpcError {
  std::string code;  // "transport", "unauthorized", "bad-envelope" or the host's own
  std::string message;
  json details;  // null for the client-side kinds
};

struct DescribeError {
  enum class Kind { Unauthorized, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // empty for Unauthorized
  static DescribeError unauthorized() { return {Kind::Unauthorized, {}}; }
  static DescribeError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
};

// One of the four process-wide clients: a fixed configuration of the HTTP
// client with a connection pool of its own that lives as long as the process.
struct HostClient {
  const char* name;
  bool use_proxy = false;
  bool follow_redirects = false;
  std::chrono::milliseconds connect_timeout{800};
  std::chrono::milliseconds total_timeout{3000};
  std::shared_ptr<http::ConnectionPool> pool;
};

// A text that can stand as an HTTP header value (no control characters but tab).
bool valid_header_value(std::string_view value);
bool is_loopback_host(std::string_view host);
bool is_loopback_base(std::string_view base);

const HostClient& http_client_for(std::string_view base);
const HostClient& exchange_client_for(std::string_view base);

struct PostReply {
  std::uint16_t status = 0;
  json body;  // null when the body is not JSON
};

util::Result<PostReply> post_envelope(std::string_view base, std::string_view method, const json& args);
util::Expected<json, RpcError> rpc_call(std::string_view base, std::string_view method, const json& args);
// rpc_call with the arguments' compact JSON appended to the request body by
// `write_args`, for arguments too large to hold as a value and a text at once.
util::Expected<json, RpcError> rpc_call_writing(std::string_view base, std::string_view method,
                                               const std::function<void(std::string& body)>& write_args);
util::Result<json> rpc(std::string_view base, std::string_view method, const json& args);
util::Expected<json, DescribeError> describe_host(std::string_view base);

// The request body of one call, compact, keys in the envelope's order.
std::string request_envelope(std::string_view rpc_id, std::string_view method, const json& args);
// Decodes a reply the way rpc_call does (steps after the transport).
util::Expected<json, RpcError> decode_reply(std::string_view method, const PostReply& reply);

}  // namespace dsh_host
