// Bindings of the plugin capability commands. Each acts for the plugin that
// plugins::acting_plugin names, and does its blocking work (programs, HTTP,
// the database, process trees) on the blocking pool.
#include <fmt/format.h>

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
#include "workspaces/registry.hpp"

namespace plugin_caps {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::json;
using dispatch::Reply;

// The string pairs of a `map` argument, in the order given.
std::vector<std::pair<std::string, std::string>> string_pairs(const json& value) {
  std::vector<std::pair<std::string, std::string>> out;
  if (value.is_object())
    for (auto& [key, v] : value.items())
      if (v.is_string()) out.emplace_back(key, v.get<std::string>());
  return out;
}

std::optional<EnvMap> env_of(const Args& a) {
  if (!a.has("env")) return std::nullopt;
  EnvMap env;
  for (auto& [key, value] : string_pairs(a.value("env"))) env[key] = value;
  return env;
}


ExecCommand exec_command(const std::string& id, const Args& a) {
  return ExecCommand{id, a.str("bin"), a.strings("args"), env_of(a)};
}

// The state outlives every command; the pointer does not own it.
std::shared_ptr<app::AppState> state_pointer(Context& ctx) {
  return std::shared_ptr<app::AppState>(std::shared_ptr<void>(), &ctx.state);
}

ORVANE_BIND_DEFERRED("plugin_exec_run", [](Context& ctx, const Args& a, Deferred d) {
  plugins::for_acting_plugin(ctx, a, std::move(d), [&](const std::string& id, Deferred d) {
    std::optional<std::uint64_t> timeout;
    if (a.has("timeoutMs")) timeout = a.unsigned_integer("timeoutMs");
    dispatch::answer_blocking(std::move(d), [command = exec_command(id, a), timeout] {
      return dispatch::json_reply_of(exec_run(command, timeout));
    });
  });
});

ORVANE_BIND_DEFERRED("plugin_exec_spawn", [](Context& ctx, const Args& a, Deferred d) {
  plugins::for_acting_plugin(ctx, a, std::move(d), [&](const std::string& id, Deferred d) {
    dispatch::answer_blocking(std::move(d), [command = exec_command(id, a), lifecycle = a.opt_str("lifecycle")] {
      return dispatch::json_reply_of(exec_spawn(command, lifecycle));
    });
  });
});

ORVANE_BIND_DEFERRED("plugin_exec_kill", [](Context& ctx, const Args& a, Deferred d) {
  plugins::for_acting_plugin(ctx, a, std::move(d), [&](const std::string& id, Deferred d) {
    dispatch::answer_blocking(std::move(d), [id] {
      auto killed = exec_kill(id);
      if (!killed) return Reply(dispatch::error(killed.error()));
      return Reply(json{{"killed", *killed}});
    });
  });
});

ORVANE_BIND_DEFERRED("plugin_http_request", [](Context& ctx, const Args& a, Deferred d) {
  plugins::for_acting_plugin(ctx, a, std::move(d), [&](const std::string& id, Deferred d) {
    HttpRequestArgs request{id, a.str("method"), a.str("url"), string_pairs(a.value("headers")), a.opt_str("body")};
    dispatch::answer_blocking(std::move(d), [request = std::move(request)] { return dispatch::json_reply_of(http_request(request)); });
  });
});

ORVANE_BIND_DEFERRED("plugin_agent_start", [](Context& ctx, const Args& a, Deferred d) {
  plugins::for_acting_plugin(ctx, a, std::move(d), [&](const std::string& id, Deferred d) {
    AgentStartArgs args;
    args.plugin_id = id;
    args.engine = a.str("engine");
    args.prompt = a.str("prompt");
    args.workspace_path = a.str("workspacePath");
    args.model = a.opt_str("model");
    args.provider_id = a.opt_str("providerId");
    args.session_id = a.opt_str("sessionId");
    args.read_only = a.opt_boolean("readOnly").value_or(false);
    args.request_id = a.opt_str("requestId");
    dispatch::answer_blocking(std::move(d), [state = state_pointer(ctx), args = std::move(args)]() mutable {
      auto started = agent_start(std::move(state), std::move(args));
      if (!started) return Reply(dispatch::error(started.error()));
      json out;
      engine::to_json(out, *started);
      return Reply(std::move(out));
    });
  });
});

ORVANE_BIND_DEFERRED("plugin_agent_interrupt", [](Context& ctx, const Args& a, Deferred d) {
  plugins::for_acting_plugin(ctx, a, std::move(d), [&](const std::string& id, Deferred d) {
    auto run_id = a.str("runId");
    if (auto checked = check_agent_interrupt(id, run_id); !checked) return d.answer(dispatch::error(checked.error()));
    auto runs = ctx.state.runs;
    // Stopping a run kills its process tree: blocking work.
    dispatch::answer_blocking(std::move(d), [runs, run_id] {
      return Reply(json(runs ? engine::registry::interrupt_run(runs, run_id) : false));
    });
  });
});

// For the desktop and the remote row alike; the registry's work blocks.
[[maybe_unused]] const bool plugin_add_workspace_bound = [] {
  using plugins::args::PluginAddWorkspaceArgs;
  dispatch::bind_command_blocking(
      "plugin_add_workspace", plugins::args::read_plugin_add_workspace_args,
      plugins::acting_for<&PluginAddWorkspaceArgs::plugin_id>(
          [](const dispatch::Scope& s, const std::string& id, const PluginAddWorkspaceArgs& a) -> Reply {
            std::optional<json> meta;
            if (a.meta) meta = json(util::strict_json::to_ordered_json(*a.meta));
            auto grants = require_enabled_plugin(id);
            if (!grants) return dispatch::error(grants.error());
            if (auto allowed = require_workspace_permission(*grants, id, meta ? &*meta : nullptr); !allowed)
              return dispatch::error(allowed.error());
            return dispatch::json_reply_of(
                history::upsert_workspace(s.state, a.path, meta ? &*meta : nullptr, std::nullopt, std::nullopt));
          }));
  return true;
}();

}  // namespace
}  // namespace plugin_caps
