// The engine on its worker thread: jobs in order, errors handed over, Cancel and Stop reaching
// every kind of long work (a HEAD nobody answers, a container being unpacked, a file being
// hashed), ticks taking effect mid-run, and the queued view that carries the engine's calls to
// the window's thread.
#include "update/worker.h"

#include <atomic>
#include <future>

#include "container/ECLStreams.h"
#include "update/update_support.h"

namespace {

using namespace update;
using namespace update::testing_support;
using Clock = std::chrono::steady_clock;

// Long enough that only the stop request, never a timeout, can end what a test waits for.
constexpr auto kNever = std::chrono::seconds(120);
constexpr auto kLongEnough = std::chrono::seconds(30);

TEST(Worker, RunsJobsInOrderOnItsOwnThreadAndHandsErrorsOver) {
  TempFolder dir;
  RecordingSink view;
  auto engine = MakeEngine(view, dir, RefusingUrl());
  std::vector<std::string> failures;
  std::mutex mutex;
  Worker worker(*engine, [&](std::exception_ptr error) {
    const std::lock_guard lock(mutex);
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
  });
  std::vector<int> order;
  std::thread::id job_thread;
  worker.Post([&](Engine&) {
    job_thread = std::this_thread::get_id();
    order.push_back(1);
  });
  worker.Post([](Engine&) { throw std::runtime_error("the second job failed"); });
  worker.Post([](Engine&) { throw Cancelled("stopped"); });  // silent: whoever stopped it knows
  worker.Post([&](Engine&) { order.push_back(4); });
  ASSERT_TRUE(worker.WaitIdle(kLongEnough));
  EXPECT_EQ(order, (std::vector<int>{1, 4}));
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(failures, std::vector<std::string>{"the second job failed"});
  EXPECT_FALSE(worker.Busy());

  // Call waits for its job and throws what it threw.
  int value = 0;
  worker.Call([&](Engine&) { value = 42; });
  EXPECT_EQ(value, 42);
  EXPECT_THROW(worker.Call([](Engine&) { throw std::logic_error("x"); }), std::logic_error);

  // After Stop nothing runs: posts are dropped and Call says the worker is gone.
  worker.Stop();
  worker.Post([&](Engine&) { order.push_back(5); });
  EXPECT_THROW(worker.Call([](Engine&) {}), Cancelled);
  EXPECT_EQ(order.size(), 2u);
  EXPECT_TRUE(engine->StopRequested());
}

// A run whose one file lies on a mirror that accepts the connection and never answers: the
// HEAD gives libcurl no progress to report, so only the stop flag can end it before the stall
// limit (two minutes here).
class StalledHead : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Serve("/updater.xml",
                 ManifestXml({{"V", {{"{AppDir}\\big.bin", "big.bin", "1", "1000"}}}}));
    server.Start();
    app.Write("Settings/Settings.ini", "[UPDATER]\nPName=V\nbig.bin=1\n");
    EngineConfig config;
    config.app_dir = app.Dir();
    config.exe_path = app.Dir() + "autoupdater";
    // The manifest comes from the working server; the run asks the chosen mirror first, which
    // becomes the silent one below.
    config.server.mirrors = {server.Url("/"), server.Url("/"), server.Url("/")};
    config.limits = TestLimits();
    config.limits.stall_timeout = std::chrono::duration_cast<std::chrono::seconds>(kNever);
    config.limits.connect_timeout = std::chrono::duration_cast<std::chrono::seconds>(kNever);
    engine = std::make_unique<Engine>(view, std::move(config));
    engine->SetSettings(std::make_unique<Settings>(app.Dir()));
    engine->SetSelectedVersion("V");
    ASSERT_TRUE(engine->CheckUpdate());
    // From now on every request for files goes to the silent port.
    engine->SetBaseUrl(silent.Url("/"));
  }

  // Starts the run on `worker` and waits until its HEAD has reached the silent mirror.
  void StartRun(Worker& worker) {
    worker.Post([](Engine& e) { e.RunUpdate(); });
    ASSERT_TRUE(silent.WaitForRequest(kLongEnough)) << "the run asked the silent mirror";
    ASSERT_TRUE(worker.Busy()) << "the HEAD is still waiting";
  }

  TestServer server;
  SilentPort silent;
  TempFolder app;
  RecordingSink view;
  std::unique_ptr<Engine> engine;
};

