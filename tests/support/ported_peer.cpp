#include "support/ported_peer.hpp"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace testing_support {

namespace proc = platform::process;

namespace {

constexpr std::size_t kStderrKept = 16 * 1024;

// The first line of `fd`, waiting up to `limit`; empty at end of file or time.
std::string first_line_of(int fd, std::chrono::milliseconds limit, bool& timed_out) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line += c;
  }
}

std::string exit_text(const proc::ExitStatus& status) {
  if (status.code) return fmt::format("exited with status {}", *status.code);
  if (status.signal) return fmt::format("was killed by signal {}", *status.signal);
  return "ended";
}

}  // namespace

PortedPeer::PortedPeer(proc::SpawnOptions options, std::chrono::milliseconds limit) {
  group_ = proc::KillGroup::create().value();
  options.group = group_;
  if (options.stdin_mode == proc::Stdio::Null) options.stdin_mode = proc::Stdio::Pipe;
  options.stdout_mode = proc::Stdio::Pipe;
  options.stderr_mode = proc::Stdio::Pipe;
  const std::string program = options.program.string();
  auto spawned = proc::spawn(options);
  if (!spawned) {
    failure_ = fmt::format("{} did not start: {}", program, spawned.error());
    return;
  }
  child_ = std::move(*spawned);
  // Read as it comes, so a chatty peer never blocks on a full pipe.
  stderr_reader_ = std::thread([this, fd = child_.stderr_fd()] {
    char buf[4096];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(stderr_mu_);
      stderr_.append(buf, std::size_t(n));
      if (stderr_.size() > 2 * kStderrKept) stderr_.erase(0, stderr_.size() - kStderrKept);
    }
  });
  bool timed_out = false;
  auto line = first_line_of(child_.stdout_fd(), limit, timed_out);
  auto told = nlohmann::json::parse(line, nullptr, false);
  if (told.is_object() && told.contains("port") && told["port"].is_number_integer()) {
    port_ = told["port"].get<int>();
    if (port_ > 0) return;
  }
  std::string how = "is still running";
  if (!timed_out) {
    auto ended = child_.wait_for(std::chrono::seconds(10));
    if (ended && *ended) how = exit_text(**ended);
  }
  // Whatever it printed before it ended is read by now, or soon.
  if (how != "is still running" && stderr_reader_.joinable()) stderr_reader_.join();
  failure_ = fmt::format("{} told no port ({}; its first line: \"{}\") and {}; its standard error ends:\n{}", program,
                         timed_out ? "none within the limit" : "its output ended", line, how, stderr_tail());
}

PortedPeer::~PortedPeer() {
  kill();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

void PortedPeer::kill() {
  if (killed_ || !group_) return;
  killed_ = true;
  group_->kill();
  (void)child_.wait();
}

std::string PortedPeer::stderr_tail() const {
  std::lock_guard lock(stderr_mu_);
  return stderr_.size() > kStderrKept ? stderr_.substr(stderr_.size() - kStderrKept) : stderr_;
}

}  // namespace testing_support
