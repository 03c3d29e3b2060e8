// The steps of removing a session's files, shared by the deletion and the
// agents' own removal rules: each a failure value, a path already gone counted
// as removed where the step says so.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>

#include "util/result.hpp"

namespace history::removal {

std::string text(const std::filesystem::path& path);
util::Status removal_failed(const std::filesystem::path& path, std::error_code ec);
// remove(3): a file, a link (never its target) or an empty folder; not found is done.
util::Status remove_file(const std::filesystem::path& path);
// A folder with everything in it. Links inside are removed, never followed;
// not found is done unless `must_exist`.
util::Status remove_tree(const std::filesystem::path& path, bool must_exist = false);
bool is_file(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);
// Gone as far as a scan could tell (links followed): nothing there to find again.
bool absent(const std::filesystem::path& path);
// A refusal to touch a transcript: logged, and a failure that keeps the rows,
// since the transcript left on disk would bring the session back at the next
// scan. A transcript that is already gone leaves nothing to bring back.
util::Status refuse(const std::string& line, const std::filesystem::path& transcript);

}  // namespace history::removal
