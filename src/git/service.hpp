// The bodies of the five read-only git commands, for the desktop dispatcher and
// the remote one alike: each admits its paths through the path guard first and
// then works on the path the guard answers. They block; callers run them on the
// runtime's blocking pool.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "git/status.hpp"
#include "git/tree.hpp"

namespace db { class Db; }

namespace git {

// files::ensure_allowed_path over the application database.
Admit path_guard(std::shared_ptr<db::Db> db);

util::Result<GitStatus> git_status(const Admit& admit, const std::string& path);
std::vector<RepositorySummary> git_repository_summaries(const Admit& admit, const std::vector<std::string>& paths);
ColorMap git_file_colors(const Admit& admit, const std::string& path, const std::vector<std::string>& files);
GitTreeStatus git_tree_status(const Admit& admit, const std::vector<GitTreeLevel>& levels);
util::Result<std::string> git_diff(const Admit& admit, const std::string& path, const std::string& file, bool staged);

}  // namespace git
