/*
 * Keeps the process-wide registry of engines and answers from it which engines exist, what
 * settings they have and whether they can run. Registering runs a maker once and keeps that
 * adapter for lookups; new_engine_adapter runs the maker again for a separate instance. Makers run
 * outside the registry's mutex, so they may use the lookups themselves. Engines must be registered
 * before settings are gathered, because engine_settings_from asks only registered adapters for
 * their own part. The default adapter methods here either accept, refuse or report nothing until
 * an engine overrides them.
 */
#include "engine/run/adapter.hpp"

#include <array>
#include <future>
#include <mutex>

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
#include "util/utf8.hpp"

namespace engine {

namespace {

constexpr std::array<std::string_view, 4> kDefaultAutoModes{"auto", "manual", "plan", "bypass"};

using D = EngineTraits::Drives;

struct RegisteredEngines {
  std::mutex mutex;
  // Factory order; the makers and kept adapters never move once registered.
  std::vector<std::string> order;
  // Nothing is erased and map nodes stay in place, so a pointer from engine_adapter remains valid
  // after the lock is released. std::less<> lets a string_view be looked up without building a
  // string.
  std::map<std::string, std::pair<AdapterMaker, std::unique_ptr<EngineAdapter>>, std::less<>> engines;
};

RegisteredEngines& registered() {
  // Built on first use, so registration works even from another file's static initialiser.
  static RegisteredEngines r;
  return r;
}

}  // namespace

// The match is exact and case-sensitive: "plan" stays "plan", while "Plan", an empty text and
// nullopt all become "auto".
std::string normalize_permission_mode_default_auto(const std::optional<std::string>& mode) {
  if (mode)
    for (auto m : kDefaultAutoModes)
      if (m == *mode) return *mode;
  return "auto";
}

void register_engine(AdapterMaker make) {
  auto kept = make();
  if (!kept) return;
  auto& r = registered();
  std::lock_guard lock(r.mutex);
  // id() runs with the mutex held, and the mutex is not recursive, so an adapter's id() must not
  // call the registry.
  std::string id(kept->id());
  // The first registration of an id wins; a later one is dropped along with the adapter just made.
  if (r.engines.contains(id)) return;
  // order takes its copy first, because the next line moves id away.
  r.order.push_back(id);
  r.engines.emplace(std::move(id), std::pair(std::move(make), std::move(kept)));
}

std::unique_ptr<EngineAdapter> new_engine_adapter(std::string_view id) {
  AdapterMaker make;
  {
    auto& r = registered();
    std::lock_guard lock(r.mutex);
    auto it = r.engines.find(id);
    if (it == r.engines.end()) return nullptr;
    // The maker is copied under the lock and called after it, so a maker that looks up another
    // engine does not deadlock.
    make = it->second.first;
  }
  return make();
}

// The registry keeps ownership: callers must not delete the result, and must expect null for an
// unknown id.
const EngineAdapter* engine_adapter(std::string_view id) {
  auto& r = registered();
  std::lock_guard lock(r.mutex);
  auto it = r.engines.find(id);
  return it == r.engines.end() ? nullptr : it->second.second.get();
}

std::vector<std::string> registered_engines() {
  auto& r = registered();
  std::lock_guard lock(r.mutex);
  // Returns a copy, so callers can loop over the ids and call engine_adapter, which takes the same
  // lock.
  return r.order;
}

std::string plugin_read_only_refusal(std::string_view engine) {
  return fmt::format(
      "engine {} does not support isolated plugin read-only runs; only Pi and audited local Codex planning are "
      "supported",
      engine);
}

util::Status EngineAdapter::stage_channel(const nlohmann::ordered_json&, const platform::env::Environment&,
                                          const LaunchRequest&, EngineCommand&, const std::filesystem::path&) const {
  return {};
}

std::optional<std::optional<std::string>> EngineAdapter::comparison_model(const LaunchRequest&,
                                                                          const nlohmann::ordered_json*,
                                                                          const platform::env::Environment&, bool,
                                                                          const std::string&) const {
  // The outer nullopt means absent. A null model would be an engaged optional holding nullopt, the
  // same distinction record::Launch makes.
  return std::nullopt;
}

util::Status EngineAdapter::check_remote_turn(
    const ProcessCommand&, const std::function<std::optional<std::string>(const ProcessCommand&)>&, bool) const {
  return {};
}

util::Result<std::optional<std::vector<std::string>>> EngineAdapter::plugin_read_only_tools() const {
  // Refusal is the default, so an engine gets plugin read-only runs only by overriding this
  // method.
  return util::fail(plugin_read_only_refusal(id()));
}

PlanApproval typed_plan_approval(PlanApproval::ReviewKind kind, std::string_view evidence,
                                 std::string_view limitations) {
  PlanApproval p;
  p.kind = PlanApproval::Kind::Typed;
  p.review_kind = kind;
  p.evidence = evidence;
  p.limitations = limitations;
  return p;
}

PlanApproval unavailable_plan_approval(std::string_view reason) {
  PlanApproval p;
  p.kind = PlanApproval::Kind::Unavailable;
  p.reason = reason;
  return p;
}

// Writes just the fields that belong to the kind, so readers must look at "kind" first: "reason"
// appears only with "unavailable", and "evidence" only with "typed".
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
  return util::fail(fmt::format("engine {} cannot start runs in this build yet", traits_.id));
}

