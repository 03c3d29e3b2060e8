// The `omp` engine in plan mode: one turn of an ACP session in which the
// agent's plan elicitation becomes a plan review, and nothing it asks to do
// is carried out before a person approved that plan.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/acp/agent_requests.hpp"
#include "engine/run/spawn.hpp"

namespace db { class Db; }
namespace engine::acp { struct AcpTurn; }

namespace engine::omp_acp {

using Json = acp::Json;

struct OmpTurnState {
  acp::AcpTurnState acp;  // last usage and tool names
  std::optional<std::int64_t> context_window;
};

bool declares_elicitation_form(const Json& initialize_params);
std::optional<std::string> session_id_of(const Json& result);
bool offers_plan_mode(const Json& result);
util::Result<Json> prompt_blocks(std::string_view prompt, const std::vector<std::string>& images,
                                 const std::filesystem::path& workspace);
std::optional<Json> usage_of_prompt_result(const Json& result, std::optional<std::int64_t> context_window);

// The plan id of a session's reviews.
std::string plan_id_for(std::string_view session_id);
// The latest revision of the session's plan reads approved (or is being
// delivered as an approval).
bool plan_approved(db::Db* db, const std::string& session_id);

struct MessageContext {
  acp::AcpTurn* turn;
  OmpTurnState* state;
  std::filesystem::path workspace;
  std::string session_id;
};
void handle_session_update(MessageContext& context, const Json& params);
std::optional<Json> handle_agent_message(MessageContext& context, const acp::AcpMessage& message);

std::shared_ptr<TaskHandle> run_session(SessionTaskInputs inputs);
void install();

}  // namespace engine::omp_acp
