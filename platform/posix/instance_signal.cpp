#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace platform {
namespace {

// The abstract name: a leading NUL, then the caller's name and the user id, so that two users
// on one machine each get their own signal.
socklen_t AbstractAddress(const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string full = "autoupdater." + name + "." + std::to_string(::getuid());
  const std::size_t room = sizeof address.sun_path - 1;
  if (full.size() > room) full.resize(room);
  std::memcpy(address.sun_path + 1, full.data(), full.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
}

}  // namespace

std::array<std::uint32_t, 4> ProcessorIdentification() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) return {eax, ebx, ecx, edx};
#endif
  return {0x00000F00u, 0x00010800u, 0x00000001u, 0x00000101u};
}

InstanceSignal::InstanceSignal(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_un address;
  const socklen_t length = AbstractAddress(name, address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    state_ = errno == EADDRINUSE ? State::kExists : State::kFailed;
    ::close(fd);
    return;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (::listen(fd, 16) != 0 || wake < 0) {
    if (wake >= 0) ::close(wake);
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  wake_fd_ = wake;
  state_ = State::kCreated;
}

InstanceSignal::~InstanceSignal() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

InstanceSignal::WaitResult InstanceSignal::Wait(int timeout_ms) noexcept {
  if (state_ != State::kCreated) return WaitResult::kClosed;
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[0].revents & POLLIN) != 0) return WaitResult::kClosed;
    if (n == 0) return WaitResult::kTimeout;
    // Take every connection that is queued now: they all collapse into this one wake-up. The
    // sender's byte is not read; the connection itself is the signal.
    bool any = false;
    for (;;) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      ::close(client);
      any = true;
    }
    if (any) return WaitResult::kSignalled;
    if (timeout_ms >= 0) return WaitResult::kTimeout;
  }
}

void InstanceSignal::Close() noexcept {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

bool InstanceSignal::Send(const std::string& name) noexcept {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address;
  const socklen_t length = AbstractAddress(name, address);
  bool sent = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    // Connected means the holder had the name; the byte may find the connection already taken
    // and closed, which does not matter.
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::send(fd, &byte, 1, MSG_NOSIGNAL);
    sent = true;
  }
  ::close(fd);
  return sent;
}

}  // namespace platform
