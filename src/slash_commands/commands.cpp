// The slash command listing's binding: the folder walk runs wholly on the
// blocking pool, so a slow or crowded disk holds no runtime worker.
#include "core/bind_command.hpp"
#include "core/shared_args.hpp"
#include "slash_commands/listing.hpp"

namespace slash_commands {
namespace {

[[maybe_unused]] const bool slash_commands_bound = [] {
  dispatch::bind_command_blocking("list_slash_commands", shared_args::read_only_path_args,
                                  [](db::Db& db, const shared_args::PathArgs& a) {
                                    return dispatch::json_reply_of(list_slash_commands_blocking(db, a.path));
                                  });
  return true;
}();

}  // namespace
}  // namespace slash_commands
