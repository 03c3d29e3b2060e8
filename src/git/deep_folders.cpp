#include "git/deep_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>
#include "platform/git2_on_use.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/handles.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace git {

namespace {

// More of them go unnamed: a generated tree may hold thousands.
constexpr std::size_t kNamedDeepFolders = 20;

struct DeepSearch {
  git_repository* repo;
  std::vector<std::string> found;
  std::size_t more = 0;
};

bool is_folder_entry(int dir, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Walks the folder open at `dir` (`rel` below the working directory, `depth`
// levels down) by descriptors, since the deep paths exceed PATH_MAX. Links
// are not followed, and the library enters neither ignored folders nor nested
// repositories, so neither does this walk.
void find_deep_folders(DeepSearch& search, int dir, const std::string& rel, std::size_t depth) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(::dup(dir)), ::closedir);
  if (!listing) return;
  while (const dirent* e = ::readdir(listing.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == ".git" || !is_folder_entry(dir, e)) continue;
    std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    if (depth + 1 == kDeepestWalkedFolder) {
      if (search.found.size() < kNamedDeepFolders) search.found.push_back(std::move(child));
      else ++search.more;
      continue;
    }
    int ignored = 0;
    if (git_ignore_path_is_ignored(&ignored, search.repo, (child + "/").c_str()) == 0 && ignored) continue;
    int fd = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstatat(fd, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) find_deep_folders(search, fd, child, depth + 1);
    ::close(fd);
  }
}

}  // namespace

bool walk_failed_too_deep() {
  const git_error* e = git_error_last();
  return e && e->message && std::string_view(e->message).starts_with("directory nesting too deep");
}

bool leave_out_deep_folders(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return false;
  // Every folder at that depth, whatever its name: the library could enter
  // none of them, and a pattern of wildcards needs no escaping of names.
  std::string rule = "/";
  for (std::size_t i = 0; i < kDeepestWalkedFolder; ++i) rule += "*/";
  if (git_ignore_add_rule(repo, rule.c_str()) != 0) return false;
  DeepSearch search{repo, {}, 0};
  int root = ::open(workdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root >= 0) {
    find_deep_folders(search, root, "", 0);
    ::close(root);
  }
  for (const auto& folder : search.found)
    diag::warn(diag::Component::git, "status leaves out a folder nested too deep for libgit2: {}",
               util::lossy_utf8(folder).c_str());
  if (search.more > 0)
    diag::warn(diag::Component::git, "status leaves out {} more folders nested too deep for libgit2", search.more);
  return true;
}

bool nested_too_deep(std::string_view path) {
  return std::size_t(std::count(path.begin(), path.end(), '/')) >= kDeepestWalkedFolder;
}

namespace {

// Runs `scan` with the repository's index replaced by a copy in memory
// without the entries nested too deep, the original put back afterwards.
// Nothing, without a scan, where there are none or the copy cannot be made.
std::optional<bool> scan_without_deep_entries(git_repository* repo, const std::function<bool(bool)>& scan) {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo) != 0) return std::nullopt;
  Index original(raw);
  git_index* raw_copy = nullptr;
  if (git_index_new(&raw_copy) != 0) return std::nullopt;
  Index copy(raw_copy);
  if (git_index_set_caps(copy.get(), git_index_caps(original.get()) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0)
    return std::nullopt;
  std::vector<std::string> left_out;
  std::size_t more = 0;
  for (std::size_t i = 0, n = git_index_entrycount(original.get()); i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(original.get(), i);
    if (!e || !e->path) continue;
    if (!nested_too_deep(e->path)) {
      if (git_index_add(copy.get(), e) != 0) return std::nullopt;
    } else if (left_out.size() < kNamedDeepFolders) {
      left_out.push_back(e->path);
    } else {
      ++more;
    }
  }
  if (left_out.empty()) return std::nullopt;
  for (const auto& file : left_out)
    diag::warn(diag::Component::git, "status leaves out a tracked file nested too deep for libgit2: {}",
               util::lossy_utf8(file).c_str());
  if (more > 0) diag::warn(diag::Component::git, "status leaves out {} more tracked files nested too deep for libgit2",
                           more);
  git_repository_set_index(repo, copy.get());
  const bool answered = scan(true);
  git_repository_set_index(repo, original.get());
  return answered;
}

}  // namespace

bool scan_leaving_out_deep_folders(git_repository* repo, const std::function<bool(bool trimmed)>& scan) {
  if (scan(false)) return true;
  if (!walk_failed_too_deep() || !leave_out_deep_folders(repo)) return false;
  if (scan(false)) return true;
  if (!walk_failed_too_deep()) return false;
  // Keeps the scan's own failure for the caller where no copy is scanned.
  const git_error* last = git_error_last();
  const int klass = last ? last->klass : GIT_ERROR_REPOSITORY;
  const std::string failure = last && last->message ? last->message : "";
  if (auto answered = scan_without_deep_entries(repo, scan)) return *answered;
  if (!failure.empty()) git_error_set_str(klass, failure.c_str());
  return false;
}

}  // namespace git
