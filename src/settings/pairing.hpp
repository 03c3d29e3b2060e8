// The web pairing key kept in the settings: replaced right after start-up,
// every 600 seconds, after each successful pairing and on request.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "util/result.hpp"

namespace event_sink { class EmitTarget; }

namespace settings {

// Replaces the stored key when webAuthEnabled is on; otherwise writes nothing.
util::Status rotate_pairing_key(const std::filesystem::path& settings_path, event_sink::EmitTarget* emitter);
util::Status rotate_pairing_key(event_sink::EmitTarget* emitter);

// True when `submitted` (taken as sent) matches the stored key, which has then
// been replaced; false when nothing changed.
util::Result<bool> consume_pairing_key(const std::filesystem::path& settings_path, event_sink::EmitTarget* emitter,
                                       std::string_view submitted);
util::Result<bool> consume_pairing_key(event_sink::EmitTarget* emitter, std::string_view submitted);

// Same length and equal bytes, ASCII letters in either case; its time does not
// depend on where the texts differ.
bool pairing_keys_match(std::string_view submitted, std::string_view stored);

inline constexpr std::chrono::seconds kPairingKeyRotationPeriod{600};

// Runs `task` after `delay`. The runtime's timer by default; tests step it by hand.
using Scheduler = std::function<void(std::chrono::nanoseconds delay, std::function<void()> task)>;

class PairingKeyRotation {
 public:
  // Calls `rotate` at once (delay 0) and then every period, until stopped.
  static std::shared_ptr<PairingKeyRotation> start(std::function<void()> rotate, Scheduler scheduler = {},
                                                   std::chrono::nanoseconds period = kPairingKeyRotationPeriod);
  void stop();

 private:
  void schedule(std::chrono::nanoseconds delay);
  std::function<void()> rotate_;
  Scheduler scheduler_;
  std::chrono::nanoseconds period_{};
  std::shared_ptr<std::atomic<bool>> stopped_;
};

}  // namespace settings
