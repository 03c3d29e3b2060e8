/*
 * Maps a file's canonical path to a shared mutex and hands back a guard that holds it, so
 * different spellings of one path meet at the same mutex.
 */
#include "platform/file_lock.hpp"

#include <map>
#include <string>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::mutex g_table_mutex;
// Entries stay for the life of the process: a few files at most ever get one.
std::map<std::string, std::shared_ptr<std::mutex>>& table() {
  static std::map<std::string, std::shared_ptr<std::mutex>> t;
  return t;
}

}  // namespace

// lock_ goes through the member mutex_, which has to be initialised first, as the parameter is
// already moved from.
FileLock::FileLock(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)), lock_(*mutex_) {}

fs::path file_lock_key(const fs::path& file) {
  std::error_code ec;
  auto absolute = fs::absolute(file, ec);
  if (ec) absolute = file;
  auto canonical = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return canonical;
}

FileLock lock_file(const fs::path& file) {
  std::shared_ptr<std::mutex> mutex;
  {
    // The table's mutex is let go before the wait on the file's own, so one busy file does not
    // hold up the others.
    std::lock_guard guard(g_table_mutex);
    auto& slot = table()[file_lock_key(file).string()];
    if (!slot) slot = std::make_shared<std::mutex>();
    mutex = slot;
  }
  return FileLock(std::move(mutex));
}

}  // namespace platform
