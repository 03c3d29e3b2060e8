// One in-process lock per file, for the writers that rewrite a shared file in
// place (Codex's config.toml is edited by the maker-service save, the provider
// store and the MCP subsystem). Two spellings of the same file (a relative
// path, a link to it, a ".." detour) give the same lock.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>

namespace platform {

class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  friend FileLock lock_file(const std::filesystem::path& file);
  explicit FileLock(std::shared_ptr<std::mutex> mutex);
  std::shared_ptr<std::mutex> mutex_;  // keeps the entry alive while held
  std::unique_lock<std::mutex> lock_;
};

// The key of `file`'s lock: its canonical path, resolved as far as it exists
// (the file itself need not exist yet).
std::filesystem::path file_lock_key(const std::filesystem::path& file);

// Blocks until this process holds the lock of `file`; released when the guard goes.
// Not reentrant: a holder that asks again for the same file deadlocks.
[[nodiscard]] FileLock lock_file(const std::filesystem::path& file);

}  // namespace platform
