#include "engine/run/adapter.hpp"

#include <array>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/resolve.hpp"
#include "settings/app_settings.hpp"
#include "settings/path_checks.hpp"
#include "settings/store.hpp"

namespace engine {

namespace {

constexpr std::array<std::string_view, 12> kFactoryOrder{
    "claude", "kimi", "minimax", "grok", "codex", "pi", "omp", "dsh", "agy", "opencode", "qoder", "qoder-cn"};
constexpr std::array<std::string_view, 12> kDetectionOrder{
    "claude", "kimi", "grok", "codex", "pi", "omp", "dsh", "agy", "opencode", "qoder", "qoder-cn", "minimax"};

constexpr std::array<std::string_view, 4> kModesAmpb{"auto", "manual", "plan", "bypass"};
constexpr std::array<std::string_view, 4> kModesAmbp{"auto", "manual", "bypass", "plan"};
constexpr std::array<std::string_view, 3> kModesApb{"auto", "plan", "bypass"};
constexpr std::array<std::string_view, 3> kModesAbp{"auto", "bypass", "plan"};
constexpr std::array<std::string_view, 2> kModesAp{"auto", "plan"};
constexpr std::array<std::string_view, 1> kModesB{"bypass"};
constexpr std::array<std::string_view, 1> kModesA{"auto"};

using D = EngineTraits::Drives;
// Columns: own transport, drives, images, computer use, memory, effort, tool constraints.
const std::array<EngineTraits, 12> kTraits{{
    {"claude", false, D::Never, true, true, true, true, true, kModesAmpb, "auto"},
    {"kimi", true, D::LocalOnly, true, false, false, true, false, kModesApb, "auto"},
    {"minimax", true, D::LocalOnly, true, false, false, true, false, kModesAmpb, "auto"},
    {"grok", true, D::LocalOnly, true, false, false, true, false, kModesB, "bypass"},
    {"codex", true, D::LocalOnly, true, true, true, true, false, kModesAmbp, "auto"},
    {"pi", false, D::Never, true, false, false, true, true, kModesA, "auto"},
    {"omp", false, D::Never, true, true, true, true, false, kModesAbp, "auto"},
    {"dsh", true, D::Always, true, false, false, true, false, kModesAp, "auto"},
    {"agy", false, D::Never, false, false, false, true, false, kModesApb, "auto"},
    {"opencode", true, D::Always, true, false, false, true, false, kModesApb, "auto"},
    {"qoder", true, D::Always, true, false, false, true, false, kModesB, "bypass"},
    {"qoder-cn", true, D::Always, true, false, false, true, false, kModesB, "bypass"},
}};

constexpr std::string_view kGrokPlanReason =
    "Grok plan review would ride the two ACP extension methods for toggling and leaving plan mode that "
    "the strings of Grok CLI 1.0.40 reveal, but the reply schema of leaving plan mode (its two field "
    "names, one for the decision and one for the feedback text, and how approve/revise/abandon is "
    "encoded) and the parameters of entering plan mode are unknown yet. Wiring it without a live frame "
    "capture would fabricate the approval reply, and today a plan request would silently degrade to "
    "bypassPermissions";

PlanApproval typed(PlanApproval::ReviewKind kind, std::string_view evidence, std::string_view limitations) {
  PlanApproval p;
  p.kind = PlanApproval::Kind::Typed;
  p.review_kind = kind;
  p.evidence = evidence;
  p.limitations = limitations;
  return p;
}

PlanApproval unavailable(std::string_view reason) {
  PlanApproval p;
  p.kind = PlanApproval::Kind::Unavailable;
  p.reason = reason;
  return p;
}

}  // namespace

std::string trim(std::string_view s) { return std::string(settings::trim(s)); }

std::string normalize_permission_mode_default_auto(const std::optional<std::string>& mode) {
  if (mode)
    for (auto m : kModesAmpb)
      if (m == *mode) return *mode;
  return "auto";
}

std::span<const std::string_view> factory_order() { return kFactoryOrder; }
std::span<const std::string_view> detection_order() { return kDetectionOrder; }

const EngineTraits* engine_traits(std::string_view id) {
  for (auto& t : kTraits)
    if (t.id == id) return &t;
  return nullptr;
}

void to_json(nlohmann::ordered_json& out, const PlanApproval& plan) {
  out = nlohmann::ordered_json::object();
  switch (plan.kind) {
    case PlanApproval::Kind::Typed:
      out["kind"] = "typed";
      out["reviewKind"] = plan.review_kind == PlanApproval::ReviewKind::NextTurn ? "next_turn" : "native_request";
      out["evidence"] = plan.evidence;
      out["limitations"] = plan.limitations;
      break;
    case PlanApproval::Kind::Legacy:
      out["kind"] = "legacy";
      break;
    case PlanApproval::Kind::Unavailable:
      out["kind"] = "unavailable";
      out["reason"] = plan.reason;
      break;
  }
}

EngineCommand placeholder_session_command() {
  EngineCommand c;
  c.command.program = "unused-virtual-engine";
  return c;
}

util::Result<EngineCommand> TraitsAdapter::build_turn_command(const LaunchRequest&, const std::string&) const {
  auto id = traits_.id;
  if (id == "dsh") return util::fail("dsh runs as a host session; no child process to build");
  if (id == "opencode") return util::fail("opencode runs as a server session; no child process to build");
  if (id == "qoder" || id == "qoder-cn")
    return util::fail("qoder runs as an ACP host session; no child command to build");
  return util::fail(fmt::format("engine {} cannot start runs in this build yet", id));
}

util::Result<EngineCommand> TraitsAdapter::build_session_command(const LaunchRequest&, const std::string&) const {
  return placeholder_session_command();
}

bool TraitsAdapter::drives_own_transport(bool remote) const {
  switch (traits_.drives) {
    case D::Never: return false;
    case D::LocalOnly: return !remote;
    case D::Always: return true;
  }
  return false;
}

std::string_view TraitsAdapter::normalize_permission_mode(std::optional<std::string_view> requested) const {
  if (requested)
    for (auto m : traits_.modes)
      if (m == *requested) return m;
  return traits_.default_mode;
}

PlanApproval TraitsAdapter::plan_approval() const {
  using RK = PlanApproval::ReviewKind;
  auto id = traits_.id;
  if (id == "codex")
    return typed(RK::NextTurn, "0.154.0 experimental schema TurnStartParams.collaborationMode + item/completed plan item",
                 "全部相关字段 EXPERIMENTAL；审批点=客户端仲裁；跨重启恢复需重取 plan item 比对");
  if (id == "dsh")
    return typed(RK::NativeRequest, "dsh 0.1.5-rc.1 dsh-plan-mode plan-review intent + commands/execute /plan",
                 "host 须组合 plan-mode 插件（运行时探测）；plan 是软行为引导非只读沙箱；host 重启后悬挂评审丢失");
  if (id == "omp")
    return typed(RK::NativeRequest, "OMP 18.0.11 acp-agent.ts elicitation.form 握手 + 计划文件全文（行号见 P0）",
                 "ACP 反馈仅二值 Refine 信号无文本载体；审批点跨重启不可恢复；仅新会话可进入计划模式");
  if (id == "pi") return unavailable("pi exposes no plan mode; a plan request would silently degrade to auto");
  if (id == "qoder")
    return unavailable(
        "Qoder (international) CLI is not installed on this machine; its ACP plan mode is documented but never "
        "verified against a live session. Install/login first — the app will not silently fall back to "
        "bypassPermissions");
  if (id == "qoder-cn")
    return unavailable(
        "Qoder CN plan approval is evidenced only by the QoderWork-bundled qoderclicn 1.0.41 and docs; its ACP "
        "plan messages were never captured on a live session, and the bundled CLI does not advertise --acp. The "
        "current driver always sets bypassPermissions, so a plan request would silently degrade");
  if (id == "grok") return unavailable(kGrokPlanReason);
  return PlanApproval{};
}

std::string binary_override_key(std::string_view id) { return settings::engine_bin_key(id); }

std::string default_program_name(std::string_view id) {
  if (id == "qoder") return "qodercli";
  if (id == "qoder-cn") return "qoderclicn";
  if (id == "minimax") return "mcode";
  return std::string(id);
}

EngineSettings engine_settings_from(const settings::AppSettings& record) {
  EngineSettings s;
  for (auto& [key, value] : record.extra)
    if (auto text = settings::extra_string(record, key)) s.string_extras.emplace(key, std::move(*text));
  s.codex_home = record.codex_home;
  s.default_models = record.default_models;
  s.default_efforts = record.default_efforts;
  s.codex_service_tier = record.codex_service_tier;
  s.omp_openai_service_tier = record.omp_openai_service_tier;
  return s;
}

namespace {

util::Result<std::filesystem::path> expand_tilde(std::string_view text) { return paths::expand_tilde(text); }

util::Result<std::string> checked_program_path(std::string_view text) {
  auto checked = TRY(settings::validate_program_path(text));
  return checked.string();
}

// An unreadable provider configuration reads as the empty one: no current provider.
std::optional<std::string> configured_current_provider(std::string_view engine) {
  auto doc = config::load_cli_config();
  if (!doc) return std::nullopt;
  auto* section = config::engine_section_mut(*doc, engine);
  if (!section) return std::nullopt;
  return section->current;
}

// An unreadable settings file reads as the defaults.
EngineSettings loaded_engine_settings() {
  auto record = settings::load_app_settings();
  return engine_settings_from(record ? *record : settings::default_app_settings());
}

}  // namespace

EngineServices& services() {
  static EngineServices s{checked_program_path, expand_tilde,
                          [] { return std::optional<std::string>(); }, configured_current_provider,
                          loaded_engine_settings,
                          [](std::string_view name) { return resolve::find_on_path(name, std::nullopt); }};
  return s;
}

void to_json(nlohmann::ordered_json& out, const EngineInfo& info) {
  out = nlohmann::ordered_json::object();
  out["id"] = info.id;
  out["available"] = info.available;
  out["enabled"] = info.enabled;
  out["supportsImages"] = info.supports_images;
  out["supportsComputerUse"] = info.supports_computer_use;
  out["supportsMemory"] = info.supports_memory;
  out["supportsEffort"] = info.supports_effort;
  out["supportsToolConstraints"] = info.supports_tool_constraints;
  out["permissions"] = info.permissions;
  nlohmann::ordered_json plan;
  to_json(plan, info.plan);
  out["plan"] = std::move(plan);
}

bool engine_available(std::string_view id, const EngineSettings& settings, const EngineServices& svc) {
  if (auto it = settings.string_extras.find(binary_override_key(id));
      it != settings.string_extras.end() && !trim(it->second).empty())
    return svc.validate_program_path && svc.validate_program_path(it->second).has_value();
  if (id == "codex") {
    if (settings.codex_home && !trim(*settings.codex_home).empty() && svc.expand_tilde) {
      if (auto home = svc.expand_tilde(*settings.codex_home)) {
        std::error_code ec;
        if (std::filesystem::exists(*home / "bin" / "codex", ec)) return true;
      }
    }
    if (svc.isolated_codex_executable && svc.isolated_codex_executable()) return true;
  }
  return svc.find_program && svc.find_program(default_program_name(id)).has_value();
}


}  // namespace engine
