/*
 * Turns a launch request into a Codex command line and Codex's output back into engine records.
 * There are two transports: build_exec_command makes a one-shot `codex exec` turn whose JSON lines
 * go through parse_exec_line, and build_app_server_command makes a session that takes its requests
 * over an open stdin. CodexAdapter is a thin layer that maps the engine's virtual calls onto these
 * free functions and onto the provider and usage helpers. Settings travel as `-c key=value`
 * overrides in TOML syntax, so values taken from a request are quoted before they are joined to a
 * key.
 */
#include "engine/agents/codex/adapter.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "cu_overlay/cu_overlay.hpp"
#include "computer_use/mcp_entry.hpp"
#include "core/paths.hpp"
#include "engine/agents/codex/provider_env.hpp"
#include "engine/agents/codex/usage.hpp"
#include "engine/run/images.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/tool_records.hpp"
#include "memory/mcp_entry.hpp"
#include "settings/app_settings.hpp"
#include "util/toml_edit.hpp"
#include "util/utf8.hpp"

namespace engine::codex {

namespace {

using json_access::member;

using Json = RecordJson;

// The value is pushed as it stands, so callers must pass a complete `key=value` whose right side
// is already valid TOML.
void override_arg(std::vector<std::string>& args, std::string value) {
  args.emplace_back("-c");
  args.push_back(std::move(value));
}

// Only the two tiers Codex knows; anything else is refused before a process starts.
util::Status push_service_tier(std::vector<std::string>& args, const std::optional<std::string>& tier) {
  if (!tier) return {};
  if (*tier != "default" && *tier != "priority") return util::fail("Invalid Codex service tier");
  override_arg(args, "service_tier=" + toml_edit::quote(*tier, toml_edit::HexDigits::lower));
  return {};
}

// The effort goes through the TOML quoting, so a quote or a line break in it
// cannot end the value and add overrides of its own.
void push_effort(std::vector<std::string>& args, const std::optional<std::string>& effort) {
  if (effort)
    override_arg(args, "model_reasoning_effort=" + toml_edit::quote(*effort, toml_edit::HexDigits::lower));
}

// Returns a pointer into v, not a copy, so the result must not outlive v. Null covers both a
// missing key and a value that is not a string, which lets callers test once.
const std::string* text_of(const Json& v, std::string_view key) {
  auto* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Accepts a number only if it fills the whole trimmed text: " 12 " gives 12, while "12x", "-1",
// blank text and a value beyond 64 bits give nothing.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  text = util::trim_unicode_space_view(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports overflow through ec but stops quietly at a stray character, so the end
  // position has to be checked as well.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reads "Reconnecting... 2/5 (stream closed)" as a Retry with reason "stream closed", attempt 2
// and maximum 5. Text of any other shape becomes a Warn with the full original, so exactly one
// record is pushed either way.
void reconnect_or_warn(const std::string& text, std::vector<EngineRecord>& out) {
  constexpr std::string_view kMarker = "Reconnecting...";
  if (text.starts_with(kMarker)) {
    std::string_view rest = util::trim_start_unicode_space(std::string_view(text).substr(kMarker.size()));
    // counts starts as the whole rest, so "Reconnecting... 2/5" without parentheses still parses
    // and gets an empty reason.
    std::string_view counts = rest, reason;
    if (auto open = rest.find('('); open != std::string_view::npos) {
      counts = rest.substr(0, open);
      reason = rest.substr(open + 1);
      while (!reason.empty() && reason.back() == ')') reason.remove_suffix(1);
      reason = util::trim_unicode_space_view(reason);
    }
    counts = util::trim_unicode_space_view(counts);
    if (auto slash = counts.find('/'); slash != std::string_view::npos) {
      auto attempt = unsigned_number(counts.substr(0, slash));
      auto max = unsigned_number(counts.substr(slash + 1));
      // Both halves must be numbers; "2/many" falls through to the warning.
      if (attempt && max) {
        out.push_back(record::Retry{std::string(reason), *attempt, *max});
        return;
      }
    }
  }
  out.push_back(record::Warn{text});
}

}  // namespace

// An error object without a text message does not end the search:
// {"error":{"code":1},"message":"limit"} still yields "limit".
std::string turn_failure_text(const Json& event) {
  if (auto* error = member(event, "error")) {
    if (auto* m = text_of(*error, "message")) return *m;
    if (error->is_string()) return error->get<std::string>();
  }
  if (auto* m = text_of(event, "message")) return *m;
  return "codex turn failed";
}

// A plain substring search, so empty help text fails the probe. check_remote_turn relies on that
// when the remote command gives no output.
bool exec_probe(std::string_view help_text, bool resuming) {
  if (help_text.find("--json") == std::string_view::npos) return false;
  return !resuming || help_text.find("resume") != std::string_view::npos;
}

// Requests that need the app-server or programs of the local machine are refused before anything
// is built. The argument order matters: the executable's own arguments, then `exec`, then the
// options, and `-` last. check_remote_turn searches for `exec` to find where the turn's part
// begins.
util::Result<EngineCommand> build_exec_command(const LaunchRequest& request, const std::string& executable) {
  if (request.permission_mode == "plugin-read-only")
    return util::fail("Codex read-only planning requires the local app-server; exec/WSL fallback is forbidden");
  if (request.permission_mode == "plan")
    return util::fail("Codex plan approval runs on the local app-server transport; the exec/WSL fallback cannot honor it");
  if (request.computer_use) return util::fail("操作电脑不支持远程工作区(WSL):注入的是本机驱动");
  if (request.memory_bot) return util::fail("记忆工具不支持远程工作区(WSL):注入的是本机程序");

  EngineCommand out;
  out.command = resolve::command_for_executable(executable);
  auto& args = out.command.args;
  args.emplace_back("exec");
  if (request.session_id) {
    args.insert(args.end(), {"resume", "--json", *request.session_id});
  } else {
    args.emplace_back("--json");
  }
  args.emplace_back("--skip-git-repo-check");
  // A missing or unlisted mode stays "auto", so an unknown name gets the workspace-write sandbox
  // and never the bypass flag.
  std::string_view mode = "auto";
  if (request.permission_mode)
    for (std::string_view m : {"auto", "manual", "plan", "bypass"})
      if (*request.permission_mode == m) mode = m;
  // The bypass flag switches off approvals and sandbox together, so this branch sets no
  // sandbox_mode. "manual" gets a read-only sandbox.
  if (mode == "bypass")
    args.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  else
    override_arg(args, mode == "manual" ? "sandbox_mode=\"read-only\"" : "sandbox_mode=\"workspace-write\"");
  if (request.model) args.insert(args.end(), {"-m", *request.model});
  push_effort(args, request.effort);
  TRY(push_service_tier(args, request.service_tier));
  // A reference that yields no path is left out and does not fail the turn.
  for (auto& image : request.images)
    if (auto path = images::image_path_from_reference(image, request.workspace))
      args.insert(args.end(), {"-i", path->string()});
  // `-` makes Codex read the prompt from stdin, which keeps long prompts, or prompts that begin
  // with a dash, out of the argument list.
  args.emplace_back("-");
  out.stdin_text = request.prompt;
  out.session_id = request.session_id;
  // Codex reads the prompt up to the end of input, so stdin has to close after the text for the
  // turn to begin.
  out.keep_stdin_open = false;
  return out;
}

// Adds at most one record per line. Parsing runs without exceptions, and a line that is not a JSON
// object, or whose type is not handled below, is dropped silently, so stray output between events
// does no harm.
void parse_exec_line(std::string_view line, std::vector<EngineRecord>& out) {
  auto event = Json::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return;
  auto* type_text = text_of(event, "type");
  std::string_view type = type_text ? std::string_view(*type_text) : std::string_view();
  if (type == "thread.started") {
    // The id is stored trimmed, and a blank one gives no Session record, since it could not be
    // used to resume later.
    if (auto* id = text_of(event, "thread_id"); id && !util::trim_unicode_space(*id).empty())
      out.push_back(record::Session{util::trim_unicode_space(*id)});
  } else if (type == "item.completed") {
    auto* item = member(event, "item");
    if (!item) return;
    auto* item_type = text_of(*item, "type");
    if (!item_type) return;
    if (*item_type == "agent_message") {
      if (auto* text = text_of(*item, "text"); text && !text->empty())
        out.push_back(record::ChatMessage{assistant_message(*text)});
    } else if (*item_type == "reasoning") {
      if (auto* text = text_of(*item, "text"); text && !text->empty()) out.push_back(record::Thinking{*text});
    } else if (*item_type == "command_execution") {
      auto* command = text_of(*item, "command");
      std::string whole = command ? *command : std::string("tool");
      // The name is a short label cut to 120 characters, while the uncut command travels as the
      // tool's input. An item without a command text is shown as "tool".
      std::string name(util::prefix_chars(whole, 120));
      out.push_back(record::ChatMessage{tool_message_without_id(std::move(name), Json(whole))});
    }
  } else if (type == "turn.completed") {
    // Usage is copied out of the event because the context window may be added to it below.
    // Without usage the Done record is still pushed, as it marks the end of the turn.
    std::optional<Json> usage;
    if (auto* u = member(event, "usage")) usage = *u;
    // A window already inside usage wins, then one at the top of the event, then one under `info`.
    // Usage that is not an object passes through unchanged.
    if (usage && usage->is_object() && !usage->contains("model_context_window")) {
      if (auto* w = member(event, "model_context_window"))
        (*usage)["model_context_window"] = *w;
      else if (auto* info = member(event, "info"))
        if (auto* iw = member(*info, "model_context_window")) (*usage)["model_context_window"] = *iw;
    }
    out.push_back(record::Done{std::nullopt, std::move(usage)});
  } else if (type == "turn.failed") {
    out.push_back(record::Error{turn_failure_text(event)});
  } else if (type == "error") {
    // Unlike turn.failed, an `error` event becomes a Retry or a Warn and not an Error, because
    // Codex also reports its reconnect attempts this way.
    reconnect_or_warn(turn_failure_text(event), out);
  }
}

namespace {

// build_exec_command repeats these names in its own loop, so a new mode has to be added in both
// places. "plugin-read-only" is not listed here and is tested by name where it matters.
constexpr std::array<std::string_view, 4> kCodexModes{"auto", "manual", "bypass", "plan"};
// Columns: own transport, drives, images, computer use, memory, effort, tool constraints.
constexpr EngineTraits kCodexTraits{
    "codex", true, EngineTraits::Drives::LocalOnly, true, true, true, true, false, kCodexModes, "auto"};
// Has static storage because staging_dirs returns a span over it, which would dangle over a local
// array.
constexpr std::array<std::string_view, 1> kCodexStaging{"codex-plan-staging"};

}  // namespace

CodexAdapter::CodexAdapter() : TraitsAdapter(kCodexTraits) {}

PlanApproval CodexAdapter::plan_approval() const {
  return typed_plan_approval(PlanApproval::ReviewKind::NextTurn,
                             "0.154.0 experimental schema TurnStartParams.collaborationMode + item/completed plan item",
                             "全部相关字段 EXPERIMENTAL；审批点=客户端仲裁；跨重启恢复需重取 plan item 比对");
}

// The order of the result is the order of preference. Both service callbacks may be unset and are
// tested before the call. A blank home, or one that cannot be expanded, adds no candidate, so the
// list can be empty.
std::vector<ExecutableCandidate> CodexAdapter::own_executables(const EngineSettings& settings,
                                                               const EngineServices& svc) const {
  std::vector<ExecutableCandidate> out;
  const auto& own = settings.own_of(id());
  if (own.home && !util::trim_ascii_space_string(*own.home).empty() && svc.expand_tilde)
    if (auto home = svc.expand_tilde(*own.home)) out.push_back({*home / "bin" / "codex", true});
  if (svc.isolated_executable)
    if (auto isolated = svc.isolated_executable(id())) out.push_back({*isolated, false});
  return out;
}

EngineOwnSettings CodexAdapter::own_settings(const settings::AppSettings& record) const {
  // Filled by position, so the order must follow the fields of EngineOwnSettings.
  return {record.codex_home, record.codex_service_tier};
}

std::span<const std::string_view> CodexAdapter::staging_dirs() const { return kCodexStaging; }

util::Result<EngineCommand> CodexAdapter::build_turn_command(const LaunchRequest& request,
                                                             const std::string& executable) const {
  return build_exec_command(request, executable);
}

util::Result<EngineCommand> CodexAdapter::build_session_command(const LaunchRequest& request,
                                                                const std::string& executable) const {
  // The overlay's URL and token are read on every call, so each session gets the values current at
  // its launch.
  return codex_app::build_app_server_command(request, executable,
                                             {cu_overlay::control_url(), cu_overlay::control_token()});
}

void CodexAdapter::parse_output_line(std::string_view line, std::vector<EngineRecord>& out) const {
  parse_exec_line(line, out);
}

namespace {

bool codex_plugin_read_only_mode(const LaunchRequest& request) { return request.permission_mode == "plugin-read-only"; }

}  // namespace

// Returns the text to show when a launch is refused, or nothing when it may go on. The refusal
// depends on the mode alone, whatever else the request holds.
std::optional<std::string> CodexAdapter::launch_refusal(const LaunchRequest& request) const {
  if (!codex_plugin_read_only_mode(request)) return std::nullopt;
  return "Codex read-only planning currently requires a fresh local macOS session without computer use";
}

util::Status CodexAdapter::stage_channel(const nlohmann::ordered_json& provider,
                                         const platform::env::Environment& provider_env,
                                         const LaunchRequest& request, EngineCommand& command,
                                         const std::filesystem::path&) const {
  return codex_provider_env::write_channel_config(command.command, provider, provider_env, request);
}

util::Status CodexAdapter::check_remote_turn(
    const ProcessCommand& command, const std::function<std::optional<std::string>(const ProcessCommand&)>& run_remote,
    bool resuming) const {
  // Works on a copy, so the real turn's command stays as it was built. If the arguments are `a
  // exec resume --json ID`, the probe runs `a exec --help`. Without an `exec` nothing is erased
  // and the two words are just appended.
  ProcessCommand help = command;
  // The leading arguments of the executable's own command stay.
  help.args.erase(std::find(help.args.begin(), help.args.end(), "exec"), help.args.end());
  help.args.insert(help.args.end(), {"exec", "--help"});
  if (!exec_probe(run_remote(help).value_or(std::string()), resuming)) return util::fail(std::string(kOldCliText));
  return {};
}

void CodexAdapter::prepare_session_start(const LaunchRequest& request, EngineCommand& command) const {
  // The refused read-only mode skips the probe, as no session will follow it.
  if (!codex_plugin_read_only_mode(request)) codex_provider_env::probe_provider_env(command.command);
}

namespace {

// Keeps the rollout state of one session between calls. find must have returned true before read
// or with_context_window is called, because both dereference the state without a test. A new find
// replaces the earlier state, even when it fails.
class RolloutFollower : public UsageFollower {
 public:
  bool find(const std::string& session_id) override {
    rollout_ = codex_usage::find_rollout_file(session_id);
    return rollout_ != nullptr;
  }
  std::vector<nlohmann::ordered_json> read() override { return codex_usage::read_rollout_usage(*rollout_); }
  nlohmann::ordered_json with_context_window(nlohmann::ordered_json usage) const override {
    return codex_usage::with_context_window(*rollout_, std::move(usage));
  }

