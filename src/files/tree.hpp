// The file tree of a workspace: list one folder, create, write, rename, trash,
// duplicate and paste. Every path given passes the guard first; the work is
// done on the path the guard answers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace db { class Db; }

namespace files {

namespace fs = std::filesystem;

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a folder, and not a link to one
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};

struct FileOpResult {
  std::string path;
  bool is_dir = false;
};

util::Result<std::vector<DirEntry>> list_dir(db::Db& db, std::string_view path);
util::Status create_dir(db::Db& db, std::string_view path);
util::Status create_file(db::Db& db, std::string_view path);
util::Status write_file(db::Db& db, std::string_view path, std::string_view content);
util::Status rename_item(db::Db& db, std::string_view from, std::string_view to);
util::Status trash_item(db::Db& db, std::string_view path);
util::Result<FileOpResult> duplicate_item(db::Db& db, std::string_view path);
util::Result<FileOpResult> paste_item(db::Db& db, std::string_view source, std::string_view target_dir);

// "notes copy.txt", "notes copy 1.txt", ...; "photos.old copy" for a folder.
util::Result<std::string> copy_name(const fs::path& source, bool is_dir, unsigned n);
// Chooses the first free name in `target` (the plain name first when asked) and
// copies there; answers the destination.
util::Result<fs::path> copy_into_free_name(const fs::path& source, bool is_dir, const fs::path& target,
                                           bool try_plain);
// Copies a folder tree; the first failure ends it and leaves what was copied.
util::Status copy_dir_recursive(const fs::path& source, const fs::path& destination);

}  // namespace files
