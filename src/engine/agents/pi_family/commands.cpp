// The pi-family credential and models-file commands. They run on the
// dispatcher's thread: each reads one small file, writes one anew, or opens one
// short-lived connection. The desktop alone offers them.
#include <nlohmann/json.hpp>

#include "config/args.hpp"
#include "core/bind_command.hpp"
#include "engine/agents/pi_family/auth.hpp"
#include "util/arg_record.hpp"

namespace {

namespace pfa = engine::pi_family_auth;
namespace ar = util::arg_record;
using util::strict_json::Read;
using util::strict_json::Value;

// The provider id only has to be text here; whether it names a known provider is decided by the
// command itself, so that failure carries the credential store's own message.
struct ProviderArgs {
  std::string engine;
  std::string provider_id;  // "providerId"
};
Read<ProviderArgs> read_provider_args(const Value& v) {
  ProviderArgs a;
  // Each pair ties a JSON member name to the struct member it fills, so renaming the C++ field
  // leaves the wire name "providerId" as it is.
  return ar::finished(
      ar::read_record(v, "ProviderArgs", {ar::text("engine", a.engine), ar::text("providerId", a.provider_id)}),
      std::move(a));
}

// The key arrives untrimmed and unchecked; validate_api_key does both before a store is opened.
struct SetApiKeyArgs {
  std::string engine;
  std::string provider_id;  // "providerId"
  std::string key;
};
Read<SetApiKeyArgs> read_set_api_key_args(const Value& v) {
  SetApiKeyArgs a;
  return ar::finished(ar::read_record(v, "SetApiKeyArgs",
                                      {ar::text("engine", a.engine), ar::text("providerId", a.provider_id),
                                       ar::text("key", a.key)}),
                      std::move(a));
}

struct ModelsConfigWriteArgs {
  std::string engine;
  std::string text;
};
Read<ModelsConfigWriteArgs> read_models_config_write_args(const Value& v) {
  ModelsConfigWriteArgs a;
  return ar::finished(
      ar::read_record(v, "ModelsConfigWriteArgs", {ar::text("engine", a.engine), ar::text("text", a.text)}),
      std::move(a));
}

// The initializer registers the commands during static initialization, so no other code has to
// call it. The bool exists only to give the lambda a place to run.
[[maybe_unused]] const bool pi_family_commands_bound = [] {
  using config::EngineArgs;
  // The two reading commands answer a record, hence json_reply_of; the three that change something
  // answer a bare status, hence reply_of.
  dispatch::bind_command("pi_family_auth_list", config::read_only_engine_args,
                         [](const EngineArgs& a) { return dispatch::json_reply_of(pfa::pi_family_auth_list(a.engine)); });
  dispatch::bind_command("pi_family_auth_set_api_key", read_set_api_key_args, [](const SetApiKeyArgs& a) {
    return dispatch::reply_of(pfa::pi_family_auth_set_api_key(a.engine, a.provider_id, a.key));
  });
  dispatch::bind_command("pi_family_auth_delete_credential", read_provider_args, [](const ProviderArgs& a) {
    return dispatch::reply_of(pfa::pi_family_auth_delete_credential(a.engine, a.provider_id));
  });
  dispatch::bind_command("pi_family_models_config_read", config::read_only_engine_args, [](const EngineArgs& a) {
    return dispatch::json_reply_of(pfa::pi_family_models_config_read(a.engine));
  });
  dispatch::bind_command("pi_family_models_config_write", read_models_config_write_args,
                         [](const ModelsConfigWriteArgs& a) {
                           return dispatch::reply_of(pfa::pi_family_models_config_write(a.engine, a.text));
                         });
  // The value carries no meaning, as a failed command reports through its own reply.
  return true;
}();

}  // namespace