 private:
  codex_usage::RolloutState rollout_;
};

}  // namespace

// Each call makes a fresh follower, so sessions share no reading position through the const
// adapter.
std::unique_ptr<UsageFollower> CodexAdapter::usage_follower() const { return std::make_unique<RolloutFollower>(); }

std::unique_ptr<EngineAdapter> new_codex_adapter() { return std::make_unique<CodexAdapter>(); }

}  // namespace engine::codex

namespace engine::codex_app {

// Covers only what must be fixed when the process starts: tool servers, service tier and effort.
// The prompt, model, images, session id and permission mode are not read here.
util::Result<EngineCommand> build_app_server_command(const LaunchRequest& request, const std::string& executable,
                                                     const CursorChannel& channel) {
  EngineCommand out;
  out.command = resolve::command_for_executable(executable);
  auto& args = out.command.args;
  // Describes one tool server through overrides. A server named `m` with arguments a and b gives
  // `mcp_servers.m.command`, then `mcp_servers.m.args` with both quoted items in brackets, then
  // one `mcp_servers.m.env.NAME` per variable. No arguments give an empty list.
  auto push_server = [&](const mcp_server::InternalMcpServer& entry) {
    const auto q = [](std::string_view v) { return toml_edit::quote(v, toml_edit::HexDigits::lower); };
    // The server name and the variable names below are not quoted, so they must be bare TOML keys.
    // A dot in one would split it into nested tables.
    const std::string key = "mcp_servers." + entry.name;
    codex::override_arg(args, key + ".command=" + q(entry.command));
    std::string list;
    for (auto& a : entry.args) list += (list.empty() ? "" : ", ") + q(a);
    codex::override_arg(args, key + ".args=[" + list + "]");
    for (auto& [name, value] : entry.env) codex::override_arg(args, key + ".env." + name + "=" + q(value));
  };
  if (request.computer_use) {
    auto exe = paths::executable_path();
    // The server entry is built from this program's own path, so the launch fails here instead of
    // starting without the requested tool.
    if (!exe) return util::fail("resolve own exe for computer use: " + exe.error());
    push_server(computer_use::computer_server_entry_with(util::path_text(*exe), channel.url, channel.token));
  }
  if (request.memory_bot) push_server(TRY(memory::mcp::memory_server_args_for_bot(*request.memory_bot)));
  args.insert(args.end(), {"app-server", "--enable", "default_mode_request_user_input"});
  TRY(codex::push_service_tier(args, request.service_tier));
  codex::push_effort(args, request.effort);
  // The session's requests are written to stdin after the start, so it must stay open, in contrast
  // to the exec command.
  out.keep_stdin_open = true;
  return out;
}

}  // namespace engine::codex_app
