// The bot commands. The records are read before the work is handed off, so a
// malformed one fails the way the dispatcher's own argument checks do; the
// file work runs on the blocking pool. bot_duplicate and bot_delete take the
// shared IdArgs, whose one string the command table has checked already.
#include "bots/store.hpp"
#include "core/bind_command.hpp"
#include "core/shared_args.hpp"

namespace bots {
namespace {

using dispatch::json;
using dispatch::Reply;

// A bot, or null when there is none of that id.
Reply bot_reply(const util::Result<std::optional<Bot>>& bot) {
  if (!bot) return dispatch::error(bot.error());
  return *bot ? json(**bot) : json(nullptr);
}

[[maybe_unused]] const bool bot_commands_bound = [] {
  using dispatch::bind_command_blocking;

  bind_command_blocking("bot_list", dispatch::read_no_args,
                        [](const dispatch::NoArgs&) { return dispatch::json_reply_of(list_bots()); });
  bind_command_blocking("bot_create", read_bot_create_args, [](const BotCreateArgs& a) {
    return dispatch::json_reply_of(create_bot(bots_dir(), a.input));
  });
  bind_command_blocking("bot_update", read_bot_update_args,
                        [](const BotUpdateArgs& a) { return bot_reply(update_bot(bots_dir(), a.id, a.patch)); });
  bind_command_blocking("bot_duplicate", shared_args::read_id_args,
                        [](const shared_args::IdArgs& a) { return bot_reply(duplicate_bot(bots_dir(), a.id)); });
  // Without the database the bot still goes; only its memory stays behind.
  bind_command_blocking("bot_delete", shared_args::read_id_args, [](const dispatch::Scope& s, const shared_args::IdArgs& a) {
    return bot_delete(s.state.db.get(), bots_dir(), a.id);
  });
  return true;
}();

}  // namespace
}  // namespace bots
