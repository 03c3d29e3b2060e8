/*
 * Stages, unstages and discards changes path by path, and commits what is staged. Each operation
 * opens the repository and loads its index; the three that take paths first pass them through one
 * check that also turns backslashes into slashes. Staging and unstaging change the index in memory
 * and write it once after the last path, so a failure midway leaves the index file as it was.
 * Discarding acts on the working tree at once, so paths handled before a failure stay discarded.
 */
#include "git/index.hpp"

#include <git2.h>
#include "platform/git2_on_use.hpp"
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "engine/run/child.hpp"
#include "git/diff.hpp"
#include "git/error.hpp"
#include "git/handles.hpp"
#include "git/repo.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"

namespace git {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A drive ("C:" alone or before a separator) or a network share (two
// backslashes). A name such as "a:b.txt" is an ordinary file name here.
bool drive_prefix(std::string_view p) {
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':')
    return p.size() == 2 || is_separator(p[2]);
  return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

std::string oid_hex(const git_oid* oid) {
  // One byte beyond the hex digits, for the terminating NUL that the return as a string relies on.
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, oid);
  return hex;
}

util::Result<Index> load_index(git_repository* repo) {
  git_index* raw = nullptr;
  if (int rc = git_repository_index(&raw, repo); rc != 0) return util::fail(error_text(rc));
  return Index(raw);
}

std::string os_error_text(std::error_code ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Components of an accepted path, without empty and "." ones.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A start equal to the size is still a valid substr position and gives an empty part, which is
  // dropped. "a//./b/" yields "a" and "b".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// Stage 0 is an ordinary entry; stages 1 to 3 hold the ancestor, our side and their side of a
// conflict, and any one of them may be absent.
bool unmerged(git_index* index, const char* path) {
  for (int stage = 1; stage <= 3; ++stage)
    if (git_index_get_bypath(index, path, stage)) return true;
  return false;
}

// Deletes the untracked thing at `rel` inside the working directory, never
// following a link out of it.
util::Status delete_untracked(const fs::path& workdir, const std::string& caller, const std::string& rel) {
  auto parts = components(rel);
  // checked_repo_path looks at the first component only, so "a/../b" gets as far as this and is
  // refused here.
  for (auto& part : parts)
    if (part == "..") return util::fail(fmt::format("repo path `{}` should not contain `..`", caller));
  // parts.back() below needs at least one component.
  if (parts.empty()) return {};
  fs::path parent = workdir;
  // The last component is kept out of the path to be resolved: canonical would follow a link
  // there, and the link's target would be deleted in place of the link.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  std::error_code ec;
  auto canon_root = fs::canonical(workdir, ec);
  if (ec) return util::fail(os_error_text(ec));
  auto canon_parent = fs::canonical(parent, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};  // nothing there
    return util::fail(os_error_text(ec));
  }
  // Both sides are resolved, so links in either are compared by where they really lead. With "out"
  // linking to /tmp, "out/x" has the parent /tmp and is refused.
  if (!util::path_inside(canon_parent, canon_root))
    return util::fail(fmt::format("repo path `{}` leads outside the working directory", caller));
  auto target = canon_parent / parts.back();
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return util::fail(os_error_text(std::error_code(errno, std::system_category())));
  }
  if (auto err = engine::remove_path_nofollow(target)) return util::fail(os_error_text(err));
  return {};
}

}  // namespace

// libgit2 takes C strings, which end at the first NUL: without this check a longer text would
// silently be cut to a shorter one.
util::Status no_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return util::fail(std::string(kNulInText));
  return {};
}

