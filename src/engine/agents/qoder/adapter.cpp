/*
 * Provides two adapters from one class; they differ only in their traits row, default program name
 * and the reason plan approval is unavailable. Turns run as hosted ACP sessions, so asking either
 * adapter for a child command is an error. The constants feed the two factories, which hand them
 * to the class.
 */
#include "engine/agents/qoder/adapter.hpp"

#include <array>

namespace engine::qoder {

namespace {

// Both rows below share this one-entry list and repeat its name in their last column.
constexpr std::array<std::string_view, 1> kQoderModes{"bypass"};
// Columns: own transport, drives, images, computer use, memory, effort, tool constraints.
constexpr EngineTraits kQoderTraits{
    "qoder", true, EngineTraits::Drives::Always, true, false, false, true, false, kQoderModes, "bypass"};
constexpr EngineTraits kQoderCnTraits{
    "qoder-cn", true, EngineTraits::Drives::Always, true, false, false, true, false, kQoderModes, "bypass"};

constexpr std::string_view kQoderPlanReason =
    "Qoder (international) CLI is not installed on this machine; its ACP plan mode is documented but never "
    "verified against a live session. Install/login first — the app will not silently fall back to "
    "bypassPermissions";
constexpr std::string_view kQoderCnPlanReason =
    "Qoder CN plan approval is evidenced only by the QoderWork-bundled qoderclicn 1.0.41 and docs; its ACP "
    "plan messages were never captured on a live session, and the bundled CLI does not advertise --acp. The "
    "current driver always sets bypassPermissions, so a plan request would silently degrade";

class QoderAdapter : public TraitsAdapter {
 public:
  QoderAdapter(const EngineTraits& traits, std::string_view program, std::string_view plan_reason)
      : TraitsAdapter(traits), program_(program), plan_reason_(plan_reason) {}
  // Ignores the request and fails, so a caller that expects a command gets an error rather than an
  // empty command to run.
  util::Result<EngineCommand> build_turn_command(const LaunchRequest&, const std::string&) const override {
    return util::fail("qoder runs as an ACP host session; no child command to build");
  }
  PlanApproval plan_approval() const override { return unavailable_plan_approval(plan_reason_); }
  std::string default_program_name() const override { return std::string(program_); }

 private:
  // These are views, not copies, so the text must outlive the adapter; the factories pass only
  // literals and constants.
  std::string_view program_;
  std::string_view plan_reason_;
};

}  // namespace

std::unique_ptr<EngineAdapter> new_qoder_adapter() {
  return std::make_unique<QoderAdapter>(kQoderTraits, "qodercli", kQoderPlanReason);
}

std::unique_ptr<EngineAdapter> new_qoder_cn_adapter() {
  return std::make_unique<QoderAdapter>(kQoderCnTraits, "qoderclicn", kQoderCnPlanReason);
}

}  // namespace engine::qoder
