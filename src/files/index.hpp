// The workspace file index for the quick-open box: every file and folder below
// a folder as a relative path, honouring ignore files unless asked not to.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace db { class Db; }

namespace files {

namespace fs = std::filesystem;

inline constexpr std::size_t kIndexLimit = 20'000;

struct FileIndexEntry {
  std::string rel;      // relative to the walked folder, "/"-separated
  bool is_dir = false;  // a folder, and not a link to one
};

// Where the user's global git excludes are looked for.
struct IgnoreEnv {
  fs::path home;
  std::optional<fs::path> xdg_config_home;  // unset or empty: ~/.config
  static IgnoreEnv from_process();
};

// `core.excludesFile` of the global git configuration (~/.gitconfig and
// $XDG_CONFIG_HOME/git/config, "~" expanded), else $XDG_CONFIG_HOME/git/ignore.
fs::path global_excludes_file(const IgnoreEnv& env);

// False for the folders the index never lists nor enters: node_modules and
// target, and __pycache__ when ignored files are wanted too.
bool index_dir_filter(std::string_view name, bool include_ignored);

// The walk below `root` (already admitted): depth first, each folder before its
// contents, entries in listing order; hidden names skipped, links listed but not
// followed; stops at `limit` entries.
std::vector<FileIndexEntry> build_file_index(const fs::path& root, bool include_ignored, const IgnoreEnv& env,
                                             std::size_t limit = kIndexLimit);

// The command's worker: the guard, then the walk with the process's own HOME.
util::Result<std::vector<FileIndexEntry>> list_file_index(db::Db& db, std::string_view path, bool include_ignored);

}  // namespace files
