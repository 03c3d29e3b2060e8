// What several ACP agents' turns share beyond the transport: the session
// command, the prompt blocks, usage, the permission question and its answer,
// the form-elicitation capability and the text of a failed turn.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/acp/agent_requests.hpp"
#include "engine/acp/transport.hpp"
#include "engine/run/reader.hpp"
#include "util/result.hpp"

namespace engine::acp {

// The session command: the executable with `acp`, standard input kept open.
EngineCommand session_command(const std::string& executable);

// The standard initialize parameters with the form elicitation capability.
Json initialize_params_with_forms();

// The prompt text block, then one image block per reference.
util::Result<Json> prompt_blocks(std::string_view prompt, const std::vector<std::string>& images,
                                 const std::filesystem::path& workspace);

// Usage with `model_context_window` taken from `context_window` or
// `contextWindow` when positive (a number or a string of digits).
Json normalize_usage(Json usage);

// A `usage_update` session update as usage: the tokens used and the window.
std::optional<Json> context_usage(const Json& params);

// An agent's permission request as a question to the user, labelled with the
// engine (its header and the failures of the answer). Answers at once
// (cancelled) when nothing can be asked; otherwise emits the Question and
// answers nothing.
std::optional<Json> permission_question(std::string_view label, const Json& id, const Json& params,
                                        const RecordSink& emit);
Json cancelled_reply(const Json& id);
// The user's answer to a permission question as the agent's reply.
util::Result<Json> answer_permission(const Json& context, const std::optional<Json>& answers);

// What a failed turn shows: the agent's JSON-RPC message, else the (masked)
// standard-error tail, else the failure itself.
std::string turn_error_text(std::string_view failure, const std::shared_ptr<reader::StderrTail>& tail);

}  // namespace engine::acp
