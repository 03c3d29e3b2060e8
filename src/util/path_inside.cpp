#include "util/path_inside.hpp"

namespace util {

namespace fs = std::filesystem;

namespace {

bool counted_name(const fs::path& name, DotNames dots) {
  return !name.empty() && !(dots == DotNames::Skipped && name.native() == ".");
}

// Moves to the next name that counts, stopping at the end and never past it.
void skip_uncounted(fs::path::iterator& at, const fs::path::iterator& end, DotNames dots) {
  while (at != end && !counted_name(*at, dots)) ++at;
}

// Where `path`'s names go on past `root`'s, or none when `root`'s do not lead them.
std::optional<fs::path::iterator> past_root(const fs::path& path, const fs::path& root, DotNames dots) {
  auto p = path.begin();
  const auto path_end = path.end();
  auto r = root.begin();
  const auto root_end = root.end();
  for (;;) {
    skip_uncounted(r, root_end, dots);
    skip_uncounted(p, path_end, dots);
    if (r == root_end) return p;
    if (p == path_end || p->native() != r->native()) return std::nullopt;
    ++r;
    ++p;
  }
}

}  // namespace

std::optional<fs::path> path_below(const fs::path& path, const fs::path& root, DotNames dots) {
  auto at = past_root(path, root, dots);
  if (!at) return std::nullopt;
  fs::path rest;
  for (auto p = *at; p != path.end(); ++p)
    if (counted_name(*p, dots)) rest /= *p;
  return rest;
}

bool path_inside(const fs::path& path, const fs::path& root, DotNames dots) {
  return past_root(path, root, dots).has_value();
}

}  // namespace util