// Accepts a relative path and returns it with forward slashes: "src\a.txt" becomes "src/a.txt".
// The empty case goes first because path[0] is read below, and the drive test goes before the
// separator test so that a network share gets its own message. Only the first component is tested
// for "." and "..".
util::Result<std::string> checked_repo_path(std::string_view path) {
  if (path.empty()) return util::fail("repo path should not be empty");
  if (drive_prefix(path)) return util::fail(fmt::format("repo path `{}` should be relative, not a windows prefix", path));
  if (is_separator(path[0])) return util::fail(fmt::format("repo path `{}` should be relative", path));
  auto end = std::find_if(path.begin(), path.end(), is_separator);
  std::string_view first(path.begin(), end);
  if (first == ".") return util::fail(fmt::format("repo path `{}` should not start with `.`", path));
  if (first == "..") return util::fail(fmt::format("repo path `{}` should not start with `..`", path));
  if (!util::valid_utf8(path)) return util::fail("only valid unicode paths are accepted on windows");
  std::string converted(path);
  std::replace(converted.begin(), converted.end(), '\\', '/');
  TRY(no_nul(converted));
  return converted;
}

util::Status stage_paths(const std::string& folder, const std::vector<std::string>& files) {
  auto repo = TRY(open_repo(folder));
  auto index = TRY(load_index(repo.get()));
  const char* workdir = git_repository_workdir(repo.get());
  for (const auto& file : files) {
    auto rel = TRY(checked_repo_path(file));
    struct stat st {};
    // A link is staged as the link it is, even when its target is gone.
    bool present = workdir && ::lstat((fs::path(workdir) / rel).c_str(), &st) == 0;
    // libgit2 opens what it stages and reads it to the end: a FIFO would hold
    // the call for ever, a device would never end.
    if (present && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))
      return util::fail(fmt::format("{}: not a regular file", rel));
    // A path missing from the working tree is staged as a deletion, by dropping its index entry.
    int rc = present ? git_index_add_bypath(index.get(), rel.c_str()) : git_index_remove_bypath(index.get(), rel.c_str());
    if (rc != 0) return util::fail(error_text(rc));
  }
  if (int rc = git_index_write(index.get()); rc != 0) return util::fail(error_text(rc));
  return {};
}

// Puts the index entries back to what HEAD holds, leaving the working tree alone. A path that
// checked_repo_path refuses is passed over here, whereas in stage_paths it ends the call.
util::Status unstage_paths(const std::string& folder, const std::vector<std::string>& files) {
  auto repo = TRY(open_repo(folder));
  Commit head;
  {
    git_reference* ref = nullptr;
    if (git_repository_head(&ref, repo.get()) == 0) {
      Reference holder(ref);
      git_object* peeled = nullptr;
      if (git_reference_peel(&peeled, ref, GIT_OBJECT_COMMIT) == 0)
        head.reset(reinterpret_cast<git_commit*>(peeled));
    }
  }
  auto index = TRY(load_index(repo.get()));
  // Without a commit there is no earlier version to go back to, so unstaging means removing the
  // entry.
  if (!head) {
    for (const auto& file : files)
      if (auto rel = checked_repo_path(file)) git_index_remove_bypath(index.get(), rel->c_str());
  } else {
    git_tree* raw_tree = nullptr;
    if (int rc = git_commit_tree(&raw_tree, head.get()); rc != 0) return util::fail(error_text(rc));
    Tree tree(raw_tree);
    for (const auto& file : files) {
      auto rel = checked_repo_path(file);
      git_tree_entry* raw_entry = nullptr;
      if (!rel || git_tree_entry_bypath(&raw_entry, tree.get(), rel->c_str()) != 0) {
        // HEAD does not have this path, so it was newly added and leaves the index altogether.
        if (rel) git_index_remove_bypath(index.get(), rel->c_str());
        continue;
      }
      TreeEntry entry(raw_entry);
      git_index_entry ie;
      // A tree entry supplies only mode and id. The other fields, such as size and times, must be
      // zero rather than stray stack bytes, since the whole struct is copied into the index.
      std::memset(&ie, 0, sizeof ie);
      ie.mode = static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()));
      git_oid_cpy(&ie.id, git_tree_entry_id(entry.get()));
      // The converted path: the caller's text would add a second entry
      // beside the one to reset whenever it holds a backslash.
      ie.path = rel->c_str();
      if (int rc = git_index_add(index.get(), &ie); rc != 0) return util::fail(error_text(rc));
    }
  }
  if (int rc = git_index_write(index.get()); rc != 0) return util::fail(error_text(rc));
  return {};
}

