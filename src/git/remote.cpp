/*
 * Pulls and pushes the current branch against "origin", and supplies libgit2 with credentials
 * while it does so. Both operations start in open_origin, which gathers the repository, branch,
 * remote and configuration into one Origin, and then wire a CredentialState into the callbacks,
 * which count offers and note refusals there. A pull fetches, asks libgit2 how the fetched commit
 * relates to HEAD, and goes on only for a fast-forward: the files are checked out first and the
 * branch moves afterwards. Failures are read from libgit2's last-error slot, so they must be
 * picked up before another library call replaces them.
 */
#include "git/remote.hpp"

#include <git2.h>
#include "platform/git2_on_use.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "git/credentials.hpp"
#include "git/error.hpp"
#include "git/handles.hpp"
#include "git/repo.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace git {

namespace {

// Each credential kind is offered at most this often within one operation, so
// a refused password or agent key ends the operation instead of looping.
constexpr int kMaxOffersPerKind = 2;

// libgit2 asks again after a server refuses what was offered, so the counters in the state carry
// over from one call to the next. The password route comes first; when it yields nothing, the same
// call goes on to the SSH agent if `allowed` has that bit too.
int credentials_handler(git_credential** out, const char* url, const char* username_from_url, unsigned int allowed,
                        void* payload) {
  // remote_callbacks stores a CredentialState as the payload, and this cast relies on it; both
  // callbacks make the same assumption.
  auto& state = *static_cast<CredentialState*>(payload);
  std::string_view u = url ? url : "";
  if ((allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) && state.userpass_offers < kMaxOffersPerKind) {
    // Counted before the attempt, so a URL that does not parse or a helper without an answer also
    // uses up an offer.
    ++state.userpass_offers;
    if (auto parsed = parse_credential_url(u)) {
      // The name libgit2 took from the URL replaces the parsed one before the helpers are asked,
      // so the lookup is for that user.
      if (username_from_url) parsed->username = username_from_url;
      auto settings = credential_settings(state.config, *parsed);
      if (auto pair = fill_credential(settings, *parsed, state.helper_cwd))
        if (git_credential_userpass_plaintext_new(out, pair->username.c_str(), pair->password.c_str()) == 0) return 0;
    }
  }
  if ((allowed & GIT_CREDENTIAL_SSH_KEY) && state.ssh_offers < kMaxOffersPerKind) {
    ++state.ssh_offers;
    // Without a user in the URL the agent is asked for "git", the usual login of SSH git hosts.
    if (git_credential_ssh_key_from_agent(out, username_from_url ? username_from_url : "git") == 0) return 0;
  }
  auto message = fmt::format(
      "no usable credentials for {}: configure a git credential helper (HTTPS) or add your key to ssh-agent (SSH)",
      url_without_password(u));
  // Leaves the text in libgit2's error slot, where last_failure finds it once the fetch or push
  // has returned; the code returned below makes describe_remote_error choose its authentication
  // wording.
  git_error_set_str(GIT_ERROR_CALLBACK, message.c_str());
  return GIT_EAUTH;
}

// Called for a pushed reference with the server's verdict, where a null `status` means accepted. A
// refusal is only noted, the first one winning, and 0 is returned so that the push runs to its
// end; push_current_branch looks at `rejected` afterwards.
int push_update_reference(const char* refname, const char* status, void* payload) {
  auto& state = *static_cast<CredentialState*>(payload);
  if (status && !state.rejected) state.rejected = fmt::format("push rejected: {}: {}", refname ? refname : "", status);
  return 0;
}

// The message of the failure that just happened, without class and code.
std::pair<std::string, int> last_failure(int rc) {
  // The slot belongs to the thread and the next library call may overwrite it, so the message is
  // copied into a string at once.
  const git_error* e = git_error_last();
  return {e && e->message ? e->message : "", rc};
}

// Members are destroyed in reverse order, so the configuration and the remote go before the
// repository they came from. Keep `repo` first.
struct Origin {
  Repo repo;
  std::string branch;
  Remote remote;
  Config config;
};

// Steps shared by pull and push: repository, branch, rewrite, remote, config.
util::Result<Origin> open_origin(const std::string& folder) {
  Origin o;
  o.repo = TRY(open_repo(folder));
  o.branch = TRY(current_branch(o.repo.get()));
  auto rewrite = TRY(rewrite_origin_urls(o.repo.get()));
  git_remote* raw_remote = nullptr;
  // Any lookup failure gets the "no origin remote" prefix, with libgit2's own reason after it.
  if (int rc = git_remote_lookup(&raw_remote, o.repo.get(), "origin"); rc != 0)
    return util::fail("no origin remote: " + error_text(rc));
  o.remote.reset(raw_remote);
  // Must follow the lookup, as the URLs are set on this remote object; an empty optional keeps the
  // configured URL.
  if (rewrite.url) git_remote_set_instance_url(o.remote.get(), rewrite.url->c_str());
  if (rewrite.pushurl) git_remote_set_instance_pushurl(o.remote.get(), rewrite.pushurl->c_str());
  git_config* raw_config = nullptr;
  if (int rc = git_repository_config(&raw_config, o.repo.get()); rc != 0) return util::fail(error_text(rc));
  o.config.reset(raw_config);
  return o;
}

// The working tree, or the git directory for a bare repository, where libgit2 returns null for the
// working tree.
std::filesystem::path helper_cwd(git_repository* repo) {
  if (const char* w = git_repository_workdir(repo)) return w;
  return git_repository_path(repo);
}

// Paths the fast-forward would change that hold local work, in status order.
std::vector<std::string> files_in_the_way(git_repository* repo, const git_oid& target) {
  std::vector<std::string> out;
  Tree head = head_tree(repo);
  // An empty answer also stands for "could not tell", here and at the other early returns;
  // pull_fast_forward then reports the checkout's own error instead of a list of files.
  if (!head) return out;
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo, &target) != 0) return out;
  Commit commit(raw_commit);
  git_tree* raw_target_tree = nullptr;
  if (git_commit_tree(&raw_target_tree, commit.get()) != 0) return out;
  Tree target_tree(raw_target_tree);
  git_diff* raw_diff = nullptr;
  if (git_diff_tree_to_tree(&raw_diff, repo, head.get(), target_tree.get(), nullptr) != 0) return out;
  Diff diff(raw_diff);
  // Paths that differ between HEAD's tree and the target's. A file modified in place has the same
  // path on both sides, which the set folds into one.
  std::set<std::string> changed;
  auto file_cb = [](const git_diff_delta* d, float, void* payload) -> int {
    auto& set = *static_cast<std::set<std::string>*>(payload);
    if (d->old_file.path) set.insert(d->old_file.path);
    if (d->new_file.path) set.insert(d->new_file.path);
    return 0;
  };
  if (git_diff_foreach(diff.get(), file_cb, nullptr, nullptr, nullptr, &changed) != 0) return out;
  git_status_options opts;
  git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION);
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Untracked folders are entered, because a folder reported as "dir/" would not match a changed
  // path such as "dir/file".
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* raw_list = nullptr;
  if (git_status_list_new(&raw_list, repo, &opts) != 0) return out;
  StatusList list(raw_list);
  for (std::size_t i = 0, n = git_status_list_entrycount(list.get()); i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    // An entry can have a staged half, an unstaged half or both; the staged one is preferred, and
    // its old path is the name HEAD knows, which is what the tree diff holds.
    const git_diff_delta* d = e->head_to_index ? e->head_to_index : e->index_to_workdir;
    if (!d) continue;
    const char* path = e->head_to_index ? d->old_file.path : d->new_file.path;
    if (!path || !util::valid_utf8(path)) continue;
    if (changed.contains(path)) out.emplace_back(path);
  }
  return out;
}

}  // namespace

