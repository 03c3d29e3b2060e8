// The CLI lifecycle commands of the desktop window.
#include "cli_lifecycle/cli_lifecycle.hpp"
#include "config/args.hpp"
#include "core/bind_command.hpp"
#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "util/arg_record.hpp"

namespace cli_lifecycle {
namespace {

namespace ar = util::arg_record;
using dispatch::reply_of;
using util::strict_json::Read;
using util::strict_json::Value;

struct CliUpdateArgs {
  std::string engine;
  std::string run_id;  // "runId"
};
Read<CliUpdateArgs> read_cli_update_args(const Value& v) {
  CliUpdateArgs a;
  return ar::finished(ar::read_record(v, "CliUpdateArgs", {ar::text("engine", a.engine), ar::text("runId", a.run_id)}),
                      std::move(a));
}

// Each runs the engine's CLI or its package manager and waits for it (an
// update for minutes): on the blocking pool, not on a runtime worker.
[[maybe_unused]] const bool cli_lifecycle_commands_bound = [] {
  using config::EngineArgs;
  dispatch::bind_command_blocking("cli_version_status", config::read_only_engine_args,
                                  [](const EngineArgs& a) { return reply_of(cli_version_status(a.engine)); });
  dispatch::bind_command_blocking("cli_update_plan", config::read_only_engine_args,
                                  [](const EngineArgs& a) { return reply_of(cli_update_plan(a.engine)); });
  dispatch::bind_command_blocking("cli_update", read_cli_update_args, [](const dispatch::Scope& s, const CliUpdateArgs& a) {
    return reply_of(cli_update(a.engine, a.run_id, s.state.emitter));
  });
  return true;
}();

}  // namespace
}  // namespace cli_lifecycle
