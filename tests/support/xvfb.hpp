// A private X server for tests that need a display.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class Xvfb {
 public:
  // Starts Xvfb on a free display with one screen of `screen` ("WxHxDEPTH");
  // display() is empty if it could not. The server does not reset when its
  // last client leaves, so monitors set with xrandr stay. `options` go to
  // the server as well ("-tst": no XTEST).
  explicit Xvfb(const std::string& screen = "1280x800x24", const std::vector<std::string>& options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // Ends the server at once, as a crash would.
  void kill();

 private:
  void take_over_lock(pid_t server);
  pid_t pid_ = -1;
  std::string display_;
  bool holds_lock_ = false;  // the lock of a killed server, kept in this process's name
};

}  // namespace testing_support
