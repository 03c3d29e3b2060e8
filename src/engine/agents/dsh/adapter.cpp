/*
 * Describes the dsh engine through a table of traits and two overrides: building a turn command
 * gives an error, since there is no process to start, and plan approval is declared as a native
 * request.
 */
#include "engine/agents/dsh/adapter.hpp"

#include <array>

namespace engine::dsh {

namespace {

constexpr std::array<std::string_view, 2> kDshModes{"auto", "plan"};
// Columns: own transport, drives, images, computer use, memory, effort, tool constraints.
constexpr EngineTraits kDshTraits{
    "dsh", true, EngineTraits::Drives::Always, true, false, false, true, false, kDshModes, "auto"};

class DshAdapter : public TraitsAdapter {
 public:
  DshAdapter() : TraitsAdapter(kDshTraits) {}
  util::Result<EngineCommand> build_turn_command(const LaunchRequest&, const std::string&) const override {
    return util::fail("dsh runs as a host session; no child process to build");
  }
  PlanApproval plan_approval() const override {
    // The last text says that the host must include the plan-mode plugin, that plan mode guides
    // behaviour without being a read-only sandbox, and that pending reviews are lost when the host
    // restarts.
    return typed_plan_approval(PlanApproval::ReviewKind::NativeRequest,
                               "dsh 0.1.5-rc.1 dsh-plan-mode plan-review intent + commands/execute /plan",
                               "host 须组合 plan-mode 插件（运行时探测）；plan 是软行为引导非只读沙箱；host 重启后悬挂评审丢失");
  }
};

}  // namespace

std::unique_ptr<EngineAdapter> new_dsh_adapter() { return std::make_unique<DshAdapter>(); }

}  // namespace engine::dsh
