/*
 * Creates a git worktree for a branch and registers it as a workspace, reporting each stage as an
 * event. git_worktree_create enters a cancel token in a shared table under the creation's id, then
 * create_worktree validates the request, fetches what is needed, adds the checkout and registers
 * it. A cancel arrives on another thread, finds the token by id and signals it; the work looks at
 * it between steps and hands it to the long git runs. Failures travel as a message plus a kind,
 * and only the outer function turns them into the closing event and the answer.
 */
#include "git_worktree/create.hpp"

#include <fmt/format.h>

#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "git/repo.hpp"
#include "git_worktree/libgit.hpp"
#include "util/arg_record.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"
#include "workspaces/registry.hpp"

namespace git_worktree {

namespace ar = util::arg_record;
namespace sj = util::strict_json;
using ojson = nlohmann::ordered_json;

// The token is owned jointly by the table and the running creation, so either may let go of it
// first.
std::shared_ptr<CreationCancelToken> register_creation(CreationTable& table, const std::string& id) {
  auto token = std::make_shared<CreationCancelToken>();
  std::lock_guard lock(table.mutex);
  table.entries[id] = token;
  return token;
}

void unregister_creation(CreationTable& table, const std::string& id) {
  std::lock_guard lock(table.mutex);
  table.entries.erase(id);
}

// Answers whether a creation with this id was found and signalled, not whether it has stopped: the
// work ends at its next look at the token, and may already be past the last one.
bool cancel_creation(CreationTable& table, const std::string& id) {
  std::shared_ptr<CreationCancelToken> token;
  {
    std::lock_guard lock(table.mutex);
    if (table.entries.empty()) return false;
    auto it = table.entries.find(id);
    if (it == table.entries.end()) return false;
    // Copying the pointer keeps the token alive once the lock is released, even if the creation
    // unregisters meanwhile. Signalling then happens without holding up other users of the table.
    token = it->second;
  }
  // The flag is set before the waiters are woken, so whoever wakes finds it set.
  token->canceled.exchange(true);
  token->notify_waiters();
  return true;
}

sj::Read<WorktreeCreateArgs> read_create_args(const sj::Value& value) {
  WorktreeCreateArgs a;
  return ar::finished(
      ar::read_record(
          value, "WorktreeCreateArgs",
          {ar::text("repoPath", a.repo_path), ar::text("parentWorkspaceId", a.parent_workspace_id),
           ar::text("branch", a.branch), ar::text("worktreePath", a.worktree_path), ar::opt_text("baseRef", a.base_ref),
           ar::optional("prNumber", a.pr_number,
                        [](const sj::Value& v) -> sj::Read<std::optional<std::uint64_t>> {
                          // The full 64-bit range is accepted. The number is wrapped in an
                          // optional because the member is one, and a read error is passed on
                          // unchanged.
                          auto n = sj::read_uint(v, UINT64_MAX, "u64");
                          if (!n) return std::unexpected(std::move(n).error());
                          return std::optional(*n);
                        }),
           ar::opt_text("prTitle", a.pr_title), ar::opt_text("prUrl", a.pr_url),
           ar::flag("existingBranch", a.existing_branch)}),
      std::move(a));
}

// The id and stage are always written; the other members appear only when given, so a plain stage
// event has just two. The ordered type keeps them in the order set here.
ojson progress_json(const std::string& id, const std::string& stage, const std::optional<std::string>& message,
                    const std::optional<std::string>& kind, const std::optional<std::string>& error) {
  ojson j;
  j["creationId"] = id;
  j["stage"] = stage;
  util::set_if_present(j, "message", message);
  util::set_if_present(j, "errorKind", kind);
  util::set_if_present(j, "error", error);
  return j;
}

void emit_progress(app::AppState& state, const std::string& id, const std::string& stage,
                   const std::optional<std::string>& message, const std::optional<std::string>& kind,
                   const std::optional<std::string>& error) {
  // Without an emitter the events are dropped and the creation itself goes on as usual.
  if (!state.emitter) return;
  state.emitter->emit("worktree://create-progress", progress_json(id, stage, message, kind, error).dump());
}

namespace {

// Being a function-local static, the hook is constructed on first use, whatever the order of
// initialization across files. It starts empty, so callers must test it before calling.
std::function<void()>& register_hook() {
  static std::function<void()> hook;
  return hook;
}

// The link itself is examined, not its target, so a dangling symlink counts as something standing
// at the path.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

CreateFailure unknown(std::string message) { return {std::move(message), "unknown"}; }
// The message stays empty because git_worktree_create treats this kind as a normal end and never
// shows one.
CreateFailure canceled() { return {"", "canceled"}; }

}  // namespace

// Splits a ref at a known remote's name instead of at the first slash, as branch names hold
// slashes too: with a remote "origin", "origin/feature/x" gives "origin" and "feature/x". The
// branch part must not be empty, so "origin/" does not match. The first fitting name in the list
// wins. Nothing is answered for a local ref or when the remotes cannot be read.
std::optional<std::pair<std::string, std::string>> split_remote_ref(const fs::path& repo, const std::string& ref) {
  auto names = worktree_libgit::remote_names(repo.string());
  if (!names) return std::nullopt;
  for (const auto& name : *names) {
    if (!util::valid_utf8(name)) continue;
    if (ref.size() > name.size() + 1 && ref.starts_with(name) && ref[name.size()] == '/')
      return std::pair(name, ref.substr(name.size() + 1));
  }
  return std::nullopt;
}

// Resolving both paths sees through links and dots, but works only if both exist. Otherwise the
// texts are compared without trailing separators, so "/w/a/" equals "/w/a" while "/w/./a" does
// not.
bool same_path(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  auto strip = [](std::string s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
  };
  return strip(a) == strip(b);
}

bool sparse_excludes_everything(const std::string& folder) {
  return worktree_libgit::sparse_excludes_everything(folder);
}

// Undoes an add as far as it can. A folder on disk is removed by git, forced because it may hold a
// partial checkout; prune then clears records whose folder is gone. Results are ignored, as the
// caller already has an outcome to report.
void rollback_worktree(const std::string& repo, const std::string& worktree) {
  if (exists(worktree)) (void)run_git(repo, {"worktree", "remove", "--force", "--end-of-options", worktree});
  (void)run_git(repo, {"worktree", "prune"});
}

// Answers nothing on success, otherwise a failure whose kind the caller reports. Only the forward
// stages are emitted here; "failed" and "canceled" belong to git_worktree_create.
std::optional<CreateFailure> create_worktree(app::AppState& state, const CreateGuard& guard, const std::string& id,
                                             const WorktreeCreateArgs& a, CreationCancelToken& token) {
  emit_progress(state, id, "validate");
  // Only a folder under the registered workspaces is worked in, and the
  // resolved path it answers is the one every git run uses.
  auto admitted = guard.repo(a.repo_path);
  if (!admitted) return CreateFailure{admitted.error(), "not_a_repo"};
  const std::string repo_dir = admitted->string();
  if (!git::open_repo(repo_dir)) return CreateFailure{fmt::format("{} is not a git repository", a.repo_path), "not_a_repo"};
  // The checkout is written, and then registered as a workspace, only where
  // the roots admit it: git creates the missing folders of exactly this path.
  auto target = guard.worktree(a.worktree_path);
  if (!target) return CreateFailure{target.error(), "invalid_args"};
  const std::string worktree = target->string();

  // Git's own rules judge the name before it is used further. They refuse a colon, for one, which
  // keeps the fetch refspec below a single source and destination.
  auto check = run_git(repo_dir, {"check-ref-format", "--branch", a.branch});
  // Two layers of failure recur below: an empty result means the run itself failed, while a
  // nonzero status is git's answer.
  if (!check) return unknown(check.error());
  if (check->status != 0) return CreateFailure{fmt::format("invalid branch name: {}", a.branch), "invalid_branch"};

  // The caller's claim about the branch must match the repository both ways. For a pull request
  // without existingBranch this also means the forced fetch below creates the branch and does not
  // overwrite one.
  bool branch_exists = worktree_libgit::local_branch_exists(repo_dir, a.branch);
  if (a.existing_branch && !branch_exists)
    return CreateFailure{fmt::format("branch {} does not exist", a.branch), "branch_not_found"};
  if (!a.existing_branch && branch_exists)
    return CreateFailure{fmt::format("branch {} already exists", a.branch), "branch_exists"};

  bool reuse = false;
  if (exists(worktree)) {
    auto list = list_worktrees(repo_dir);
    if (!list) return unknown(list.error());
    for (const auto& w : *list)
      if (w.branch == a.branch && same_path(w.path, worktree)) reuse = true;
    if (!reuse) return CreateFailure{fmt::format("{} already exists", a.worktree_path), "dir_exists"};
  }

  // Git by default refuses to check a branch out twice; asking beforehand gives the failure its
  // own kind.
  if (a.existing_branch) {
    auto list = list_worktrees(repo_dir);
    if (!list) return unknown(list.error());
    for (const auto& w : *list)
      if (w.branch == a.branch)
        return CreateFailure{fmt::format("branch {} is already checked out in another worktree", a.branch),
                             "branch_checked_out"};
  }

  if (token.canceled) return canceled();

  if (a.pr_number && !reuse) {
    emit_progress(state, id, "fetch", fmt::format("pull/{}/head", *a.pr_number));
    // For number 42 and branch "fix" the refspec is "+refs/pull/42/head:refs/heads/fix", so the
    // fetch itself makes the local branch that the add then checks out.
    auto fetch = run_git(repo_dir, {"fetch", "--end-of-options", "origin",
                                    fmt::format("+refs/pull/{}/head:refs/heads/{}", *a.pr_number, a.branch)},
                         &token);
    if (!fetch) return unknown(fetch.error());
    if (fetch->canceled) return canceled();
    // The kind rests on git's English wording; any other text is reported as fetch_failed.
    if (fetch->status != 0)
      return CreateFailure{stderr_summary(fetch->stderr_text),
                           fetch->stderr_text.find("couldn't find remote ref") != std::string::npos ? "pr_not_found"
                                                                                                     : "fetch_failed"};
  } else if (!a.existing_branch && !reuse) {
    if (!a.base_ref || util::trim_unicode_space(*a.base_ref).empty())
      return CreateFailure{"base_ref is required for a new branch", "invalid_args"};
    const std::string& base = *a.base_ref;
    auto not_found = CreateFailure{fmt::format("base ref {} does not resolve", base), "base_not_found"};
    // A base named by a remote can carry an option ("origin/--upload-pack=..."):
    // neither the ref nor its branch part may start like one.
    if (base.starts_with("-")) return not_found;
    // A base such as "origin/main" is refreshed by fetching "main" from "origin"; one that names
    // no remote skips the network. A nonzero fetch status does not end the creation: rev-parse
    // below decides by what the repository holds.
    if (auto split = split_remote_ref(repo_dir, base)) {
      if (split->second.starts_with("-")) return not_found;
      emit_progress(state, id, "fetch", base);
      auto fetch = run_git(repo_dir, {"fetch", "--end-of-options", split->first, split->second}, &token);
      if (!fetch) return unknown(fetch.error());
      if (fetch->canceled) return canceled();
    }
    // The "^{commit}" suffix peels an annotated tag to its commit and refuses a base that names a
    // tree or blob.
    auto verify = run_git(repo_dir, {"rev-parse", "--verify", "--end-of-options", base + "^{commit}"});
    if (!verify) return unknown(verify.error());
    if (verify->status != 0) return not_found;
  }

  if (token.canceled) return canceled();

  if (!reuse) {
    emit_progress(state, id, "add", a.branch);
    std::vector<std::string> args;
    // An existing or fetched branch is checked out by name. Otherwise -b creates it from the base,
    // and --no-track keeps a base like "origin/main" from becoming its upstream. Reading base_ref
    // there relies on the blank check above having returned early.
    if (a.existing_branch || a.pr_number)
      args = {"worktree", "add", "--end-of-options", worktree, a.branch};
    else
      args = {"worktree", "add", "--no-track", "-b", a.branch, "--end-of-options", worktree, *a.base_ref};
    auto add = run_git(repo_dir, args, &token);
    if (!add) return unknown(add.error());
    // A stopped add can leave a half-written folder and its record, so both are rolled back before
    // answering, as they are for a failed one.
    if (add->canceled) {
      rollback_worktree(repo_dir, worktree);
      return canceled();
    }
    if (add->status != 0) {
      rollback_worktree(repo_dir, worktree);
      return CreateFailure{stderr_summary(add->stderr_text),
                           add->stderr_text.find("already checked out") != std::string::npos ? "branch_checked_out"
                                                                                               : "add_failed"};
    }
    // Lets a plain push create the upstream that --no-track left out. It is written only where no
    // value is found, so a user's "false" stands, and failing to write it does not fail the
    // creation.
    auto get = run_git(repo_dir, {"config", "--get", "push.autoSetupRemote"});
    if (!get || get->status != 0 || util::trim_unicode_space(get->stdout_text).empty())
      (void)run_git(repo_dir, {"config", "push.autoSetupRemote", "true"});
  }

  // Looked at only now because git can report a successful add that left no files in the folder.
  if (sparse_excludes_everything(worktree)) {
    if (!reuse) rollback_worktree(repo_dir, worktree);
    return CreateFailure{
        fmt::format("{} checked out no files: the repository's sparse-checkout rules exclude every path",
                    a.worktree_path),
        "sparse_checkout_empty"};
  }

  // The hook runs with the checkout in place and just before the last look at the token, so a test
  // can cancel at exactly this point.
  if (auto& hook = register_hook()) hook();
  if (token.canceled) return canceled();

  emit_progress(state, id, "register");
  ojson inner;
  inner["branch"] = a.branch;
  util::set_if_present(inner, "baseRef", a.base_ref);
  util::set_if_present(inner, "prNumber", a.pr_number);
  util::set_if_present(inner, "prTitle", a.pr_title);
  util::set_if_present(inner, "prUrl", a.pr_url);
  // The details are nested under one key, as in {"worktree": {"branch": "fix", "prNumber": 42}},
  // with absent fields left out.
  ojson meta;
  meta["worktree"] = std::move(inner);
  auto registered = history::upsert_workspace(state, worktree, &meta, std::string("worktree"),
                                              a.parent_workspace_id);
  if (!registered) return CreateFailure{registered.error(), "register_failed"};
  emit_progress(state, id, "done");
  return std::nullopt;
}

util::Status git_worktree_create(app::AppState& state, const CreateGuard& guard, const std::string& creation_id,
                                 const WorktreeCreateArgs& args) {
  // The trimmed id is used for the table and for the events, so " c1 " runs as "c1". An id that is
  // blank ends here, before any event is sent.
  std::string id = util::trim_unicode_space(creation_id);
  if (id.empty()) return util::fail("empty creation_id");
  if (!state.worktree_creations) return util::fail("worktree creations are not available");
  auto& table = *state.worktree_creations;
  // Registered before the first step so that a cancel can find it from the start, and removed once
  // the work has ended, after which a cancel answers false.
  auto token = register_creation(table, id);
  auto failure = create_worktree(state, guard, id, args, *token);
  unregister_creation(table, id);
  if (!failure) return {};
  // A cancelled creation is not an error to the caller: the event tells of it and the command
  // succeeds.
  if (failure->kind == "canceled") {
    emit_progress(state, id, "canceled");
    return {};
  }
  // The kind travels only in the event; the command's own error holds just the message.
  emit_progress(state, id, "failed", std::nullopt, failure->kind, failure->message);
  return util::fail(failure->message);
}

namespace testing {
// Passing an empty function takes the hook out again.
void set_before_register_hook(std::function<void()> hook) { register_hook() = std::move(hook); }
}  // namespace testing

}  // namespace git_worktree
