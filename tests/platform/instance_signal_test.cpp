#include <gtest/gtest.h>
#ifndef _WIN32
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

using platform::InstanceSignal;

// A name of this test alone, so that tests running side by side never share a signal.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "test-" + std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(counter++);
}

TEST(InstanceSignal, TheFirstCreatesLaterOnesFindItAndItsNameDiesWithIt) {
  const std::string name = UniqueName();
  EXPECT_FALSE(InstanceSignal::Send(name));  // nobody holds it yet
  auto first = std::make_unique<InstanceSignal>(name);
  ASSERT_EQ(first->state(), InstanceSignal::State::kCreated);
  EXPECT_EQ(InstanceSignal(name).state(), InstanceSignal::State::kExists);
  EXPECT_EQ(InstanceSignal(UniqueName()).state(), InstanceSignal::State::kCreated);
  first.reset();
  EXPECT_FALSE(InstanceSignal::Send(name));
  EXPECT_EQ(InstanceSignal(name).state(), InstanceSignal::State::kCreated);
}

TEST(InstanceSignal, SignalsBeforeAWaitCollapseIntoOneWakeUp) {
  const std::string name = UniqueName();
  InstanceSignal holder(name);
  ASSERT_EQ(holder.state(), InstanceSignal::State::kCreated);
  EXPECT_EQ(holder.Wait(0), InstanceSignal::WaitResult::kTimeout);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(InstanceSignal::Send(name));
  EXPECT_EQ(holder.Wait(-1), InstanceSignal::WaitResult::kSignalled);
  EXPECT_EQ(holder.Wait(0), InstanceSignal::WaitResult::kTimeout);
  ASSERT_TRUE(InstanceSignal::Send(name));
  EXPECT_EQ(holder.Wait(-1), InstanceSignal::WaitResult::kSignalled);
}

// Finding out whether the name is held connects to the holder, but that question is no signal:
// otherwise every later start would raise the window twice.
TEST(InstanceSignal, AskingWhoHoldsTheNameDoesNotSignalIt) {
  const std::string name = UniqueName();
  InstanceSignal holder(name);
  ASSERT_EQ(holder.state(), InstanceSignal::State::kCreated);
  ASSERT_EQ(InstanceSignal(name).state(), InstanceSignal::State::kExists);
  // The question's connection is queued already, so even a wait that only looks once takes it.
  EXPECT_EQ(holder.Wait(0), InstanceSignal::WaitResult::kTimeout);
  ASSERT_TRUE(InstanceSignal::Send(name));
  EXPECT_EQ(holder.Wait(-1), InstanceSignal::WaitResult::kSignalled);
}

TEST(InstanceSignal, CloseWakesAWaitingThreadAndLaterWaitsReturnAtOnce) {
  InstanceSignal holder(UniqueName());
  ASSERT_EQ(holder.state(), InstanceSignal::State::kCreated);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = static_cast<int>(holder.Wait(-1)); });
  holder.Close();
  waiter.join();
  EXPECT_EQ(result, static_cast<int>(InstanceSignal::WaitResult::kClosed));
  EXPECT_EQ(holder.Wait(-1), InstanceSignal::WaitResult::kClosed);
}

// --- other users -------------------------------------------------------------------------------
// Linux only: these run a process as another user (fork and setuid as root) and bind the abstract
// socket name by hand. On Windows the name is a named event; windows_process_test.cpp checks
// that an object we may not signal is taken for a squatter.
#ifndef _WIN32

// The user the foreign processes run as.
constexpr uid_t kNobody = 65534;
// Liveness limit for anything that waits on a child: a fault fails the test instead of hanging.
constexpr int kLivenessMs = 30000;

// The abstract address of this user's signal `name`, made by hand: a squatter of another user
// has to bind exactly the address that we will look for, which carries our user id, not its own.
struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};
Address OurAddress(const std::string& name) {
  Address result;
  result.address.sun_family = AF_UNIX;
  const std::string full = "autoupdater." + name + "." + std::to_string(::getuid());
  std::memcpy(result.address.sun_path + 1, full.data(), full.size());
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
  return result;
}

// Reads one character from `fd`; '?' when none comes within the liveness limit or the pipe ends.
char ReadReport(int fd) {
  pollfd ready = {fd, POLLIN, 0};
  char report = '?';
  if (::poll(&ready, 1, kLivenessMs) != 1 || ::read(fd, &report, 1) != 1) return '?';
  return report;
}

