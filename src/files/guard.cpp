#include "files/guard.hpp"

#include <string>
#include <system_error>

#include "core/paths.hpp"
#include "db/db.hpp"
#include "files/resolve_path.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"

namespace files {

namespace {

// The engine keeps pasted images in this folder of the application home; the
// guard names it from the application paths, since subsystems do not reach
// into each other.
fs::path pasted_images_dir() { return paths::app_home_dir() / "pasted-images"; }

void add_resolved(std::vector<fs::path>& roots, const util::Result<std::vector<std::string>>& texts) {
  if (!texts) return;
  for (const auto& text : *texts)
    if (auto r = resolve_path(text)) roots.push_back(std::move(*r));
}

}  // namespace


std::vector<fs::path> allowed_roots(db::Db& db) {
  std::vector<fs::path> roots;
  // One hold of the database lock for both reads (every listing and file call
  // comes here); resolving happens outside it.
  auto texts = db.list_local_roots();
  add_resolved(roots, texts.workspaces);
  add_resolved(roots, texts.granted);
  if (auto r = resolve_path(pasted_images_dir())) roots.push_back(std::move(*r));
  return roots;
}

fs::path landing_place(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    auto parent = fs::weakly_canonical(path.parent_path(), ec);
    if (ec) parent = path.parent_path();
    path = parent / path.filename();
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::is_symlink(st)) return path;
    auto target = fs::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : parent / target;
  }
  return path;
}

bool lands_within_workspace(const fs::path& path, const fs::path& workspace) {
  std::error_code ec;
  auto root = fs::canonical(workspace, ec);
  if (ec) root = workspace;
  return util::path_inside(landing_place(path), root);
}

namespace {
// Which resolution judges the path: resolve_path, whose failures are told, or
// resolve_nearest, whose rare failures meet the refusal like any outside path.
enum class Resolution { Existing, Nearest };

// The roots are read only once the text resolved: a text that does not reaches no table.
template <class Roots>
util::Result<fs::path> admit(std::string_view path, Resolution how, Roots&& roots) {
  auto trimmed = util::trim_unicode_space(path);
  if (trimmed.empty()) return util::fail("empty path");
  auto refusal = [&] { return util::fail("path is outside the registered workspaces: " + util::lossy_utf8(trimmed)); };
  auto resolved = how == Resolution::Existing ? resolve_path(trimmed) : resolve_nearest(trimmed);
  if (!resolved) return how == Resolution::Existing ? std::move(resolved) : refusal();
  for (const auto& root : roots())
    if (util::path_inside(*resolved, root)) return resolved;
  return refusal();
}
}  // namespace

util::Result<fs::path> ensure_allowed_path(std::string_view path, db::Db& db) {
  return admit(path, Resolution::Existing, [&db] { return allowed_roots(db); });
}

util::Result<fs::path> ensure_allowed_path(std::string_view path, const std::vector<fs::path>& roots) {
  return admit(path, Resolution::Existing, [&roots]() -> const std::vector<fs::path>& { return roots; });
}

util::Result<fs::path> confine_path(std::string_view path, db::Db& db) {
  return admit(path, Resolution::Nearest, [&db] { return allowed_roots(db); });
}

util::Result<fs::path> confine_path(std::string_view path, const std::vector<fs::path>& roots) {
  return admit(path, Resolution::Nearest, [&roots]() -> const std::vector<fs::path>& { return roots; });
}

util::Result<fs::path> resolve_grant_dir(std::string_view path) {
  auto resolved = TRY(resolve_path(util::trim_unicode_space(path)));
  std::error_code ec;
  if (fs::is_directory(resolved, ec)) return strip_verbatim_prefix(resolved);
  auto parent = resolved.parent_path();
  if (parent.empty() || parent == resolved) return util::fail("cannot resolve " + util::lossy_utf8(path));
  return strip_verbatim_prefix(parent);
}

fs::path strip_verbatim_prefix(const fs::path& path) { return path; }

}  // namespace files
