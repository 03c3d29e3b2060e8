// Bindings of the git commands. The read-only ones, pull and push hand their
// whole work to the runtime's blocking pool and answer from there, so no
// runtime worker waits on the disk or the network; the index, commit and
// branch commands are quick and run on the thread of synchronous commands.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "git/service.hpp"

namespace git {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::Reply;

template <class T>
Reply answer(const util::Result<T>& result) {
  if (!result) return dispatch::error(result.error());
  return dispatch::json(to_json(*result));
}

Reply answer(const util::Status& done) {
  if (!done) return dispatch::error(done.error());
  return dispatch::json(nullptr);
}

ORVANE_BIND_DEFERRED("git_status", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(d, [admit = path_guard(ctx.state.db), path = a.str("path")] {
    return answer(git_status(admit, path));
  });
});

ORVANE_BIND_DEFERRED("git_repository_summaries", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(
      d,
      [admit = path_guard(ctx.state.db), paths = a.strings("paths")] {
        return Reply(to_json(git_repository_summaries(admit, paths)));
      },
      [](std::string) { return Reply(dispatch::json::array()); });
});

ORVANE_BIND_DEFERRED("git_file_colors", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(d, [admit = path_guard(ctx.state.db), path = a.str("path"), files = a.strings("files")] {
    return Reply(to_json(git_file_colors(admit, path, files)));
  });
});

ORVANE_BIND_DEFERRED("git_tree_status", [](Context& ctx, const Args& a, Deferred d) {
  auto levels = read_tree_levels(a.value("levels"));
  if (!levels)
    return d.answer(dispatch::error(fmt::format("invalid args `levels` for command `{}`: {}", ctx.command, levels.error())));
  dispatch::answer_blocking(d, [admit = path_guard(ctx.state.db), levels = std::move(*levels)] {
    return Reply(to_json(git_tree_status(admit, levels)));
  });
});

ORVANE_BIND_DEFERRED("git_diff", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(d, [admit = path_guard(ctx.state.db), path = a.str("path"), file = a.str("file"),
                                staged = a.boolean("staged")]() -> Reply {
    auto text = git_diff(admit, path, file, staged);
    if (!text) return dispatch::error(text.error());
    return Reply(dispatch::json(std::move(*text)));
  });
});

ORVANE_BIND("git_stage", [](Context& ctx, const Args& a) -> Reply {
  return answer(git_stage(path_guard(ctx.state.db), a.str("path"), a.strings("files")));
});

ORVANE_BIND("git_unstage", [](Context& ctx, const Args& a) -> Reply {
  return answer(git_unstage(path_guard(ctx.state.db), a.str("path"), a.strings("files")));
});

ORVANE_BIND("git_discard", [](Context& ctx, const Args& a) -> Reply {
  return answer(git_discard(path_guard(ctx.state.db), a.str("path"), a.strings("files")));
});

ORVANE_BIND("git_commit", [](Context& ctx, const Args& a) -> Reply {
  auto id = git_commit(path_guard(ctx.state.db), a.str("path"), a.str("message"));
  if (!id) return dispatch::error(id.error());
  return dispatch::json(std::move(*id));
});

ORVANE_BIND("git_branches", [](Context& ctx, const Args& a) -> Reply {
  return answer(git_branches(path_guard(ctx.state.db), a.str("path")));
});

ORVANE_BIND("git_checkout", [](Context& ctx, const Args& a) -> Reply {
  return answer(git_checkout(path_guard(ctx.state.db), a.str("path"), a.str("branch")));
});

ORVANE_BIND("git_create_branch", [](Context& ctx, const Args& a) -> Reply {
  return answer(git_create_branch(path_guard(ctx.state.db), a.str("path"), a.str("name")));
});

ORVANE_BIND_DEFERRED("git_pull", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(d, [admit = path_guard(ctx.state.db), path = a.str("path")] {
    return answer(git_pull(admit, path));
  });
});

ORVANE_BIND_DEFERRED("git_push", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(d, [admit = path_guard(ctx.state.db), path = a.str("path")] {
    return answer(git_push(admit, path));
  });
});

}  // namespace
}  // namespace git
