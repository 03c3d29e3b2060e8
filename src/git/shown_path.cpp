/*
 * Maps a path as the front end saw it back to the bytes of a changed file. The changed rows are
 * turned into the same lossy text and compared with what was sent; a single match gives the path,
 * several give an error naming the folder.
 */
#include "git/shown_path.hpp"

#include <git2.h>
#include "platform/git2_on_use.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "git/status.hpp"
#include "util/utf8.hpp"

namespace git {

namespace {

// Empty names are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty name.
std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> names;
  for (std::size_t at = 0;;) {
    const auto slash = path.find('/', at);
    names.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) return names;
    at = slash + 1;
  }
}

// The working-tree folder (as text) holding the first name at which the
// paths part.
std::string folder_where_parted(git_repository* repo, const std::vector<std::string_view>& paths) {
  // `paths` must not be empty, as split.front() is read below.
  std::vector<std::vector<std::string_view>> split;
  for (auto p : paths) split.push_back(path_names(p));
  std::string folder = git_repository_workdir(repo) ? git_repository_workdir(repo) : "";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  for (std::size_t k = 0;; ++k) {
    const auto& first = split.front();
    // A path's last name never counts as shared, so "a/b/x" and "a/b/y" stop at "a/b".
    const bool shared = std::all_of(split.begin(), split.end(), [&](const auto& names) {
      return k + 1 < names.size() && k + 1 < first.size() && names[k] == first[k];
    });
    if (!shared) return util::lossy_utf8(folder);
    folder += "/";
    folder += first[k];
  }
}

}  // namespace

util::Result<std::string> changed_path_shown_as(git_repository* repo, const std::string& shown) {
  if (shown.find("\xEF\xBF\xBD") == std::string::npos) return shown;
  StatusCache cache(true);
  const auto* rows = cached_statuses(cache, repo);
  if (!rows) return shown;
  // These views point into the rows held by `cache`.
  std::vector<std::string_view> matches;
  for (const auto& row : *rows) {
    // An exact match wins even after lossy ones were collected.
    if (row.path == shown) return shown;
    if (!util::valid_utf8(row.path) && util::lossy_utf8(row.path) == shown &&
        std::find(matches.begin(), matches.end(), row.path) == matches.end())
      matches.push_back(row.path);
  }
  if (matches.empty()) return shown;
  if (matches.size() == 1) return std::string(matches.front());
  return util::fail("a name in " + folder_where_parted(repo, matches) + " is not valid UTF-8");
}

}  // namespace git
