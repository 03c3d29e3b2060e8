/*
 * Compares, replaces and periodically rotates the web pairing key held in the settings record.
 * Both rotation on request and consumption go through commit_settings with an edit callback whose
 * false result means there is nothing to save. The timer part knows nothing of keys: it runs a
 * given function through a scheduler, and each tick schedules its successor until a shared flag is
 * set.
 */
#include "settings/pairing.hpp"

#include <atomic>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "settings/store.hpp"

namespace settings {

bool pairing_keys_match(std::string_view submitted, std::string_view stored) {
  if (submitted.size() != stored.size()) return false;
  // Collects the differing bits of all positions, so the loop has no early exit that would reveal
  // the first mismatch.
  unsigned diff = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    auto fold = [](unsigned char c) -> unsigned {
      // 0x20 when c is 'A'..'Z', else 0, without a branch on the byte.
      unsigned upper = ((unsigned(c) - 'A') < 26u) ? 1u : 0u;
      // 'K' (0x4B) becomes 0x6B, 'k'. For a byte below 'A' the subtraction above wraps to a large
      // unsigned value, so it is left unchanged.
      return unsigned(c) | (upper << 5);
    };
    diff |= fold(static_cast<unsigned char>(submitted[i])) ^ fold(static_cast<unsigned char>(stored[i]));
  }
  return diff == 0;
}

util::Status rotate_pairing_key(const std::filesystem::path& path, event_sink::EmitTarget* emitter) {
  TRY(commit_settings(
      path,
      [](AppSettings& s) {
        if (!s.web_auth_enabled) return false;
        s.web_auth_key = generate_pairing_key();
        return true;
      },
      emitter, diag::Lead{diag::Component::settings, "pairing key rotation committed with warning: "}));
  return {};
}

util::Status rotate_pairing_key(event_sink::EmitTarget* emitter) {
  return rotate_pairing_key(paths::settings_json_path(), emitter);
}

util::Result<bool> consume_pairing_key(const std::filesystem::path& path, event_sink::EmitTarget* emitter,
                                       std::string_view submitted) {
  auto r = TRY(commit_settings(
      path,
      [&](AppSettings& s) {
        // Empty keys are refused here because pairing_keys_match calls two empty texts equal.
        if (!s.web_auth_enabled || submitted.empty() || !s.web_auth_key || s.web_auth_key->empty()) return false;
        if (!pairing_keys_match(submitted, *s.web_auth_key)) return false;
        // Comparing and replacing within one edit means the key that matched is the one being
        // replaced.
        s.web_auth_key = generate_pairing_key();
        return true;
      },
      emitter, diag::Lead{diag::Component::settings, "pairing key committed with warning: "}));
  return r.saved;
}

util::Result<bool> consume_pairing_key(event_sink::EmitTarget* emitter, std::string_view submitted) {
  return consume_pairing_key(paths::settings_json_path(), emitter, submitted);
}

std::shared_ptr<PairingKeyRotation> PairingKeyRotation::start(std::function<void()> rotate, Scheduler scheduler,
                                                              std::chrono::nanoseconds period) {
  auto r = std::shared_ptr<PairingKeyRotation>(new PairingKeyRotation());
  r->rotate_ = std::move(rotate);
  r->scheduler_ = scheduler ? std::move(scheduler) : Scheduler([](std::chrono::nanoseconds d, std::function<void()> t) {
    runtime::spawn_after(d, std::move(t));
  });
  r->period_ = period;
  r->stopped_ = std::make_shared<std::atomic<bool>>(false);
  // Comes last because schedule copies the fields set above into the tick.
  r->schedule(std::chrono::nanoseconds{0});
  return r;
}

// Cancels nothing already queued: a pending tick still fires, sees the flag and returns without
// rotating.
void PairingKeyRotation::stop() { stopped_->store(true); }

void PairingKeyRotation::schedule(std::chrono::nanoseconds delay) {
  // The pending tick holds what it needs itself: the handle may be dropped
  // while the task keeps running for the life of the process.
  auto rotate = rotate_;
  auto scheduler = scheduler_;
  auto period = period_;
  auto stopped = stopped_;
  struct Tick {
    std::function<void()> rotate;
    Scheduler scheduler;
    std::chrono::nanoseconds period;
    std::shared_ptr<std::atomic<bool>> stopped;
    void operator()() const {
      if (stopped->load()) return;
      rotate();
      // Checked again because stop may be called while rotate runs; without this one more tick
      // would be queued.
      if (stopped->load()) return;
      // The period is counted from the end of rotate, so with 600 seconds and a rotation taking 2,
      // starts lie about 602 seconds apart.
      scheduler(period, Tick{*this});
    }
  };
  scheduler_(delay, Tick{std::move(rotate), std::move(scheduler), period, std::move(stopped)});
}

}  // namespace settings
