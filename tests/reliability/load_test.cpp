// The mirror race and the check against servers that accept and never answer, that answer a
// few bytes a second, or whose answer never ends: each ends within its limits, every connection is
// closed by then, and memory stays bounded. File downloads have no time limit, but Cancel stops
// them.
#include <gtest/gtest.h>

#include <future>

#include "reliability/reliability_support.h"

namespace {

using namespace reliability;
using Fault = RawMirror::Fault;
using Clock = std::chrono::steady_clock;
using update::testing_support::SilentPort;

// Seconds where the program allows minutes. The stall limit is the longer one, as in the
// program, so a trickle is ended by the text limit and not by a coarse one-second speed sample.
update::TransferLimits ShortLimits() {
  update::TransferLimits limits;
  limits.connect_timeout = std::chrono::seconds(2);
  limits.stall_timeout = std::chrono::seconds(2);
  limits.text_timeout = std::chrono::seconds(1);
  return limits;
}
constexpr std::chrono::milliseconds kMirrorWait{1000};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

enum class Kind { kSilent, kTrickleHead, kTrickleBody, kEndless };

// Three servers of one kind behind the three mirrors, so the check tries each in turn.
class BadMirrors {
 public:
  explicit BadMirrors(Kind kind) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (kind == Kind::kSilent) {
        silent_[i] = std::make_unique<SilentPort>();
        urls[i] = silent_[i]->Url();
        continue;
      }
      const Fault fault = kind == Kind::kTrickleHead   ? Fault::kTrickleHead
                          : kind == Kind::kTrickleBody ? Fault::kTrickleBody
                                                       : Fault::kEndless;
      raw_[i] = std::make_unique<RawMirror>();
      raw_[i]->Put("/updater.xml", {"", fault, 1'000'000});
      // Twenty bytes a second: one a second sits right at the stall threshold (1 B/s) and trips
      // it now and then by jitter; a little faster never does.
      raw_[i]->TrickleEvery(std::chrono::milliseconds(50));
      raw_[i]->Start();
      urls[i] = raw_[i]->Url();
    }
  }
  // Connections the servers are still answering.
  int Open() const {
    int open = 0;
    for (const auto& r : raw_)
      if (r) open += r->Open();
    return open;
  }

  std::array<std::string, 3> urls;

 private:
  std::array<std::unique_ptr<SilentPort>, 3> silent_;
  std::array<std::unique_ptr<RawMirror>, 3> raw_;
};

// An application folder whose settings file names the mirrors and a transfer log.
void WriteSettings(const TempFolder& app, const std::array<std::string, 3>& mirrors,
                   const std::string& log_file) {
  app.Write("Settings/Settings.ini", "[SERVER]\nMirror0=" + mirrors[0] + "\nMirror1=" + mirrors[1] +
                                         "\nMirror2=" + mirrors[2] + "\nLogFile=" + log_file +
                                         "\n[UPDATER]\nPName=" + kProject + "\n");
}

struct Case {
  const char* server;
  Kind kind;
  std::vector<std::string> reasons;  // one is in the log's line for each of the check's transfers
};

const Case kCases[] = {
    {"accepts and never answers", Kind::kSilent, {"timed out", "too slow"}},
    // Header bytes are no progress to the stall limit, so it ends these as well.
    {"sends its headers a few bytes a second", Kind::kTrickleHead, {"timed out", "too slow"}},
    {"sends the manifest a few bytes a second", Kind::kTrickleBody, {"timed out"}},
    {"sends a manifest without end", Kind::kEndless, {"body larger than the text limit"}},
};

