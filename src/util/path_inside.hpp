// Whether a path lies inside a root, judged on its names alone: no link is
// followed and nothing is read from the disk, so a caller that needs links or
// ".." resolved resolves both paths first.
#pragma once
#include <filesystem>
#include <optional>

namespace util {

// How a "." name counts: as a name like any other, or as nothing at all.
enum class DotNames { Compared, Skipped };

// The names of `path` that follow `root`'s, when `root`'s names stand at the
// start of `path`'s, compared byte for byte: /a/b holds /a/b/c but not /a/bc.
// A path equal to its root is inside it, with nothing after. The empty name a
// trailing separator leaves counts as nothing on either side; ".." is compared
// as a name. A relative path lies only inside a relative root, and an empty
// root holds every path.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& root,
                                                DotNames dots = DotNames::Compared);
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& root,
                 DotNames dots = DotNames::Compared);

}  // namespace util
