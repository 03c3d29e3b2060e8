/*
 * Lists, switches and creates branches through libgit2. checkout_branch sorts the name into a
 * local branch, a remote-tracking one or another revision, and switch_to then updates the files
 * first and moves HEAD second. That order matters: a refused checkout leaves HEAD where it was,
 * and a HEAD that cannot move still lets the old tree be put back. Owning holders free the
 * library's handles on early returns.
 */
#include "git/branches.hpp"

#include <git2.h>
#include "platform/git2_on_use.hpp"

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "git/error.hpp"
#include "git/handles.hpp"
#include "git/index.hpp"
#include "git/repo.hpp"
#include "util/utf8.hpp"

namespace git {

namespace {

util::Status checkout_safe(git_repository* repo, const git_object* target, git_tree* baseline = nullptr) {
  git_checkout_options opts;
  git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
  // The baseline is the tree the files are expected to match; null makes libgit2 use HEAD's tree.
  // Files that differ from it count as local changes, and the checkout is refused rather than
  // overwrite them.
  opts.baseline = baseline;
  if (int rc = git_checkout_tree(repo, target, &opts); rc != 0) return fail_rc(rc);
  return {};
}

util::Result<Object> peel(git_reference* ref, git_object_t kind) {
  git_object* raw = nullptr;
  if (int rc = git_reference_peel(&raw, ref, kind); rc != 0) return util::fail(error_text(rc));
  return Object(raw);
}

// A local branch that another worktree has checked out: switching HEAD to it
// would fail only after the files had changed.
util::Status not_checked_out_elsewhere(git_repository* repo, git_reference* branch) {
  // The branch HEAD is on also counts as checked out, so it has to be let through before the
  // question is asked. A HEAD without a commit yet makes the lookup fail and goes on to the check
  // below.
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) == 0) {
    Reference holder(head);
    if (std::string_view(git_reference_name(head)) == git_reference_name(branch)) return {};
  }
  if (git_branch_is_checked_out(branch) == 1) {
    const char* name = nullptr;
    git_branch_name(&name, branch);
    return util::fail(fmt::format("branch {} is already checked out in another worktree", name ? name : ""));
  }
  return {};
}

// Checks `target` out and points HEAD with `set_head`; when HEAD cannot follow,
// the previous tree is checked out again so HEAD and the files still agree.
// `refused` runs when the checkout itself is refused (no file changed).
template <class SetHead>
util::Status switch_to(git_repository* repo, const git_object* target, SetHead set_head,
                       const std::function<void()>& refused = {}) {
  // Taken before anything moves, since it is the tree to return to if HEAD cannot follow.
  Tree before = head_tree(repo);
  if (auto done = checkout_safe(repo, target); !done) {
    if (refused) refused();
    return done;
  }
  if (int rc = set_head(); rc != 0) {
    // Read at once: the restoring calls below can replace libgit2's last error.
    std::string text = error_text(rc);
    if (before) {
      git_object* raw = nullptr;
      Tree baseline;
      // The files now match the target while HEAD still names the old commit. With the target's
      // tree as baseline the way back sees them as unmodified; measured against HEAD they would
      // look like local edits.
      if (git_object_peel(&raw, target, GIT_OBJECT_TREE) == 0) baseline.reset(reinterpret_cast<git_tree*>(raw));
      (void)checkout_safe(repo, reinterpret_cast<git_object*>(before.get()), baseline.get());
    }
    return util::fail(text);
  }
  return {};
}

// Switches to the local branch named like the remote one without its remote prefix, creating it
// with an upstream when it does not exist. An existing local branch is checked out at its own
// commit and is not moved to the remote's.
util::Status checkout_remote_tracking(git_repository* repo, git_reference* remote_ref, const std::string& b) {
  // A symbolic reference, such as the one a remote keeps for its HEAD, has no commit id of its own
  // and is turned away here.
  if (git_reference_type(remote_ref) != GIT_REFERENCE_DIRECT || !git_reference_target(remote_ref))
    return util::fail(fmt::format("{} is not a branch", b));
  auto commit = TRY(peel(remote_ref, GIT_OBJECT_COMMIT));
  git_strarray remotes{};
  if (git_remote_list(&remotes, repo) != 0) return util::fail(fmt::format("no remote matches {}", b));
  StrArray remotes_holder(&remotes);
  std::string remote;
  for (std::size_t i = 0; i < remotes.count; ++i) {
    std::string_view r = remotes.strings[i];
    if (!util::valid_utf8(r)) continue;
    // The longest matching remote wins, because remote names may contain slashes: with remotes
    // "team" and "team/a", "team/a/fix" gives remote "team/a" and local branch "fix". The size
    // test comes first so that b[r.size()] stays in range.
    if (b.size() > r.size() && b.starts_with(r) && b[r.size()] == '/' && r.size() > remote.size()) remote = r;
  }
  if (remote.empty()) return util::fail(fmt::format("no remote matches {}", b));
  std::string local = b.substr(remote.size() + 1);
  TRY(no_nul(local));

  bool created = false;
  git_reference* raw = nullptr;
  if (git_branch_lookup(&raw, repo, local.c_str(), GIT_BRANCH_LOCAL) != 0) {
    if (int rc = git_branch_create(&raw, repo, local.c_str(), reinterpret_cast<git_commit*>(commit.get()), 0); rc != 0)
      return fail_rc(rc);
    created = true;
  }
  Reference branch(raw);
  if (!created) TRY(not_checked_out_elsewhere(repo, branch.get()));
  auto target = peel(branch.get(), GIT_OBJECT_COMMIT);
  if (!target) return util::fail(target.error());
  auto full = "refs/heads/" + local;
  // The upstream is set in the HEAD step, after the checkout, so a failure there also makes
  // switch_to restore the previous files.
  auto upstream_then_head = [&] {
    if (created)
      if (int rc = git_branch_set_upstream(branch.get(), b.c_str()); rc != 0) return rc;
    return git_repository_set_head(repo, full.c_str());
  };
  // A refused checkout removes the branch only if this call created it.
  return switch_to(repo, target->get(), upstream_then_head, [&] {
    if (created) git_branch_delete(branch.get());
  });
}

}  // namespace

