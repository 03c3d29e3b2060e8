/*
 * Works out a word for file-tree names from git's status rows, and collects repository summaries
 * for the expanded levels. For one folder, the status rows colour the files and the folders above
 * them, and then names that are repository roots are overwritten. The collecting functions pass
 * each level's path through admit first and work on the path it returns, with one StatusCache
 * shared across the levels. The JSON functions read the levels in and write the results out.
 */
#include "git/tree.hpp"

#include <git2.h>
#include "platform/git2_on_use.hpp"

#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/path_inside.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace git {

namespace {

namespace sj = util::strict_json;

void colour(ColorMap& colors, const std::string& name, const std::string& word) { colors[name] = word; }

// Replaces every backslash as plain text; on Linux that also changes a real
// file name that contains one.
std::string forward_slashes(std::string text) {
  for (auto& c : text)
    if (c == '\\') c = '/';
  return text;
}

// Both paths are made canonical first, so a folder reached through a symbolic link can still be
// compared with the working directory. Where either cannot be resolved, or path_below has no
// answer, the caller adds no colours from the status.
std::optional<std::string> folder_prefix(const std::filesystem::path& folder, const char* workdir) {
  std::error_code ec;
  auto canonical_folder = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  auto canonical_workdir = std::filesystem::canonical(workdir, ec);
  if (ec) return std::nullopt;
  auto below = util::path_below(canonical_folder, canonical_workdir);
  if (!below) return std::nullopt;
  return forward_slashes(below->string());
}

void colour_from_status(const std::filesystem::path& folder, const std::unordered_set<std::string>& wanted,
                        StatusCache& cache, ColorMap& colors) {
  auto repo = open_repo(folder.string());
  if (!repo) return;
  const char* workdir = git_repository_workdir(repo->get());
  if (!workdir) return;
  auto prefix = folder_prefix(folder, workdir);
  if (!prefix) return;
  const auto* rows = cached_statuses(cache, repo->get());
  if (!rows) return;
  for (const auto& row : *rows) {
    std::string_view name = row.path;
    // A row for a whole folder, such as "new/", has to match the listed name "new".
    if (name.ends_with('/')) name.remove_suffix(1);
    if (!prefix->empty()) {
      // With the prefix "src", "src/a/b.txt" goes on as "a/b.txt", while "srcs/x" is skipped for
      // want of the slash. The size test comes first and keeps the index in range.
      if (name.size() <= prefix->size() || !name.starts_with(*prefix) || name[prefix->size()] != '/') continue;
      name.remove_prefix(prefix->size() + 1);
    }
    // Either new bit decides, so a file added to the index and edited since still counts as
    // untracked; any other row, a deletion included, gives "modified".
    const std::string word = row.bits & (GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_NEW) ? "untracked" : "modified";
    // The rows keep their bytes; the tree was listed with names shown as text.
    std::string key = util::lossy_utf8(name);
    if (wanted.contains(key)) colour(colors, key, word);
    // Carries the word up to the folders above: "a/b/c.txt" tries "a/b", then "a".
    for (auto slash = name.rfind('/'); slash != std::string_view::npos && slash > 0; slash = name.rfind('/')) {
      name = name.substr(0, slash);
      key = util::lossy_utf8(name);
      if (!wanted.contains(key)) continue;
      auto it = colors.find(key);
      // "modified" wins whatever the order of the rows: an untracked file leaves such a folder
      // alone, while a modified file repaints an untracked one.
      if (it != colors.end() && it->second == "modified") continue;
      colour(colors, key, word);
    }
  }
}

// A name of the folder's own entries: relative, without "..". Anything else
// would let a caller probe folders the path guard never admitted.
bool stays_inside(const std::string& name) {
  std::filesystem::path p(name);
  if (p.has_root_path()) return false;
  // Compared by whole components, so "a..b" passes and "a/../b" does not.
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

}  // namespace

nlohmann::ordered_json to_json(const ColorMap& colors) {
  // Starting from an object makes an empty map come out as {} rather than null.
  auto j = nlohmann::ordered_json::object();
  for (const auto& [name, word] : colors) j[name] = word;
  return j;
}

nlohmann::ordered_json to_json(const GitTreeStatus& status) {
  nlohmann::ordered_json j;
  j["repositories"] = to_json(status.repositories);
  auto colors = nlohmann::ordered_json::object();
  for (const auto& [path, map] : status.file_colors) colors[path] = to_json(map);
  j["fileColors"] = std::move(colors);
  return j;
}

util::strict_json::Read<GitTreeLevel> read_tree_level(const util::strict_json::Value& v) {
  static const sj::FieldTable table{"path", "files", "directories"};
  GitTreeLevel level;
  auto strings = [](const sj::Value& s) { return sj::read_list(s, sj::read_string); };
  auto seen = sj::read_fields(v, table, "struct GitTreeLevel", [&](std::size_t i, const sj::Value& f) -> sj::Read<void> {
    // The index is the field's place in the table above, so the order of names there and the tests
    // here must change together.
    if (i == 0) {
      level.path = TRY(sj::read_string(f));
    } else {
      auto list = TRY(strings(f));
      (i == 1 ? level.files : level.directories) = std::move(list);
    }
    return {};
  });
  if (!seen) return std::unexpected(std::move(seen).error());
  // The first absent field in table order is the one reported: with files and directories both
  // missing, the error names files.
  for (std::size_t i = 0; i < table.size(); ++i)
    if (!(*seen)[i]) return std::unexpected(sj::missing_field(v, table.name(i)));
  return level;
}

ColorMap folder_file_colors(const std::filesystem::path& folder, const std::vector<std::string>& names,
                            StatusCache& cache) {
  std::unordered_set<std::string> wanted(names.begin(), names.end());
  ColorMap colors;
  colour_from_status(folder, wanted, cache, colors);
  // Runs after the status colours so that "repository" replaces whatever word a row gave the same
  // name.
  for (const auto& name : names)
    if (stays_inside(name) && open_repo_root(folder / name)) colour(colors, name, "repository");
  return colors;
}

ColorMap collect_file_colors(const std::string& path, const std::vector<std::string>& files, const Admit& admit) {
  auto admitted = admit(path);
  if (!admitted) return {};
  StatusCache cache(false);
  return folder_file_colors(*admitted, files, cache);
}

GitTreeStatus collect_tree_status(const std::vector<GitTreeLevel>& levels, const Admit& admit, StatusCache& cache) {
  GitTreeStatus out;
  std::set<std::filesystem::path> visited;  // ordered component by component
  auto store = [&](const std::string& key, ColorMap map) {
    // A level path given twice takes the later map.
    for (auto& [path, existing] : out.file_colors)
      if (path == key) {
        existing = std::move(map);
        return;
      }
    out.file_colors.emplace_back(key, std::move(map));
  };
  for (const auto& level : levels) {
    auto admitted = admit(level.path);
    if (!admitted) {
      store(level.path, {});
      continue;
    }
    store(level.path, folder_file_colors(*admitted, level.files, cache));
    std::vector<std::pair<std::filesystem::path, std::string>> candidates{{*admitted, level.path}};
    // The folder is built on the admitted path, for access, and the label on the path as the
    // caller gave it.
    for (const auto& dir : level.directories)
      if (stays_inside(dir)) candidates.emplace_back(*admitted / dir, (std::filesystem::path(level.path) / dir).string());
    for (auto& [folder, label] : candidates) {
      auto key = folder.lexically_normal();
      // "/x/a/" becomes "/x/a", so both spellings share one key; "/" has no relative part and
      // stays as it is.
      if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();  // a trailing "/"
      // An expanded folder can turn up both as a directory of its parent level and as a level
      // itself. Whichever comes first is summarised, under its label, and the other is skipped.
      if (!visited.insert(std::move(key)).second) continue;
      if (auto summary = summarize_repo(folder, label, cache)) out.repositories.push_back(std::move(*summary));
    }
  }
  return out;
}

GitTreeStatus collect_tree_status(const std::vector<GitTreeLevel>& levels, const Admit& admit) {
  StatusCache cache(true);
  return collect_tree_status(levels, admit, cache);
}

}  // namespace git
