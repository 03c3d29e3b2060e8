// The client side of the Agent Client Protocol: one agent child per turn,
// JSON-RPC 2.0 over its standard streams, one message per line. Every ACP
// engine session (Qoder, MiniMax, Grok, Kimi, oh-my-pi) runs its requests
// through this connection.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/run/adapter.hpp"
#include "engine/run/child.hpp"
#include "engine/run/reader.hpp"
#include "platform/process.hpp"
#include "util/result.hpp"

namespace engine::acp {

using Json = nlohmann::ordered_json;

// The error of a JSON-RPC response; the message is already masked.
struct AcpRpcError {
  std::string message;
  std::int64_t code = -32603;
};

// One decoded line of the agent.
struct AcpMessage {
  enum class Kind { Request, Notification, Response, Other };
  Kind kind = Kind::Other;
  std::string method;  // requests and notifications
  Json id;             // requests and responses
  Json params;         // requests and notifications; null when absent
  std::optional<AcpRpcError> error;  // responses
  std::optional<Json> result;        // responses
};

// Called with every request, notification and other line that arrives while a
// request waits; a returned value is written back to the agent as one line.
using AcpMessageHandler = std::function<std::optional<Json>(const AcpMessage&)>;
// Leaves every agent request unanswered.
std::optional<Json> ignore_agent_messages(const AcpMessage&);

// One running agent child and its streams. Dropping it kills the child's tree
// (the kill-on-close group goes with it).
struct AcpConnection {
  platform::process::Child child;
  std::unique_ptr<reader::LineReader> reader;  // keeps a half-read line between waits
  int stdout_fd = -1;
  std::filesystem::path working_folder;
  std::shared_ptr<reader::StdinSlot> stdin_slot;
  std::uint64_t next_id = 1;
  std::shared_ptr<reader::StderrTail> stderr_tail;
  std::shared_ptr<platform::process::KillGroup> job;

  AcpConnection() = default;
  ~AcpConnection();
  AcpConnection(const AcpConnection&) = delete;
  AcpConnection& operator=(const AcpConnection&) = delete;
};

// The JSON-RPC objects, members in wire order.
Json build_jsonrpc_notification(std::string_view method, Json params);
Json build_jsonrpc_error(const Json& id, std::int64_t code, std::string_view message);
Json initialize_params();

// Starts the agent: argument vector, three pipes, the folder as working
// folder, the child environment plus the command's variables, inside a fresh
// kill-on-close group.
util::Result<std::unique_ptr<AcpConnection>> spawn_acp_child(const ProcessCommand& command, std::string_view label,
                                                             const std::filesystem::path& working_folder);

// One whole line under the slot's lock.
util::Status write_acp_request(const std::shared_ptr<reader::StdinSlot>& stdin_slot, const Json& message);

AcpMessage decode_acp_message(const Json& value);

// Sends one request and waits for its answer, handing the agent's own messages
// to `handler` meanwhile. `session/prompt` drains for up to 2 s after its
// answer. An interrupt sends `session/cancel` once (with a session id) and
// fails after 2 s without an answer.
util::Result<Json> acp_request(AcpConnection& connection, std::string_view method, Json params,
                               std::chrono::milliseconds timeout, const std::atomic<bool>* interrupt,
                               const std::optional<std::string>& session_id, const AcpMessageHandler& handler);

// Kills the child's tree, then waits at most 250 ms for its exit. Runs on the
// blocking pool; returns once that is done.
void terminate_child(AcpConnection& connection);

// What a failed Qoder turn shows.
std::string failure_text(std::string_view failure, const std::vector<std::string>& withheld,
                         const std::shared_ptr<reader::StderrTail>& tail);

// The JSON-RPC error code of a failure of acp_request, when the agent answered
// with an error ("rpc:{code}:{method}: {message}").
std::optional<std::int64_t> rpc_error_code(std::string_view failure);

}  // namespace engine::acp
