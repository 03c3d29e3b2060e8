/*
 * Checks a provider's environment and copies what Kimi needs into the command: model, key,
 * provider type, base URL and effort. All checks come before the first write, so a failure leaves
 * the command as it was.
 */
#include "engine/agents/kimi/channel.hpp"

#include "engine/run/launch.hpp"
#include "engine/run/staging.hpp"
#include "util/utf8.hpp"

namespace engine::kimi {

util::Status stage_channel_env(const platform::env::Environment& env, const LaunchRequest& request, EngineCommand& command) {
  // A blank requested model counts as none, which lets KIMI_MODEL_NAME supply it.
  auto model = request.model ? std::optional(util::trim_unicode_space(*request.model)) : std::nullopt;
  if (model && model->empty()) model.reset();
  if (!model) model = staged_env_value(env, "KIMI_MODEL_NAME");
  if (!model) return util::fail("Select a model for the Kimi channel before sending");
  auto key = staged_env_value(env, "KIMI_MODEL_API_KEY");
  if (!key) key = staged_env_value(env, "KIMI_API_KEY");
  if (!key) return util::fail("The selected Kimi channel has no API key");
  auto type = staged_env_value(env, "KIMI_MODEL_PROVIDER_TYPE").value_or("openai");
  if (type != "openai" && type != "anthropic" && type != "kimi")
    return util::fail("Unsupported Kimi channel provider type");
  if (!command.command.env) command.command.env.emplace();
  auto& out = *command.command.env;
  out["KIMI_MODEL_NAME"] = *model;
  // Whichever variable held the key, it is stored under this name, the one session_model looks
  // for.
  out["KIMI_MODEL_API_KEY"] = *key;
  out["KIMI_MODEL_PROVIDER_TYPE"] = type;
  auto base = staged_env_value(env, "KIMI_MODEL_BASE_URL");
  if (!base) base = staged_env_value(env, "KIMI_BASE_URL");
  if (base) {
    out["KIMI_MODEL_BASE_URL"] = *base;
  } else {
    // With no base URL, the variable is both dropped from the staged values and marked for
    // removal, so an inherited one does not redirect the run.
    out.erase("KIMI_MODEL_BASE_URL");
    command.command.env_unset.push_back("KIMI_MODEL_BASE_URL");
  }
  if (request.effort) {
    auto effort = util::trim_unicode_space(*request.effort);
    if (!effort.empty()) out["KIMI_MODEL_THINKING_EFFORT"] = effort;
  }
  return {};
}

}  // namespace engine::kimi
