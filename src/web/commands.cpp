// The web access and device commands of the desktop window; the status and
// device rows serve a remote browser too.
#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "util/arg_record.hpp"
#include "web/web.hpp"

namespace {

// The rows a remote browser may call too: one reader and one body for both channels.
[[maybe_unused]] const bool web_commands_bound = [] {
  using dispatch::Scope;
  // These calls run during static initialization, as the initializer of a namespace-scope
  // constant, so the rows are bound without anyone calling a setup function.
  dispatch::bind_command("web_access_status", dispatch::read_no_args,
                         [](const Scope& s, const dispatch::NoArgs&) -> dispatch::Reply {
                           auto info = web::web_access_status(s.state);
                           // A missing status is a successful answer of null, not an error.
                           if (!info) return dispatch::json(nullptr);
                           return web::to_json(*info);
                         });
  dispatch::bind_command("web_devices", dispatch::read_no_args,
                         [](const Scope& s, const dispatch::NoArgs&) { return web::list_web_devices(s.state); });
  // approve_web_device and revoke_web_device emit the device change event themselves, so neither
  // handler has to announce anything.
  dispatch::bind_command("web_device_approve", web::read_device_id_args, [](const Scope& s, const web::DeviceIdArgs& a) {
    return web::approve_web_device(s.state, a.id);
  });
  dispatch::bind_command("web_device_revoke", web::read_device_id_args, [](const Scope& s, const web::DeviceIdArgs& a) {
    return web::revoke_web_device(s.state, a.id);
  });
  return true;
}();

struct DeviceRenameArgs {
  std::string id;
  std::string name;
};
util::strict_json::Read<DeviceRenameArgs> read_device_rename_args(const util::strict_json::Value& args) {
  namespace ar = util::arg_record;
  // The quoted key is what the caller sends, the member is where it lands: renaming the member is
  // a local change, renaming the key changes the command's arguments.
  DeviceRenameArgs a;
  return ar::finished(ar::read_record(args, "DeviceRenameArgs", {ar::text("id", a.id), ar::text("name", a.name)}),
                      std::move(a));
}

// The desktop's own rows.
[[maybe_unused]] const bool web_desktop_commands_bound = [] {
  using dispatch::NoArgs;
  using dispatch::Reply;
  using dispatch::Scope;
  // A start waits for its bind and the settings: off the runtime's workers.
  dispatch::bind_command_blocking("web_access_start", dispatch::read_no_args,
                                  [](const Scope& s, const NoArgs&) -> Reply {
                                    // On failure the error text from web_access_start becomes the
                                    // command's error answer.
                                    auto info = web::web_access_start(s.state);
                                    if (!info) return dispatch::error(info.error());
                                    return web::to_json(*info);
                                  });
  // Bound as blocking, like the start. There is no result to pass on, so the answer is null.
  dispatch::bind_command_blocking("web_access_stop", dispatch::read_no_args, [](const Scope& s, const NoArgs&) {
    web::web_access_stop(s.state);
    return Reply(dispatch::json(nullptr));
  });
  // remote_names reads the command table's remote_name column, so it is not the block binding a
  // row here that puts it on the remote list.
  dispatch::bind_command("web_access_available_ips", dispatch::read_no_args, [](const Scope& s, const NoArgs&) {
    return Reply(web::to_json(web::web_access_available_ips(s.state)));
  });
  dispatch::bind_command("web_access_rotate_token", dispatch::read_no_args, [](const Scope& s, const NoArgs&) {
    return web::rotate_access_token(s.state);
  });
  dispatch::bind_command("web_device_rename", read_device_rename_args, [](const Scope& s, const DeviceRenameArgs& a) {
    return web::rename_web_device(s.state, a.id, a.name);
  });
  dispatch::bind_command("rotate_web_pair_key", dispatch::read_no_args, [](const Scope& s, const NoArgs&) -> Reply {
    // The result has two layers: the outer one fails with an error, the inner one is empty while
    // pairing is off and is answered as null. Hence the double dereference for the key.
    auto key = web::rotate_web_pair_key(s.state);
    if (!key) return dispatch::error(key.error());
    return *key ? dispatch::json(**key) : dispatch::json(nullptr);
  });
  return true;
}();

}  // namespace

namespace web {

// Shared by the approve and revoke rows above; it sits outside the unnamed namespace so that it
// can be used under the name web::read_device_id_args.
util::strict_json::Read<DeviceIdArgs> read_device_id_args(const util::strict_json::Value& args) {
  namespace ar = util::arg_record;
  DeviceIdArgs a;
  return ar::finished(ar::read_record(args, "DeviceIdArgs", {ar::text("id", a.id)}), std::move(a));
}

}  // namespace web