// Also answers "detached HEAD" where HEAD cannot be resolved, as on a branch without commits, and
// where the branch name is not UTF-8. Callers can thus use the name as text.
util::Result<std::string> current_branch(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return util::fail("detached HEAD");
  Reference head(raw);
  if (git_reference_is_branch(head.get()) != 1) return util::fail("detached HEAD");
  const char* name = git_reference_shorthand(head.get());
  if (!name || !util::valid_utf8(name)) return util::fail("detached HEAD");
  return std::string(name);
}

std::optional<std::string> rewritten_origin_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  auto scheme = url.substr(0, sep);
  auto rest = url.substr(sep + 3);
  auto s = util::ascii_lower(scheme);
  if (s != "http" && s != "https") return std::nullopt;
  // With a query or fragment, a suffix added at the end would not land on the path.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  auto host = rest.substr(0, slash), path = rest.substr(slash + 1);
  // A path needs at least two segments: "owner/repo" and "a/b/c" qualify, "repo" alone does not.
  // One already ending in ".git" is left as it is.
  if (path.find('/') == std::string_view::npos || path.ends_with(".git")) return std::nullopt;
  // The scheme keeps the case it was written in; the lower-case copy served the comparison only.
  return fmt::format("{}://{}/{}.git", scheme, host, path);
}

