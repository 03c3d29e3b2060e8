// The prompt library's bindings. Each body runs wholly on the blocking pool:
// the arguments are copied here, the file work happens there.
#include <fmt/format.h>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "files/args.hpp"
#include "prompts/store.hpp"
#include "util/strict_json.hpp"

namespace prompts {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::json;
using dispatch::Reply;

template <class T>
Reply answer(util::Result<T> result) {
  if (!result) return dispatch::error(std::move(result).error());
  if constexpr (std::is_same_v<T, bool>) {
    return json(*result);
  } else if constexpr (std::is_same_v<T, std::vector<CustomPromptEntry>>) {
    json out = json::array();
    for (const auto& entry : *result) to_json(out.emplace_back(), entry);
    return out;
  } else {
    json out;
    to_json(out, *result);
    return out;
  }
}

template <class Work>
void on_blocking_pool(Context& ctx, Deferred d, Work work) {
  auto db = ctx.state.db;
  if (!db) return d.answer(dispatch::error("database is not open"));
  dispatch::answer_blocking(std::move(d), [db, work = std::move(work)]() -> Reply { return answer(work(*db)); });
}

ORVANE_BIND_DEFERRED("prompts_dirs", [](Context& ctx, const Args& a, Deferred d) {
  on_blocking_pool(ctx, std::move(d), [path = a.str("path")](db::Db& db) { return prompts_dirs_blocking(db, path); });
});

ORVANE_BIND_DEFERRED("prompts_list", [](Context& ctx, const Args& a, Deferred d) {
  on_blocking_pool(ctx, std::move(d), [path = a.str("path")](db::Db& db) { return prompts_list_blocking(db, path); });
});

ORVANE_BIND_DEFERRED("prompts_create", [](Context& ctx, const Args& a, Deferred d) {
  PromptsCreateArgs r{a.str("path"), a.str("scope"), a.str("name"), a.opt_str("description"),
                      a.opt_str("argumentHint"), a.str("content")};
  on_blocking_pool(ctx, std::move(d), [r = std::move(r)](db::Db& db) { return prompts_create_blocking(db, r); });
});

ORVANE_BIND_DEFERRED("prompts_update", [](Context& ctx, const Args& a, Deferred d) {
  // The table checked that `updates` is an object; its fields are the record's to read.
  auto updates = read_prompt_updates(util::strict_json::from_json(a.value("updates")));
  if (!updates)
    return d.answer(dispatch::error(fmt::format("invalid args `updates` for command `{}`: {}", ctx.command,
                                                util::arg_record::message(updates.error()))));
  PromptUpdateArgs r{a.str("path"), a.str("promptPath"), std::move(*updates)};
  on_blocking_pool(ctx, std::move(d), [r = std::move(r)](db::Db& db) { return prompts_update_blocking(db, r); });
});

ORVANE_BIND_DEFERRED("prompts_delete", [](Context& ctx, const Args& a, Deferred d) {
  PromptPathArgs r{a.str("path"), a.str("promptPath")};
  on_blocking_pool(ctx, std::move(d), [r = std::move(r)](db::Db& db) { return prompts_delete_blocking(db, r); });
});

ORVANE_BIND_DEFERRED("prompts_move", [](Context& ctx, const Args& a, Deferred d) {
  PromptMoveArgs r{a.str("path"), a.str("promptPath"), a.str("scope")};
  on_blocking_pool(ctx, std::move(d), [r = std::move(r)](db::Db& db) { return prompts_move_blocking(db, r); });
});

// ---- the remote rows ----

// Reads the record, then runs `work` with the database; the remote dispatcher
// is already on the blocking pool.
template <class T, class Work>
Reply remote_prompts(app::AppState& s, Read<T> record, Work work) {
  return dispatch::with_args(std::move(record), [&](T& r) -> Reply {
    if (!s.db) return dispatch::error("database is not open");
    return answer(work(*s.db, r));
  });
}

ORVANE_REMOTE_BIND("prompts_list", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return remote_prompts(s, files::read_path_args(v),
                        [](db::Db& db, const files::PathArgs& r) { return prompts_list_blocking(db, r.path); });
});
ORVANE_REMOTE_BIND("prompts_dirs", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return remote_prompts(s, files::read_path_args(v),
                        [](db::Db& db, const files::PathArgs& r) { return prompts_dirs_blocking(db, r.path); });
});
ORVANE_REMOTE_BIND("prompts_create", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return remote_prompts(s, read_prompts_create_args(v), prompts_create_blocking);
});
ORVANE_REMOTE_BIND("prompts_update", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return remote_prompts(s, read_prompt_update_args(v), prompts_update_blocking);
});
ORVANE_REMOTE_BIND("prompts_delete", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return remote_prompts(s, read_prompt_path_args(v), prompts_delete_blocking);
});
ORVANE_REMOTE_BIND("prompts_move", [](app::AppState& s, const dispatch::Caller&, const Value& v) -> Reply {
  return remote_prompts(s, read_prompt_move_args(v), prompts_move_blocking);
});

}  // namespace
}  // namespace prompts