// Unlike build_turn_command, this succeeds by default, with a placeholder whose program name is
// not meant to be started.
util::Result<EngineCommand> TraitsAdapter::build_session_command(const LaunchRequest&, const std::string&) const {
  return placeholder_session_command();
}

bool TraitsAdapter::drives_own_transport(bool remote) const {
  switch (traits_.drives) {
    case D::Never: return false;
    // With LocalOnly, a remote run gives false and a local one true.
    case D::LocalOnly: return !remote;
    case D::Always: return true;
  }
  return false;
}

// Returns the entry from traits_ and not the request, so the result does not point into the
// caller's string. An unknown or absent mode gives the engine's default.
std::string_view TraitsAdapter::normalize_permission_mode(std::optional<std::string_view> requested) const {
  if (requested)
    for (auto m : traits_.modes)
      if (m == *requested) return m;
  return traits_.default_mode;
}

PlanApproval TraitsAdapter::plan_approval() const { return PlanApproval{}; }

std::string binary_override_key(std::string_view id) { return settings::engine_bin_key(id); }

std::string default_program_name(std::string_view id) {
  auto* adapter = engine_adapter(id);
  return adapter ? adapter->default_program_name() : std::string(id);
}

EngineSettings engine_settings_from(const settings::AppSettings& record) {
  EngineSettings s;
  for (auto& [key, value] : record.extra)
    if (auto text = settings::extra_string(record, key)) s.string_extras.emplace(key, std::move(*text));
  s.default_models = record.default_models;
  s.default_efforts = record.default_efforts;
  for (const auto& id : registered_engines())
    if (auto* adapter = engine_adapter(id)) {
      auto own = adapter->own_settings(record);
      // Engines with neither a home nor a service tier get no entry; own_of then answers with a
      // shared empty value.
      if (own.home || own.service_tier) s.own.insert_or_assign(id, std::move(own));
    }
  return s;
}

const EngineOwnSettings& EngineSettings::own_of(std::string_view engine) const {
  static const EngineOwnSettings none;
  auto it = own.find(engine);
  return it == own.end() ? none : it->second;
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

// The reference is mutable and shared: replacing a function here changes it for every later
// caller.
EngineServices& services() {
  static EngineServices s{checked_program_path, expand_tilde,
                          [](std::string_view) { return std::optional<std::string>(); }, configured_current_provider,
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

// Tries three sources in order. A non-blank override decides alone: if its path fails validation
// the answer is false, even when the program is on the search path. Next come the adapter's own
// executables, and last the default program name, which is the id itself for an unregistered
// engine.
bool engine_available(std::string_view id, const EngineSettings& settings, const EngineServices& svc) {
  if (auto it = settings.string_extras.find(binary_override_key(id));
      it != settings.string_extras.end() && !util::trim_ascii_space(it->second).empty())
    return svc.validate_program_path && svc.validate_program_path(it->second).has_value();
  if (auto* adapter = engine_adapter(id))
    for (auto& candidate : adapter->own_executables(settings, svc)) {
      std::error_code ec;
      // A candidate without must_exist counts at once, with no disk check. The error_code form
      // keeps an unreadable path from throwing; it reads as not existing.
      if (!candidate.must_exist || std::filesystem::exists(candidate.path, ec)) return true;
    }
  return svc.find_program && svc.find_program(default_program_name(id)).has_value();
}


}  // namespace engine
