#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace platform {

FolderLock::FolderLock(const std::string& folder, int wait_ms) {
  const auto fail = [&](int err) {
    return EFOpenError("Cannot open file \"" + folder + "\". " + std::strerror(err));
  };
  // A link is followed: only the folder's lock is taken, nothing is written through it.
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw fail(errno);
  // flock rather than fcntl locks: those belong to the process, so two settings objects of one
  // process would not keep each other out, and closing any descriptor of the folder would drop
  // the lock. The wait is bounded: a holder that hangs must not freeze the window for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    const int err = errno;
    if ((err != EWOULDBLOCK && err != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      throw fail(err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FolderLock::~FolderLock() {
  // Closing the only descriptor ends the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
