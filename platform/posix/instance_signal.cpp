#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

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

// Connecting waits at most this long for room in the holder's queue: a holder that never takes
// its connections must not hold up a start for ever.
constexpr std::chrono::seconds kConnectWait{2};
// How often creating looks again at a name that is bound but not listened on, and how long
// between the looks.
constexpr int kBindAttempts = 20;
constexpr std::chrono::milliseconds kBindRetryPause{10};
// How long the holder waits for the byte of a connection of ours.
constexpr std::chrono::milliseconds kByteWait{2000};

// True when the process at the other end of the connected socket `fd` runs as our user. The
// kernel reports the effective user id of the peer, as it was when it connected or listened.
bool PeerIsUs(int fd) noexcept {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return size == sizeof credentials && credentials.uid == ::geteuid();
}

// What is left until `deadline` for poll (never more than the int it started from).
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) noexcept {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Whoever holds a name: nobody listening, a process of ours, one of another user, or one that
// did not take our connection in time.
enum class Holder { kNone, kOurs, kForeign, kSilent };

// Connects to the holder of `name`. On kOurs `connection` is the open connection, which the
// caller closes; otherwise it is -1.
Holder ConnectToHolder(const std::string& name, int& connection) noexcept {
  connection = -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Holder::kSilent;
  // A full queue makes connect wait for room; the send time-out bounds that wait.
  const timeval limit{static_cast<time_t>(kConnectWait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un address;
  const socklen_t length = AbstractAddress(name, address);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  } while (result != 0 && errno == EINTR);
  Holder holder;
  if (result == 0)
    holder = PeerIsUs(fd) ? Holder::kOurs : Holder::kForeign;
  else
    holder = errno == ECONNREFUSED ? Holder::kNone : Holder::kSilent;
  if (holder == Holder::kOurs)
    connection = fd;
  else
    ::close(fd);
  return holder;
}

// Asks who holds `name` without signalling it: the connection closes without a byte.
Holder AskHolder(const std::string& name) noexcept {
  int connection = -1;
  const Holder holder = ConnectToHolder(name, connection);
  if (connection >= 0) ::close(connection);
  return holder;
}

enum class Taken { kNothing, kSignal, kClosed };

// Takes every connection that is queued now: all signals among them collapse into one wake-up.
Taken TakeConnections(int listen_fd, int wake_fd) noexcept {
  bool signalled = false;
  for (;;) {
    const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    // Another user's connection is closed unread: it must not raise our window.
    if (!PeerIsUs(client)) {
      ::close(client);
      continue;
    }
    // Ours: a signal brings its byte; a start that only asked who holds the name closes
    // without one. The byte follows the connection at once, so the wait is short; Close()
    // still ends it.
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {client, POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, 2, static_cast<int>(kByteWait.count()));
    } while (n < 0 && errno == EINTR);
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      ::close(client);
      return Taken::kClosed;
    }
    char byte = 0;
    // One of ours that neither sends nor closes still counts: a start of ours is never lost.
    if (n <= 0 || ::recv(client, &byte, 1, MSG_DONTWAIT) == 1) signalled = true;
    ::close(client);
  }
  return signalled ? Taken::kSignal : Taken::kNothing;
}

}  // namespace

InstanceSignal::InstanceSignal(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_un address;
  const socklen_t length = AbstractAddress(name, address);
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
    if (errno != EADDRINUSE) {
      ::close(fd);
      return;
    }
    const Holder holder = AskHolder(name);
    if (holder != Holder::kNone || attempt + 1 >= kBindAttempts) {
      // Only a holder that proves to be ours may keep us from running; a name we cannot vouch
      // for must not stop the program from ever checking for updates.
      state_ = holder == Holder::kOurs ? State::kExists : State::kSquatted;
      ::close(fd);
      return;
    }
    // Bound but not listening: our own holder between its bind and its listen, or one that is
    // just going away. Either settles at once, so look again shortly.
    std::this_thread::sleep_for(kBindRetryPause);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // A long queue, so that starts made while our window is busy still find room and see that
  // the holder is ours.
  if (::listen(fd, SOMAXCONN) != 0 || wake < 0) {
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
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeout_ms < 0 ? -1 : MillisecondsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[0].revents & POLLIN) != 0) return WaitResult::kClosed;
    if (n == 0) return WaitResult::kTimeout;
    switch (TakeConnections(listen_fd_, wake_fd_)) {
      case Taken::kSignal:
        return WaitResult::kSignalled;
      case Taken::kClosed:
        return WaitResult::kClosed;
      case Taken::kNothing:
        // Questions and other users' connections do not cut the wait short.
        if (timeout_ms >= 0 && Clock::now() >= deadline) return WaitResult::kTimeout;
        break;
    }
  }
}

void InstanceSignal::Close() noexcept {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

bool InstanceSignal::Send(const std::string& name) noexcept {
  int fd = -1;
  if (ConnectToHolder(name, fd) != Holder::kOurs) return false;
  // The byte tells our holder that this is a signal, not a question; a holder that has taken
  // the connection already waits for it.
  const char byte = 1;
  const bool sent = ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
  ::close(fd);
  return sent;
}

}  // namespace platform
