// The prompt library's bindings. Each body runs wholly on the blocking pool:
// the arguments are read here, the file work happens there.
#include "core/bind_command.hpp"
#include "core/shared_args.hpp"
#include "prompts/store.hpp"

namespace prompts {
namespace {

[[maybe_unused]] const bool prompt_commands_bound = [] {
  dispatch::bind_command_blocking("prompts_dirs", shared_args::read_only_path_args,
                                  [](db::Db& db, const shared_args::PathArgs& r) { return prompts_dirs_blocking(db, r.path); });
  dispatch::bind_command_blocking("prompts_list", shared_args::read_only_path_args,
                                  [](db::Db& db, const shared_args::PathArgs& r) { return prompts_list_blocking(db, r.path); });
  dispatch::bind_command_blocking("prompts_create", read_prompts_create_args, prompts_create_blocking);
  dispatch::bind_command_blocking("prompts_update", read_prompt_update_args, prompts_update_blocking);
  dispatch::bind_command_blocking("prompts_delete", read_prompt_path_args, prompts_delete_blocking);
  dispatch::bind_command_blocking("prompts_move", read_prompt_move_args, prompts_move_blocking);
  return true;
}();

}  // namespace
}  // namespace prompts
