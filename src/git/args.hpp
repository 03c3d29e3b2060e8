// The git commands' argument records, with the readers both channels use
// (object or array form; see util/arg_record.hpp). The status, push, pull and
// branch list take shared_args::PathArgs, the summaries shared_args::PathsArgs.
#pragma once
#include <string>
#include <vector>

#include "git/tree.hpp"
#include "util/arg_record.hpp"

namespace git {

using util::strict_json::Read;
using util::strict_json::Value;

struct GitFilesArgs {
  std::string path;
  std::vector<std::string> files;
};
struct GitTreeArgs {
  std::vector<GitTreeLevel> levels;
};
struct GitDiffArgs {
  std::string path;
  bool staged = false;  // required
  std::string file;
};
struct GitCommitArgs {
  std::string path;
  std::string message;
};
struct GitCheckoutArgs {
  std::string path;
  std::string branch;
};
struct GitCreateBranchArgs {
  std::string path;
  std::string name;
};

Read<GitFilesArgs> read_git_files_args(const Value& args);
Read<GitTreeArgs> read_git_tree_args(const Value& args);
Read<GitDiffArgs> read_git_diff_args(const Value& args);
Read<GitCommitArgs> read_git_commit_args(const Value& args);
Read<GitCheckoutArgs> read_git_checkout_args(const Value& args);
Read<GitCreateBranchArgs> read_git_create_branch_args(const Value& args);

}  // namespace git
