/*
 * File-system steps that turn error codes into failure values instead of throwing. Both removals
 * build their messages through removal_failed, while refuse relies on absent to decide whether a
 * refusal still counts as a failure.
 */
#include "history/removal.hpp"

#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace history::removal {

namespace fs = std::filesystem;
using util::Status;

std::string text(const fs::path& path) { return util::path_text(path); }

Status removal_failed(const fs::path& path, std::error_code ec) {
  return util::fail("remove " + text(path) + ": " + ec.message());
}

Status remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return removal_failed(path, ec);
  return {};
}

Status remove_tree(const fs::path& path, bool must_exist) {
  std::error_code ec;
  auto removed = fs::remove_all(path, ec);
  if (ec) return removal_failed(path, ec);
  // remove_all reports a missing path as zero entries removed and no error, so the not-found
  // failure has to be made here.
  if (must_exist && removed == 0) return removal_failed(path, std::make_error_code(std::errc::no_such_file_or_directory));
  return {};
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool absent(const fs::path& path) {
  std::error_code ec;
  // A status that cannot be read, such as one denied by permissions, is not not_found, so the path
  // counts as present and refuse keeps failing.
  return fs::status(path, ec).type() == fs::file_type::not_found;
}

Status refuse(const std::string& line, const fs::path& transcript) {
  diag::warn(diag::Component::history, "{}", line);
  if (absent(transcript)) return {};
  return util::fail(line);
}

}  // namespace history::removal
