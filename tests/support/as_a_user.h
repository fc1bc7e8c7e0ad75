// tests/support/as_a_user.h: root meeting a folder's permission bits as any other user does, so
// that tests of read-only folders run (and mean something) under root too.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace support {

// Root writes into read-only folders through its capabilities to override permission bits.
// These are dropped from this thread's effective set while the object lives (and may be taken
// back, since they stay permitted); threads started meanwhile inherit the smaller set. For
// another user it does nothing, and Active() is true.
class AsAUser {
 public:
  AsAUser() {
    if (::geteuid() != 0) {
      active_ = true;
      return;
    }
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      dropped[cap / 32].effective &= ~(1u << (cap % 32));
    dropped_ = active_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~AsAUser() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  AsAUser(const AsAUser&) = delete;
  AsAUser& operator=(const AsAUser&) = delete;
  // Whether permission bits now hold for this thread.
  bool Active() const { return active_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
  bool active_ = false;
};

}  // namespace support
