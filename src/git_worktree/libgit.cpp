/*
 * Answers questions about a repository through libgit2: its branches, remotes, index and ancestry.
 * Calls take a path, open the repository for themselves and hand back plain values, so no libgit2
 * handle outlives a call and no repository is shared between them. The simple lookups turn a
 * failure into false or nothing, while branch_merged passes the error text on.
 */
#include "git_worktree/libgit.hpp"

#include <git2.h>
#include "platform/git2_on_use.hpp"

#include "git/error.hpp"
#include "git/repo.hpp"

namespace worktree_libgit {

namespace {
// Drops the open error and gives an empty handle instead, which the callers test before use.
// branch_merged opens directly because it reports that error.
git::Repo open(const std::string& repo) {
  auto r = git::open_repo(repo);
  return r ? std::move(*r) : git::Repo{};
}
}  // namespace

bool local_branch_exists(const std::string& repo_dir, const std::string& name) {
  auto repo = open(repo_dir);
  if (!repo) return false;
  git_reference* ref = nullptr;
  int rc = git_branch_lookup(&ref, repo.get(), name.c_str(), GIT_BRANCH_LOCAL);
  if (ref) git_reference_free(ref);
  return rc == 0;
}

std::optional<std::vector<std::string>> remote_names(const std::string& repo_dir) {
  auto repo = open(repo_dir);
  if (!repo) return std::nullopt;
  git_strarray names{};
  if (git_remote_list(&names, repo.get()) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.count; ++i) out.emplace_back(names.strings[i]);
  git_strarray_dispose(&names);
  return out;
}

std::optional<std::string> origin_url(const std::string& repo_dir) {
  auto repo = open(repo_dir);
  if (!repo) return std::nullopt;
  git_remote* remote = nullptr;
  if (git_remote_lookup(&remote, repo.get(), "origin") != 0) return std::nullopt;
  const char* url = git_remote_url(remote);
  std::optional<std::string> out;
  // Copied here because the address belongs to the remote, which is freed next.
  if (url) out = url;
  git_remote_free(remote);
  return out;
}

bool sparse_excludes_everything(const std::string& folder) {
  git::ensure_libgit2();
  git_repository* repo = nullptr;
  // NO_SEARCH keeps libgit2 from walking up to a parent folder's repository, whose index would
  // answer for the wrong checkout.
  if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return false;
  git_index* index = nullptr;
  bool all = false;
  if (git_repository_index(&index, repo) == 0) {
    std::size_t n = git_index_entrycount(index);
    all = n > 0;
    for (std::size_t i = 0; i < n && all; ++i) {
      const git_index_entry* e = git_index_get_byindex(index, i);
      if (!e || !(e->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE)) all = false;
    }
    git_index_free(index);
  }
  git_repository_free(repo);
  return all;
}

std::optional<std::string> common_dir(const std::string& repo_dir) {
  auto repo = open(repo_dir);
  if (!repo) return std::nullopt;
  const char* common = git_repository_commondir(repo.get());
  if (!common) return std::nullopt;
  return std::string(common);
}

namespace {
util::Result<git_oid> resolve_commit(git_repository* repo, const std::string& spec, const std::string& label) {
  git_object* obj = nullptr;
  int rc = git_revparse_single(&obj, repo, spec.c_str());
  if (rc != 0) return util::fail(label + ": " + git::error_text(rc));
  git_object* commit = nullptr;
  // Peeling follows an annotated tag to its commit, and fails for an object that leads to none,
  // such as a blob.
  rc = git_object_peel(&commit, obj, GIT_OBJECT_COMMIT);
  git_object_free(obj);
  if (rc != 0) return util::fail(label + ": " + git::error_text(rc));
  git_oid id = *git_object_id(commit);
  git_object_free(commit);
  return id;
}
}  // namespace

util::Result<bool> branch_merged(const std::string& repo_dir, const std::string& branch, const std::string& base) {
  auto repo = git::open_repo(repo_dir);
  if (!repo) return util::fail(repo.error());
  // The full ref name keeps a tag of the same name from being picked; `base` may be any revision
  // libgit2 can parse.
  auto tip = resolve_commit(repo->get(), "refs/heads/" + branch, "branch " + branch);
  if (!tip) return util::fail(tip.error());
  auto onto = resolve_commit(repo->get(), base, "base " + base);
  if (!onto) return util::fail(onto.error());
  // libgit2 does not count a commit as its own descendant, so equal commits must be caught before
  // the graph is asked.
  if (git_oid_equal(&*tip, &*onto)) return true;
  // Merged: the base already holds the branch's commit in its history.
  int rc = git_graph_descendant_of(repo->get(), &*onto, &*tip);
  if (rc < 0) return util::fail(git::error_text(rc));
  return rc == 1;
}

}  // namespace worktree_libgit
