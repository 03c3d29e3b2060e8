// The provider model-list command, for the desktop and the remote row alike.
#include "core/bind_command.hpp"
#include "provider_models/provider_models.hpp"

namespace {

// The requests go one after the other and may take about a minute in all: the
// wait holds a blocking-pool thread, never a runtime worker.
[[maybe_unused]] const bool provider_models_bound = [] {
  dispatch::bind_command_blocking("fetch_provider_models", provider_models::read_fetch_args,
                                  [](const provider_models::FetchProviderModelsArgs& a) {
                                    return dispatch::json_reply_of(provider_models::fetch_provider_models(a));
                                  });
  return true;
}();

}  // namespace
