// What a plan decision on a Codex plan review needs of Codex: the prompt of
// the next turn, the session's remembered provider, and the app-server
// operations the Codex session driver installs.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/adapter.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/plan_review.hpp"
#include "engine/run/registry.hpp"
#include "util/result.hpp"

namespace db { class Db; }
namespace event_sink { class EventSink; }

namespace engine {

namespace codex_app {

// What the next Codex turn of a plan decision is started with.
struct PlanDecisionPrompt {
  std::string native_plan_item_id;
  std::string prompt;
  std::string permission_mode;
  std::string collaboration_mode;  // "default" or "plan"
};
util::Result<PlanDecisionPrompt> plan_decision_prompt(const PlanReview& review, PlanDecision decision,
                                                      const std::optional<std::string>& feedback);

// The provider id remembered for a Codex session; none without a row or on failure.
std::optional<std::string> session_provider_id(db::Db& db, const std::string& thread_id);

// One running app server of a plan-decision turn.
class PlanTurnServer {
 public:
  virtual ~PlanTurnServer() = default;
  // The server's standard input, shared by every registry key of the session.
  virtual std::shared_ptr<reader::StdinSlot> stdin_handle() = 0;
  // Returns once the turn runs; "codex plan is stale: ..." when the thread's
  // plan no longer has `content_hash`.
  virtual util::Status start_turn(const std::string& thread_id, const std::string& content_hash,
                                  const PlanDecisionPrompt& prompt) = 0;
  // The rest of a running turn, detached: its end, the child's end, the close.
  virtual void continue_turn() = 0;
  // A failed start: the failure text with the server's standard-error tail.
  virtual std::string failure_text(const std::string& error) = 0;
  // A failed start: end the child (tree kill, at most 250 ms) and close the turn.
  virtual void end_failed_turn() = 0;
};

struct PlanTurnLaunch {
  std::string run_id;
  std::uint32_t pid = 0;
  std::string thread_id;
  std::string workspace_path;
  std::vector<std::string> granted_roots;
  std::optional<std::string> provider_id;  // the session's remembered provider
  std::shared_ptr<Registries> registry;
  std::shared_ptr<db::Db> db;
  std::shared_ptr<event_sink::EventSink> sink;
  // Launch preparation (it knows every engine's channel, so the caller lends it).
  std::function<util::Result<LaunchPlan>(const LaunchInputs&)> prepare_launch;
};

// The Codex app-server operations a plan decision needs; the Codex session
// driver implements them. `prepare` enables the engine, resolves its program,
// builds the app-server command with the provider's environment and channel
// configuration, and probes the provider environment.
class PlanTurns {
 public:
  virtual ~PlanTurns() = default;
  virtual util::Result<EngineCommand> prepare(const PlanTurnLaunch& launch) = 0;
  virtual util::Result<std::shared_ptr<PlanTurnServer>> spawn_app_server(const EngineCommand& command,
                                                                          const PlanTurnLaunch& launch) = 0;
};

// Installs the implementation; without one a plan turn fails with "codex
// app-server is not available yet".
void set_plan_turns(std::shared_ptr<PlanTurns> turns);

}  // namespace codex_app

}  // namespace engine
