// Names that are not UTF-8. Listings show them with U+FFFD in place of the
// bytes that are not text, and the front end can only send back what it was
// shown, which names no file. A command that needs an existing item tells the
// user why it is not found, rather than that it does not exist.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace db { class Db; }

namespace files {

// When `path` (as sent) names nothing because one of its names carries U+FFFD
// and the folder above that name holds an entry shown as the same text: the
// failure "a name in {folder} is not valid UTF-8". Only a folder under one of
// `roots` is named, so nothing outside them is told; nothing otherwise.
std::optional<std::string> lossy_name_failure(std::string_view path, const std::vector<std::filesystem::path>& roots);

// The path guard (ensure_allowed_path, or confine_path for a command that
// resolves the nearest existing folder) for a command whose item must exist,
// or that creates it (a name shown as text would make a second file beside
// the one listed): the guard's answer, unless the item is missing and
// lossy_name_failure explains why.
util::Result<std::filesystem::path> admit_listed(std::string_view path, db::Db& db);
util::Result<std::filesystem::path> admit_listed(std::string_view path, const std::vector<std::filesystem::path>& roots);
util::Result<std::filesystem::path> confine_listed(std::string_view path, db::Db& db);

}  // namespace files
