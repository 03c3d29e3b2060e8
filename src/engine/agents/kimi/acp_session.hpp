// The `kimi` engine's ACP turn: the shared prompt turn with Kimi's session
// settings, its usage updates, its form elicitations and, in plan mode, its
// permissions and writes asked of the user.
#pragma once
#include <memory>
#include <optional>

#include "engine/acp/agent_requests.hpp"
#include "engine/run/spawn.hpp"

namespace engine::kimi_acp {

using Json = acp::Json;

// The form goes to the user (no reply) or is declined at once.
std::optional<Json> record_elicitation(const Json& id, const Json& params, const acp::RecordSink& emit);

std::shared_ptr<TaskHandle> run_turn(SessionTaskInputs inputs);
void install();

}  // namespace engine::kimi_acp
