#include "git/handles.hpp"

#include <git2.h>

namespace git {

template <> void Free<git_reference>::operator()(git_reference* p) const { git_reference_free(p); }
template <> void Free<git_index>::operator()(git_index* p) const { git_index_free(p); }
template <> void Free<git_status_list>::operator()(git_status_list* p) const { git_status_list_free(p); }
template <> void Free<git_diff>::operator()(git_diff* p) const { git_diff_free(p); }
template <> void Free<git_object>::operator()(git_object* p) const { git_object_free(p); }
template <> void Free<git_tree>::operator()(git_tree* p) const { git_tree_free(p); }

}  // namespace git
