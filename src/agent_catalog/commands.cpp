// The five catalog commands. Their arguments were checked against the command
// table already; the catalog and settings work runs on the blocking pool, and
// a task that ends without a reply answers the failed task's description.
#include "agent_catalog/service.hpp"
#include "core/dispatch.hpp"
#include "core/state.hpp"

namespace agent_catalog {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::json;
using dispatch::Reply;

ORVANE_BIND_DEFERRED("list_built_in_agents", [](Context&, const Args& a, Deferred d) {
  dispatch::answer_blocking(std::move(d), [locale = a.str("locale")]() -> Reply {
    return dispatch::json_reply_of(list_built_in_agents(default_bases(), locale));
  });
});

ORVANE_BIND_DEFERRED("get_built_in_agent_prompt", [](Context&, const Args& a, Deferred d) {
  dispatch::answer_blocking(std::move(d), [id = a.str("agentId")]() -> Reply {
    return dispatch::json_reply_of(get_built_in_agent_prompt(default_bases(), id));
  });
});

ORVANE_BIND_DEFERRED("resolve_enabled_built_in_agent", [](Context&, const Args& a, Deferred d) {
  dispatch::answer_blocking(std::move(d), [id = a.str("agentId")]() -> Reply {
    return dispatch::json_reply_of(resolve_enabled_built_in_agent(default_bases(), id));
  });
});

ORVANE_BIND_DEFERRED("set_built_in_agent_enabled", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(std::move(d), [state = &ctx.state, id = a.str("agentId"), on = a.boolean("enabled")]() {
    return dispatch::reply_of(set_built_in_agent_enabled(state, default_bases(), id, on));
  });
});

ORVANE_BIND_DEFERRED("set_built_in_agent_division_enabled", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(std::move(d), [state = &ctx.state, id = a.str("divisionId"), on = a.boolean("enabled")]() {
    return dispatch::reply_of(set_built_in_agent_division_enabled(state, default_bases(), id, on));
  });
});

// ---- the remote rows ----

using RemoteValue = util::strict_json::Value;

ORVANE_REMOTE_BIND("list_built_in_agents", [](app::AppState&, const dispatch::Caller&, const RemoteValue& v) -> Reply {
  return dispatch::with_args(read_locale_args(v), [](LocaleArgs& a) {
    return dispatch::json_reply_of(list_built_in_agents(default_bases(), a.locale));
  });
});
ORVANE_REMOTE_BIND("set_built_in_agent_enabled",
                   [](app::AppState& s, const dispatch::Caller&, const RemoteValue& v) -> Reply {
                     return dispatch::with_args(read_built_in_agent_enabled_args(v), [&](BuiltInAgentEnabledArgs& a) {
                       return dispatch::reply_of(set_built_in_agent_enabled(&s, default_bases(), a.agent_id, a.enabled));
                     });
                   });
ORVANE_REMOTE_BIND("set_built_in_agent_division_enabled",
                   [](app::AppState& s, const dispatch::Caller&, const RemoteValue& v) -> Reply {
                     return dispatch::with_args(
                         read_built_in_agent_division_enabled_args(v), [&](BuiltInAgentDivisionEnabledArgs& a) {
                           return dispatch::reply_of(
                               set_built_in_agent_division_enabled(&s, default_bases(), a.division_id, a.enabled));
                         });
                   });
ORVANE_REMOTE_BIND("get_built_in_agent_prompt",
                   [](app::AppState&, const dispatch::Caller&, const RemoteValue& v) -> Reply {
                     return dispatch::with_args(read_built_in_agent_id_args(v), [](BuiltInAgentIdArgs& a) {
                       return dispatch::json_reply_of(get_built_in_agent_prompt(default_bases(), a.agent_id));
                     });
                   });
ORVANE_REMOTE_BIND("resolve_enabled_built_in_agent",
                   [](app::AppState&, const dispatch::Caller&, const RemoteValue& v) -> Reply {
                     return dispatch::with_args(read_built_in_agent_id_args(v), [](BuiltInAgentIdArgs& a) {
                       return dispatch::json_reply_of(resolve_enabled_built_in_agent(default_bases(), a.agent_id));
                     });
                   });

}  // namespace
}  // namespace agent_catalog
