// Bindings of the worktree commands (desktop only). All but the cancel run
// their git children from the runtime's blocking pool and answer from there:
// a creation can run for minutes.
#include <fmt/format.h>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "files/guard.hpp"
#include "git/repo.hpp"
#include "git_worktree/create.hpp"
#include "git_worktree/pr.hpp"
#include "git_worktree/remove.hpp"

namespace git_worktree {
namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Deferred;
using dispatch::Reply;

// Every repository folder of these commands must lie under the registered
// workspaces; the work goes on with the resolved path the guard answers.
Admit guard(std::shared_ptr<db::Db> db) {
  return [db = std::move(db)](const std::string& path) -> util::Result<fs::path> {
    if (!db) return util::fail("database is not open");
    return files::ensure_allowed_path(path, *db);
  };
}

// A new worktree's folder need not exist: it is judged where it leads.
Admit new_folder_guard(std::shared_ptr<db::Db> db) {
  return [db = std::move(db)](const std::string& path) -> util::Result<fs::path> {
    if (!db) return util::fail("database is not open");
    return files::confine_path(path, *db);
  };
}

ORVANE_BIND_DEFERRED("git_worktree_list", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(d, [admit = guard(ctx.state.db), path = a.str("repoPath")]() -> Reply {
    auto admitted = admit(path);
    if (!admitted) return dispatch::error(admitted.error());
    if (!git::open_repo(admitted->string())) return dispatch::error("NOT_A_REPO");
    auto list = list_worktrees(admitted->string());
    if (!list) return dispatch::error(list.error());
    return Reply(to_json(*list));
  });
});

ORVANE_BIND_DEFERRED("git_worktree_create", [](Context& ctx, const Args& a, Deferred d) {
  auto args = read_create_args(a.value("args"));
  if (!args)
    return d.answer(dispatch::error(fmt::format("invalid args `args` for command `{}`: {}", ctx.command, args.error())));
  CreateGuard admit{guard(ctx.state.db), new_folder_guard(ctx.state.db)};
  dispatch::answer_blocking(d, [&state = ctx.state, admit = std::move(admit), id = a.str("creationId"),
                                args = std::move(*args)]() -> Reply {
    if (auto done = git_worktree_create(state, admit, id, args); !done) return dispatch::error(done.error());
    return Reply(nullptr);
  });
});

ORVANE_BIND("git_worktree_create_cancel", [](Context& ctx, const Args& a) -> Reply {
  if (!ctx.state.worktree_creations) return Reply(false);
  return Reply(cancel_creation(*ctx.state.worktree_creations, a.str("creationId")));
});

ORVANE_BIND_DEFERRED("git_worktree_remove", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(d, [admit = guard(ctx.state.db), repo = a.str("repoPath"), wt = a.str("worktreePath"),
                                branch = a.opt_str("branch"), del = a.boolean("deleteBranch")]() -> Reply {
    auto r = git_worktree_remove(admit, repo, wt, branch, del);
    if (!r) return dispatch::error(r.error());
    return Reply(to_json(*r));
  });
});

ORVANE_BIND_DEFERRED("git_branch_merged", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(d, [admit = guard(ctx.state.db), repo = a.str("repoPath"), branch = a.str("branch"),
                                base = a.str("base")]() -> Reply {
    auto r = git_branch_merged(admit, repo, branch, base);
    if (!r) return dispatch::error(r.error());
    return Reply(*r);
  });
});

ORVANE_BIND_DEFERRED("git_resolve_pr", [](Context& ctx, const Args& a, Deferred d) {
  dispatch::answer_blocking(d, [admit = guard(ctx.state.db), repo = a.str("repoPath"), input = a.str("input"),
                                branch = a.str("suggestedBranch"), wt = a.str("worktreePath")]() -> Reply {
    auto r = git_resolve_pr(admit, repo, input, branch, wt);
    if (!r) return dispatch::error(r.error());
    return Reply(to_json(*r));
  });
});

}  // namespace
}  // namespace git_worktree
