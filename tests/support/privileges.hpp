// Root meets file permissions as any account does while a WithoutPermissionBypass
// lives: the calling thread's effective set loses the two capabilities that
// bypass them (the permitted set keeps them, so they come back after).
#pragma once
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testing_support {

class WithoutPermissionBypass {
 public:
  WithoutPermissionBypass() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutPermissionBypass() {
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutPermissionBypass(const WithoutPermissionBypass&) = delete;
  WithoutPermissionBypass& operator=(const WithoutPermissionBypass&) = delete;
  bool active() const { return active_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

}  // namespace testing_support
