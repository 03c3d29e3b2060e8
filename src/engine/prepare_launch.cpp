/*
 * Turns the inputs of a send into a command that is ready to run. Checks that can refuse the
 * launch come first; then the inputs, the stored settings and the provider are merged into one
 * request, from which the engine's adapter builds the command. Provider variables and staged
 * channel files are added last. Once the command exists, a refusal or a staging failure discards
 * it before returning, so the order of the steps decides what has to be undone.
 */
#include "engine/prepare_launch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.hpp"
#include "engine/adapters.hpp"
#include "engine/channel.hpp"
#include "engine/run/resolve.hpp"
#include "platform/env.hpp"
#include "provider_files/launch_env.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace engine {

namespace {

bool is_blank(std::string_view s) { return util::trim_unicode_space(s).empty(); }

// Blank text counts as not given, but a value that is kept is returned with its surrounding
// spaces.
std::optional<std::string> not_blank(const std::optional<std::string>& s) {
  if (!s || is_blank(*s)) return std::nullopt;
  return s;
}

// A blank setting is treated like a missing one, so it does not hide the choice that comes next.
std::optional<std::string> map_entry(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || is_blank(it->second)) return std::nullopt;
  return it->second;
}

}  // namespace

// Copies the request's fields and takes over the granted roots. An optional flag that was not
// given becomes false.
LaunchInputs launch_inputs_for(const SpawnRequest& r, std::vector<std::string> granted_roots, bool remote) {
  LaunchInputs in;
  in.engine = r.engine;
  in.workspace = r.workspace_path;
  in.session_id = r.session_id;
  in.prompt = r.prompt;
  in.prompt_contributions = r.prompt_contributions;
  in.native_compact = r.native_compact.value_or(false);
  in.image_paths = r.image_paths;
  in.model = r.model;
  in.effort = r.effort;
  in.permission = r.permission;
  in.additional_dirs = std::move(granted_roots);
  in.provider_id = r.provider_id;
  in.computer_use = r.computer_use.value_or(false);
  in.memory_bot = r.memory_bot;
  in.allowed_tools = r.allowed_tools;
  in.remote = remote;
  return in;
}

util::Result<LaunchPlan> prepare_launch(const LaunchInputs& in) {
  return prepare_launch(in, config::Locations::current());
}

