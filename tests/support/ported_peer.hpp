// A test peer that tells its port in the first line of its standard output (a
// JSON object with "port"), such as the Workers runtime's host. The end of its
// standard error is kept as it runs, so a peer that dies at start (a node too
// old for it, a missing package) says why, with how it ended, instead of
// leaving a port of 0 or a JSON error behind.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace testing_support {

// The end of a child's standard error, read as it comes (so a chatty child
// never blocks on a full pipe) until the pipe closes; the reader is joined
// when the object goes.
class StderrTail {
 public:
  explicit StderrTail(int fd);
  ~StderrTail();
  StderrTail(const StderrTail&) = delete;
  StderrTail& operator=(const StderrTail&) = delete;
  // What the child wrote, its last 16 KiB.
  std::string text() const;
  // Waits for the pipe to close (the child and whoever shares the pipe gone).
  void finish();

 private:
  std::thread reader_;
  mutable std::mutex mu_;
  std::string text_;
};

// How a child ended, in words ("exited with status 1"), waiting up to `limit`.
std::string how_it_ended(platform::process::Child& child, std::chrono::milliseconds limit);

class PortedPeer {
 public:
  // Starts `options` (its group and standard streams are set here) and waits
  // up to `limit` for the port line.
  explicit PortedPeer(platform::process::SpawnOptions options,
                      std::chrono::milliseconds limit = std::chrono::seconds(90));
  ~PortedPeer();
  PortedPeer(const PortedPeer&) = delete;
  PortedPeer& operator=(const PortedPeer&) = delete;

  // 0 when the peer told none; then failure() says why.
  int port() const { return port_; }
  // Empty when the port came; else what went wrong, how the peer ended and
  // the end of its standard error.
  const std::string& failure() const { return failure_; }
  // Ends the peer's whole group with SIGKILL, as a crash leaves it.
  void kill();

 private:
  std::shared_ptr<platform::process::KillGroup> group_;
  platform::process::Child child_;
  std::unique_ptr<StderrTail> stderr_;
  int port_ = 0;
  std::string failure_;
  bool killed_ = false;
};

}  // namespace testing_support
