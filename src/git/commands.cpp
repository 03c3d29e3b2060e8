// Bindings of the git commands. The read-only ones, pull and push hand their
// whole work to the runtime's blocking pool and answer from there, so no
// runtime worker waits on the disk or the network; the index, commit and
// branch commands are quick and run on the thread of synchronous commands.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/shared_args.hpp"
#include "core/state.hpp"
#include "git/args.hpp"
#include "git/service.hpp"

namespace git {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::Reply;

ORVANE_BIND_DEFERRED("git_status", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(d, [admit = path_guard(ctx.state.db), path = a.str("path")] {
    return dispatch::reply_of(git_status(admit, path));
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
  return dispatch::reply_of(git_stage(path_guard(ctx.state.db), a.str("path"), a.strings("files")));
});

ORVANE_BIND("git_unstage", [](Context& ctx, const Args& a) -> Reply {
  return dispatch::reply_of(git_unstage(path_guard(ctx.state.db), a.str("path"), a.strings("files")));
});

ORVANE_BIND("git_discard", [](Context& ctx, const Args& a) -> Reply {
  return dispatch::reply_of(git_discard(path_guard(ctx.state.db), a.str("path"), a.strings("files")));
});

ORVANE_BIND("git_commit", [](Context& ctx, const Args& a) -> Reply {
  auto id = git_commit(path_guard(ctx.state.db), a.str("path"), a.str("message"));
  if (!id) return dispatch::error(id.error());
  return dispatch::json(std::move(*id));
});

ORVANE_BIND("git_branches", [](Context& ctx, const Args& a) -> Reply {
  return dispatch::reply_of(git_branches(path_guard(ctx.state.db), a.str("path")));
});

ORVANE_BIND("git_checkout", [](Context& ctx, const Args& a) -> Reply {
  return dispatch::reply_of(git_checkout(path_guard(ctx.state.db), a.str("path"), a.str("branch")));
});

ORVANE_BIND("git_create_branch", [](Context& ctx, const Args& a) -> Reply {
  return dispatch::reply_of(git_create_branch(path_guard(ctx.state.db), a.str("path"), a.str("name")));
});

ORVANE_BIND_DEFERRED("git_pull", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(d, [admit = path_guard(ctx.state.db), path = a.str("path")] {
    return dispatch::reply_of(git_pull(admit, path));
  });
});

ORVANE_BIND_DEFERRED("git_push", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(d, [admit = path_guard(ctx.state.db), path = a.str("path")] {
    return dispatch::reply_of(git_push(admit, path));
  });
});

// ---- the remote rows ----
// The remote dispatcher already runs every row on the blocking pool.

using RemoteValue = util::strict_json::Value;

// A row over one path: the record is shared_args::PathArgs, of which only `path` counts.
template <class Body>
void bind_remote_path_row(std::string_view name, Body body) {
  dispatch::bind_remote(name, [body](app::AppState& s, const dispatch::Caller&, const RemoteValue& v) -> Reply {
    return dispatch::with_args(shared_args::read_path_args(v),
                               [&](shared_args::PathArgs& a) -> Reply { return body(path_guard(s.db), a.path); });
  });
}

// A row over a path and its files.
template <class Body>
void bind_remote_files_row(std::string_view name, Body body) {
  dispatch::bind_remote(name, [body](app::AppState& s, const dispatch::Caller&, const RemoteValue& v) -> Reply {
    return dispatch::with_args(read_git_files_args(v),
                               [&](GitFilesArgs& a) -> Reply { return body(path_guard(s.db), a.path, a.files); });
  });
}

[[maybe_unused]] const bool git_remote_rows_bound = [] {
  bind_remote_path_row("git_status", [](const Admit& admit, const std::string& path) {
    return dispatch::reply_of(git_status(admit, path));
  });
  bind_remote_path_row("git_push", [](const Admit& admit, const std::string& path) {
    return dispatch::reply_of(git_push(admit, path));
  });
  bind_remote_path_row("git_pull", [](const Admit& admit, const std::string& path) {
    return dispatch::reply_of(git_pull(admit, path));
  });
  bind_remote_path_row("git_branches", [](const Admit& admit, const std::string& path) {
    return dispatch::reply_of(git_branches(admit, path));
  });
  bind_remote_files_row("git_file_colors", [](const Admit& admit, const std::string& path, const auto& files) {
    return Reply(to_json(git_file_colors(admit, path, files)));
  });
  bind_remote_files_row("git_stage", [](const Admit& admit, const std::string& path, const auto& files) {
    return dispatch::reply_of(git_stage(admit, path, files));
  });
  bind_remote_files_row("git_unstage", [](const Admit& admit, const std::string& path, const auto& files) {
    return dispatch::reply_of(git_unstage(admit, path, files));
  });
  bind_remote_files_row("git_discard", [](const Admit& admit, const std::string& path, const auto& files) {
    return dispatch::reply_of(git_discard(admit, path, files));
  });
  return true;
}();

ORVANE_REMOTE_BIND("git_repository_summaries",
                   [](app::AppState& s, const dispatch::Caller&, const RemoteValue& v) -> Reply {
                     // A failure lists nothing, as on the desktop.
                     return dispatch::with_args(shared_args::read_paths_args(v), [&](shared_args::PathsArgs& a) {
                       try {
                         return Reply(to_json(git_repository_summaries(path_guard(s.db), a.paths)));
                       } catch (const std::exception&) {
                         return Reply(dispatch::json::array());
                       }
                     });
                   });
ORVANE_REMOTE_BIND("git_tree_status", [](app::AppState& s, const dispatch::Caller&, const RemoteValue& v) -> Reply {
  return dispatch::with_args(read_git_tree_args(v), [&](GitTreeArgs& a) {
    return Reply(to_json(git_tree_status(path_guard(s.db), a.levels)));
  });
});
ORVANE_REMOTE_BIND("git_diff", [](app::AppState& s, const dispatch::Caller&, const RemoteValue& v) -> Reply {
  return dispatch::with_args(read_git_diff_args(v), [&](GitDiffArgs& a) -> Reply {
    auto text = git_diff(path_guard(s.db), a.path, a.file, a.staged);
    if (!text) return dispatch::error(text.error());
    return dispatch::json(std::move(*text));
  });
});
ORVANE_REMOTE_BIND("git_commit", [](app::AppState& s, const dispatch::Caller&, const RemoteValue& v) -> Reply {
  return dispatch::with_args(read_git_commit_args(v), [&](GitCommitArgs& a) -> Reply {
    auto id = git_commit(path_guard(s.db), a.path, a.message);
    if (!id) return dispatch::error(id.error());
    return dispatch::json(std::move(*id));
  });
});
ORVANE_REMOTE_BIND("git_checkout", [](app::AppState& s, const dispatch::Caller&, const RemoteValue& v) -> Reply {
  return dispatch::with_args(read_git_checkout_args(v),
                             [&](GitCheckoutArgs& a) { return dispatch::reply_of(git_checkout(path_guard(s.db), a.path, a.branch)); });
});
ORVANE_REMOTE_BIND("git_create_branch", [](app::AppState& s, const dispatch::Caller&, const RemoteValue& v) -> Reply {
  return dispatch::with_args(read_git_create_branch_args(v), [&](GitCreateBranchArgs& a) {
    return dispatch::reply_of(git_create_branch(path_guard(s.db), a.path, a.name));
  });
});

}  // namespace
}  // namespace git