nlohmann::ordered_json to_json(const BranchInfo& branch) {
  return {{"name", branch.name}, {"isRemote", branch.is_remote}};
}

nlohmann::ordered_json to_json(const std::vector<BranchInfo>& branches) {
  // Starting from an explicit array makes an empty list serialise as [] and not as null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& b : branches) out.push_back(to_json(b));
  return out;
}

util::Result<std::vector<BranchInfo>> list_branches(const std::string& folder) {
  auto repo = TRY(open_repo(folder));
  std::vector<BranchInfo> out;
  for (auto kind : {GIT_BRANCH_LOCAL, GIT_BRANCH_REMOTE}) {
    git_branch_iterator* raw = nullptr;
    if (int rc = git_branch_iterator_new(&raw, repo.get(), kind); rc != 0) return util::fail(error_text(rc));
    BranchIterator it(raw);
    for (;;) {
      git_reference* ref = nullptr;
      git_branch_t type;
      int rc = git_branch_next(&ref, &type, it.get());
      if (rc == GIT_ITEROVER) break;
      if (rc != 0) continue;
      Reference holder(ref);
      // Symbolic references have no direct target and are left out, so a remote's HEAD alias is
      // not listed as a branch.
      if (!git_reference_target(ref)) continue;
      const char* name = nullptr;
      if (git_branch_name(&name, ref) != 0 || !name || !util::valid_utf8(name)) continue;
      out.push_back({name, kind == GIT_BRANCH_REMOTE});
    }
  }
  return out;
}

util::Status checkout_branch(const std::string& folder, const std::string& b) {
  auto repo = TRY(open_repo(folder));
  // A NUL would end the name early at c_str() and look up a different branch.
  TRY(no_nul(b));
  git_reference* raw = nullptr;
  if (git_branch_lookup(&raw, repo.get(), b.c_str(), GIT_BRANCH_LOCAL) != 0) {
    if (git_branch_lookup(&raw, repo.get(), b.c_str(), GIT_BRANCH_REMOTE) == 0) {
      Reference remote_ref(raw);
      return checkout_remote_tracking(repo.get(), remote_ref.get(), b);
    }
  } else {
    // Only the existence of the local branch mattered; the revision lookup below yields its own
    // reference.
    git_reference_free(raw);
  }

  git_object* raw_obj = nullptr;
  git_reference* raw_ref = nullptr;
  // Gives the object and, when the text names a reference, that reference too. For a commit id or
  // "HEAD~2" the reference stays null and HEAD is detached below.
  if (int rc = git_revparse_ext(&raw_obj, &raw_ref, repo.get(), b.c_str()); rc != 0)
    return util::fail(fmt::format("unknown branch {}: {}", b, error_text(rc)));
  Object object(raw_obj);
  Reference ref(raw_ref);
  if (ref) {
    const char* name = git_reference_name(ref.get());
    if (!util::valid_utf8(name)) return util::fail("invalid ref name");
    if (git_reference_is_branch(ref.get())) TRY(not_checked_out_elsewhere(repo.get(), ref.get()));
    // A branch reference attaches HEAD; for another one, such as a tag, libgit2 detaches HEAD at
    // its commit. The name belongs to ref, which outlives this call.
    return switch_to(repo.get(), object.get(), [&] { return git_repository_set_head(repo.get(), name); });
  }
  return switch_to(repo.get(), object.get(),
                   [&] { return git_repository_set_head_detached(repo.get(), git_object_id(object.get())); });
}

util::Status create_branch(const std::string& folder, std::string_view name) {
  auto n = util::trim_unicode_space(name);
  if (n.empty()) return util::fail("empty branch name");
  TRY(no_nul(n));
  auto repo = TRY(open_repo(folder));
  git_reference* raw_head = nullptr;
  // Fails in a repository without commits, since a new branch needs a commit to start from.
  if (int rc = git_repository_head(&raw_head, repo.get()); rc != 0) return fail_rc(rc);
  Reference head(raw_head);
  auto commit = TRY(peel(head.get(), GIT_OBJECT_COMMIT));
  git_reference* raw = nullptr;
  // The final 0 means no force: an existing branch of that name is an error and is not moved.
  if (int rc = git_branch_create(&raw, repo.get(), n.c_str(), reinterpret_cast<git_commit*>(commit.get()), 0); rc != 0)
    return fail_rc(rc);
  Reference branch(raw);
  const char* short_name = nullptr;
  if (int rc = git_branch_name(&short_name, branch.get()); rc != 0) return fail_rc(rc);
  auto full = "refs/heads/" + (util::valid_utf8(short_name) ? std::string(short_name) : n);
  // The target is HEAD's own commit, so the tree does not change and uncommitted edits carry over
  // to the new branch.
  TRY(checkout_safe(repo.get(), commit.get()));
  if (int rc = git_repository_set_head(repo.get(), full.c_str()); rc != 0) return fail_rc(rc);
  return {};
}

}  // namespace git
