// Finding and opening the repository that contains a path, and the read-only
// HEAD summary other subsystems show.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"

struct git_repository;

namespace git {

struct RepoCloser {
  void operator()(git_repository* repo) const;
};
using Repo = std::unique_ptr<git_repository, RepoCloser>;

// libgit2 is initialised once per process, on first use.
void ensure_libgit2();

// Searches upward from `path` (crossing file systems, no ceiling) and opens what
// it finds, bare repositories included; fails with exactly "NOT_A_REPO".
util::Result<Repo> open_repo(const std::string& path);

struct HeadInfo {
  std::optional<std::string> branch;  // absent when detached or unreadable
  std::optional<std::string> head;    // HEAD commit, 40 lower-case hex digits
  bool dirty = true;                  // also true when the status cannot be read
};

// Nothing when no repository contains the path.
std::optional<HeadInfo> head_info(const std::string& path);

}  // namespace git