util::Result<OriginUrlRewrite> rewrite_origin_urls(git_repository* repo) {
  git_config* raw = nullptr;
  if (int rc = git_repository_config(&raw, repo); rc != 0) return util::fail(error_text(rc));
  Config config(raw);
  OriginUrlRewrite out;
  // A key that is not set, or whose URL needs no change, leaves its slot empty.
  for (auto [key, slot] : {std::pair{"remote.origin.url", &out.url}, std::pair{"remote.origin.pushurl", &out.pushurl}}) {
    git_buf value = GIT_BUF_INIT;
    if (git_config_get_string_buf(&value, config.get(), key) == 0) *slot = rewritten_origin_url(value.ptr);
    git_buf_dispose(&value);
  }
  // A missing pushurl is normal but leaves an error behind; cleared here, it cannot turn up later
  // as the reason of another failure.
  git_error_clear();
  return out;
}

// `state` is stored by address and must outlive the fetch or push. The init call resets the whole
// structure, so it has to precede the assignments.
void remote_callbacks(git_remote_callbacks& callbacks, CredentialState& state, bool push) {
  git_remote_init_callbacks(&callbacks, GIT_REMOTE_CALLBACKS_VERSION);
  callbacks.credentials = credentials_handler;
  if (push) callbacks.push_update_reference = push_update_reference;
  callbacks.payload = &state;
}

// Text is searched as well as the code, since a transport may report a refused login under a
// general code: "Permission denied (publickey)" matches whatever `code` is. The search uses a
// lower-case copy, the answer quotes the original.
std::string describe_remote_error(std::string_view message, int code) {
  auto l = util::ascii_lower(message);
  if (code == GIT_EAUTH || l.find("auth") != std::string::npos || l.find("permission denied") != std::string::npos ||
      l.find("publickey") != std::string::npos || l.find("credentials") != std::string::npos)
    return fmt::format("git authentication failed: check your credentials / SSH key configuration ({})", message);
  return std::string(message);
}

