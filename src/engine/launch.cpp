/*
 * Turns a launch request into a plan that holds the resolved request, the program, the command
 * line and the engine's adapter. prepare_launch drives this: it rejects unsupported combinations,
 * merges the request with provider data and saved settings, lets the adapter or the Kimi
 * print-mode builder make the command, then adds the provider's environment and staged channel.
 * Once a command exists it may own staging paths and an injection, so the later failure exits
 * discard it first. The remaining functions supply the prompt, quoting, home directory and tool
 * list rules for launches.
 */
#include "engine/launch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.hpp"
#include "engine/channel.hpp"
#include "engine/child.hpp"
#include "engine/grok_adapter.hpp"
#include "engine/images.hpp"
#include "engine/minimax_adapter.hpp"
#include "engine/tool_records.hpp"
#include "engine/resolve.hpp"
#include "engine/spawn.hpp"
#include "platform/env.hpp"
#include "provider_files/launch_env.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) { return util::trim_unicode_space(s).empty(); }

// Turns blank text into "not given", so that defaults apply to it. Text that passes is returned
// untrimmed.
std::optional<std::string> not_blank(const std::optional<std::string>& s) {
  if (!s || blank(*s)) return std::nullopt;
  return s;
}

// A blank entry counts as absent, so an empty default in the settings does not override anything.
std::optional<std::string> map_entry(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || blank(it->second)) return std::nullopt;
  return it->second;
}

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, "-" or "_". Dots, slashes and spaces are refused, so an
// accepted id cannot form a path with several parts.
bool is_plain_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string_view placement_name(Placement placement) {
  return placement == Placement::SystemTail ? "system-tail" : "request-tail";
}

// Inverse of placement_name, so both must change together. Unknown text gives nullopt instead of a
// default placement.
std::optional<Placement> placement_from(std::string_view text) {
  if (text == "system-tail") return Placement::SystemTail;
  if (text == "request-tail") return Placement::RequestTail;
  return std::nullopt;
}

// Goes through the list once per placement, so system-tail blocks come before request-tail blocks
// whatever their order in the list, and the list order holds within each group. Given request-tail
// A, system-tail B and request-tail C, the prompt is followed by B, A, C. Blank entries and those
// not marked "internal" are left out.
std::string append_prompt_contributions(std::string_view prompt, const std::vector<PromptContribution>& contributions) {
  std::string out(prompt);
  for (auto placement : {Placement::SystemTail, Placement::RequestTail})
    for (auto& c : contributions) {
      if (c.placement != placement || c.visibility != "internal" || blank(c.content)) continue;
      out += "\n\n[PALLIX internal ";
      out += placement_name(placement);
      out += "]\n";
      out += c.content;
    }
  return out;
}

void release_computer_use_injection(EngineCommand& command) {
  // Call site: computer_use::release_mcp_injections(command.computer_use).
  command.computer_use.reset();
}

void discard_prepared_command(EngineCommand& command) {
  remove_staging_path(command.staging_paths);
  // Emptied after the removal so that a second discard does not try to remove the same paths
  // again.
  command.staging_paths.clear();
  release_computer_use_injection(command);
}

// A non-empty environment value wins, with the tilde expanded if a service for that is set and
// succeeds, and taken literally otherwise. An unset or empty variable falls back to default_dir
// under the home directory, or to default_dir alone when no home is known.
fs::path cli_home_dir(std::optional<std::string_view> env_var, const fs::path& default_dir) {
  if (env_var) {
    if (auto value = platform::env::get(std::string(*env_var)); value && !value->empty()) {
      if (services().expand_tilde)
        if (auto expanded = services().expand_tilde(*value)) return *expanded;
      return fs::path(*value);
    }
  }
  const auto home = platform::env::home_dir();
  if (home.empty()) return default_dir;
  return fs::path(home) / default_dir;
}

std::string quote_config_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // TOML's basic strings admit neither the C0 controls nor DEL.
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04x}", c);
        else out.push_back(ch);
    }
  }
  out += '"';
  return out;
}

