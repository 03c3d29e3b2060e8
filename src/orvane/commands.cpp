// The maker-service commands. The three that speak to the service wait on the
// network, so they answer from the blocking pool.
#include "core/bind_command.hpp"
#include "orvane/orvane.hpp"
#include "util/arg_record.hpp"

namespace {

using dispatch::Reply;

// Relies on a to_json overload for T, as the model list and the save outcome have. Usage already
// arrives as JSON, so its command below unwraps the result itself.
template <class T>
Reply answer(util::Result<T> r) {
  if (!r) return dispatch::error(r.error());
  return dispatch::json(orvane::to_json(*r));
}

namespace ar = util::arg_record;

// A field left out stays empty in the optional, so save can tell it from one sent as an empty
// string.
util::strict_json::Read<orvane::SaveArgs> read_save_args(const util::strict_json::Value& v) {
  orvane::SaveArgs a;
  return ar::finished(ar::read_record(v, "SaveArgs",
                                      {ar::opt_text("key", a.key), ar::opt_text("model", a.model),
                                       ar::opt_text("baseUrl", a.base_url)}),
                      std::move(a));
}

// The initialiser runs the bindings as a side effect; the bool exists only to give it something to
// initialise. Each handler asks for the locations when it is called, so nothing about the paths is
// fixed at binding time.
[[maybe_unused]] const bool orvane_commands_bound = [] {
  using dispatch::NoArgs;
  using dispatch::read_no_args;
  dispatch::bind_command("orvane_state", read_no_args, [](const NoArgs&) {
    return Reply(orvane::to_json(orvane::current_state(orvane::Locations::current())));
  });
  dispatch::bind_command("orvane_restore_config", read_no_args,
                         [](const NoArgs&) { return orvane::restore_config(orvane::Locations::current()); });
  dispatch::bind_command_blocking("orvane_models", read_no_args, [](const NoArgs&) {
    return answer(orvane::list_models(orvane::Locations::current()));
  });
  // The reply type is spelled out because the two returns, an error and a JSON value, have to
  // convert to the same type.
  dispatch::bind_command_blocking("orvane_usage", read_no_args, [](const NoArgs&) -> Reply {
    auto usage = orvane::fetch_usage(orvane::Locations::current());
    if (!usage) return dispatch::error(usage.error());
    return *usage;
  });
  dispatch::bind_command_blocking("orvane_save", read_save_args, [](const orvane::SaveArgs& a) {
    return answer(orvane::save(orvane::Locations::current(), a));
  });
  return true;
}();

}  // namespace
