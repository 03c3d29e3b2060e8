// Bindings of the git commands, one reader and one body for the desktop and the
// remote dispatcher. The read-only ones, pull and push answer from the runtime's
// blocking pool, so no runtime worker waits on the disk or the network; the
// index, commit and branch commands are quick and run on the thread of
// synchronous commands.
#include "core/bind_command.hpp"
#include "core/shared_args.hpp"
#include "git/args.hpp"
#include "git/service.hpp"

namespace git {
namespace {

using dispatch::Reply;
using dispatch::Scope;

// The guard holds the database when there is one: without it a path is
// refused, and the listings below answer nothing rather than fail.
Admit admit_of(const Scope& s) { return path_guard(s.state.db); }

[[maybe_unused]] const bool git_commands_bound = [] {
  using shared_args::PathArgs;
  dispatch::bind_command_blocking("git_status", shared_args::read_only_path_args, [](const Scope& s, const PathArgs& a) {
    return git_status(admit_of(s), a.path);
  });
  dispatch::bind_command_blocking("git_repository_summaries", shared_args::read_paths_args,
                                  [](const Scope& s, const shared_args::PathsArgs& a) -> Reply {
                                    // A failure lists nothing.
                                    try {
                                      return to_json(git_repository_summaries(admit_of(s), a.paths));
                                    } catch (...) {
                                      return dispatch::json::array();
                                    }
                                  });
  dispatch::bind_command_blocking("git_file_colors", read_git_files_args, [](const Scope& s, const GitFilesArgs& a) {
    return Reply(to_json(git_file_colors(admit_of(s), a.path, a.files)));
  });
  dispatch::bind_command_blocking("git_tree_status", read_git_tree_args, [](const Scope& s, const GitTreeArgs& a) {
    return Reply(to_json(git_tree_status(admit_of(s), a.levels)));
  });
  dispatch::bind_command_blocking("git_diff", read_git_diff_args, [](const Scope& s, const GitDiffArgs& a) {
    return git_diff(admit_of(s), a.path, a.file, a.staged);
  });
  dispatch::bind_command_blocking("git_pull", shared_args::read_only_path_args,
                                  [](const Scope& s, const PathArgs& a) { return git_pull(admit_of(s), a.path); });
  dispatch::bind_command_blocking("git_push", shared_args::read_only_path_args,
                                  [](const Scope& s, const PathArgs& a) { return git_push(admit_of(s), a.path); });

  dispatch::bind_command("git_stage", read_git_files_args,
                         [](const Scope& s, const GitFilesArgs& a) { return git_stage(admit_of(s), a.path, a.files); });
  dispatch::bind_command("git_unstage", read_git_files_args, [](const Scope& s, const GitFilesArgs& a) {
    return git_unstage(admit_of(s), a.path, a.files);
  });
  dispatch::bind_command("git_discard", read_git_files_args, [](const Scope& s, const GitFilesArgs& a) {
    return git_discard(admit_of(s), a.path, a.files);
  });
  dispatch::bind_command("git_commit", read_git_commit_args,
                         [](const Scope& s, const GitCommitArgs& a) { return git_commit(admit_of(s), a.path, a.message); });
  dispatch::bind_command("git_branches", shared_args::read_only_path_args,
                         [](const Scope& s, const PathArgs& a) { return git_branches(admit_of(s), a.path); });
  dispatch::bind_command("git_checkout", read_git_checkout_args, [](const Scope& s, const GitCheckoutArgs& a) {
    return git_checkout(admit_of(s), a.path, a.branch);
  });
  dispatch::bind_command("git_create_branch", read_git_create_branch_args,
                         [](const Scope& s, const GitCreateBranchArgs& a) {
                           return git_create_branch(admit_of(s), a.path, a.name);
                         });
  return true;
}();

}  // namespace
}  // namespace git
