// Reading a whole file that may legitimately be missing.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace util {

// The file's bytes; none when it does not exist; "read {path}: {error}" for any
// other failure (a folder in its place, no permission, an I/O error).
Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path);

}  // namespace util
