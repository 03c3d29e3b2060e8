// The DSH turn: no child process, but one task per run that drives the local
// DSH host over its RPC interface. This holds the set-up half: a running host,
// the workspace and the conversation registered, plan mode checked, the model
// selected.
#pragma once
#include <optional>
#include <string>

#include "engine/dsh_stream.hpp"
#include "engine/launch.hpp"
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
};

// The workspace path as text, invalid bytes replaced.
std::string workspace_text(const LaunchRequest& request);

// Steps after reading the settings, strictly in order; the first failure ends
// the turn with its text. The session record goes to the normaliser as soon as
// the host named the session.
util::Result<TurnSetup> set_up_turn(const FrameTarget& target, const LaunchRequest& request,
                                    dsh_host::DshHostState& host, const settings::AppSettings& settings);

}  // namespace engine::dsh_session
