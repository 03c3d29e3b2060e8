// The DSH turn: no child process, but one task per run that drives the local
// DSH host over its RPC interface. This holds the set-up half: a running host,
// the workspace and the conversation registered, plan mode checked, the model
// selected, the images loaded and declared to the host.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/agents/dsh/stream.hpp"
#include "engine/run/launch.hpp"
#include "util/result.hpp"

namespace dsh_host { struct DshHostState; }
namespace settings { struct AppSettings; }

namespace engine::dsh_session {

// What the set-up hands to the stream phase; nothing of it outlives the turn.
struct TurnSetup {
  std::string base_url;
  std::optional<std::string> cookie;
  std::string workspace_id;
  std::string session_id;
  bool plan_mode = false;
  std::optional<std::string> provider, model;  // both set or neither
  std::vector<dsh_images::LoadedImage> images;
};

// Owns the run's live session entries: releasing it, at the end of the turn or
// when the turn unwinds early, removes every entry that still carries this
// run's id and synthetic id, so none outlives the turn.
class RunSessionGuard {
 public:
  RunSessionGuard(std::shared_ptr<Registries> registry, std::string run_id, std::uint32_t pid)
      : registry_(std::move(registry)), run_id_(std::move(run_id)), pid_(pid) {}
  RunSessionGuard(const RunSessionGuard&) = delete;
  RunSessionGuard& operator=(const RunSessionGuard&) = delete;
  ~RunSessionGuard() { release(); }
  void release();

 private:
  std::shared_ptr<Registries> registry_;
  std::string run_id_;
  std::uint32_t pid_;
};

// The workspace path as text, invalid bytes replaced.
std::string workspace_text(const LaunchRequest& request);

// Steps after reading the settings, strictly in order; the first failure ends
// the turn with its text. The session record goes to the normaliser as soon as
// the host named the session.
// Makes the host's settings accept images for the turn's model (one retry on a
// settings conflict).
util::Status declare_image_input(const TurnSetup& setup);

util::Result<TurnSetup> set_up_turn(const FrameTarget& target, const LaunchRequest& request,
                                    dsh_host::DshHostState& host, const settings::AppSettings& settings);

}  // namespace engine::dsh_session
