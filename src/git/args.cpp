/*
 * Turns the JSON arguments of the git commands into typed records. A reader makes a default
 * record, gives read_record a list of fields bound by reference to its members, then passes the
 * outcome and the record to finished, which forms the Read result. The readers share no state and
 * depend on no call order.
 */
#include "git/args.hpp"

namespace git {

namespace ar = util::arg_record;

Read<GitFilesArgs> read_git_files_args(const Value& args) {
  GitFilesArgs a;
  return ar::finished(ar::read_record(args, "GitFilesArgs", {ar::text("path", a.path), ar::texts("files", a.files)}),
                      std::move(a));
}

Read<GitTreeArgs> read_git_tree_args(const Value& args) {
  GitTreeArgs a;
  // Levels are records rather than plain text, so read_list applies read_tree_level to the
  // elements of the list.
  auto levels = [](const Value& v) { return util::strict_json::read_list(v, read_tree_level); };
  return ar::finished(ar::read_record(args, "GitTreeArgs", {ar::required("levels", a.levels, levels)}), std::move(a));
}

Read<GitDiffArgs> read_git_diff_args(const Value& args) {
  GitDiffArgs a;
  // The quoted names are the keys callers send.
  return ar::finished(ar::read_record(args, "GitDiffArgs",
                                      {ar::text("path", a.path), ar::flag("staged", a.staged), ar::text("file", a.file)}),
                      std::move(a));
}

Read<GitCommitArgs> read_git_commit_args(const Value& args) {
  GitCommitArgs a;
  return ar::finished(
      ar::read_record(args, "GitCommitArgs", {ar::text("path", a.path), ar::text("message", a.message)}),
      std::move(a));
}

Read<GitCheckoutArgs> read_git_checkout_args(const Value& args) {
  GitCheckoutArgs a;
  return ar::finished(
      ar::read_record(args, "GitCheckoutArgs", {ar::text("path", a.path), ar::text("branch", a.branch)}),
      std::move(a));
}

Read<GitCreateBranchArgs> read_git_create_branch_args(const Value& args) {
  GitCreateBranchArgs a;
  return ar::finished(
      ar::read_record(args, "GitCreateBranchArgs", {ar::text("path", a.path), ar::text("name", a.name)}),
      std::move(a));
}

}  // namespace git
