// A lock on a file that every process of this program honours: the desktop,
// the helpers its agents start, and desktops of other application homes that
// share a store (the user's skills hub, say). Threads of one process take
// turns on the in-process table first, because flock(2) belongs to an open
// file and two descriptors of one process would each get it.
#pragma once
#include <filesystem>

#include "platform/file_lock.hpp"
#include "platform/unique_fd.hpp"
#include "util/result.hpp"

namespace platform {

// Held while it lives; going out of scope closes the file (which drops the
// operating-system lock) and then lets the next thread of this process in.
class ProcessLock {
 public:
  ProcessLock(FileLock in_process, UniqueFd fd) : in_process_(std::move(in_process)), fd_(std::move(fd)) {}

 private:
  FileLock in_process_;  // destroyed after fd_
  UniqueFd fd_;
};

// Opens `lock_path` for locking, creating it and its folder: close-on-exec (a
// child must not keep the lock past its parent), without following a link,
// and only when it is a regular file.
util::Result<UniqueFd> open_lock_file(const std::filesystem::path& lock_path);

// Blocks until this thread holds `lock_path` against every thread and process.
// Not reentrant within a process.
util::Result<ProcessLock> lock_across_processes(const std::filesystem::path& lock_path);

// The lock of a file that is read, changed and written back whole: the file's
// path with ".lock" appended, beside it.
util::Result<ProcessLock> lock_beside(const std::filesystem::path& file);

}  // namespace platform
