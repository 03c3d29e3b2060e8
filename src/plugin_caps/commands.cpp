// Bindings of the plugin capability commands. Each acts for the plugin that
// plugins::acting_plugin names, and does its blocking work (programs, HTTP,
// the database, process trees) on the blocking pool.
#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "engine/run/registry.hpp"
#include "engine/start_run.hpp"
#include "plugin_caps/agent.hpp"
#include "plugin_caps/checks.hpp"
#include "plugin_caps/exec.hpp"
#include "plugin_caps/http.hpp"
#include "plugins/access.hpp"
#include "plugins/acting.hpp"
#include "plugins/args.hpp"
#include "util/arg_record.hpp"
#include "workspaces/registry.hpp"

namespace plugin_caps {
namespace {

using dispatch::json;
using dispatch::Reply;
using dispatch::Scope;
namespace ar = util::arg_record;
namespace sj = util::strict_json;

// The string pairs of a `map` argument, in the order given.
sj::Read<std::vector<std::pair<std::string, std::string>>> read_string_pairs(const sj::Value& v) {
  // Anything but an object is refused here, before its members are walked, with a message that
  // says a map was expected.
  if (!v.is_object()) return std::unexpected(sj::invalid_type(v, "a map"));
  // A vector keeps the given order and has room for the same name twice, as HTTP headers may need;
  // an EnvMap has neither property.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : v.members) {
    auto text = sj::read_string(m.value);
    // The first value that is not a string ends the whole read. Its key goes into the error, so
    // the caller learns which pair was at fault, and the pairs read so far are dropped.
    if (!text) return std::unexpected(sj::within(std::move(text).error(), m.key));
    out.emplace_back(m.key, std::move(*text));
  }
  return out;
}
// The result is a std::map, so the variables come out sorted by key with one value per key, unlike
// the pairs of read_string_pairs.
sj::Read<EnvMap> read_env(const sj::Value& v) { return sj::read_map(v, sj::read_string); }

// timeout_ms holds the number as it was sent. Its default and bounds are applied later, by
// effective_timeout inside exec_run.
struct PluginExecRunArgs {
  std::string plugin_id, bin;
  std::vector<std::string> args;
  std::optional<EnvMap> env;
  std::optional<std::uint64_t> timeout_ms;
};
// lifecycle stays plain text here. parse_lifecycle judges it inside exec_spawn, so a wrong word is
// reported as a failure of the command, after the grant checks, and not as a malformed argument.
struct PluginExecSpawnArgs {
  std::string plugin_id, bin;
  std::vector<std::string> args;
  std::optional<EnvMap> env;
  std::optional<std::string> lifecycle;
};
struct PluginAgentInterruptArgs {
  std::string plugin_id, run_id;
};

// The two exec records differ only in their last field.
template <class R, class Last>
sj::Read<R> read_exec_args(const sj::Value& v, std::string_view record, Last last) {
  // The readers in the list refer to fields of this local record and fill them while read_record
  // runs. `last` is called with the same record, so the reader it returns must point into `a` and
  // nowhere else.
  R a;
  return ar::finished(ar::read_record(v, record,
                                      {ar::text("pluginId", a.plugin_id), ar::text("bin", a.bin),
                                       ar::texts("args", a.args), ar::optional("env", a.env, read_env), last(a)}),
                      std::move(a));
}
sj::Read<PluginExecRunArgs> read_plugin_exec_run_args(const sj::Value& v) {
  // R occurs only in the return type, so it has to be named here; the type of the lambda is
  // deduced.
  return read_exec_args<PluginExecRunArgs>(v, "PluginExecRunArgs", [](PluginExecRunArgs& a) {
    return ar::optional("timeoutMs", a.timeout_ms, sj::read_u64);
  });
}
sj::Read<PluginExecSpawnArgs> read_plugin_exec_spawn_args(const sj::Value& v) {
  return read_exec_args<PluginExecSpawnArgs>(v, "PluginExecSpawnArgs", [](PluginExecSpawnArgs& a) {
    return ar::opt_text("lifecycle", a.lifecycle);
  });
}
sj::Read<HttpRequestArgs> read_plugin_http_request_args(const sj::Value& v) {
  // This is the record http_request itself takes. plugin_id first holds what the caller sent, and
  // the handler replaces it with the acting plugin's id.
  HttpRequestArgs a;
  return ar::finished(ar::read_record(v, "PluginHttpRequestArgs",
                                      {ar::text("pluginId", a.plugin_id), ar::text("method", a.method),
                                       ar::text("url", a.url), ar::optional("headers", a.headers, read_string_pairs),
                                       ar::opt_text("body", a.body)}),
                      std::move(a));
}
sj::Read<AgentStartArgs> read_plugin_agent_start_args(const sj::Value& v) {
  // As with the HTTP record, plugin_id holds the caller's value only until the handler overwrites
  // it, just before agent_start.
  AgentStartArgs a;
  return ar::finished(
      ar::read_record(v, "PluginAgentStartArgs",
                      {ar::text("pluginId", a.plugin_id), ar::text("engine", a.engine), ar::text("prompt", a.prompt),
                       ar::text("workspacePath", a.workspace_path), ar::opt_text("model", a.model),
                       ar::opt_text("providerId", a.provider_id), ar::opt_text("sessionId", a.session_id),
                       ar::opt_flag("readOnly", a.read_only), ar::opt_text("requestId", a.request_id)}),
      std::move(a));
}
sj::Read<PluginAgentInterruptArgs> read_plugin_agent_interrupt_args(const sj::Value& v) {
  PluginAgentInterruptArgs a;
  return ar::finished(ar::read_record(v, "PluginAgentInterruptArgs",
                                      {ar::text("pluginId", a.plugin_id), ar::text("runId", a.run_id)}),
                      std::move(a));
}

// The state outlives every command; the pointer does not own it.
std::shared_ptr<app::AppState> state_pointer(const Scope& s) {
  // The aliasing constructor pairs an empty owner with the address. use_count() is 0 and no copy
  // ever deletes the state, while get() and a test against null work as usual.
  return std::shared_ptr<app::AppState>(std::shared_ptr<void>(), &s.state);
}

// The desktop's capability commands; each runs on the blocking pool.
[[maybe_unused]] const bool plugin_caps_bound = [] {
  using dispatch::bind_command_blocking;
  using plugins::acting_for;
  bind_command_blocking("plugin_exec_run", read_plugin_exec_run_args,
                        acting_for<&PluginExecRunArgs::plugin_id>(
                            [](const Scope&, const std::string& id, const PluginExecRunArgs& a) {
                              // The command is built from `id`, which acting_for passes in, and
                              // not from a.plugin_id. Grants, error texts and process ownership
                              // all follow this id, so a new handler must use it too.
                              return dispatch::json_reply_of(
                                  exec_run(ExecCommand{id, a.bin, a.args, a.env}, a.timeout_ms));
                            }));
  bind_command_blocking("plugin_exec_spawn", read_plugin_exec_spawn_args,
                        acting_for<&PluginExecSpawnArgs::plugin_id>(
                            [](const Scope&, const std::string& id, const PluginExecSpawnArgs& a) {
                              // The reply is sent once the program has started or failed to start;
                              // nothing here waits for it to end.
                              return dispatch::json_reply_of(
                                  exec_spawn(ExecCommand{id, a.bin, a.args, a.env}, a.lifecycle));
                            }));
  bind_command_blocking("plugin_exec_kill", plugins::args::read_plugin_host_args,
                        acting_for<&plugins::args::PluginHostArgs::plugin_id>(
                            [](const Scope&, const std::string& id, const plugins::args::PluginHostArgs&) -> Reply {
                              // A count of 0 is still a success and is answered as {"killed": 0};
                              // only an error from exec_kill takes the other branch.
                              auto killed = exec_kill(id);
                              if (!killed) return dispatch::error(killed.error());
                              return json{{"killed", *killed}};
                            }));
  bind_command_blocking("plugin_http_request", read_plugin_http_request_args,
                        acting_for<&HttpRequestArgs::plugin_id>(
                            [](const Scope&, const std::string& id, const HttpRequestArgs& a) {
                              // The arguments are const, so a copy is changed. http_request looks
                              // up grants by the record's own plugin_id, so the acting id must be
                              // in place before the call.
                              HttpRequestArgs request = a;
                              request.plugin_id = id;
                              return dispatch::json_reply_of(http_request(request));
                            }));
  bind_command_blocking("plugin_agent_start", read_plugin_agent_start_args,
                        acting_for<&AgentStartArgs::plugin_id>(
                            [](const Scope& s, const std::string& id, const AgentStartArgs& a) -> Reply {
                              // The copy takes the acting id first and is then moved into
                              // agent_start, which leaves the caller's arguments untouched.
                              AgentStartArgs args = a;
                              args.plugin_id = id;
                              auto started = agent_start(state_pointer(s), std::move(args));
                              if (!started) return dispatch::error(started.error());
                              json out;
                              engine::to_json(out, *started);
                              return out;
                            }));
  // The checks answer before anything stops; stopping a run kills its process tree.
  bind_command_blocking("plugin_agent_interrupt", read_plugin_agent_interrupt_args,
                        acting_for<&PluginAgentInterruptArgs::plugin_id>(
                            [](const Scope& s, const std::string& id, const PluginAgentInterruptArgs& a) -> Reply {
                              // interrupt_run below receives the run id but not the plugin's, so
                              // whether this plugin may stop this run has to be settled here.
                              if (auto checked = check_agent_interrupt(id, a.run_id); !checked)
                                return dispatch::error(checked.error());
                              auto runs = s.state.runs;
                              // With no run registry there is nothing to stop, and the answer is
                              // false, not an error.
                              return json(runs ? engine::registry::interrupt_run(runs, a.run_id) : false);
                            }));
  // The constant exists so that the lambda runs during static initialization; the bindings are its
  // side effect, and the value itself carries no meaning.
  return true;
}();

// For the desktop and the remote row alike; the registry's work blocks.
[[maybe_unused]] const bool plugin_add_workspace_bound = [] {
  using plugins::args::PluginAddWorkspaceArgs;
  dispatch::bind_command_blocking(
      "plugin_add_workspace", plugins::args::read_plugin_add_workspace_args,
      plugins::acting_for<&PluginAddWorkspaceArgs::plugin_id>(
          [](const dispatch::Scope& s, const std::string& id, const PluginAddWorkspaceArgs& a) -> Reply {
            // An absent meta stays empty and reaches both the permission check and the registry as
            // a null pointer, which keeps it distinct from a meta that was given but is an empty
            // object.
            std::optional<json> meta;
            if (a.meta) meta = json(util::strict_json::to_ordered_json(*a.meta));
            // The enabled check comes first because the permission check needs the grants it
            // returns.
            auto grants = require_enabled_plugin(id);
            if (!grants) return dispatch::error(grants.error());
            // The check sees the same converted meta that is stored below. Converting it again, or
            // changing it between the two calls, would let the stored value differ from the one
            // that was allowed.
            if (auto allowed = require_workspace_permission(*grants, id, meta ? &*meta : nullptr); !allowed)
              return dispatch::error(allowed.error());
            // The workspace is written only after both checks have passed. The pointer to meta
            // refers to a local of this handler, which lives until the call returns.
            return dispatch::json_reply_of(
                history::upsert_workspace(s.state, a.path, meta ? &*meta : nullptr, std::nullopt, std::nullopt));
          }));
  return true;
}();

}  // namespace
}  // namespace plugin_caps
