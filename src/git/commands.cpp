// Bindings of the read-only git commands. Each hands its whole work to the
// runtime's blocking pool and answers from there, so no runtime worker waits
// on the disk.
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

}  // namespace
}  // namespace git
