#include "app/instance_lock.hpp"

#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/file_read.hpp"
#include "platform/process_lock.hpp"
#include "platform/write_target.hpp"
#include "util/diag.hpp"

namespace lib {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kHomeLockPoll{20};

// The process id the lock file names; 0 when it names none.
long named_holder(int fd) {
  char text[32] = {};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  long pid = std::strtol(text, &end, 10);
  return pid > 0 ? pid : 0;
}

bool process_alive(long pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

// The main window's address in the runtime file, when the file is that of
// `holder` (any process's when the holder is unknown).
std::optional<std::string> announced_url(const fs::path& file, long holder) {
  auto text = platform::file_read::read_capped(file, platform::file_read::kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto url = doc.find("url");
  if (url == doc.end() || !url->is_string()) return std::nullopt;
  auto pid = doc.find("pid");
  if (holder > 0 && (pid == doc.end() || !pid->is_number_integer() || pid->get<long>() != holder)) return std::nullopt;
  return url->get<std::string>();
}

// Looked at before it is opened, without following a link, so that a lock
// that is not a plain file is refused at once and named as what it is.
util::Status check_home_lock(const fs::path& path) {
  auto kind = TRY(platform::special_entry_kind(path));
  if (!kind) return {};
  if (*kind == "symbolic link")
    return util::fail(fmt::format("lock is a symbolic link: {}; remove it to start", path.string()));
  return util::fail(fmt::format("lock is a {}, not a regular file: {}; remove it to start", *kind, path.string()));
}

}  // namespace

util::Result<HomeLock> lock_app_home(const fs::path& app_home, std::chrono::milliseconds own_wait) {
  const auto path = app_home / "desktop.lock";
  TRY(check_home_lock(path));
  HomeLock lock{TRY(platform::open_lock_file(path))};
  const auto deadline = std::chrono::steady_clock::now() + own_wait;
  while (::flock(lock.fd.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return util::fail(fmt::format("lock {}: {}", path.string(), std::strerror(errno)));
    lock.holder = named_holder(lock.fd.fd);
    if (lock.holder != long(::getpid()) || std::chrono::steady_clock::now() >= deadline) {
      lock.fd = platform::UniqueFd(-1);
      return lock;
    }
    std::this_thread::sleep_for(kHomeLockPoll);
  }
  lock.holder = 0;
  const std::string pid = fmt::format("{}\n", ::getpid());
  // The id is for a second desktop's benefit only: the lock holds without it.
  if (::ftruncate(lock.fd.fd, 0) != 0 || ::pwrite(lock.fd.fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
    diag::error(diag::Component::app, "cannot write {}: {}", path.c_str(), std::strerror(errno));
  return lock;
}

int report_running_desktop(const fs::path& app_home, long holder, std::chrono::milliseconds wait) {
  const auto runtime_file = app_home / "shell-bridge.json";
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto url = announced_url(runtime_file, holder);
  while (!url && std::chrono::steady_clock::now() < deadline && (holder == 0 || process_alive(holder))) {
    std::this_thread::sleep_for(kHomeLockPoll);
    url = announced_url(runtime_file, holder);
  }
  if (url) fmt::print("{}\n", *url);
  std::fflush(stdout);
  diag::info(diag::Component::app, "Orvane Desk is already running for this home ({}){}", app_home.string(),
             holder > 0 ? fmt::format(", process {}", holder) : std::string());
  if (!url) diag::info(diag::Component::app, "the running desktop has not announced its address in {}",
                       runtime_file.string());
  return kAlreadyRunningStatus;
}

}  // namespace lib
