// The slash command listing's binding: the folder walk runs wholly on the
// blocking pool, so a slow or crowded disk holds no runtime worker.
#include "core/dispatch.hpp"
#include "core/shared_args.hpp"
#include "core/state.hpp"
#include "slash_commands/listing.hpp"

namespace slash_commands {
namespace {

dispatch::Reply listing_reply(db::Db& db, const std::string& path) {
  auto listed = list_slash_commands_blocking(db, path);
  if (!listed) return dispatch::error(std::move(listed).error());
  dispatch::json out = dispatch::json::array();
  for (const auto& entry : *listed) to_json(out.emplace_back(), entry);
  return out;
}

ORVANE_BIND_DEFERRED("list_slash_commands", [](dispatch::Context& ctx, const dispatch::Args& a, dispatch::Deferred d) {
  auto db = ctx.state.db;
  if (!db) return d.answer(dispatch::error("database is not open"));
  dispatch::answer_blocking(std::move(d), [db, path = a.str("path")]() -> dispatch::Reply { return listing_reply(*db, path); });
});

ORVANE_REMOTE_BIND("list_slash_commands",
                   [](app::AppState& s, const dispatch::Caller&, const util::strict_json::Value& v) -> dispatch::Reply {
                     return dispatch::with_args(shared_args::read_path_args(v), [&](shared_args::PathArgs& a) -> dispatch::Reply {
                       if (!s.db) return dispatch::error("database is not open");
                       return listing_reply(*s.db, a.path);
                     });
                   });

}  // namespace
}  // namespace slash_commands
