// The cc-switch commands: one reader and one body each, for the desktop and the remote rows.
#include "cc_switch/cc_switch.hpp"
#include "config/args.hpp"
#include "core/bind_command.hpp"

namespace {

// Binds four command names while static objects are initialized, so no function has to be called
// to register them. Each binding pairs a reader, which turns the request into a typed argument
// struct, with a body that calls a cc_switch function with the fields it needs. The bool carries
// no information; running its initializer is the point.
[[maybe_unused]] const bool cc_switch_commands_bound = [] {
  dispatch::bind_command("check_cc_switch", dispatch::read_no_args,
                         [](const dispatch::NoArgs&) { return cc_switch::check_cc_switch(); });
  dispatch::bind_command("import_cc_switch", config::read_only_engine_args,
                         [](const config::EngineArgs& a) { return cc_switch::import_cc_switch(a.engine); });
  dispatch::bind_command("import_cc_switch_from_path", config::read_import_from_path_args,
                         [](const config::ImportCcSwitchFromPathArgs& a) {
                           return cc_switch::import_cc_switch_from_path(a.path, a.engine);
                         });
  dispatch::bind_command("dismiss_cc_switch", config::read_hash_args,
                         [](const config::HashArgs& a) { return cc_switch::dismiss_cc_switch(a.hash); });
  return true;
}();

}  // namespace
