// The five catalog commands. The catalog and settings work runs on the blocking
// pool, and a task that ends without a reply answers the failed task's description.
#include "agent_catalog/service.hpp"
#include "core/bind_command.hpp"

namespace agent_catalog {
namespace {

// The binding happens as a side effect of initialising this constant at program start. The lambda
// returns true only so that there is a value to store, and maybe_unused is there because nothing
// reads it. Each binding pairs a command name with the reader for its arguments and the body to
// run.
[[maybe_unused]] const bool catalog_commands_bound = [] {
  dispatch::bind_command_blocking("list_built_in_agents", read_locale_args, [](const LocaleArgs& a) {
    return dispatch::json_reply_of(list_built_in_agents(default_bases(), a.locale));
  });
  dispatch::bind_command_blocking("get_built_in_agent_prompt", read_built_in_agent_id_args,
                                  [](const BuiltInAgentIdArgs& a) {
                                    return dispatch::json_reply_of(get_built_in_agent_prompt(default_bases(), a.agent_id));
                                  });
  dispatch::bind_command_blocking("resolve_enabled_built_in_agent", read_built_in_agent_id_args,
                                  [](const BuiltInAgentIdArgs& a) {
                                    return dispatch::json_reply_of(
                                        resolve_enabled_built_in_agent(default_bases(), a.agent_id));
                                  });
  // The two switch commands also take the Scope, because the commit needs the app state to reach
  // its emitter. They hand back the Status of the commit itself, while the three reading commands
  // wrap their result as a JSON reply.
  dispatch::bind_command_blocking(
      "set_built_in_agent_enabled", read_built_in_agent_enabled_args,
      [](const dispatch::Scope& s, const BuiltInAgentEnabledArgs& a) {
        return set_built_in_agent_enabled(&s.state, default_bases(), a.agent_id, a.enabled);
      });
  dispatch::bind_command_blocking(
      "set_built_in_agent_division_enabled", read_built_in_agent_division_enabled_args,
      [](const dispatch::Scope& s, const BuiltInAgentDivisionEnabledArgs& a) {
        return set_built_in_agent_division_enabled(&s.state, default_bases(), a.division_id, a.enabled);
      });
  return true;
}();

}  // namespace
}  // namespace agent_catalog