util::Status pull_fast_forward(const std::string& folder) {
  auto o = TRY(open_origin(folder));
  git_repository* repo = o.repo.get();
  CredentialState state;
  // Borrowed from `o`, which therefore has to stay alive while the state is in use.
  state.config = o.config.get();
  state.helper_cwd = helper_cwd(repo);
  git_fetch_options opts;
  git_fetch_options_init(&opts, GIT_FETCH_OPTIONS_VERSION);
  remote_callbacks(opts.callbacks, state, false);
  // git_strarray wants mutable char pointers, hence the local copy, which must live until the
  // fetch returns.
  std::string spec = o.branch;
  char* specs[] = {spec.data()};
  git_strarray refspecs{specs, 1};
  if (int rc = git_remote_fetch(o.remote.get(), &refspecs, &opts, nullptr); rc != 0) {
    auto [message, code] = last_failure(rc);
    return util::fail(describe_remote_error(message, code));
  }
  git_reference* raw_fetch_head = nullptr;
  // The fetch has just written FETCH_HEAD, so it names the remote branch's commit even where no
  // tracking branch is configured.
  if (int rc = git_reference_lookup(&raw_fetch_head, repo, "FETCH_HEAD"); rc != 0) return fail_rc(rc);
  Reference fetch_head(raw_fetch_head);
  git_annotated_commit* raw_annotated = nullptr;
  if (int rc = git_annotated_commit_from_ref(&raw_annotated, repo, fetch_head.get()); rc != 0) return fail_rc(rc);
  AnnotatedCommit annotated(raw_annotated);
  git_merge_analysis_t analysis;
  git_merge_preference_t preference;
  const git_annotated_commit* heads[] = {annotated.get()};
  if (int rc = git_merge_analysis(&analysis, &preference, repo, heads, 1); rc != 0) return fail_rc(rc);
  // Also the case when the local branch is ahead of the remote: there is nothing to bring in.
  if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) return {};
  if (!(analysis & GIT_MERGE_ANALYSIS_FASTFORWARD)) return util::fail("pull requires a merge; not supported in v1");

  // Points into `annotated`, which must stay alive until the branch has moved.
  const git_oid* target = git_annotated_commit_id(annotated.get());
  git_reference* raw_branch = nullptr;
  if (int rc = git_reference_lookup(&raw_branch, repo, ("refs/heads/" + o.branch).c_str()); rc != 0) return fail_rc(rc);
  Reference branch(raw_branch);
  git_commit* raw_commit = nullptr;
  if (int rc = git_commit_lookup(&raw_commit, repo, target); rc != 0) return fail_rc(rc);
  Commit commit(raw_commit);
  git_checkout_options checkout;
  git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION);
  checkout.checkout_strategy = GIT_CHECKOUT_SAFE;
  // Runs while HEAD still names the old commit, because the safe strategy compares the files with
  // HEAD to recognise local changes. If it refuses, the branch has not moved.
  if (int rc = git_checkout_tree(repo, reinterpret_cast<git_object*>(commit.get()), &checkout); rc != 0) {
    // Taken before files_in_the_way, whose library calls may replace the error.
    std::string text = error_text(rc);
    auto in_the_way = files_in_the_way(repo, *target);
    if (in_the_way.empty()) return util::fail("fast-forward checkout failed: " + text);
    return util::fail(fmt::format("pull would overwrite uncommitted changes in: {}", fmt::join(in_the_way, ", ")));
  }
  git_reference* raw_moved = nullptr;
  if (int rc = git_reference_set_target(&raw_moved, branch.get(), target, "fast-forward"); rc != 0) return fail_rc(rc);
  git_reference_free(raw_moved);
  return {};
}

util::Status push_current_branch(const std::string& folder) {
  auto o = TRY(open_origin(folder));
  CredentialState state;
  state.config = o.config.get();
  state.helper_cwd = helper_cwd(o.repo.get());
  git_push_options opts;
  git_push_options_init(&opts, GIT_PUSH_OPTIONS_VERSION);
  remote_callbacks(opts.callbacks, state, true);
  // For "main" this is "refs/heads/main:refs/heads/main". There is no leading "+", so the push is
  // not forced.
  std::string spec = fmt::format("refs/heads/{0}:refs/heads/{0}", o.branch);
  char* specs[] = {spec.data()};
  git_strarray refspecs{specs, 1};
  if (int rc = git_remote_push(o.remote.get(), &refspecs, &opts); rc != 0) {
    auto [message, code] = last_failure(rc);
    return util::fail(describe_remote_error(message, code));
  }
  // git_remote_push can return 0 although the server refused the reference; only the callback's
  // note tells.
  if (state.rejected) return util::fail(*state.rejected);
  return {};
}

}  // namespace git
