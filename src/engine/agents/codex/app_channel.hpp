// The JSON-RPC layer of a local Codex run: requests and replies written whole
// on the app-server's standard input, and a wait that reads its output one
// line at a time until the awaited answer, the end of the turn, a deadline or
// a cancellation.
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

#include <nlohmann/json.hpp>

#include "engine/run/child.hpp"
#include "engine/run/line_reader.hpp"
#include "util/result.hpp"

namespace engine::codex_app {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// What the message handler answers for one incoming line.
struct IncomingOutcome {
  enum class Kind { Reply, Continue, QuestionParked, TurnEnded };
  Kind kind = Kind::Continue;
  Json reply;  // Reply: the response to write
  static IncomingOutcome continue_() { return {}; }
  static IncomingOutcome parked() { return {Kind::QuestionParked, {}}; }
  static IncomingOutcome turn_ended() { return {Kind::TurnEnded, {}}; }
  static IncomingOutcome reply_with(Json response) { return {Kind::Reply, std::move(response)}; }
};

// The app-server's pipes: the standard-input slot (shared with the registry,
// so answers written by the engine core never interleave with ours), the
// output reader with its partial line, and the request counter.
class CodexRpcChannel {
 public:
  CodexRpcChannel(std::shared_ptr<reader::StdinSlot> stdin_slot, int stdout_fd);
  ~CodexRpcChannel();
  CodexRpcChannel(const CodexRpcChannel&) = delete;
  CodexRpcChannel& operator=(const CodexRpcChannel&) = delete;

  std::shared_ptr<reader::StdinSlot> stdin_slot;
  reader::LineReader stdout_reader;
  std::uint64_t next_id = 1;
  // The longest a read waits before the wait looks at its flag and deadline again.
  std::chrono::milliseconds slice{150};
};

struct InterruptTarget {
  std::string thread_id;
  std::string turn_id;
};

struct CallWait {
  std::string label;
  Clock::time_point deadline;
  std::optional<std::string> awaited_id;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::optional<InterruptTarget> interrupt;
  std::function<IncomingOutcome(const Json&)> handler;
};

struct WaitResult {
  enum class Kind { Answer, TurnEnded, Failure };
  Kind kind = Kind::Failure;
  Json answer;
  std::string error;
};

// Numbers and writes a request; answers its id as decimal text.
util::Result<std::string> send_request(CodexRpcChannel& channel, std::string_view method, Json params);
// One message as one line, under the standard-input slot's lock.
util::Status write_line(CodexRpcChannel& channel, const Json& message);
WaitResult await_response(CodexRpcChannel& channel, CallWait wait);

}  // namespace engine::codex_app
