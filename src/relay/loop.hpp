// The relay client task: it dials the Worker's agent socket, retries with a
// growing pause, and while connected turns the Worker's frames into stream
// tasks against the local web server, all on the web server's network thread.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "relay/relay.hpp"
#include "relay/streams.hpp"
#include "util/result.hpp"

namespace relay {

// A wait on a LoopClock; cancel() (on the waiter's executor) makes sure it
// never fires.
class ClockWait {
 public:
  virtual ~ClockWait() = default;
  virtual void cancel() = 0;
};

// The time the loop's pauses, keep-alive and connection limit run on; tests
// hand in one they move by hand.
class LoopClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~LoopClock() = default;
  virtual time_point now() = 0;
  virtual std::shared_ptr<ClockWait> wait(std::chrono::milliseconds delay, asio::any_io_executor ex,
                                          std::function<void()> fire) = 0;
};
std::shared_ptr<LoopClock> steady_loop_clock();

struct LoopOptions {
  std::shared_ptr<LoopClock> clock;  // the steady clock when empty
  std::string extra_ca_pem;          // trusted beside the system roots
};

inline constexpr std::chrono::milliseconds kConnectLimit{20000};
inline constexpr std::chrono::milliseconds kKeepAlive{15000};
inline constexpr std::chrono::milliseconds kReconnectPause{1000};
// Room for a 64 MiB message of the local server in base64 and its frame.
inline constexpr std::size_t kAgentMessageMax = 96u * 1024 * 1024;
// A relayed request body the desktop keeps before the request is made; only
// the unlock form takes a body, and it stops at 4 KiB.
inline constexpr std::size_t kPendingBodyMax = 1024u * 1024;
inline constexpr std::size_t kPendingRequestsMax = 256;

std::chrono::milliseconds backoff_delay(std::uint32_t failures);

// The connected agent socket, over TCP or TLS.
class AgentSocket {
 public:
  using Done = std::function<void(bool ok)>;
  // ok, binary flag and the message's bytes.
  using Read = std::function<void(bool ok, bool binary, std::string bytes)>;
  virtual ~AgentSocket() = default;
  virtual void read(Read done) = 0;
  virtual void write_text(const std::string& text, Done done) = 0;
  virtual void ping(Done done) = 0;
  // Called for every control frame read (ping, pong, close) while a read is
  // in progress; data messages complete the read itself.
  virtual void on_control(std::function<void()> seen) = 0;
  // Bytes that arrived and are not read yet.
  virtual std::size_t waiting() = 0;
  // Bytes the socket has taken to send so far.
  virtual std::uint64_t written() = 0;
  // Sends the close frame and waits for the Worker's, or for `limit`; the
  // connection is dropped either way before `done`.
  virtual void close(std::chrono::milliseconds limit, Done done) = 0;
  // Drops the connection without a closing handshake.
  virtual void drop() = 0;
};

// One attempt in progress; cancel() ends it without calling its `done`.
class ConnectAttempt {
 public:
  virtual ~ConnectAttempt() = default;
  virtual void cancel() = 0;
};
using Connected = std::function<void(util::Result<std::shared_ptr<AgentSocket>>)>;
std::shared_ptr<ConnectAttempt> connect_agent(asio::io_context& io, const std::string& agent_url,
                                              const LoopOptions& options, Connected done);

// The client task with its clock and roots; the five-argument run_client uses
// the defaults.
void run_client_with(app::AppState& state, std::string agent_url, StopSignal::Receiver stop,
                     std::uint64_t generation, std::uint16_t port, LoopOptions options);

}  // namespace relay
