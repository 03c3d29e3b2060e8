// libgit2 loaded with its first call rather than at exec. With the TLS, SSH
// and Kerberos libraries behind it, it was a dozen mappings that every start
// paid before main, while most starts never read a repository.
//
// A file that calls the library includes this right after <git2.h>: each
// function below is then called through its address, looked up once per call
// site. A function not named here still links against the library directly,
// which the program no longer links, so the build says which one to add.
#pragma once
#include <git2.h>

namespace platform::git2 {

// The address of the library's function `name`, the library being loaded by
// the first lookup. A library that cannot be loaded ends the process with the
// reason: no caller of these functions has an answer without it.
void* resolve(const char* name);

// F is a function type, as decltype of a function's name gives, so F* carries the library's own
// signature and calls stay type-checked.
template <class F>
F* function(const char* name) {
  // POSIX systems let a void* hold a function's address, which this cast relies on. Nothing here
  // checks that F fits the name, so ORVANE_GIT2 derives both from one token.
  return reinterpret_cast<F*>(resolve(name));
}

}  // namespace platform::git2

// Each expansion is a lambda with its own static, so a call site looks its function up on the
// first pass and reuses the pointer afterwards; the language makes that first initialisation
// thread-safe. decltype does not evaluate the name, so it leaves the linker no reference to
// resolve. noexcept turns an exception from the look-up into the end of the process. For example,
// git_commit_free(c) becomes a call of the lambda, which resolves "git_commit_free" once, followed
// by (c).
#define ORVANE_GIT2(name)                                                                 \
  ([]() noexcept {                                                                        \
    static auto* const resolved = ::platform::git2::function<decltype(::name)>(#name);    \
    return resolved;                                                                      \
  }())

// These macros take arguments, so a name is replaced just where an opening parenthesis follows it.
// A bare name, such as a free function passed as a deleter, still refers to the library's symbol
// and needs linking. A call written ::git_commit_free(c) would not compile, as the :: would stand
// before the lambda's parenthesis. The library's declarations have to be read before this line,
// else they would be rewritten too.
#define git_annotated_commit_free(...) ORVANE_GIT2(git_annotated_commit_free)(__VA_ARGS__)
// Inside ORVANE_GIT2's argument the name is followed by a closing parenthesis, so it is not
// replaced a second time.
#define git_annotated_commit_from_ref(...) ORVANE_GIT2(git_annotated_commit_from_ref)(__VA_ARGS__)
#define git_annotated_commit_id(...) ORVANE_GIT2(git_annotated_commit_id)(__VA_ARGS__)
#define git_branch_create(...) ORVANE_GIT2(git_branch_create)(__VA_ARGS__)
#define git_branch_delete(...) ORVANE_GIT2(git_branch_delete)(__VA_ARGS__)
#define git_branch_is_checked_out(...) ORVANE_GIT2(git_branch_is_checked_out)(__VA_ARGS__)
#define git_branch_iterator_free(...) ORVANE_GIT2(git_branch_iterator_free)(__VA_ARGS__)
#define git_branch_iterator_new(...) ORVANE_GIT2(git_branch_iterator_new)(__VA_ARGS__)
#define git_branch_lookup(...) ORVANE_GIT2(git_branch_lookup)(__VA_ARGS__)
// The name points into the reference, so copy it before git_reference_free.
#define git_branch_name(...) ORVANE_GIT2(git_branch_name)(__VA_ARGS__)
// The end of the walk is GIT_ITEROVER, a negative code that is not a failure. Each reference given
// on the way is the caller's to free.
#define git_branch_next(...) ORVANE_GIT2(git_branch_next)(__VA_ARGS__)
#define git_branch_set_upstream(...) ORVANE_GIT2(git_branch_set_upstream)(__VA_ARGS__)
#define git_branch_upstream_name(...) ORVANE_GIT2(git_branch_upstream_name)(__VA_ARGS__)
// Releases buffers the library filled, as git_branch_upstream_name, git_config_get_string_buf and
// git_repository_discover do.
#define git_buf_dispose(...) ORVANE_GIT2(git_buf_dispose)(__VA_ARGS__)
#define git_checkout_index(...) ORVANE_GIT2(git_checkout_index)(__VA_ARGS__)
#define git_checkout_options_init(...) ORVANE_GIT2(git_checkout_options_init)(__VA_ARGS__)
#define git_checkout_tree(...) ORVANE_GIT2(git_checkout_tree)(__VA_ARGS__)
#define git_commit_create(...) ORVANE_GIT2(git_commit_create)(__VA_ARGS__)
#define git_commit_free(...) ORVANE_GIT2(git_commit_free)(__VA_ARGS__)
#define git_commit_lookup(...) ORVANE_GIT2(git_commit_lookup)(__VA_ARGS__)
#define git_commit_tree(...) ORVANE_GIT2(git_commit_tree)(__VA_ARGS__)
#define git_config_add_file_ondisk(...) ORVANE_GIT2(git_config_add_file_ondisk)(__VA_ARGS__)
// For entries from git_config_get_entry; those from git_config_next belong to the iterator and
// must not be freed.
#define git_config_entry_free(...) ORVANE_GIT2(git_config_entry_free)(__VA_ARGS__)
#define git_config_free(...) ORVANE_GIT2(git_config_free)(__VA_ARGS__)
#define git_config_get_bool(...) ORVANE_GIT2(git_config_get_bool)(__VA_ARGS__)
#define git_config_get_entry(...) ORVANE_GIT2(git_config_get_entry)(__VA_ARGS__)
#define git_config_get_string_buf(...) ORVANE_GIT2(git_config_get_string_buf)(__VA_ARGS__)
#define git_config_iterator_free(...) ORVANE_GIT2(git_config_iterator_free)(__VA_ARGS__)
#define git_config_iterator_glob_new(...) ORVANE_GIT2(git_config_iterator_glob_new)(__VA_ARGS__)
#define git_config_new(...) ORVANE_GIT2(git_config_new)(__VA_ARGS__)
#define git_config_next(...) ORVANE_GIT2(git_config_next)(__VA_ARGS__)
// A credential handed back from a credentials callback becomes the library's, so the callback does
// not free it.
#define git_credential_ssh_key_from_agent(...) ORVANE_GIT2(git_credential_ssh_key_from_agent)(__VA_ARGS__)
#define git_credential_userpass_plaintext_new(...) ORVANE_GIT2(git_credential_userpass_plaintext_new)(__VA_ARGS__)
#define git_diff_buffers(...) ORVANE_GIT2(git_diff_buffers)(__VA_ARGS__)
#define git_diff_foreach(...) ORVANE_GIT2(git_diff_foreach)(__VA_ARGS__)
#define git_diff_free(...) ORVANE_GIT2(git_diff_free)(__VA_ARGS__)
#define git_diff_index_to_workdir(...) ORVANE_GIT2(git_diff_index_to_workdir)(__VA_ARGS__)
#define git_diff_print(...) ORVANE_GIT2(git_diff_print)(__VA_ARGS__)
#define git_diff_tree_to_index(...) ORVANE_GIT2(git_diff_tree_to_index)(__VA_ARGS__)
#define git_diff_tree_to_tree(...) ORVANE_GIT2(git_diff_tree_to_tree)(__VA_ARGS__)
#define git_error_clear(...) ORVANE_GIT2(git_error_clear)(__VA_ARGS__)
// The error is kept per thread and a later library call may replace it, so read it right after the
// failure.
#define git_error_last(...) ORVANE_GIT2(git_error_last)(__VA_ARGS__)
#define git_error_set_str(...) ORVANE_GIT2(git_error_set_str)(__VA_ARGS__)
#define git_fetch_options_init(...) ORVANE_GIT2(git_fetch_options_init)(__VA_ARGS__)
// With two local commits and one upstream commit since the histories parted, ahead is 2 and behind
// is 1.
#define git_graph_ahead_behind(...) ORVANE_GIT2(git_graph_ahead_behind)(__VA_ARGS__)
// A commit is not its own descendant, so equal ids need their own test where they should pass.
#define git_graph_descendant_of(...) ORVANE_GIT2(git_graph_descendant_of)(__VA_ARGS__)
#define git_index_add(...) ORVANE_GIT2(git_index_add)(__VA_ARGS__)
#define git_index_add_bypath(...) ORVANE_GIT2(git_index_add_bypath)(__VA_ARGS__)
#define git_index_entrycount(...) ORVANE_GIT2(git_index_entrycount)(__VA_ARGS__)
#define git_index_free(...) ORVANE_GIT2(git_index_free)(__VA_ARGS__)
#define git_index_get_byindex(...) ORVANE_GIT2(git_index_get_byindex)(__VA_ARGS__)
// The entry belongs to the index: it is not freed, and changing the index may invalidate it.
#define git_index_get_bypath(...) ORVANE_GIT2(git_index_get_bypath)(__VA_ARGS__)
#define git_index_remove_bypath(...) ORVANE_GIT2(git_index_remove_bypath)(__VA_ARGS__)
// Entries added or removed stay in memory until this writes the index to disk.
#define git_index_write(...) ORVANE_GIT2(git_index_write)(__VA_ARGS__)
#define git_index_write_tree(...) ORVANE_GIT2(git_index_write_tree)(__VA_ARGS__)
// Called with no arguments, __VA_ARGS__ is empty and the call ends in (). It has to run before
// other library functions are used.
#define git_libgit2_init(...) ORVANE_GIT2(git_libgit2_init)(__VA_ARGS__)
// Variadic in the library too; decltype keeps the ellipsis in the pointer's type, so the arguments
// pass as they would in a direct call.
#define git_libgit2_opts(...) ORVANE_GIT2(git_libgit2_opts)(__VA_ARGS__)
#define git_merge_analysis(...) ORVANE_GIT2(git_merge_analysis)(__VA_ARGS__)
#define git_object_free(...) ORVANE_GIT2(git_object_free)(__VA_ARGS__)
#define git_object_id(...) ORVANE_GIT2(git_object_id)(__VA_ARGS__)
#define git_object_peel(...) ORVANE_GIT2(git_object_peel)(__VA_ARGS__)
#define git_odb_free(...) ORVANE_GIT2(git_odb_free)(__VA_ARGS__)
// The bytes go with git_odb_object_free. Take their length from git_odb_object_size, since a blob
// may hold NULs.
#define git_odb_object_data(...) ORVANE_GIT2(git_odb_object_data)(__VA_ARGS__)
#define git_odb_object_free(...) ORVANE_GIT2(git_odb_object_free)(__VA_ARGS__)
#define git_odb_object_size(...) ORVANE_GIT2(git_odb_object_size)(__VA_ARGS__)
#define git_odb_object_type(...) ORVANE_GIT2(git_odb_object_type)(__VA_ARGS__)
#define git_odb_read(...) ORVANE_GIT2(git_odb_read)(__VA_ARGS__)
#define git_oid_cpy(...) ORVANE_GIT2(git_oid_cpy)(__VA_ARGS__)
#define git_oid_equal(...) ORVANE_GIT2(git_oid_equal)(__VA_ARGS__)
// Writes into the caller's buffer and cuts the text to fit: a full SHA-1 id needs 41 bytes, 40 hex
// digits and the NUL.
#define git_oid_tostr(...) ORVANE_GIT2(git_oid_tostr)(__VA_ARGS__)
#define git_push_options_init(...) ORVANE_GIT2(git_push_options_init)(__VA_ARGS__)
#define git_reference_free(...) ORVANE_GIT2(git_reference_free)(__VA_ARGS__)
#define git_reference_is_branch(...) ORVANE_GIT2(git_reference_is_branch)(__VA_ARGS__)
#define git_reference_lookup(...) ORVANE_GIT2(git_reference_lookup)(__VA_ARGS__)
#define git_reference_name(...) ORVANE_GIT2(git_reference_name)(__VA_ARGS__)
#define git_reference_peel(...) ORVANE_GIT2(git_reference_peel)(__VA_ARGS__)
// Gives a new reference object and leaves the old one to be freed as well.
#define git_reference_set_target(...) ORVANE_GIT2(git_reference_set_target)(__VA_ARGS__)
#define git_reference_shorthand(...) ORVANE_GIT2(git_reference_shorthand)(__VA_ARGS__)
// Null for a symbolic reference, such as a HEAD that names a branch.
#define git_reference_target(...) ORVANE_GIT2(git_reference_target)(__VA_ARGS__)
#define git_reference_type(...) ORVANE_GIT2(git_reference_type)(__VA_ARGS__)
#define git_remote_fetch(...) ORVANE_GIT2(git_remote_fetch)(__VA_ARGS__)
#define git_remote_free(...) ORVANE_GIT2(git_remote_free)(__VA_ARGS__)
#define git_remote_init_callbacks(...) ORVANE_GIT2(git_remote_init_callbacks)(__VA_ARGS__)
// The names fill a git_strarray, whose contents git_strarray_dispose releases.
#define git_remote_list(...) ORVANE_GIT2(git_remote_list)(__VA_ARGS__)
#define git_remote_lookup(...) ORVANE_GIT2(git_remote_lookup)(__VA_ARGS__)
#define git_remote_push(...) ORVANE_GIT2(git_remote_push)(__VA_ARGS__)
#define git_remote_set_instance_pushurl(...) ORVANE_GIT2(git_remote_set_instance_pushurl)(__VA_ARGS__)
// Changes the URL in this remote object alone, not in the repository's configuration.
#define git_remote_set_instance_url(...) ORVANE_GIT2(git_remote_set_instance_url)(__VA_ARGS__)
#define git_remote_url(...) ORVANE_GIT2(git_remote_url)(__VA_ARGS__)
// In a linked worktree this is the folder shared with the main repository, while
// git_repository_path gives the worktree's own.
#define git_repository_commondir(...) ORVANE_GIT2(git_repository_commondir)(__VA_ARGS__)
#define git_repository_config(...) ORVANE_GIT2(git_repository_config)(__VA_ARGS__)
#define git_repository_config_snapshot(...) ORVANE_GIT2(git_repository_config_snapshot)(__VA_ARGS__)
#define git_repository_discover(...) ORVANE_GIT2(git_repository_discover)(__VA_ARGS__)
#define git_repository_free(...) ORVANE_GIT2(git_repository_free)(__VA_ARGS__)
// A repository without a first commit answers GIT_EUNBORNBRANCH, which a caller may want to tell
// from a real failure.
#define git_repository_head(...) ORVANE_GIT2(git_repository_head)(__VA_ARGS__)
#define git_repository_head_detached(...) ORVANE_GIT2(git_repository_head_detached)(__VA_ARGS__)
#define git_repository_index(...) ORVANE_GIT2(git_repository_index)(__VA_ARGS__)
#define git_repository_odb(...) ORVANE_GIT2(git_repository_odb)(__VA_ARGS__)
#define git_repository_open(...) ORVANE_GIT2(git_repository_open)(__VA_ARGS__)
#define git_repository_open_ext(...) ORVANE_GIT2(git_repository_open_ext)(__VA_ARGS__)
#define git_repository_path(...) ORVANE_GIT2(git_repository_path)(__VA_ARGS__)
#define git_repository_set_head(...) ORVANE_GIT2(git_repository_set_head)(__VA_ARGS__)
#define git_repository_set_head_detached(...) ORVANE_GIT2(git_repository_set_head_detached)(__VA_ARGS__)
// Null for a bare repository, so test it before building a path from it.
#define git_repository_workdir(...) ORVANE_GIT2(git_repository_workdir)(__VA_ARGS__)
// The reference comes back null when the text names no reference, as with a plain commit id;
// object and reference are both the caller's to free.
#define git_revparse_ext(...) ORVANE_GIT2(git_revparse_ext)(__VA_ARGS__)
#define git_revparse_single(...) ORVANE_GIT2(git_revparse_single)(__VA_ARGS__)
// Answers GIT_ENOTFOUND when the name or e-mail of the user is not configured.
#define git_signature_default(...) ORVANE_GIT2(git_signature_default)(__VA_ARGS__)
#define git_signature_free(...) ORVANE_GIT2(git_signature_free)(__VA_ARGS__)
// The entry belongs to the status list and is gone after git_status_list_free.
#define git_status_byindex(...) ORVANE_GIT2(git_status_byindex)(__VA_ARGS__)
#define git_status_list_entrycount(...) ORVANE_GIT2(git_status_list_entrycount)(__VA_ARGS__)
#define git_status_list_free(...) ORVANE_GIT2(git_status_list_free)(__VA_ARGS__)
#define git_status_list_new(...) ORVANE_GIT2(git_status_list_new)(__VA_ARGS__)
#define git_status_options_init(...) ORVANE_GIT2(git_status_options_init)(__VA_ARGS__)
#define git_strarray_dispose(...) ORVANE_GIT2(git_strarray_dispose)(__VA_ARGS__)
// The entry found is the caller's own, to be released with git_tree_entry_free.
#define git_tree_entry_bypath(...) ORVANE_GIT2(git_tree_entry_bypath)(__VA_ARGS__)
#define git_tree_entry_filemode(...) ORVANE_GIT2(git_tree_entry_filemode)(__VA_ARGS__)
#define git_tree_entry_free(...) ORVANE_GIT2(git_tree_entry_free)(__VA_ARGS__)
#define git_tree_entry_id(...) ORVANE_GIT2(git_tree_entry_id)(__VA_ARGS__)
#define git_tree_free(...) ORVANE_GIT2(git_tree_free)(__VA_ARGS__)
// The tree is released with git_tree_free, as is one from git_commit_tree.
#define git_tree_lookup(...) ORVANE_GIT2(git_tree_lookup)(__VA_ARGS__)
