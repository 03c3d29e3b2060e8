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
  std::string stderr_tail() const;

 private:
  std::shared_ptr<platform::process::KillGroup> group_;
  platform::process::Child child_;
  std::thread stderr_reader_;
  mutable std::mutex stderr_mu_;
  std::string stderr_;
  int port_ = 0;
  std::string failure_;
  bool killed_ = false;
};

}  // namespace testing_support
