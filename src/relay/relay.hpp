// The relay client's control side: the slot holding the one running client,
// its report, the dial and public addresses, the relay key and the commands.
// Boost stays out of this header.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.hpp"
#include "util/result.hpp"

namespace app { struct AppState; }
namespace settings { struct AppSettings; }

namespace relay {

struct RelayArgs {
  std::string url;
  std::string key;
};

struct RelayInfo {
  std::string url;
  std::string agent_url;
  bool connected = false;
  std::optional<std::string> error;
};
dispatch::json to_json(const RelayInfo& info);

// A single boolean value the client watches: it reads the value, waits for a
// change, and takes the sender's disappearance as a change too.
class StopSignal {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool value = false;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::vector<std::function<void()>> watchers;
    int held = 0;
  };

 public:
  class Receiver {
   public:
    bool value() const;
    bool sender_gone() const;
    // Blocks until the value changed after the last look or the sender is
    // gone (true), or until the timeout (false).
    bool wait_changed(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Calls `fire` once, on the setter's thread, when the value changes after
    // the last look or the sender goes (at once when that happened already):
    // a wait that holds no thread.
    void on_change(std::function<void()> fire);
    // Held while a connection is up that a stop ends with a closing
    // handshake; the sender's wait_released waits for its release.
    void hold();
    void release();

   private:
    friend class StopSignal;
    explicit Receiver(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
    std::uint64_t seen_ = 0;
  };

  StopSignal();
  ~StopSignal();
  StopSignal(StopSignal&&) = default;
  StopSignal& operator=(StopSignal&&) = default;
  void set(bool value);
  Receiver subscribe() const;
  // Waits until no receiver holds the signal, at most `limit`; false on the limit.
  bool wait_released(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Shared> shared_;
};

struct RelayHandle {
  std::string url;
  std::string agent_url;
  std::optional<std::string> error;
  bool connected = false;
  StopSignal stop;
  std::uint64_t generation = 0;
};

// The client task: (state, agent URL, stop signal, generation, local port).
using ClientTask = std::function<void(app::AppState&, std::string, StopSignal::Receiver,
                                      std::uint64_t, std::uint16_t)>;

struct RelayOptions {
  std::filesystem::path settings_path;
  ClientTask client;  // run_client when empty
};

// The relay slot of the application state.
class RelayState {
 public:
  explicit RelayState(RelayOptions options);
  RelayOptions opts;
  std::mutex slot_mu;
  std::optional<RelayHandle> slot;
  bool closed = false;  // under `slot_mu`: the application's exit began
};
std::shared_ptr<RelayState> make_relay_state(RelayOptions options);

inline std::atomic<std::uint64_t> NEXT_GENERATION{1};

// How long a stopped client waits for the Worker to answer its close frame.
inline constexpr std::chrono::milliseconds kCloseAnswerLimit{100};
// How long the application's exit waits for the client's close: the answer's
// limit, and the same again for the network thread to get to it.
inline constexpr std::chrono::milliseconds kExitCloseWait = 2 * kCloseAnswerLimit;

// The client task: dials the agent URL and serves the relay until stopped;
// returns at once, the task runs on the web server's network thread.
void run_client(app::AppState& state, std::string agent_url, StopSignal::Receiver stop,
                std::uint64_t generation, std::uint16_t port);

util::Result<std::string> agent_url(std::string_view address, std::string_view key);
std::string public_url(std::string_view address);
// 32 characters of the pairing key alphabet.
std::string generate_relay_key();
std::string encode_b64(std::string_view bytes);
// Canonical padded base64 only; anything else is no bytes.
std::string decode_b64(std::string_view text);

std::optional<RelayArgs> unattended_relay_args(const settings::AppSettings& settings);

util::Result<RelayInfo> web_relay_start(app::AppState& state, std::string_view url,
                                        std::string_view key);
util::Status web_relay_stop(app::AppState& state);
// The application's exit: the client is told to stop and no later start makes
// another. The settings are left as they are, so unattended relay starts
// again at the next launch.
void shutdown_relay(app::AppState& state);
std::optional<RelayInfo> web_relay_status(app::AppState& state);
util::Status set_unattended(app::AppState& state, bool enabled);

void set_connected(app::AppState& state, std::uint64_t generation, bool connected);
void set_error(app::AppState& state, std::uint64_t generation, std::string_view text);
void emit_relay_changed(app::AppState& state);

}  // namespace relay
