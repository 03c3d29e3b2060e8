// The pi-family credential and models-file commands. They run on the
// dispatcher's thread: each reads one small file, writes one anew, or opens one
// short-lived connection. The desktop alone offers them.
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "engine/agents/pi_family/auth.hpp"

namespace {

namespace pfa = engine::pi_family_auth;

dispatch::Reply auth_list(dispatch::Context&, const dispatch::Args& args) {
  auto listed = pfa::pi_family_auth_list(args.str("engine"));
  if (!listed) return dispatch::error(listed.error());
  return dispatch::json(*listed);
}

dispatch::Reply auth_set_api_key(dispatch::Context&, const dispatch::Args& args) {
  return dispatch::reply_of(pfa::pi_family_auth_set_api_key(args.str("engine"), args.str("providerId"), args.str("key")));
}

dispatch::Reply auth_delete_credential(dispatch::Context&, const dispatch::Args& args) {
  return dispatch::reply_of(pfa::pi_family_auth_delete_credential(args.str("engine"), args.str("providerId")));
}

dispatch::Reply models_config_read(dispatch::Context&, const dispatch::Args& args) {
  auto read = pfa::pi_family_models_config_read(args.str("engine"));
  if (!read) return dispatch::error(read.error());
  return dispatch::json(*read);
}

dispatch::Reply models_config_write(dispatch::Context&, const dispatch::Args& args) {
  return dispatch::reply_of(pfa::pi_family_models_config_write(args.str("engine"), args.str("text")));
}

}  // namespace

ORVANE_BIND("pi_family_auth_list", auth_list);
ORVANE_BIND("pi_family_auth_set_api_key", auth_set_api_key);
ORVANE_BIND("pi_family_auth_delete_credential", auth_delete_credential);
ORVANE_BIND("pi_family_models_config_read", models_config_read);
ORVANE_BIND("pi_family_models_config_write", models_config_write);
