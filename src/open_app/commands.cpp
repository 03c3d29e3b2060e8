// Command bindings of the external applications and program icons. Each may
// block (a program to start, the file manager asked over D-Bus, an icon read),
// so each answers from the blocking pool.
#include "core/bind_command.hpp"
#include "core/shared_args.hpp"
#include "open_app/open_app.hpp"
#include "util/json_member.hpp"

namespace open_app {
namespace {

[[maybe_unused]] const bool open_app_rows_bound = [] {
  dispatch::bind_command_blocking("open_workspace_in", read_open_workspace_args, open_workspace_in);
  dispatch::bind_command_blocking("open_custom_program", read_open_custom_program_args, open_custom_program);
  dispatch::bind_command_blocking("reveal_in_file_manager", shared_args::read_only_path_args,
                                  [](const shared_args::PathArgs& r) { return reveal_in_file_manager(r.path); });
  dispatch::bind_command_blocking("get_program_icon", read_get_program_icon_args,
                                  [](const GetProgramIconArgs& r) -> dispatch::Reply {
                                    return util::json_or_null<dispatch::json>(get_program_icon(r.executable_path));
                                  });
  return true;
}();

}  // namespace
}  // namespace open_app
