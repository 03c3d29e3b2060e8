// The bot commands. The records are read here, before the work is handed off,
// so a malformed one fails the way the dispatcher's own argument checks do;
// the file work runs on the blocking pool. bot_duplicate and bot_delete take
// the shared IdArgs, whose one string the command table has checked already.
#include <fmt/format.h>

#include "bots/store.hpp"
#include "core/dispatch.hpp"
#include "core/shared_args.hpp"
#include "core/state.hpp"
#include "util/arg_record.hpp"

namespace bots {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::json;
using dispatch::Reply;

json bot_json(const Bot& bot) {
  json out;
  to_json(out, bot);
  return out;
}

Reply bot_reply(util::Result<std::optional<Bot>> bot) {
  if (!bot) return dispatch::error(std::move(bot).error());
  return *bot ? bot_json(**bot) : json(nullptr);
}

// The record under `key`, or the shell's argument error naming it.
template <class T, class R>
std::optional<T> read_arg(Context& ctx, const Args& a, std::string_view key, R read, Deferred& d) {
  auto r = read(util::strict_json::from_json(a.value(key)));
  if (r) return std::move(*r);
  d.answer(dispatch::error(fmt::format("invalid args `{}` for command `{}`: {}", key, ctx.command,
                                       util::arg_record::message(r.error()))));
  return std::nullopt;
}

ORVANE_BIND_DEFERRED("bot_list", [](Context&, const Args&, Deferred d) {
  dispatch::answer_blocking(std::move(d), []() -> Reply {
    auto all = list_bots();
    if (!all) return dispatch::error(std::move(all).error());
    json out = json::array();
    for (const auto& bot : *all) out.push_back(bot_json(bot));
    return out;
  });
});

ORVANE_BIND_DEFERRED("bot_create", [](Context& ctx, const Args& a, Deferred d) {
  auto input = read_arg<BotCreate>(ctx, a, "input", read_bot_create, d);
  if (!input) return;
  dispatch::answer_blocking(std::move(d), [input = std::move(*input)]() -> Reply {
    auto bot = create_bot(bots_dir(), input);
    if (!bot) return dispatch::error(std::move(bot).error());
    return bot_json(*bot);
  });
});

ORVANE_BIND_DEFERRED("bot_update", [](Context& ctx, const Args& a, Deferred d) {
  auto patch = read_arg<BotPatch>(ctx, a, "patch", read_bot_patch, d);
  if (!patch) return;
  dispatch::answer_blocking(std::move(d), [id = a.str("id"), patch = std::move(*patch)]() -> Reply {
    return bot_reply(update_bot(bots_dir(), id, patch));
  });
});

ORVANE_BIND_DEFERRED("bot_duplicate", [](Context&, const Args& a, Deferred d) {
  dispatch::answer_blocking(std::move(d),
                            [id = a.str("id")]() -> Reply { return bot_reply(duplicate_bot(bots_dir(), id)); });
});

ORVANE_BIND_DEFERRED("bot_delete", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(std::move(d), [db = ctx.state.db, id = a.str("id")]() -> Reply {
    auto removed = bot_delete(db.get(), bots_dir(), id);
    if (!removed) return dispatch::error(std::move(removed).error());
    return json(*removed);
  });
});

// ---- the remote rows ----

using RemoteArgs = util::strict_json::Value;

ORVANE_REMOTE_BIND("bot_list", [](app::AppState&, const dispatch::Caller&, const RemoteArgs&) -> Reply {
  auto all = list_bots();
  if (!all) return dispatch::error(std::move(all).error());
  json out = json::array();
  for (const auto& bot : *all) out.push_back(bot_json(bot));
  return out;
});
ORVANE_REMOTE_BIND("bot_create", [](app::AppState&, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_bot_create_args(v), [](BotCreateArgs& a) -> Reply {
    auto bot = create_bot(bots_dir(), a.input);
    if (!bot) return dispatch::error(std::move(bot).error());
    return bot_json(*bot);
  });
});
ORVANE_REMOTE_BIND("bot_update", [](app::AppState&, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(read_bot_update_args(v),
                             [](BotUpdateArgs& a) { return bot_reply(update_bot(bots_dir(), a.id, a.patch)); });
});
ORVANE_REMOTE_BIND("bot_duplicate", [](app::AppState&, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(shared_args::read_id_args(v),
                             [](shared_args::IdArgs& a) { return bot_reply(duplicate_bot(bots_dir(), a.id)); });
});
ORVANE_REMOTE_BIND("bot_delete", [](app::AppState& s, const dispatch::Caller&, const RemoteArgs& v) -> Reply {
  return dispatch::with_args(shared_args::read_id_args(v), [&](shared_args::IdArgs& a) -> Reply {
    auto removed = bot_delete(s.db.get(), bots_dir(), a.id);
    if (!removed) return dispatch::error(std::move(removed).error());
    return json(*removed);
  });
});

}  // namespace
}  // namespace bots
