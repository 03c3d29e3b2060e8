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

using Reference = std::unique_ptr<git_reference, Free<git_reference>>;
using Index = std::unique_ptr<git_index, Free<git_index>>;
using StatusList = std::unique_ptr<git_status_list, Free<git_status_list>>;
using Diff = std::unique_ptr<git_diff, Free<git_diff>>;
using Object = std::unique_ptr<git_object, Free<git_object>>;
using Tree = std::unique_ptr<git_tree, Free<git_tree>>;

}  // namespace git