// A path with a stage 0 entry is restored from the index, not from HEAD, so its staged changes
// survive. A path with no entry at all is untracked and gets deleted. The unmerged test has to
// stand between the two, because a conflicted path has no stage 0 entry and would otherwise be
// deleted as untracked.
util::Status discard_paths(const std::string& folder, const std::vector<std::string>& files) {
  auto repo = TRY(open_repo(folder));
  const char* workdir = git_repository_workdir(repo.get());
  if (!workdir) return util::fail("bare repository");
  auto index = TRY(load_index(repo.get()));
  for (const auto& file : files) {
    auto rel = TRY(checked_repo_path(file));
    if (git_index_get_bypath(index.get(), rel.c_str(), 0)) {
      git_checkout_options opts;
      git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
      opts.checkout_strategy = GIT_CHECKOUT_FORCE;
      // Borrows the buffer of rel, which must stay alive and unchanged until the checkout returns.
      char* one[] = {rel.data()};
      opts.paths = {one, 1};
      if (int rc = git_checkout_index(repo.get(), index.get(), &opts); rc != 0) return util::fail(error_text(rc));
      continue;
    }
    // A conflicted path holds the merge in progress: git refuses it too.
    if (unmerged(index.get(), rel.c_str())) return util::fail(fmt::format("path {} is unmerged", file));
    TRY(delete_untracked(workdir, file, rel));
  }
  return {};
}

// Builds the commit from the index alone: index to tree, then tree, identity and parent to commit.
// The message is trimmed and checked before the repository is opened, so an unusable one costs
// nothing.
util::Result<std::string> commit_index(const std::string& folder, std::string_view message) {
  auto text = util::trim_unicode_space(message);
  if (text.empty()) return util::fail("empty commit message");
  TRY(no_nul(text));
  auto repo = TRY(open_repo(folder));
  auto index = TRY(load_index(repo.get()));
  git_oid tree_id;
  // This fails while the index still holds conflicts, so an unresolved merge cannot be committed.
  if (int rc = git_index_write_tree(&tree_id, index.get()); rc != 0) return util::fail(error_text(rc));
  git_tree* raw_tree = nullptr;
  if (int rc = git_tree_lookup(&raw_tree, repo.get(), &tree_id); rc != 0) return util::fail(error_text(rc));
  Tree tree(raw_tree);
  git_signature* raw_sig = nullptr;
  if (int rc = git_signature_default(&raw_sig, repo.get()); rc != 0)
    return util::fail("git identity not configured (user.name/user.email): " + error_text(rc));
  Signature sig(raw_sig);
  // Stays empty when HEAD is unborn, and the new commit then becomes a root commit.
  Commit parent;
  git_reference* ref = nullptr;
  if (git_repository_head(&ref, repo.get()) == 0) {
    Reference holder(ref);
    git_object* peeled = nullptr;
    if (git_reference_peel(&peeled, ref, GIT_OBJECT_COMMIT) == 0) parent.reset(reinterpret_cast<git_commit*>(peeled));
  }
  // Holds a null when there is no parent; the count of 0 passed below keeps the library from
  // reading it.
  const git_commit* parents[] = {parent.get()};
  git_oid id;
  // Naming "HEAD" moves the current branch to the new commit, and libgit2 refuses if the branch
  // tip is no longer the given parent. The one signature serves as both author and committer.
  if (int rc = git_commit_create(&id, repo.get(), "HEAD", sig.get(), sig.get(), nullptr, text.c_str(), tree.get(),
                                 parent ? 1 : 0, parents);
      rc != 0)
    return util::fail(error_text(rc));
  return oid_hex(&id);
}

}  // namespace git
