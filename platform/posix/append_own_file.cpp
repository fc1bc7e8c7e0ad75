#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace platform {
namespace {

struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int value) : fd(value) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};

}  // namespace

bool AppendToOwnFile(const std::string& path, std::string_view text,
                     std::uint64_t rotate_at_bytes) noexcept {
  // Two rounds at most: a rotation, or another process making the file between our two opens,
  // sends us round once more.
  for (int round = 0; round < 2; ++round) {
    // O_NONBLOCK: a pipe planted under the name fails the open instead of hanging it.
    OwnedFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) {
      if (errno != ENOENT) return false;  // ELOOP for a link, or no right to write it
      file.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600);
      if (file.fd < 0) {
        if (errno == EEXIST) continue;
        return false;
      }
    }
    // Checked on what was opened, not on the name, so nothing can be swapped in between.
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      return false;
    if (rotate_at_bytes > 0 && static_cast<std::uint64_t>(st.st_size) >= rotate_at_bytes) {
      if (round > 0 || ::rename(path.c_str(), (path + ".1").c_str()) != 0) return false;
      continue;
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  return false;
}

}  // namespace platform