// Has three outcomes: a list to enforce, an empty optional meaning no list applies, and an error.
// Codex gets the empty optional even for read-only runs, so a caller must not take it as proof
// that the run is unrestricted.
util::Result<std::optional<std::vector<std::string>>> plugin_read_only_tools(std::string_view engine, bool read_only) {
  using List = std::optional<std::vector<std::string>>;
  if (!read_only || engine == "codex") return List();
  if (engine == "pi") return List(std::vector<std::string>{"read", "grep", "find", "ls"});
  return util::fail(fmt::format(
      "engine {} does not support isolated plugin read-only runs; only Pi and audited local Codex planning are "
      "supported",
      engine));
}

util::Result<EngineCommand> build_print_mode_args(const LaunchRequest& request, const std::string& program,
                                                  bool pass_model) {
  EngineCommand out;
  out.command = resolve::command_for_executable(program);
  auto& args = out.command.args;
  args.insert(args.end(), {"--output-format", "stream-json"});
  std::optional<std::string_view> requested;
  if (request.permission_mode) requested = *request.permission_mode;
  std::string_view mode = "auto";
  // Unrecognised modes are treated as "auto". The value is used for nothing but the plan check
  // below; it adds no flag to the command.
  if (requested && (*requested == "auto" || *requested == "plan" || *requested == "bypass")) mode = *requested;
  if (mode == "plan") return util::fail("Kimi plan mode requires the local ACP transport; prompt mode cannot enforce it");
  // With pass_model false the requested model is left off the command line; prepare_launch does
  // this when a provider was resolved.
  if (pass_model && request.model) args.insert(args.end(), {"--model", *request.model});
  if (request.session_id) args.insert(args.end(), {"--session", *request.session_id});
  const auto prompt = images::kimi_image_prompt(request.prompt, request.images, request.workspace);
  args.insert(args.end(), {"--prompt", prompt_cli_argument(prompt)});
  if (request.effort && !blank(*request.effort)) {
    // The effort travels as an environment variable, not as a flag. The map is optional and has to
    // be created before the first entry.
    if (!out.command.env) out.command.env.emplace();
    (*out.command.env)["KIMI_MODEL_THINKING_EFFORT"] = util::trim_unicode_space(*request.effort);
  }
  return out;
}

namespace {

// Operation 1 of Kimi: print mode with the model passed.
class KimiAdapter : public TraitsAdapter {
 public:
  KimiAdapter() : TraitsAdapter(*engine_traits("kimi")) {}
  util::Result<EngineCommand> build_turn_command(const LaunchRequest& request,
                                                 const std::string& executable) const override {
    return build_print_mode_args(request, executable, true);
  }
  util::Result<EngineCommand> build_session_command(const LaunchRequest&, const std::string& executable) const override {
    return minimax::session_command(executable);
  }
  void parse_output_line(std::string_view line, std::vector<EngineRecord>& out) const override {
    kimi::parse_line(line, out);
  }
};

}  // namespace

std::unique_ptr<EngineAdapter> new_kimi_adapter() { return std::make_unique<KimiAdapter>(); }

// Flags the request leaves unset become false. The extra directories and the remote flag come from
// the caller's arguments, not from the request.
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

