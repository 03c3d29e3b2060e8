/*
 * Describes the OpenCode engine to the runner through a traits table, and answers a request for a
 * per-turn command with an error, since turns run against a server rather than a child process.
 */
#include "engine/agents/opencode/adapter.hpp"

#include <array>

namespace engine::opencode {

namespace {

constexpr std::array<std::string_view, 3> kOpenCodeModes{"auto", "plan", "bypass"};
// Columns: own transport, drives, images, computer use, memory, effort, tool constraints.
constexpr EngineTraits kOpenCodeTraits{
    "opencode", true, EngineTraits::Drives::Always, true, false, false, true, false, kOpenCodeModes, "auto"};

// Behaviour not overridden here comes from TraitsAdapter, fed by the table above.
class OpenCodeAdapter : public TraitsAdapter {
 public:
  OpenCodeAdapter() : TraitsAdapter(kOpenCodeTraits) {}
  util::Result<EngineCommand> build_turn_command(const LaunchRequest&, const std::string&) const override {
    return util::fail("opencode runs as a server session; no child process to build");
  }
};

}  // namespace

std::unique_ptr<EngineAdapter> new_opencode_adapter() { return std::make_unique<OpenCodeAdapter>(); }

}  // namespace engine::opencode
