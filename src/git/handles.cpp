/*
 * Ties each libgit2 object type to the library function that releases it, and looks up the tree of
 * HEAD with those holders. The general Free template has no body, so a new holder type links only
 * once its own specialization is added both here and in the header.
 */
#include "git/handles.hpp"

#include <git2.h>
#include "platform/git2_on_use.hpp"

namespace git {

template <> void Free<git_reference>::operator()(git_reference* p) const { git_reference_free(p); }
template <> void Free<git_index>::operator()(git_index* p) const { git_index_free(p); }
template <> void Free<git_status_list>::operator()(git_status_list* p) const { git_status_list_free(p); }
template <> void Free<git_diff>::operator()(git_diff* p) const { git_diff_free(p); }
template <> void Free<git_object>::operator()(git_object* p) const { git_object_free(p); }
template <> void Free<git_tree>::operator()(git_tree* p) const { git_tree_free(p); }
template <> void Free<git_commit>::operator()(git_commit* p) const { git_commit_free(p); }
template <> void Free<git_signature>::operator()(git_signature* p) const { git_signature_free(p); }
template <> void Free<git_remote>::operator()(git_remote* p) const { git_remote_free(p); }
template <> void Free<git_config>::operator()(git_config* p) const { git_config_free(p); }
template <> void Free<git_annotated_commit>::operator()(git_annotated_commit* p) const { git_annotated_commit_free(p); }
template <> void Free<git_branch_iterator>::operator()(git_branch_iterator* p) const { git_branch_iterator_free(p); }
template <> void Free<git_tree_entry>::operator()(git_tree_entry* p) const { git_tree_entry_free(p); }
template <> void Free<git_strarray>::operator()(git_strarray* p) const { git_strarray_dispose(p); }

// Failures are not told apart: an unborn HEAD and an unreadable one both give an empty Tree, and
// the library's error is left for the caller to read.
Tree head_tree(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return nullptr;
  Reference head(raw);
  git_object* peeled = nullptr;
  if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_TREE) != 0) return nullptr;
  // The cast holds because the peel asked for GIT_OBJECT_TREE; ownership passes to the returned
  // Tree.
  return Tree(reinterpret_cast<git_tree*>(peeled));
}

}  // namespace git
