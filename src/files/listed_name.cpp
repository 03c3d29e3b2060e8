#include "files/listed_name.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "files/guard.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"

namespace files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

bool shows_replacement(std::string_view text) { return text.find(kReplacementChar) != std::string_view::npos; }

// Whether `folder` holds an entry other than `shown` itself whose name,
// shown as text, reads `shown`.
bool holds_name_shown_as(const fs::path& folder, const std::string& shown) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return false;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view raw = e->d_name;
    if (raw != shown && util::lossy_utf8(raw) == shown) return true;
  }
  return false;
}

// The guard's answer, or why its item is missing when a name of the path
// came from a listing that could not show its bytes.
util::Result<fs::path> explain_missing(std::string_view path, const std::vector<fs::path>& roots,
                                       util::Result<fs::path> admitted) {
  if (!shows_replacement(path)) return admitted;
  if (admitted) {
    struct stat st {};
    if (::lstat(admitted->c_str(), &st) == 0 || errno != ENOENT) return admitted;
  }
  if (auto why = lossy_name_failure(path, roots)) return util::fail(*why);
  return admitted;
}

}  // namespace

std::optional<std::string> lossy_name_failure(std::string_view path, const std::vector<fs::path>& roots) {
  const std::string text = util::trim_unicode_space(path);
  if (!shows_replacement(text)) return std::nullopt;
  std::error_code ec;
  fs::path given(text);
  if (given.is_relative()) {
    given = fs::current_path(ec) / given;
    if (ec) return std::nullopt;
  }
  // Name by name the way the kernel walks it: the folder reached so far is
  // canonical, so ".." is its lexical parent and links are already followed.
  fs::path folder = given.root_path();
  for (auto it = std::next(given.begin()); it != given.end(); ++it) {
    const std::string& name = it->native();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      folder = folder.parent_path();
      continue;
    }
    const fs::path next = folder / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0) {
      folder = fs::canonical(next, ec);
      if (ec) return std::nullopt;
      continue;
    }
    if (errno != ENOENT || !shows_replacement(name) || !holds_name_shown_as(folder, name)) return std::nullopt;
    for (const auto& root : roots)
      if (util::path_inside(folder, root)) return "a name in " + util::path_text(folder) + " is not valid UTF-8";
    return std::nullopt;
  }
  return std::nullopt;
}

util::Result<fs::path> admit_listed(std::string_view path, db::Db& db) { return admit_listed(path, allowed_roots(db)); }

util::Result<fs::path> admit_listed(std::string_view path, const std::vector<fs::path>& roots) {
  return explain_missing(path, roots, ensure_allowed_path(path, roots));
}

util::Result<fs::path> confine_listed(std::string_view path, db::Db& db) {
  auto roots = allowed_roots(db);
  return explain_missing(path, roots, confine_path(path, roots));
}

}  // namespace files