TEST_F(StalledHead, CancelEndsTheRunWithoutWaitingForTheServer) {
  Worker worker(*engine, {});
  const std::vector<std::string> before = app.Entries();
  StartRun(worker);
  const auto cancelled_at = Clock::now();
  worker.Cancel();
  ASSERT_TRUE(worker.WaitIdle(kLongEnough));
  EXPECT_LT(Clock::now() - cancelled_at, kLongEnough);
  EXPECT_EQ(app.Entries(), before) << "nothing written";
  EXPECT_TRUE(view.text.find("Update canceled") != std::string::npos) << view.text;
}

TEST_F(StalledHead, StopDropsWhatWaitsAndJoinsAtOnce) {
  Worker worker(*engine, {});
  StartRun(worker);
  bool later_job_ran = false;
  worker.Post([&](Engine&) { later_job_ran = true; });
  const auto stopped_at = Clock::now();
  worker.Stop();  // returns once the thread has ended
  EXPECT_LT(Clock::now() - stopped_at, kLongEnough);
  EXPECT_FALSE(later_job_ran);
  EXPECT_FALSE(worker.Busy());
  // The engine stays stopped: a check asked for afterwards does nothing.
  EXPECT_FALSE(engine->CheckUpdate());
}

TEST(Worker, StopDuringTheMirrorRaceDoesNotWaitForTheMirrors) {
  SilentPort silent;
  TempFolder app;
  RecordingSink view;
  EngineConfig config;
  config.app_dir = app.Dir();
  config.exe_path = app.Dir() + "autoupdater";
  config.server.mirrors = {silent.Url("/"), silent.Url("/"), silent.Url("/")};
  config.limits = TestLimits();
  config.limits.stall_timeout = std::chrono::duration_cast<std::chrono::seconds>(kNever);
  config.mirror_wait = std::chrono::duration_cast<std::chrono::milliseconds>(kNever);
  Engine engine(view, std::move(config));
  Worker worker(engine, {});
  std::atomic<bool> racing{false};
  worker.Post([&](Engine& e) {
    racing = true;
    e.SelectMirror();
  });
  while (!racing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto stopped_at = Clock::now();
  worker.Stop();
  EXPECT_LT(Clock::now() - stopped_at, kLongEnough) << "not the two minutes of the race";
}

TEST(LongLocalWork, UnpackingAndHashingStopWhenAsked) {
  TempFolder dir;
  // A container of four blocks; the stop is asked as the copy starts and after each block.
  const std::string plain = Data(4 << 20, 7);
  {
    container::TECLFileStream packed(dir.Path("big.bin"), container::fmCreate, "secret",
                                     codecs::zlibFastest, 0);
    packed.WriteBuffer(plain.data(), static_cast<std::int32_t>(plain.size()));
  }
  const std::string packed_bytes = dir.Read("big.bin");
  int asked = 0;
  const StopCheck stop_at_third = [&asked] { return ++asked >= 3; };
  EXPECT_THROW(UnpackFile(dir.Path("big.bin"), "secret", stop_at_third), Cancelled);
  EXPECT_EQ(dir.Read("big.bin"), packed_bytes) << "the container stays as it was";
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"big.bin"})) << "no .tmp left";
  // Not asked to stop, the same call unpacks.
  UnpackFile(dir.Path("big.bin"), "secret", [] { return false; });
  EXPECT_EQ(dir.Read("big.bin"), plain);

  dir.Write("large.dat", Data(8 << 20, 3));
  const StopCheck stop_now = [] { return true; };
  EXPECT_THROW(GetFileHash(dir.Path("large.dat"), stop_now), Cancelled);
  EXPECT_THROW(FileSha256(dir.Path("large.dat"), stop_now), Cancelled);
  EXPECT_EQ(GetFileHash(dir.Path("large.dat"), [] { return false; }),
            GetFileHash(dir.Path("large.dat")));
}

