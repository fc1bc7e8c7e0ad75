// The single-instance signal between real processes. This test process plays the first
// interactive instance through the program's own code (SignalRunningInstance and the watch
// thread handing activations to this, the GUI, thread); the later starts are the real updater.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QRegularExpression>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <semaphore>
#include <set>
#include <thread>

#include "app/app_support.h"

namespace {

using namespace app::testing_support;
using update::testing_support::RefusingUrl;

// A signal name of this test alone: the machine tag is what a real updater on this machine
// uses, and tests must neither signal it nor be stopped by it.
std::string UniqueInstanceName() {
  static std::atomic<int> counter{0};
  return "app-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

TEST(MachineTag, SixteenHexCharactersTheSameOnEveryThread) {
  const std::string tag = app::GetMachineTag();
  EXPECT_TRUE(QRegularExpression("^[0-9A-F]{16}$").match(QString::fromStdString(tag)).hasMatch())
      << tag;
  std::set<std::string> tags;
  std::vector<std::thread> threads;
  std::mutex mutex;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      const std::string mine = app::GetMachineTag();
      const std::lock_guard lock(mutex);
      tags.insert(mine);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(tags, std::set<std::string>{tag});
}

// One test holds its name through all its phases, since each phase builds on the one before.
TEST(SingleInstance, LaterStartsActivateTheFirstAndCollapseWhileItIsBusy) {
  EnsureApplication();
  TempFolder app;
  WriteSettings(app, RefusingUrl());
  const std::string exe = InstallUpdater(app);
  QProcessEnvironment environment = HeadlessEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  const std::string name = UniqueInstanceName();
  environment.insert("AUTOUPDATER_INSTANCE_NAME", QString::fromStdString(name));

  std::atomic<int> activations{0};
  std::counting_semaphore<16> handed(0);  // the watch thread began a hand-over
  app::SetGuiThreadReady(true);
  ASSERT_FALSE(app::SignalRunningInstance(
      [&] {
        handed.release();
        app::HandToGuiThread([&] { ++activations; });
      },
      name));
  // We hold the name now (not merely running unprotected).
  ASSERT_EQ(platform::InstanceSignal(name).state(), platform::InstanceSignal::State::kExists);

  // A check-only run neither signals nor is refused.
  EXPECT_EQ(RunUpdater(exe, {"check"}, environment).exit_code, 0);
  // A second start signals us and ends with 0 without a window.
  const ProcessResult second = RunUpdater(exe, {}, environment);
  ASSERT_TRUE(second.finished);
  EXPECT_EQ(second.exit_code, 0);
  ASSERT_TRUE(PumpUntil([&] { return activations == 1; }));
  ASSERT_TRUE(handed.try_acquire_for(std::chrono::seconds(10)));

  // Busy: this thread handles no events. The first start's activation waits for us; the two
  // after it collapse into one more.
  EXPECT_EQ(RunUpdater(exe, {}, environment).exit_code, 0);
  ASSERT_TRUE(handed.try_acquire_for(std::chrono::seconds(10)));
  EXPECT_EQ(RunUpdater(exe, {}, environment).exit_code, 0);
  EXPECT_EQ(RunUpdater(exe, {}, environment).exit_code, 0);
  EXPECT_EQ(activations, 1);
  ASSERT_TRUE(PumpUntil([&] { return activations == 3; }));

  // Ending the watch serves what is still pending; nothing more was waiting.
  app::ReleaseWatchThread();
  QCoreApplication::processEvents();
  EXPECT_EQ(activations, 3);
  // The name is free again: the next start would be a first instance.
  EXPECT_EQ(platform::InstanceSignal(name).state(), platform::InstanceSignal::State::kCreated);
}

// Another user who binds our name first must not keep the updater from running (it would then
// never check for updates) and must not hear from it: the updater runs as the first instance,
// unprotected, and signals nobody.
TEST(SingleInstance, ASquatterOfAnotherUserNeitherStopsNorHearsFromUs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
  constexpr uid_t kNobody = 65534;
  const std::string name = UniqueInstanceName();
  // The address we look for carries our user id, so the squatter binds it by hand.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string full = "autoupdater." + name + "." + std::to_string(::getuid());
  std::memcpy(address.sun_path + 1, full.data(), full.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());

  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A child of a process with threads: system calls only. It reports 'u' when it cannot
    // become nobody, 'k' once it holds the name; when released, '0' plus the number of bytes
    // that reached it.
    ::close(to_parent[0]);
    ::close(to_child[1]);
    char report = 'u';
    int squatter = -1;
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      const bool held =
          squatter >= 0 &&
          ::bind(squatter, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
          ::listen(squatter, 16) == 0;
      report = held ? 'k' : 'b';
    }
    [[maybe_unused]] ssize_t n = ::write(to_parent[1], &report, 1);
    n = ::read(to_child[0], &report, 1);
    int bytes = 0;
    for (int client; (client = ::accept4(squatter, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
      if (::recv(client, &report, 1, MSG_DONTWAIT) == 1) ++bytes;
      ::close(client);
    }
    report = static_cast<char>('0' + (bytes > 9 ? 9 : bytes));
    n = ::write(to_parent[1], &report, 1);
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  struct Reaper {
    pid_t pid;
    int from_child, to_child;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(from_child);
      ::close(to_child);
    }
  } reaper{pid, to_parent[0], to_child[1]};
  // Only the liveness of the child is bounded here: a pipe that stays silent fails the test.
  const auto report = [&] {
    pollfd ready = {reaper.from_child, POLLIN, 0};
    char c = '?';
    if (::poll(&ready, 1, 30000) != 1 || ::read(reaper.from_child, &c, 1) != 1) return '?';
    return c;
  };
  const char held = report();
  if (held == 'u') GTEST_SKIP() << "cannot run a process as user " << kNobody;
  ASSERT_EQ(held, 'k');

  std::atomic<int> activations{0};
  EXPECT_FALSE(app::SignalRunningInstance([&] { ++activations; }, name));
  app::ReleaseWatchThread();
  const char go = 1;
  ASSERT_EQ(::write(reaper.to_child, &go, 1), 1);
  EXPECT_EQ(report(), '0');
  EXPECT_EQ(activations, 0);
}

}  // namespace
