/*
 * Starts a child in a kill group of its own, takes a port from the first line of its standard
 * output, and turns a missing one into a failure text. A second thread drains standard error
 * meanwhile, so that text can quote its end. At destruction the group is killed first, which
 * closes the pipe that thread reads and lets the join return.
 */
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
  // One deadline covers the whole line, so each poll gets only the time left, and an interrupted
  // poll just goes round again. Reading byte by byte leaves whatever follows the newline in the
  // pipe.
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

}  // namespace

StderrTail::StderrTail(int fd) {
  reader_ = std::thread([this, fd] {
    char buf[4096];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      text_.append(buf, std::size_t(n));
      // Cutting only past twice the kept size spares moving the text on each read: at 33000 bytes,
      // over 32768, the oldest 16616 go and 16384 stay.
      if (text_.size() > 2 * kStderrKept) text_.erase(0, text_.size() - kStderrKept);
    }
  });
}

StderrTail::~StderrTail() { finish(); }

void StderrTail::finish() {
  if (reader_.joinable()) reader_.join();
}

std::string StderrTail::text() const {
  std::lock_guard lock(mu_);
  return text_.size() > kStderrKept ? text_.substr(text_.size() - kStderrKept) : text_;
}

std::string how_it_ended(proc::Child& child, std::chrono::milliseconds limit) {
  auto ended = child.wait_for(limit);
  if (!ended) return "could not be waited for: " + ended.error();
  // The outer result tells whether waiting worked; an empty value inside it means the limit passed
  // first.
  if (!*ended) return "is still running";
  if ((*ended)->code) return fmt::format("exited with status {}", *(*ended)->code);
  if ((*ended)->signal) return fmt::format("was killed by signal {}", *(*ended)->signal);
  return "ended";
}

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
  stderr_ = std::make_unique<StderrTail>(child_.stderr_fd());
  bool timed_out = false;
  auto line = first_line_of(child_.stdout_fd(), limit, timed_out);
  // With exceptions off, a broken or empty line gives a discarded value, which is no object, and
  // so leads to the failure text.
  auto told = nlohmann::json::parse(line, nullptr, false);
  if (told.is_object() && told.contains("port") && told["port"].is_number_integer()) {
    port_ = told["port"].get<int>();
    if (port_ > 0) return;
  }
  // Output can end a little before the process does, hence the wait. A child still running keeps
  // its pipe open, and finish() would block on it.
  auto how = timed_out ? std::string("is still running") : how_it_ended(child_, std::chrono::seconds(10));
  // What it printed before it ended is all read once its pipe closes.
  if (!timed_out && how != "is still running") stderr_->finish();
  failure_ = fmt::format("{} told no port ({}; its first line: \"{}\") and {}; its standard error ends:\n{}", program,
                         timed_out ? "none within the limit" : "its output ended", line, how, stderr_->text());
}

PortedPeer::~PortedPeer() { kill(); }

void PortedPeer::kill() {
  if (killed_ || !group_) return;
  killed_ = true;
  group_->kill();
  (void)child_.wait();
}

}  // namespace testing_support
