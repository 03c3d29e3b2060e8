// The ACP prompt turn that Grok and Kimi share: the agent started, initialized,
// its session opened by the agent's own steps, one prompt with the agent's own
// requests handled first, then the shared end of a turn.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "engine/acp/agent_requests.hpp"
#include "engine/acp/session_task.hpp"
#include "engine/acp/transport.hpp"
#include "engine/run/launch.hpp"
#include "util/result.hpp"

namespace engine::acp {

// One agent's part in the turn.
struct PromptTurnAgent {
  Json initialize;                   // the initialize parameters
  std::optional<std::string> model;  // the model the session is told
  // Opens or loads the session and sets its options; answers the session id.
  std::function<util::Result<std::string>(AcpTurn& turn, AcpConnection& connection, const LaunchRequest& request,
                                          const std::optional<std::string>& model)>
      open_session;
  // A session update or an agent request during the prompt, before the shared
  // handling. True when it was the agent's own: `reply` is then the line to
  // write back, if any. A session update still reaches the shared handling.
  std::function<bool(const AcpMessage& message, AcpTurnState& state, const RecordSink& emit,
                     std::optional<Json>& reply)>
      on_message;
};

void run_prompt_turn(AcpTurn& turn, const PromptTurnAgent& agent);

// The usage of a prompt's result (its `_meta` token counts).
std::optional<Json> prompt_usage(const Json& result);

// How long one prompt may run before the turn fails (30 minutes); the tests
// shorten it to see a stalled agent's failure.
std::chrono::milliseconds prompt_timeout();
void set_prompt_timeout(std::chrono::milliseconds timeout);

}  // namespace engine::acp
