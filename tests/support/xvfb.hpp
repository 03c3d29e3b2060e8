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
  // Ends the server at once, as a crash would. The display number stays this
  // object's, so no other test's server comes up where the dead one was.
  void kill();

 private:
  bool start(int number, const std::string& screen, const std::vector<std::string>& options);
  pid_t pid_ = -1;
  std::string display_;
  int reservation_ = -1;  // a lock on the display number, held for the object's life
};

}  // namespace testing_support
