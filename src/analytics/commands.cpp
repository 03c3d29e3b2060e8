// The analytics commands and the hook through which the shell runs the script.
#include <functional>
#include <mutex>

#include "analytics/baidu_tongji.hpp"
#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "util/arg_record.hpp"

namespace baidu_tongji {

namespace {
std::mutex g_evaluator_mutex;
std::function<util::Status(const dispatch::Caller&, const std::string&)> g_evaluator;
}  // namespace

void set_script_evaluator(std::function<util::Status(const dispatch::Caller&, const std::string&)> evaluator) {
  std::lock_guard lock(g_evaluator_mutex);
  g_evaluator = std::move(evaluator);
}

namespace {

namespace ar = util::arg_record;
using dispatch::Reply;
using dispatch::Scope;
using util::strict_json::Read;
using util::strict_json::Value;

struct BeaconArgs {
  std::string url;
  std::string user_agent;  // "userAgent"
};
struct ScriptArgs {
  std::string user_agent;  // "userAgent"
};

Read<BeaconArgs> read_beacon_args(const Value& v) {
  BeaconArgs a;
  return ar::finished(
      ar::read_record(v, "BeaconArgs", {ar::text("url", a.url), ar::text("userAgent", a.user_agent)}), std::move(a));
}
Read<ScriptArgs> read_script_args(const Value& v) {
  ScriptArgs a;
  return ar::finished(ar::read_record(v, "ScriptArgs", {ar::text("userAgent", a.user_agent)}), std::move(a));
}

// How the calling window runs the script, when the shell said how.
ScriptEvaluator evaluator_for(const dispatch::Caller& caller) {
  std::function<util::Status(const dispatch::Caller&, const std::string&)> evaluator;
  {
    std::lock_guard lock(g_evaluator_mutex);
    evaluator = g_evaluator;
  }
  if (!evaluator) return {};
  return [evaluator, caller](const std::string& script) { return evaluator(caller, script); };
}

// Both requests wait on the network and write the visitor cookie, so they run
// on the blocking pool rather than holding a worker of the runtime.
[[maybe_unused]] const bool analytics_commands_bound = [] {
  dispatch::bind_command_blocking("send_baidu_tongji_beacon", read_beacon_args,
                                  [](const Scope& s, const BeaconArgs& a) -> Reply {
                                    auto state = s.state.analytics;
                                    if (!state) return dispatch::error("analytics state unavailable");
                                    return dispatch::reply_of(send_beacon(*state, a.url, a.user_agent));
                                  });
  dispatch::bind_command_blocking("load_baidu_tongji_script", read_script_args,
                                  [](const Scope& s, const ScriptArgs& a) -> Reply {
                                    auto state = s.state.analytics;
                                    if (!state) return dispatch::error("analytics state unavailable");
                                    auto evaluate = evaluator_for(s.caller);
                                    return dispatch::reply_of(load_script(*state, a.user_agent, evaluate));
                                  });
  return true;
}();

}  // namespace
}  // namespace baidu_tongji
