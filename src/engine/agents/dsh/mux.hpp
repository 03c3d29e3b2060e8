// The DSH host's multiplexed WebSocket stream as one turn uses it: one
// connection on a per-turn I/O context that the turn's own thread runs. The
// WebSocket code stays in dsh_mux.cpp.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/run/record.hpp"
#include "util/result.hpp"

namespace engine::dsh_session {

struct MuxLimits {
  // Connecting is bounded: the interrupt flag is read only in the relay, so a
  // silent host would otherwise hold the turn for ever.
  std::chrono::milliseconds connect{800};
  std::chrono::milliseconds handshake{3000};
  // How long a graceful close may wait for the host's answer.
  std::chrono::milliseconds close{1000};
};

struct MuxFrame {
  enum class Kind { Text, Binary, Ping, Pong, Ended, Failed, TimedOut, Tick };
  Kind kind = Kind::Ended;
  std::string text;  // the message of Text, the error of Failed
};

class DshMux {
 public:
  static std::shared_ptr<DshMux> create();
  ~DshMux();

  // "ws://{authority}/api/remote.mux" of the base URL; the failure is the
  // turn's text ("dsh 会话流地址无效：…", "dsh 会话流连接失败（…）：…").
  util::Status connect(std::string_view base_url, const std::optional<std::string>& cookie, const MuxLimits& limits);
  // One text frame of compact JSON; failure "dsh 会话流发送失败：…".
  util::Status send_json(const RecordJson& value);
  // The next frame, or TimedOut once the deadline passed. Ping and pong come
  // through as their own kinds; a close from the host is the end of the stream.
  MuxFrame receive(std::chrono::steady_clock::time_point deadline);
  // The relay's race: the next frame or the next tick of a timer whose first
  // tick is due at once.
  void start_ticks(std::chrono::milliseconds period);
  MuxFrame receive_or_tick();
  // Sends the close frame and waits (bounded) until it is written; failures ignored.
  void close();
  // What the turn's abort hook runs from any thread: the stream's closing,
  // posted to the turn's I/O context.
  std::function<void()> closer();

  struct Impl;

 private:
  DshMux();
  std::shared_ptr<Impl> impl_;
};

// The stream address of a host base URL ("http://h:p" → "ws://h:p/api/remote.mux").
util::Result<std::string> stream_address(std::string_view base_url);

}  // namespace engine::dsh_session