// One case on a thread of its own; the engine lives on that thread like on a window's.
void RaceAndCheck(const Case& c) {
  SCOPED_TRACE(c.server);
  BadMirrors bad(c.kind);
  TempFolder app, logs;
  const std::string log_file = logs.Path("transfers.log");
  WriteSettings(app, bad.urls, log_file);
  const update::TransferLimits limits = ShortLimits();
  RecordingSink view;
  auto engine = WindowEngine(view, app.Dir(), limits, kMirrorWait);

  const auto race_start = Clock::now();
  engine->SelectMirror();
  const double race_s = Seconds(Clock::now() - race_start);
  // Bounds far above the limits, so that a loaded machine never fails them, and far below what
  // mirrors that trickle for ever would take without the limits.
  EXPECT_LT(race_s, Seconds(kMirrorWait) + 10.0) << "the race ends with the mirror wait";
  EXPECT_EQ(engine->MirrorNumber(), 0);

  engine->SetSettings(std::make_unique<update::Settings>(app.Dir()));
  engine->RestoreVersion();
  const auto check_start = Clock::now();
  EXPECT_FALSE(engine->CheckUpdate());
  const double check_s = Seconds(Clock::now() - check_start);
  // Each mirror costs at most one limit (the text limit, 1 s, ends all of these first).
  EXPECT_LT(check_s, 3 * (2.0 + 2.0) + 20.0) << "three mirrors in turn";
  EXPECT_EQ(view.text.rfind("The update server cannot be reached", 0), 0u) << view.text;

  // The race's probes ended too: nothing is left talking to the servers.
  const auto probes_deadline = Clock::now() + std::chrono::seconds(3);
  while (bad.Open() > 0 && Clock::now() < probes_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(bad.Open(), 0) << "connections left open after the check";

  const std::string log = TempFolder::ReadFile(log_file);
  int ended_by_limit = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (std::any_of(c.reasons.begin(), c.reasons.end(), [&](const std::string& reason) {
          return line.find(reason) != std::string::npos;
        }))
      ++ended_by_limit;
  EXPECT_GE(ended_by_limit, 3) << log;
  std::cout << "[          ] " << c.server << ": race " << race_s << " s, check " << check_s
            << " s\n";
}

TEST(LoadOnTheCheck, EveryBadMirrorEndsTheRaceAndTheCheckWithinTheirLimits) {
  std::vector<std::future<void>> runs;
  for (const Case& c : kCases) runs.push_back(std::async(std::launch::async, RaceAndCheck, c));
  for (auto& run : runs) run.get();
}

#ifdef RELIABILITY_RUNNER_EXE

// The same in a process of its own (race and check, as the window opens), whose peak resident
// size tells what the bad servers cost.
TEST(LoadOnTheCheck, MemoryStaysBounded) {
  struct Measured {
    std::unique_ptr<BadMirrors> bad;
    TempFolder app, logs;
    std::unique_ptr<RunnerProcess> runner;
  };
  std::vector<Measured> runs(std::size(kCases));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].bad = std::make_unique<BadMirrors>(kCases[i].kind);
    WriteSettings(runs[i].app, runs[i].bad->urls, runs[i].logs.Path("transfers.log"));
    runs[i].runner = std::make_unique<RunnerProcess>(
        RELIABILITY_RUNNER_EXE,
        std::vector<std::string>{runs[i].app.Dir(), "--check-only", "--stall-s", "2",
                                 "--text-timeout-s", "1", "--mirror-wait-ms", "1000"});
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(kCases[i].server);
    RunnerProcess& runner = *runs[i].runner;
    runner.Wait(std::chrono::seconds(60));
    EXPECT_EQ(runner.ExitCode(), 1) << runner.Output();
    const long growth_kb = std::atol(runner.Value("rss_growth_kb").c_str());
    std::cout << "[          ] " << kCases[i].server << ": " << runner.Value("elapsed_ms")
              << " ms, peak resident size +" << growth_kb / 1024 << " MiB\n";
    // The check holds one manifest up to the text limit (64 MiB); the race's probes keep none.
    EXPECT_LT(growth_kb, 100 * 1000);
  }
}

#endif  // RELIABILITY_RUNNER_EXE

// A file has no time limit: it may arrive slowly, and Cancel stops it. Headers that trickle are
// no progress to the stall limit, which ends them.
TEST(LoadOnFiles, SlowBodiesGoOnUntilCancelledAndTricklingHeadsEnd) {
  RawMirror mirror;
  const std::string slow_body = Data(8'000, 3);
  mirror.Put("/slow.dat", {slow_body});
  mirror.Put("/head.dat", {"", Fault::kTrickleHead});
  mirror.Put("/trickle.dat", {"", Fault::kTrickleBody, 1'000'000});
  mirror.Pace(1'000, std::chrono::milliseconds(300));  // 2.1 s for the slow body
  mirror.TrickleEvery(std::chrono::milliseconds(50));
  mirror.Start();
  TempFolder app;
  WriteSettings(app, {mirror.Url(), mirror.Url(), mirror.Url()}, "");
  RecordingSink view;
  auto engine = WindowEngine(view, app.Dir(), ShortLimits(), kMirrorWait);
  std::string text;

  auto start = Clock::now();
  EXPECT_EQ(engine->DownloadFile(mirror.Url("/slow.dat"), app.Path("slow.dat.tmp"), text).bytes, 8'000);
  const double slow_s = Seconds(Clock::now() - start);
  EXPECT_GT(slow_s, 1.5) << "longer than the text limit";
  EXPECT_EQ(app.Read("slow.dat.tmp"), slow_body);

  start = Clock::now();
  EXPECT_EQ(engine->DownloadFile(mirror.Url("/head.dat"), app.Path("head.dat.tmp"), text).bytes, 0);
  const double head_s = Seconds(Clock::now() - start);
  EXPECT_LT(head_s, 2.0 + 15.0) << "the stall limit";

  start = Clock::now();
  Clock::time_point cancelled_at{};
  view.on_pump = [&](int) {
    if (cancelled_at == Clock::time_point{} && Seconds(Clock::now() - start) > 1.5) {
      cancelled_at = Clock::now();
      engine->Cancel();
    }
  };
  // Row 1: a transfer of a row tells its progress, where the user may press Cancel.
  EXPECT_EQ(
      engine->DownloadFile(mirror.Url("/trickle.dat"), app.Path("trickle.dat.tmp"), text, 0, {}, {}, 1).bytes,
      0);
  EXPECT_TRUE(engine->CancelRequested());
  const double after_cancel_s = Seconds(Clock::now() - cancelled_at);
  EXPECT_LT(after_cancel_s, 15.0) << "Cancel ends it at the next event";
  std::cout << "[          ] slow file " << slow_s << " s, trickling headers ended after "
            << head_s << " s, trickling body ended " << after_cancel_s << " s after Cancel\n";
  EXPECT_EQ(app.Entries(),
            (std::vector<std::string>{"Settings", "Settings/Settings.ini", "slow.dat.tmp"}));
}

}  // namespace
