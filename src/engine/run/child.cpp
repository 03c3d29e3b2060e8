/*
 * Removes staging files without following links, and moves bytes through a child's standard input
 * and standard error. Removal works relative to open folder descriptors, and both the start-up
 * sweep and the per-run clean-up go through it. Input is written by a detached-style helper thread
 * so the caller doesn't block on a full pipe; a slot kept open makes later writers wait until the
 * first payload is out. Another thread drains standard error into a shared, bounded tail whose
 * mutex guards both the bytes and the end flag.
 */
#include "engine/run/child.hpp"
#include "engine/run/adapter.hpp"

#include "util/utf8.hpp"

#include <dirent.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "platform/exit_signal.hpp"
#include "util/diag.hpp"

namespace engine {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Removes the entry `name` of the open folder `dir_fd`; folders are opened with
// O_NOFOLLOW so a link planted anywhere inside is unlinked, not followed.
std::error_code remove_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name, 0) != 0) return last_error();
    return {};
  }
  // From here the folder is addressed by descriptor. If a link took its place after the check
  // above, O_NOFOLLOW makes this open fail instead of leading elsewhere.
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // errno is saved before close, which could overwrite it.
    auto ec = last_error();
    ::close(fd);
    return ec;
  }
  std::error_code first;
  // The names are collected before anything is deleted, so removals don't disturb the folder being
  // read.
  std::vector<std::string> names;
  while (auto* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  // A failing entry doesn't stop its siblings from being removed; the first error is kept for the
  // caller. An entry that vanished in the meantime counts as removed.
  for (auto& n : names)
    if (auto ec = remove_at(::dirfd(dir), n.c_str()); ec && !first && ec != std::errc::no_such_file_or_directory)
      first = ec;
  ::closedir(dir);
  if (first) return first;
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) return last_error();
  return {};
}

}  // namespace

// Only the last component is protected from being followed; links in the parent path are resolved
// as usual. A bare file name is looked up in the current folder.
std::error_code remove_path_nofollow(const fs::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) parent = ".";
  int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return last_error();
  auto ec = remove_at(dir_fd, path.filename().c_str());
  ::close(dir_fd);
  return ec;
}

void sweep_staging_dirs(const fs::path& app_home) {
  std::vector<std::string> names;
  for (auto& id : registered_engines())
    if (auto* adapter = engine_adapter(id))
      for (auto name : adapter->staging_dirs()) names.emplace_back(name);
  for (auto& name : names) {
    auto dir = app_home / name;
    struct stat st {};
    // lstat also sees a dangling link, so that is removed too, while a folder that was never made
    // is skipped without a message.
    if (::lstat(dir.c_str(), &st) != 0) continue;
    if (auto ec = remove_path_nofollow(dir))
      diag::error(diag::Component::engine, "failed to sweep staging dir {}: {}", dir.string(), ec.message());
  }
}

void sweep_staging_dirs() { sweep_staging_dirs(paths::app_home_dir()); }

void remove_staging_path(const std::vector<fs::path>& paths) {
  for (auto& p : paths) {
    auto ec = remove_path_nofollow(p);
    if (ec && ec != std::errc::no_such_file_or_directory)
      diag::error(diag::Component::engine, "failed to remove staging path {}: {}", p.string(), ec.message());
  }
}

}  // namespace engine

namespace engine::reader {

StdinSlot::~StdinSlot() {
  if (fd >= 0) ::close(fd);
}

std::unique_lock<std::mutex> StdinSlot::acquire() {
  std::unique_lock lock(mutex);
  // The wait releases the mutex, which lets the writer thread take it and clear the flag.
  payload_written.wait(lock, [this] { return !payload_pending; });
  return lock;
}

void StdinSlot::close() {
  auto lock = acquire();
  if (fd >= 0) ::close(fd);
  fd = -1;
}

util::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(std::strerror(errno));
    }
    // After a short write only the rest is sent: if 4 of 10 bytes were taken, the next call offers
    // the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::shared_ptr<StdinSlot> hand_off_stdin_fd(int stdin_fd, std::optional<std::string> payload, bool keep_open) {
  if (keep_open) {
    auto slot = std::make_shared<StdinSlot>(stdin_fd);
    if (payload) {
      // Set before the thread starts and before the slot is shared, so no later writer can get in
      // ahead of the payload.
      slot->payload_pending = true;
      // A write ends when the agent reads it or ends: the exit kills it.
      runtime::spawn_thread("stdin-writer", [slot, text = std::move(*payload) + "\n"] {
        {
          std::lock_guard lock(slot->mutex);
          if (slot->fd >= 0) (void)write_all(slot->fd, text);
          // Cleared even when the write failed, otherwise acquire() and close() would wait
          // forever.
          slot->payload_pending = false;
        }
        slot->payload_written.notify_all();
      });
    }
    return slot;
  }
  if (stdin_fd < 0) return nullptr;
  if (!payload) {
    ::close(stdin_fd);
    return nullptr;
  }
  runtime::spawn_thread("stdin-writer", [stdin_fd, text = std::move(*payload) + "\n"] {
    (void)write_all(stdin_fd, text);
    ::close(stdin_fd);
  });
  return nullptr;
}

bool valid_utf8(std::string_view s) { return util::valid_utf8(s); }

void append_stderr_tail(StderrTail& tail, std::string_view piece) {
  std::lock_guard lock(tail.mutex);
  tail.bytes.append(piece);
  if (tail.bytes.size() <= kStderrTailBytes) return;
  // With 4,100 bytes held, cut starts at 4. If bytes 4 and 5 continue a UTF-8 character, it moves
  // on to 6 and 4,094 bytes remain, starting at a whole character.
  std::size_t cut = tail.bytes.size() - kStderrTailBytes;
  while (cut < tail.bytes.size() && (static_cast<unsigned char>(tail.bytes[cut]) & 0xC0) == 0x80) ++cut;
  tail.bytes.erase(0, cut);
}

std::shared_ptr<StderrTail> spawn_stderr_tail(int stderr_fd) {
  auto tail = std::make_shared<StderrTail>();
  if (stderr_fd < 0) {
    tail->ended = true;
    return tail;
  }
  // A thread of its own: the pipe lives as long as the agent, which may be hours.
  // The exit ends the wait even when something the agent left behind still
  // holds the pipe open.
  runtime::spawn_thread("stderr-tail", [tail, stderr_fd] {
    constexpr std::size_t kBuffer = 8192;
    std::string pending;
    char buf[kBuffer];
    // A line that is not UTF-8 is skipped, never a reason to stop: closing the
    // pipe would kill the agent (or fail it with EPIPE) at its next write.
    for (;;) {
      pollfd p[2] = {{stderr_fd, POLLIN, 0}, {platform::exit_signal::fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
      auto n = ::read(stderr_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        // The line keeps its line feed. From "ab\ncd" the piece "ab\n" goes to the tail and "cd"
        // stays pending for the next read.
        std::string_view line(pending.data() + start, nl + 1 - start);
        if (valid_utf8(line)) append_stderr_tail(*tail, line);
        start = nl + 1;
      }
      pending.erase(0, start);
    }
    // A last line without a line feed still counts once reading has ended.
    if (!pending.empty() && valid_utf8(pending)) append_stderr_tail(*tail, pending);
    ::close(stderr_fd);
    {
      // Set under the mutex so that wait_ended() can't miss the change between testing the flag
      // and going to sleep.
      std::lock_guard lock(tail->mutex);
      tail->ended = true;
    }
    tail->ended_cv.notify_all();
  });
  return tail;
}

}  // namespace engine::reader