util::Result<LaunchPlan> prepare_launch(const LaunchInputs& in, const config::Locations& where) {
  const std::string& engine = in.engine;
  // 1-2
  auto adapter = new_engine_adapter(engine);
  if (!adapter) return util::fail("unknown engine: " + engine);
  TRY(config::ensure_engine_enabled(where, engine));
  // 3
  if (in.permission && *in.permission == "plan") {
    // Plan mode needs an engine whose plan a person can approve, so the launch is refused before a
    // provider is resolved or a command built.
    auto plan = adapter->plan_approval();
    if (plan.kind == PlanApproval::Kind::Unavailable)
      return util::fail(fmt::format("engine {} cannot run a human-approved plan: {}", engine, plan.reason));
  }
  // 4
  if (in.remote && in.memory_bot && !is_blank(*in.memory_bot))
    return util::fail("记忆工具不支持远程工作区(WSL):注入的是本机程序");
  // 5
  std::optional<std::vector<std::string>> allowed_tools;
  if (in.allowed_tools) {
    // A missing list means no constraint, while an empty one is an error and is not read as "no
    // limit".
    if (in.allowed_tools->empty()) return util::fail("tool constraints must not be empty");
    if (!adapter->supports_tool_constraints())
      return util::fail(fmt::format("engine {} does not support per-call tool constraints", engine));
    allowed_tools.emplace();
    // Names are trimmed and blank ones dropped: "Read " and " " leave just "Read".
    for (auto& t : *in.allowed_tools)
      if (auto trimmed = util::trim_unicode_space(t); !trimmed.empty()) allowed_tools->push_back(std::move(trimmed));
  }
  // 6
  const auto provider_id = not_blank(in.provider_id);
  // Without a provider the extra environment stays empty, and no channel is staged further down.
  auto provider = TRY(config::resolve_launch_provider(where, engine, provider_id));
  platform::env::Environment provider_env;
  if (provider) provider_env = provider_files::provider_env_vars(engine, *provider);
  // 7
  EngineSettings settings = services().load_settings ? services().load_settings() : EngineSettings{};
  // 8-12
  LaunchRequest request;
  request.workspace = in.workspace;
  request.model = not_blank(in.model);
  // The request's model wins over the default from the settings, and the adapter has the last word
  // because a provider may change which model applies.
  if (!request.model) request.model = map_entry(settings.default_models, engine);
  const ProviderJson* provider_record = provider ? &*provider : nullptr;
  request.model = adapter->effective_model(request.model, provider_record, provider_env);
  auto effort = not_blank(in.effort);
  if (!effort) effort = map_entry(settings.default_efforts, engine);
  if (effort) {
    // Case and outer spaces do not matter, and the two highest words share one level: " MAX"
    // becomes "max" and then "xhigh".
    auto e = util::ascii_lower(util::trim_unicode_space(*effort));
    if (e == "max" || e == "ultra") e = "xhigh";
    request.effort = std::move(e);
  }
  request.session_id = not_blank(in.session_id);
  request.permission_mode = not_blank(in.permission);
  request.provider_id = provider_id;
  request.prompt = append_prompt_contributions(in.prompt, in.prompt_contributions);
  request.service_tier = settings.own_of(engine).service_tier;
  if (in.image_paths) request.images = *in.image_paths;
  // Only absolute paths are passed on; "src" and "~/src" are dropped without an error.
  for (auto& d : in.additional_dirs)
    if (auto t = util::trim_unicode_space(d); !t.empty() && t.front() == '/') request.additional_dirs.push_back(t);
  // A feature the adapter lacks is switched off silently here, whereas unsupported tool
  // constraints fail the launch above.
  request.native_compact = in.native_compact && adapter->supports_native_compact();
  request.computer_use = in.computer_use && adapter->supports_computer_use();
  if (in.memory_bot) {
    auto bot = util::trim_unicode_space(*in.memory_bot);
    // An id that is not plain, or an engine without memory support, leaves the memory bot out and
    // the launch goes on.
    if (is_plain_id(bot) && adapter->supports_memory()) request.memory_bot = std::move(bot);
  }
  request.allowed_tools = std::move(allowed_tools);
  // 13
  auto program = resolve::engine_binary(settings, engine);
  // 14
  EngineCommand command;
  // An adapter that drives its own transport is asked first, so its session command is used even
  // when a provider is set.
  if (adapter->drives_own_transport(in.remote)) {
    command = TRY(adapter->build_session_command(request, program));
  } else if (provider) {
    command = TRY(adapter->build_channel_turn_command(request, program));
  } else {
    command = TRY(adapter->build_turn_command(request, program));
  }
  // 15
  if (!provider_env.empty()) {
    // Provider variables are written after the adapter's own and replace those of the same name.
    if (!command.command.env) command.command.env.emplace();
    for (auto& [k, v] : provider_env) (*command.command.env)[k] = v;
  }
  // 16
  if (auto refusal = adapter->launch_refusal(request)) {
    // Building the command may already have prepared something, so it is discarded before the
    // refusal is returned.
    discard_prepared_command(command);
    return util::fail(*refusal);
  }
  // 17
  if (provider) {
    // Staging waits until the refusal check has passed, so a refused launch has no channel files
    // to remove.
    if (auto staged = stage_channel(engine, *provider, provider_env, request, command, where); !staged) {
      discard_prepared_command(command);
      return util::fail(staged.error());
    }
  }
  // 18-19
  LaunchPlan plan;
  // The comparison model reads the request and the program, so it has to be computed before both
  // are moved into the plan.
  plan.comparison_model = adapter->comparison_model(request, provider_record, provider_env, in.remote, program);
  plan.request = std::move(request);
  plan.program = std::move(program);
  plan.command = std::move(command);
  plan.adapter = std::move(adapter);
  return plan;
}

}  // namespace engine
