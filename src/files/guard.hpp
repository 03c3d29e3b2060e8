// The path guard: every file operation the front end (or a remote browser) asks
// for is confined to the registered workspaces, the granted roots and the
// pasted-images folder. Callers continue with the path the guard answers, never
// with the text they were given.
#pragma once
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace db { class Db; }

namespace files {

namespace fs = std::filesystem;

// The roots a path may lie under, resolved, built afresh from the database on
// every call: workspace paths, granted roots (oldest first), the pasted-images
// folder. A table that cannot be read and a root that does not resolve
// contribute nothing.
std::vector<fs::path> allowed_roots(db::Db& db);

// Where a write to `path` lands once every link on the way is followed; a
// missing part is taken as it stands (it would be created there).
fs::path landing_place(fs::path path);
// True when a write to `path` lands inside the canonical `workspace`: a cloned
// repository may ship a configuration folder or file as a link to anywhere.
bool lands_within_workspace(const fs::path& path, const fs::path& workspace);

// The trimmed text resolved (files::resolve_path) and admitted when it lies
// under one of allowed_roots: answers the resolved path. Failures: "empty path",
// the resolver's own text, "path is outside the registered workspaces: {text}"
// with the trimmed text as sent.
util::Result<fs::path> ensure_allowed_path(std::string_view path, db::Db& db);
// The same admission against a root set the caller read once (allowed_roots),
// for a command that tests more paths than its starting one.
util::Result<fs::path> ensure_allowed_path(std::string_view path, const std::vector<fs::path>& roots);

// For a path a command may find missing, or is about to create: judged by
// where it leads (files::resolve_nearest), so a name below a missing folder is
// judged by its nearest existing ancestor and ".." cannot climb through a
// folder that is not there yet. Answers the resolved path, on which the command
// goes on. Every failure but "empty path" is the refusal text of
// ensure_allowed_path, the same whether the path exists or not, so the answer
// tells nothing of what lies outside the roots.
util::Result<fs::path> confine_path(std::string_view path, db::Db& db);
util::Result<fs::path> confine_path(std::string_view path, const std::vector<fs::path>& roots);

// The folder a grant of `path` names: the path itself when it is a folder
// (links followed), else its parent.
util::Result<fs::path> resolve_grant_dir(std::string_view path);

// Without the extended-length prefix of Windows paths; Linux has none, so the
// path comes back unchanged.
fs::path strip_verbatim_prefix(const fs::path& path);


}  // namespace files
