// A small blocking HTTP client over libcurl. It takes its proxy from the
// environment overlay (never from `environ`), so it follows the proxy settings
// exactly as child processes do.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// A header with an empty value removes one that libcurl would add by itself
// (for example "Expect"); a name ending in ";" ("X-Api-Key;") sends that header
// with an empty value.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class FailureKind { Timeout, Connect, Request, ResponseBody, Decode, Transport };
const char* failure_label(FailureKind kind);

struct Failure {
  FailureKind kind = FailureKind::Transport;
  std::string message;  // the library's description
  long status = 0;      // of a response head read before the failure; 0 when none arrived
};

// Connections kept open between exchanges. libcurl 7.88 does not support one
// connection cache shared by threads that perform at the same time, so the
// pool keeps whole idle handles (each with its live connections) and lends one
// to each exchange; concurrent exchanges get handles of their own.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order
  std::string body;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{15'000};
  bool follow_redirects = true;
  long max_redirects = 10;
  // Redirects are followed only to the request URL's own origin (scheme, host
  // and port), so headers that carry a key never reach another server. A
  // redirect elsewhere, or one past `max_redirects`, ends the exchange with its
  // 3xx response. The time limit covers every hop together.
  bool redirects_within_origin = false;
  bool https_only = false;
  // Extra trust anchors (PEM file), for tests against a local authority.
  std::optional<std::string> ca_file;
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries (tests aim a name at loopback).
  std::vector<std::string> connect_to;
  bool use_proxy_env = true;
  // Reuse connections of earlier exchanges made with the same pool; without
  // one, every exchange opens its own connection and closes it at the end.
  std::shared_ptr<ConnectionPool> pool;
  // Asked at least every 100 ms while the exchange waits; once it answers
  // true the exchange is abandoned with `cancel_text` as the aborted text.
  // Such an exchange keeps no connection for the pool.
  std::function<bool()> cancelled;
  std::string cancel_text = "cancelled";
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response, in the order received
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
};

// Called with the final response's status and headers before any body byte;
// returning a text aborts the exchange with that text as the error.
using HeadCallback = std::function<std::optional<std::string>(long status, const Headers& headers)>;
// Called for every body chunk; returning a text aborts the exchange with it.
using ChunkCallback = std::function<std::optional<std::string>(std::string_view chunk)>;

struct Outcome {
  std::optional<Response> response;
  std::optional<Failure> failure;
  std::optional<std::string> aborted;  // the text a callback aborted with
};

// Performs the exchange. Without a chunk callback the body is collected into
// the response.
Outcome perform(const Request& request, const HeadCallback& on_head = {}, const ChunkCallback& on_chunk = {});

// The standard reason phrase of a status, "<unknown status code>" when none.
std::string reason_phrase(long status);

}  // namespace http
