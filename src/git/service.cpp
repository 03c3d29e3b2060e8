#include "git/service.hpp"

#include "files/guard.hpp"
#include "git/diff.hpp"

namespace git {

Admit path_guard(std::shared_ptr<db::Db> db) {
  return [db = std::move(db)](const std::string& path) -> util::Result<std::filesystem::path> {
    if (!db) return util::fail("database is not open");
    return files::ensure_allowed_path(path, *db);
  };
}

util::Result<GitStatus> git_status(const Admit& admit, const std::string& path) {
  auto admitted = TRY(admit(path));
  return read_status(admitted.string());
}

std::vector<RepositorySummary> git_repository_summaries(const Admit& admit, const std::vector<std::string>& paths) {
  return collect_repository_summaries(paths, admit);
}

ColorMap git_file_colors(const Admit& admit, const std::string& path, const std::vector<std::string>& files) {
  return collect_file_colors(path, files, admit);
}

GitTreeStatus git_tree_status(const Admit& admit, const std::vector<GitTreeLevel>& levels) {
  return collect_tree_status(levels, admit);
}

util::Result<std::string> git_diff(const Admit& admit, const std::string& path, const std::string& file, bool staged) {
  auto admitted = TRY(admit(path));
  return collect_diff(admitted.string(), file, staged);
}

}  // namespace git
