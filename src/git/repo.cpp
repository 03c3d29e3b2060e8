/*
 * Opens the repository around a path and sums up its HEAD and whether it has changes. open_repo
 * initialises libgit2 before its first library call, and head_info builds on it. A HEAD that
 * cannot be resolved leaves branch and commit empty, but the status scan still runs.
 */
#include "git/repo.hpp"

#include <git2.h>
#include "platform/git2_on_use.hpp"

#include <mutex>

#include "git/deep_folders.hpp"
#include "git/handles.hpp"
#include "git/status_entry.hpp"
#include "util/utf8.hpp"

namespace git {

void RepoCloser::operator()(git_repository* repo) const { git_repository_free(repo); }

void ensure_libgit2() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until it has finished.
  std::call_once(once, [] { git_libgit2_init(); });
}

util::Result<Repo> open_repo(const std::string& path) {
  ensure_libgit2();
  // c_str() would end at the NUL, and the search would run on a shortened path.
  if (path.find('\0') != std::string::npos) return util::fail("NOT_A_REPO");
  git_buf found = GIT_BUF_INIT;
  if (git_repository_discover(&found, path.c_str(), 1, nullptr) != 0) {
    git_buf_dispose(&found);
    return util::fail("NOT_A_REPO");
  }
  git_repository* raw = nullptr;
  int rc = git_repository_open(&raw, found.ptr);
  git_buf_dispose(&found);
  if (rc != 0) return util::fail("NOT_A_REPO");
  return Repo(raw);
}

std::optional<HeadInfo> head_info(const std::string& path) {
  auto repo = open_repo(path);
  if (!repo) return std::nullopt;
  HeadInfo info;
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo->get()) == 0) {
    // A detached HEAD has the shorthand "HEAD", which must not pass for a branch.
    if (git_repository_head_detached(repo->get()) != 1) {
      const char* shorthand = git_reference_shorthand(head);
      if (shorthand && util::valid_utf8(shorthand)) info.branch = shorthand;
    }
    if (const git_oid* oid = git_reference_target(head)) {
      char hex[GIT_OID_HEXSZ + 1];
      git_oid_tostr(hex, sizeof hex, oid);
      info.head = hex;
    }
    git_reference_free(head);
  }
  bool dirty = true;
  const bool scanned = scan_leaving_out_deep_folders(repo->get(), [&](bool trimmed) {
    git_status_options opts = GIT_STATUS_OPTIONS_INIT;
    opts.flags |= GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    if (trimmed) opts.flags |= GIT_STATUS_OPT_NO_REFRESH;
    git_status_list* raw_list = nullptr;
    if (git_status_list_new(&raw_list, repo->get(), &opts) != 0) return false;
    StatusList list(raw_list);
    // Reset only once a list exists, so a failed scan leaves the answer dirty.
    dirty = false;
    // Every entry counts, whether or not its path is text.
    for (std::size_t i = 0, n = git_status_list_entrycount(list.get()); i < n && !dirty; ++i) {
      const git_status_entry* entry = git_status_byindex(list.get(), i);
      // In a trimmed scan, entries nested too deep do not count as changes.
      dirty = entry && (!trimmed || !nested_too_deep(entry_raw_path(entry)));
    }
    return true;
  });
  info.dirty = !scanned || dirty;
  return info;
}

}  // namespace git