// Uses the current configuration locations; the overload below lets a caller supply others.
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
    // Plan mode is refused this early so that no provider is resolved and no command built for an
    // engine that cannot offer approval.
    auto plan = adapter->plan_approval();
    if (plan.kind == PlanApproval::Kind::Unavailable)
      return util::fail(fmt::format("engine {} cannot run a human-approved plan: {}", engine, plan.reason));
  }
  // 4
  if (in.remote && in.memory_bot && !blank(*in.memory_bot))
    return util::fail("记忆工具不支持远程工作区(WSL):注入的是本机程序");
  // 5
  std::optional<std::vector<std::string>> allowed_tools;
  if (in.allowed_tools) {
    // A list that is present but empty is an error rather than "no constraint"; leaving the list
    // out is the way to ask for none.
    if (in.allowed_tools->empty()) return util::fail("tool constraints must not be empty");
    if (!adapter->supports_tool_constraints())
      return util::fail(fmt::format("engine {} does not support per-call tool constraints", engine));
    allowed_tools.emplace();
    for (auto& t : *in.allowed_tools)
      if (auto trimmed = util::trim_unicode_space(t); !trimmed.empty()) allowed_tools->push_back(std::move(trimmed));
  }
  // 6
  const auto provider_id = not_blank(in.provider_id);
  // May succeed without a provider. In that case provider_env stays empty and the environment and
  // channel steps further down are skipped.
  auto provider = TRY(config::resolve_launch_provider(where, engine, provider_id));
  platform::env::Environment provider_env;
  if (provider) provider_env = provider_files::provider_env_vars(engine, *provider);
  // 7
  EngineSettings settings = services().load_settings ? services().load_settings() : EngineSettings{};
  // 8-12
  LaunchRequest request;
  request.workspace = in.workspace;
  request.model = not_blank(in.model);
  // The request's model comes first, then the saved default for the engine. For claude the outcome
  // is then passed on together with the provider, which may settle on another one.
  if (!request.model) request.model = map_entry(settings.default_models, engine);
  if (engine == "claude")
    request.model = claude_effective_model(request.model, provider ? &*provider : nullptr, provider_env);
  auto effort = not_blank(in.effort);
  if (!effort) effort = map_entry(settings.default_efforts, engine);
  if (effort) {
    auto e = util::ascii_lower(util::trim_unicode_space(*effort));
    // The two higher names are folded into "xhigh": " Max " is trimmed and lowered to "max", then
    // becomes "xhigh". Other values pass through lowercased, without a check against a list.
    if (e == "max" || e == "ultra") e = "xhigh";
    request.effort = std::move(e);
  }
  request.session_id = not_blank(in.session_id);
  request.permission_mode = not_blank(in.permission);
  request.provider_id = provider_id;
  request.prompt = append_prompt_contributions(in.prompt, in.prompt_contributions);
  if (engine == "codex") request.service_tier = settings.codex_service_tier;
  if (engine == "omp") request.service_tier = settings.omp_openai_service_tier;
  if (in.image_paths) request.images = *in.image_paths;
  // Only directories that start with "/" after trimming are kept; relative and blank ones are
  // dropped without an error.
  for (auto& d : in.additional_dirs)
    if (auto t = util::trim_unicode_space(d); !t.empty() && t.front() == '/') request.additional_dirs.push_back(t);
  request.native_compact = engine == "omp" && in.native_compact;
  request.computer_use = in.computer_use && adapter->supports_computer_use();
  if (in.memory_bot) {
    auto bot = util::trim_unicode_space(*in.memory_bot);
    // A malformed id or an engine without memory support switches the memory tool off quietly; the
    // launch itself goes on.
    if (is_plain_id(bot) && adapter->supports_memory()) request.memory_bot = std::move(bot);
  }
  request.allowed_tools = std::move(allowed_tools);
  // 13
  auto program = resolve::engine_binary(settings, engine);
  // 14
  EngineCommand command;
  // The order of the branches matters: an engine that drives its own transport gets a session
  // command even if it is kimi with a provider. The print-mode branch is therefore reached only
  // without such a transport, and it refuses plan mode.
  if (adapter->drives_own_transport(in.remote)) {
    command = TRY(adapter->build_session_command(request, program));
  } else if (engine == "kimi" && provider) {
    command = TRY(build_print_mode_args(request, program, false));
  } else {
    command = TRY(adapter->build_turn_command(request, program));
  }
  // 15
  if (!provider_env.empty()) {
    if (!command.command.env) command.command.env.emplace();
    // Applied after the command was built, so a provider's value replaces one the builder set
    // under the same name.
    for (auto& [k, v] : provider_env) (*command.command.env)[k] = v;
  }
  // 16: the read-only planning road does not exist on this platform.
  if (engine == "codex" && request.permission_mode && *request.permission_mode == "plugin-read-only") {
    // The command was already built and may hold staging paths, so they are removed before the
    // error is returned.
    discard_prepared_command(command);
    return util::fail("Codex read-only planning currently requires a fresh local macOS session without computer use");
  }
  // 17
  if (provider) {
    if (auto staged = stage_channel(engine, *provider, provider_env, request, command, where); !staged) {
      // Staging works on the command itself and can fail after changing it, so the whole command
      // is cleaned up, not just the channel's share.
      discard_prepared_command(command);
      return util::fail(staged.error());
    }
  }
  // 18-19
  LaunchPlan plan;
  // Has to run while request and program are still intact; both are moved into the plan right
  // after.
  if (engine == "claude")
    plan.claude_run_model = claude_run_model(request, provider ? &*provider : nullptr, provider_env, in.remote, program);
  plan.request = std::move(request);
  plan.program = std::move(program);
  plan.command = std::move(command);
  plan.adapter = std::move(adapter);
  return plan;
}

}  // namespace engine
