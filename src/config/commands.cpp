// Provider configuration commands, one reader and one body for the desktop and
// the remote dispatcher; failures answer their error text.
#include "core/bind_command.hpp"
#include "config/args.hpp"
#include "config/store.hpp"

namespace config {
namespace {

[[maybe_unused]] const bool config_commands_bound = [] {
  dispatch::bind_command("get_cli_config", dispatch::read_no_args,
                         [](const dispatch::NoArgs&) { return load_cli_config(); });
  dispatch::bind_command("upsert_provider", read_upsert_provider_args, [](const UpsertProviderArgs& a) {
    // "json" is any value, kept with its key order.
    return upsert_provider(Locations::current(), a.engine, a.id, util::strict_json::to_ordered_json(a.json));
  });
  dispatch::bind_command("delete_provider", read_engine_id_args, [](const EngineIdArgs& a) {
    return delete_provider(Locations::current(), a.engine, a.id);
  });
  dispatch::bind_command("set_current_provider", read_engine_id_args, [](const EngineIdArgs& a) {
    return set_current_provider(Locations::current(), a.engine, a.id);
  });
  dispatch::bind_command("reorder_providers", read_reorder_providers_args, [](const ReorderProvidersArgs& a) {
    return reorder_providers(Locations::current(), a.engine, a.ids);
  });
  dispatch::bind_command("set_engine_enabled", read_set_engine_enabled_args, [](const SetEngineEnabledArgs& a) {
    return set_engine_enabled(Locations::current(), a.engine, a.enabled);
  });
  return true;
}();

}  // namespace
}  // namespace config
