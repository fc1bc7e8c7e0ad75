// The single-instance signal between real processes. This test process plays the first
// interactive instance through the program's own code (SignalRunningInstance and the watch
// thread handing activations to this, the GUI, thread); the later starts are the real updater.
#include <QRegularExpression>
#include <atomic>
#include <semaphore>
#include <set>
#include <thread>

#include "app/app_support.h"

namespace {

using namespace app::testing_support;
using update::testing_support::RefusingUrl;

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

// One test holds the machine-wide name for all its phases, so that nothing else in the test run
// competes for it.
TEST(SingleInstance, LaterStartsActivateTheFirstAndCollapseWhileItIsBusy) {
  EnsureApplication();
  TempFolder app;
  WriteSettings(app, RefusingUrl());
  const std::string exe = InstallUpdater(app);
  QProcessEnvironment environment = HeadlessEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");

  std::atomic<int> activations{0};
  std::counting_semaphore<16> handed(0);  // the watch thread began a hand-over
  app::SetGuiThreadReady(true);
  ASSERT_FALSE(app::SignalRunningInstance([&] {
    handed.release();
    app::HandToGuiThread([&] { ++activations; });
  }));
  // We hold the name now (not merely running unprotected).
  ASSERT_EQ(platform::InstanceSignal(app::GetMachineTag()).state(),
            platform::InstanceSignal::State::kExists);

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
  EXPECT_EQ(platform::InstanceSignal(app::GetMachineTag()).state(),
            platform::InstanceSignal::State::kCreated);
}

}  // namespace
