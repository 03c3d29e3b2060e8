/*
 * Guards tool_input_path, which needs a real value, against a call without input.
 */
#include "engine/run/tool_primary_arg.hpp"

#include "engine/run/tool_records.hpp"

namespace engine {

std::optional<std::string> opt_tool_primary_arg(const std::optional<RecordJson>& input) {
  if (!input) return std::nullopt;
  return tool_input_path(*input);
}

}  // namespace engine
