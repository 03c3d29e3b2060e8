// Bindings of the worktree commands (desktop only). All but the cancel run
// their git children from the runtime's blocking pool and answer from there:
// a creation can run for minutes.
#include "core/bind_command.hpp"
#include "core/state.hpp"
#include "files/guard.hpp"
#include "git/repo.hpp"
#include "git_worktree/create.hpp"
#include "git_worktree/pr.hpp"
#include "git_worktree/remove.hpp"
#include "util/arg_record.hpp"

namespace git_worktree {
namespace {

namespace ar = util::arg_record;
using dispatch::Reply;
using dispatch::Scope;
using util::strict_json::Read;
using util::strict_json::Value;

struct RepoPathArgs {
  std::string repo_path;  // "repoPath"
};
// The readers here share one shape: each field reader is tied to a JSON key and a member of a, and
// ar::finished turns the outcome into either the filled record or the read error. The key is the
// wire name, so repoPath lands in repo_path; renaming the member leaves callers untouched,
// renaming the key does not.
Read<RepoPathArgs> read_repo_path_args(const Value& v) {
  RepoPathArgs a;
  return ar::finished(ar::read_record(v, "RepoPathArgs", {ar::text("repoPath", a.repo_path)}), std::move(a));
}

// The id sits beside the creation's own fields, not among them, since it names the run for
// progress and cancelling: {"creationId": "c1", "args": {"repoPath": ...}}. The nested object is
// read by read_create_args.
struct CreateArgs {
  std::string creation_id;  // "creationId"
  WorktreeCreateArgs args;
};
Read<CreateArgs> read_worktree_create_args(const Value& v) {
  CreateArgs a;
  return ar::finished(ar::read_record(v, "CreateArgs",
                                      {ar::text("creationId", a.creation_id),
                                       ar::required("args", a.args, read_create_args)}),
                      std::move(a));
}

// The id must be the one the create call was given; it is the only link between the two commands.
struct CreationIdArgs {
  std::string creation_id;  // "creationId"
};
Read<CreationIdArgs> read_creation_id_args(const Value& v) {
  CreationIdArgs a;
  return ar::finished(ar::read_record(v, "CreationIdArgs", {ar::text("creationId", a.creation_id)}), std::move(a));
}

struct RemoveArgs {
  std::string repo_path;      // "repoPath"
  std::string worktree_path;  // "worktreePath"
  std::optional<std::string> branch;
  bool delete_branch = false;  // "deleteBranch", required
};
// With no branch in the call, the member stays nullopt, which git_worktree_remove can tell apart
// from an empty name.
Read<RemoveArgs> read_remove_args(const Value& v) {
  RemoveArgs a;
  return ar::finished(ar::read_record(v, "RemoveArgs",
                                      {ar::text("repoPath", a.repo_path), ar::text("worktreePath", a.worktree_path),
                                       ar::opt_text("branch", a.branch), ar::flag("deleteBranch", a.delete_branch)}),
                      std::move(a));
}

struct BranchMergedArgs {
  std::string repo_path;  // "repoPath"
  std::string branch;
  std::string base;
};
Read<BranchMergedArgs> read_branch_merged_args(const Value& v) {
  BranchMergedArgs a;
  return ar::finished(ar::read_record(v, "BranchMergedArgs",
                                      {ar::text("repoPath", a.repo_path), ar::text("branch", a.branch),
                                       ar::text("base", a.base)}),
                      std::move(a));
}

struct ResolvePrArgs {
  std::string repo_path;         // "repoPath"
  std::string input;
  std::string suggested_branch;  // "suggestedBranch"
  std::string worktree_path;     // "worktreePath"
};
Read<ResolvePrArgs> read_resolve_pr_args(const Value& v) {
  ResolvePrArgs a;
  return ar::finished(ar::read_record(v, "ResolvePrArgs",
                                      {ar::text("repoPath", a.repo_path), ar::text("input", a.input),
                                       ar::text("suggestedBranch", a.suggested_branch),
                                       ar::text("worktreePath", a.worktree_path)}),
                      std::move(a));
}

// Every repository folder of these commands must lie under the registered
// workspaces; the work goes on with the resolved path the guard answers. The
// guards live no longer than the body that holds the database.
Admit guard(db::Db& db) {
  return [&db](const std::string& path) { return files::ensure_allowed_path(path, db); };
}

// A new worktree's folder need not exist: it is judged where it leads.
Admit new_folder_guard(db::Db& db) {
  return [&db](const std::string& path) { return files::confine_path(path, db); };
}

// Turns a result into a reply: an error becomes an error reply, a bool is answered as it is, and
// other values go through the to_json overload for their type.
template <class T>
Reply json_of(const util::Result<T>& r) {
  if (!r) return dispatch::error(r.error());
  // The choice is made at compile time, so the to_json call is not instantiated for bool.
  if constexpr (std::is_same_v<T, bool>) return Reply(*r);
  else return Reply(to_json(*r));
}

// The commands are bound as a side effect of initializing this constant; its value carries
// nothing. In a static library the object file must still be pulled in by the linker, or the
// bindings vanish with it.
[[maybe_unused]] const bool worktree_commands_bound = [] {
  dispatch::bind_command_blocking("git_worktree_list", read_repo_path_args,
                                  [](db::Db& db, const RepoPathArgs& a) -> Reply {
                                    // Admission comes first, so the repository is opened and
                                    // listed by the resolved path and never by the one the caller
                                    // sent.
                                    auto admitted = guard(db)(a.repo_path);
                                    if (!admitted) return dispatch::error(admitted.error());
                                    if (!git::open_repo(admitted->string())) return dispatch::error("NOT_A_REPO");
                                    return json_of(list_worktrees(admitted->string()));
                                  });
  // This binding takes the Scope as well, because a creation needs the app state for its table of
  // running creations and for its progress events. The call answers a bare status, hence reply_of
  // where the others use json_of.
  dispatch::bind_command_blocking("git_worktree_create", read_worktree_create_args,
                                  [](const Scope& s, db::Db& db, const CreateArgs& a) -> Reply {
                                    CreateGuard admit{guard(db), new_folder_guard(db)};
                                    return dispatch::reply_of(git_worktree_create(s.state, admit, a.creation_id, a.args));
                                  });
  // Bound without the blocking pool: it only looks up a token and signals it, and it must get
  // through while creations keep the pool's threads busy.
  dispatch::bind_command("git_worktree_create_cancel", read_creation_id_args,
                         [](const Scope& s, const CreationIdArgs& a) -> Reply {
                           // With no table there is no creation to stop, so the answer is the same
                           // false as for an unknown id.
                           if (!s.state.worktree_creations) return Reply(false);
                           return Reply(cancel_creation(*s.state.worktree_creations, a.creation_id));
                         });
  // Here and in the two bindings below, the path goes in as the caller sent it, together with the
  // guard, so applying the guard is up to the called function. The list command differs in
  // admitting the path itself.
  dispatch::bind_command_blocking("git_worktree_remove", read_remove_args, [](db::Db& db, const RemoveArgs& a) {
    return json_of(git_worktree_remove(guard(db), a.repo_path, a.worktree_path, a.branch, a.delete_branch));
  });
  dispatch::bind_command_blocking("git_branch_merged", read_branch_merged_args,
                                  [](db::Db& db, const BranchMergedArgs& a) {
                                    return json_of(git_branch_merged(guard(db), a.repo_path, a.branch, a.base));
                                  });
  dispatch::bind_command_blocking("git_resolve_pr", read_resolve_pr_args, [](db::Db& db, const ResolvePrArgs& a) {
    return json_of(git_resolve_pr(guard(db), a.repo_path, a.input, a.suggested_branch, a.worktree_path));
  });
  return true;
}();

}  // namespace
}  // namespace git_worktree