TEST(Worker, ATickGivenDuringARunCountsForTheFilesNotReachedYet) {
  // Three files; while the first downloads, the user unticks the third.
  TestServer server;
  std::vector<EntrySpec> files;
  for (const char* name : {"one.bin", "two.bin", "three.bin"}) {
    const std::string body = Data(400'000, static_cast<unsigned>(name[1]));
    server.Serve(std::string("/") + name, body);
    files.push_back({std::string("{AppDir}\\") + name, name, std::to_string(Crc(body)), "400000"});
  }
  server.Serve("/updater.xml", ManifestXml({{"V", files}}));
  server.Start();
  TempFolder app;
  app.Write("Settings/Settings.ini", "[UPDATER]\nPName=V\none.bin=1\ntwo.bin=1\nthree.bin=1\n");
  RecordingSink view;
  auto engine = MakeEngine(view, app, server.Url("/"));
  engine->SetSettings(std::make_unique<Settings>(app.Dir()));
  engine->SetSelectedVersion("V");
  ASSERT_TRUE(engine->CheckUpdate());
  Worker worker(*engine, {});
  bool posted = false;
  view.on_pump = [&](int) {
    // The first progress point of the run: the tick arrives as the user's would, from another
    // thread, and the engine takes it at its next progress point.
    if (posted) return;
    posted = true;
    const RowId three = view.IdOf(app.Path("three.bin"));
    std::thread([&] { worker.Tick(three, false); }).join();
  };
  worker.Post([](Engine& e) { e.RunUpdate(); });
  ASSERT_TRUE(worker.WaitIdle(kLongEnough));
  EXPECT_TRUE(posted);
  EXPECT_TRUE(app.Exists("one.bin"));
  EXPECT_TRUE(app.Exists("two.bin"));
  EXPECT_FALSE(app.Exists("three.bin")) << "unticked before the run reached it";
}

// The queued sink: the window's thread is played by a list of posted functions run by hand.
// Taking a tick is not work the window waits for: Update pressed right after a tick (which
// windows refuse while the worker is busy) must not be lost.
TEST(Worker, TakingATickDoesNotMakeItBusy) {
  TempFolder dir;
  RecordingSink view;
  auto engine = MakeEngine(view, dir, RefusingUrl());
  Worker worker(*engine, {});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A job that holds the worker: ticks queued behind it wait, and the worker is busy.
  worker.Post([released](Engine&) { released.wait(); });
  worker.Tick(1, false);
  EXPECT_TRUE(worker.Busy());
  release.set_value();
  ASSERT_TRUE(worker.WaitIdle(kLongEnough));
  // Ticks alone, waiting or taken: never busy.
  for (int i = 0; i < 50; ++i) {
    worker.Tick(1, i % 2 == 0);
    EXPECT_FALSE(worker.Busy());
  }
  ASSERT_TRUE(worker.WaitIdle(kLongEnough));
  EXPECT_FALSE(worker.Busy());
}

TEST(QueuedSinkTest, KeepsTheOrderAndMergesProgressWhileItWaits) {
  RecordingSink window;
  std::vector<std::function<void()>> posted;
  std::mutex mutex;
  QueuedSink queued(window, [&](std::function<void()> call) {
    const std::lock_guard lock(mutex);
    posted.push_back(std::move(call));
  });

  std::thread engine_thread([&] {
    CheckEnded check;
    check.outcome = CheckEnded::Outcome::kUpdates;
    FileRow row;
    row.id = 7;
    row.caption = "a.bin";
    row.full_size = 1000;
    check.rows = {row};
    queued.Publish(check);
    queued.Publish(RunBegan{1000});
    for (int i = 0; i <= 1000; ++i) {
      FileProgress progress;
      progress.row = 7;
      progress.phase = FileProgress::Phase::kFetching;
      progress.done = progress.run_done = i;
      progress.total = progress.run_total = 1000;
      queued.Publish(progress);
    }
    FileProgress verifying;
    verifying.row = 7;
    verifying.phase = FileProgress::Phase::kVerifying;
    queued.Publish(verifying);  // a new phase keeps its place
    queued.Publish(RunEnded{});
  });
  engine_thread.join();
  EXPECT_TRUE(window.events.empty()) << "nothing reaches the window before its thread runs";
  ASSERT_EQ(posted.size(), 1u) << "one delivery on its way at a time";
  posted[0]();
  ASSERT_EQ(window.events.size(), 5u) << "the thousand progress events merged into the last";
  EXPECT_EQ(std::get<FileProgress>(window.events[2]).done, 1000);
  EXPECT_EQ(window.status_log, (std::vector<std::string>{"1000 B / 1000 B", "Verifying..."}));
  EXPECT_EQ(window.text, "All updates have been installed");
  // The next event posts a new delivery.
  queued.Publish(CheckBegan{});
  EXPECT_EQ(posted.size(), 2u);
  queued.Deliver();
  EXPECT_EQ(window.events.size(), 6u);
  posted[1]();  // a delivery with nothing left does nothing
  EXPECT_EQ(window.events.size(), 6u);
}

}  // namespace
