// The file a tool call works on, from the call's optional input value.
#pragma once
#include <optional>
#include <string>

#include "engine/run/record.hpp"

namespace engine {

// engine::tool_input_path of the input; nothing when the call has no input.
std::optional<std::string> opt_tool_primary_arg(const std::optional<RecordJson>& input);

}  // namespace engine
