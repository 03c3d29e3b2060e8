// A private X server for tests that need a display.
#pragma once
#include <sys/types.h>

#include <string>

namespace testing_support {

class Xvfb {
 public:
  Xvfb();  // starts Xvfb on a free display; display() is empty if it could not
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace testing_support