// A child process that runs as another user. It first reports one character: 'u' when it could
// not become that user, otherwise what `work` returns. It then waits until the parent releases
// it, reports what `finish` returns and ends. Both run in the forked child of a process with
// threads, so they make system calls only (no allocation, no locks).
class ForeignChild {
 public:
  template <class Work, class Finish>
  ForeignChild(Work work, Finish finish) {
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0) return;
    if (::pipe(to_child) != 0) {
      ::close(to_parent[0]);
      ::close(to_parent[1]);
      return;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      char report = 'u';
      // The group first: once the user is nobody, the group can no longer be changed.
      if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
          ::getuid() == kNobody)
        report = work();
      [[maybe_unused]] ssize_t n = ::write(to_parent[1], &report, 1);
      char release;
      n = ::read(to_child[0], &release, 1);
      report = finish();
      n = ::write(to_parent[1], &report, 1);
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    from_child_ = to_parent[0];
    to_child_ = to_child[1];
    pid_ = pid;
  }
  ~ForeignChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_child_ >= 0) ::close(from_child_);
    if (to_child_ >= 0) ::close(to_child_);
  }
  ForeignChild(const ForeignChild&) = delete;
  ForeignChild& operator=(const ForeignChild&) = delete;

  bool started() const { return pid_ > 0; }
  // The first report: 'u' or what `work` returned.
  char Report() { return ReadReport(from_child_); }
  // Lets the child go on; returns what `finish` returned once the child has ended.
  char Release() {
    const char go = 1;
    if (::write(to_child_, &go, 1) != 1) return '?';
    const char report = ReadReport(from_child_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return report;
  }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
};

// Someone else holding our name must neither make us give way (we would never check for
// updates) nor hear from us (Send must not signal it). Three ways of holding it: listening and
// taking connections, bound without listening (nobody answers), and listening with a queue that
// stays full (connecting would wait for ever).
TEST(InstanceSignalOtherUser, ASquattersNameIsNotOursAndIsSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
  enum class Kind { kListening, kSilent, kQueueFull };
  for (const Kind kind : {Kind::kListening, Kind::kSilent, Kind::kQueueFull}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string name = UniqueName();
    const Address address = OurAddress(name);
    int squatter = -1;
    ForeignChild child(
        [&]() -> char {
          squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          if (squatter < 0 || ::bind(squatter, reinterpret_cast<const sockaddr*>(&address.address),
                                     address.length) != 0)
            return 'b';
          if (kind == Kind::kSilent) return 'k';
          if (::listen(squatter, kind == Kind::kQueueFull ? 0 : 16) != 0) return 'l';
          if (kind == Kind::kQueueFull) {
            // A queue of length 0 holds one connection, which the squatter never takes.
            const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (filler < 0 || ::connect(filler, reinterpret_cast<const sockaddr*>(&address.address),
                                        address.length) != 0)
              return 'f';
          }
          return 'k';
        },
        [&]() -> char {
          // Everything that reached the squatter: no connection may carry a byte.
          int bytes = 0;
          for (;;) {
            const int client = ::accept4(squatter, nullptr, nullptr, SOCK_NONBLOCK);
            if (client < 0) break;
            char byte;
            if (::recv(client, &byte, 1, MSG_DONTWAIT) == 1) ++bytes;
            ::close(client);
          }
          return static_cast<char>('0' + (bytes > 9 ? 9 : bytes));
        });
    ASSERT_TRUE(child.started());
    const char report = child.Report();
    if (report == 'u') GTEST_SKIP() << "cannot run a process as user " << kNobody;
    ASSERT_EQ(report, 'k');

    EXPECT_EQ(InstanceSignal(name).state(), InstanceSignal::State::kSquatted);
    EXPECT_FALSE(InstanceSignal::Send(name));
    EXPECT_EQ(child.Release(), '0');
    // The squatter is gone, so the name it held was the one we look for, and now it is ours.
    EXPECT_EQ(InstanceSignal(name).state(), InstanceSignal::State::kCreated);
  }
}

// Another user may connect to our holder and even send the byte: that is no signal, and it does
// not cut a wait short. A signal of ours still wakes the holder afterwards.
TEST(InstanceSignalOtherUser, AnotherUsersConnectionDoesNotWakeTheHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
  const std::string name = UniqueName();
  InstanceSignal holder(name);
  ASSERT_EQ(holder.state(), InstanceSignal::State::kCreated);
  const Address address = OurAddress(name);
  ForeignChild child(
      [&]() -> char {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0)
          return 'c';
        const char byte = 1;
        return ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1 ? 'k' : 's';
      },
      [] { return 'k'; });
  ASSERT_TRUE(child.started());
  const char report = child.Report();
  if (report == 'u') GTEST_SKIP() << "cannot run a process as user " << kNobody;
  ASSERT_EQ(report, 'k');

  // The connection is queued already, so even a wait that only looks once takes it.
  EXPECT_EQ(holder.Wait(0), InstanceSignal::WaitResult::kTimeout);
  EXPECT_EQ(child.Release(), 'k');
  ASSERT_TRUE(InstanceSignal::Send(name));
  EXPECT_EQ(holder.Wait(kLivenessMs), InstanceSignal::WaitResult::kSignalled);
}

#endif  // _WIN32

}  // namespace
