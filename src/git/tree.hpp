// Colours of the file tree's entries by their git state, and the status of
// every expanded level of the tree in one pass.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "git/status.hpp"
#include "util/strict_json.hpp"

namespace git {

// name -> "modified", "untracked" or "repository"
using ColorMap = std::map<std::string, std::string>;

struct GitTreeLevel {
  std::string path;
  std::vector<std::string> files;
  std::vector<std::string> directories;
};

struct GitTreeStatus {
  std::vector<RepositorySummary> repositories;
  std::vector<std::pair<std::string, ColorMap>> file_colors;  // by level path as given, first place kept
};

nlohmann::ordered_json to_json(const ColorMap& colors);
nlohmann::ordered_json to_json(const GitTreeStatus& status);

// Reads one level strictly: `path`, `files` and `directories` are all required.
util::strict_json::Read<GitTreeLevel> read_tree_level(const util::strict_json::Value& level);

ColorMap folder_file_colors(const std::filesystem::path& folder, const std::vector<std::string>& names,
                            StatusCache& cache);

// git_file_colors: a refused folder yields an empty map.
ColorMap collect_file_colors(const std::string& path, const std::vector<std::string>& files, const Admit& admit);

// git_tree_status over one shared cache; a refused level gets an empty map and
// no summaries.
GitTreeStatus collect_tree_status(const std::vector<GitTreeLevel>& levels, const Admit& admit, StatusCache& cache);
GitTreeStatus collect_tree_status(const std::vector<GitTreeLevel>& levels, const Admit& admit);

}  // namespace git
