// Owning holders of the libgit2 objects beside git::Repo: each releases its
// object with the library's own free function, so every early return of a
// call releases what the call obtained. libgit2 stays out of this header.
#pragma once
#include <memory>

struct git_reference;
struct git_index;
struct git_status_list;
struct git_diff;
struct git_object;
struct git_tree;
struct git_commit;
struct git_signature;
struct git_remote;
struct git_config;
struct git_annotated_commit;
struct git_branch_iterator;
struct git_tree_entry;
struct git_strarray;
struct git_repository;

namespace git {

template <class T>
struct Free {
  void operator()(T* object) const;
};
template <> void Free<git_reference>::operator()(git_reference*) const;
template <> void Free<git_index>::operator()(git_index*) const;
template <> void Free<git_status_list>::operator()(git_status_list*) const;
template <> void Free<git_diff>::operator()(git_diff*) const;
template <> void Free<git_object>::operator()(git_object*) const;
template <> void Free<git_tree>::operator()(git_tree*) const;
template <> void Free<git_commit>::operator()(git_commit*) const;
template <> void Free<git_signature>::operator()(git_signature*) const;
template <> void Free<git_remote>::operator()(git_remote*) const;
template <> void Free<git_config>::operator()(git_config*) const;
template <> void Free<git_annotated_commit>::operator()(git_annotated_commit*) const;
template <> void Free<git_branch_iterator>::operator()(git_branch_iterator*) const;
template <> void Free<git_tree_entry>::operator()(git_tree_entry*) const;
template <> void Free<git_strarray>::operator()(git_strarray*) const;

using Reference = std::unique_ptr<git_reference, Free<git_reference>>;
using Index = std::unique_ptr<git_index, Free<git_index>>;
using StatusList = std::unique_ptr<git_status_list, Free<git_status_list>>;
using Diff = std::unique_ptr<git_diff, Free<git_diff>>;
using Object = std::unique_ptr<git_object, Free<git_object>>;
using Tree = std::unique_ptr<git_tree, Free<git_tree>>;
using Commit = std::unique_ptr<git_commit, Free<git_commit>>;
using Signature = std::unique_ptr<git_signature, Free<git_signature>>;
using Remote = std::unique_ptr<git_remote, Free<git_remote>>;
using Config = std::unique_ptr<git_config, Free<git_config>>;
using AnnotatedCommit = std::unique_ptr<git_annotated_commit, Free<git_annotated_commit>>;
using BranchIterator = std::unique_ptr<git_branch_iterator, Free<git_branch_iterator>>;
using TreeEntry = std::unique_ptr<git_tree_entry, Free<git_tree_entry>>;
// Disposes the strings of a stack-held array (the array itself is not freed).
using StrArray = std::unique_ptr<git_strarray, Free<git_strarray>>;

// The tree HEAD points at; none when HEAD is unborn or cannot be peeled.
Tree head_tree(git_repository* repo);

}  // namespace git
