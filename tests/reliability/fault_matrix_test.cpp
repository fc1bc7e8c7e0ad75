// The update run under faults of the network, the disk and the process: whatever happens, every
// target is either its old file or its new one, nothing else in the application folder changes
// (temporary files aside, which the next start or run removes), and a run that could not
// install everything does not say it did.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>

#include "container/format.h"
#include "reliability/reliability_support.h"
#include "tests/support/as_a_user.h"

namespace {

using namespace reliability;
using Fault = RawMirror::Fault;
using update::testing_support::Holder;
using update::testing_support::RefusingUrl;

const std::string kAllInstalled = "All updates have been installed";
// A run that stopped before it replaced anything: then the files that were not ready.
const std::string kNothingChanged = "Nothing was changed; not ready: ";
const std::string kUnreachable = "The update server cannot be reached";
const std::string kLatestInstalled = "The latest version is installed";

// Paths of every target of the project.
std::set<std::string> AllTargets() {
  std::set<std::string> all;
  for (const ReleaseFile& f : Release()) all.insert(f.path);
  return all;
}

// Every file below `root` whose name ends in ".tmp".
std::vector<std::string> Temporaries(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && EndsWith(entry.path().string(), ".tmp"))
      found.push_back(fs::relative(entry.path(), root).string());
  return found;
}

// Runs the window's start-up and Update against a healthy mirror: afterwards every target is
// new and no temporary file is left anywhere in the folder.
void ExpectRepairedBy(Installation& app, RawMirror& healthy) {
  app.PointAt(healthy.Url());
  RecordingSink view;
  auto engine = WindowEngine(view, app.Dir());
  const RunOutcome outcome = RunLikeTheWindow(*engine, view);
  EXPECT_EQ(outcome.error, "");
  // A row whose run installed everything leaves nothing to do.
  EXPECT_EQ(outcome.LastLine(), outcome.found ? kAllInstalled : kLatestInstalled) << outcome.pane;
  for (const auto& [path, state] : app.Look()) EXPECT_EQ(state, State::kNew) << path;
  EXPECT_EQ(Temporaries(app.Dir()), std::vector<std::string>{})
      << "leftovers of the faulty run are gone after the next start and run";
}

// The mirrors a row points the updater at.
enum class Mirrors {
  kFaulty,             // all three are the faulty server
  kAllRefuse,          // nobody listens on any of them
  kFirstRefuses,       // mirror 0 refuses, 1 and 2 are a healthy server
  kFaultyThenHealthy,  // mirror 0 is the faulty server, 1 and 2 a healthy one
};

// What a row may change: the faulty server's replies and, for the run only, the folder.
struct Arrangement {
  RawMirror& faulty;
  Installation& app;
  std::vector<std::shared_ptr<void>> undo;  // released before the folder is looked at

  // Replaces the reply for a target's file.
  void Reply(const std::string& path, RawMirror::Reply reply) {
    faulty.Put("/" + FileAt(path).url, std::move(reply));
  }
  const std::string& Served(const std::string& path) { return FileAt(path).served; }
  void Hold(const std::string& path) {
    undo.push_back(std::make_shared<Holder>(app.app.Path(path)));
  }
  void Chmod(const std::string& path, fs::perms mode) {
    const std::string full = app.app.Path(path);
    const fs::perms old = fs::status(full).permissions();
    fs::permissions(full, mode);
    undo.push_back(
        std::shared_ptr<void>(nullptr, [full, old](void*) { fs::permissions(full, old); }));
  }
};

struct Row {
  const char* fault;
  Mirrors mirrors;
  std::function<void(Arrangement&)> arrange;
  // Targets that fail: the run then leaves every target as it was.
  std::set<std::string> stay_old;
  const char* last_line;           // the pane's last line; nullptr: the check found nothing
  std::vector<std::string> pane_lines = {};  // lines the pane must also hold
};

std::string Flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

void RunRow(const Row& row) {
  SCOPED_TRACE(row.fault);
  RawMirror faulty, healthy;
  Publish(faulty);
  Publish(healthy);
  faulty.Start();
  healthy.Start();
  Installation app;
  switch (row.mirrors) {
    case Mirrors::kFaulty:
      app.PointAt(faulty.Url());
      break;
    case Mirrors::kAllRefuse:
      app.PointAt({RefusingUrl(), RefusingUrl(), RefusingUrl()});
      break;
    case Mirrors::kFirstRefuses:
      app.PointAt({RefusingUrl(), healthy.Url(), healthy.Url()});
      break;
    case Mirrors::kFaultyThenHealthy:
      app.PointAt({faulty.Url(), healthy.Url(), healthy.Url()});
      break;
  }
  Arrangement arrangement{faulty, app, {}};
  if (row.arrange) row.arrange(arrangement);

  RecordingSink view;
  auto engine = WindowEngine(view, app.Dir());
  const RunOutcome outcome = RunLikeTheWindow(*engine, view);
  arrangement.undo.clear();

  EXPECT_EQ(outcome.error, "");
  if (row.last_line) {
    EXPECT_TRUE(outcome.found);
    if (row.last_line == kNothingChanged) {
      EXPECT_EQ(outcome.LastLine().rfind(kNothingChanged, 0), 0u) << outcome.pane;
    } else {
      EXPECT_EQ(outcome.LastLine(), row.last_line) << outcome.pane;
    }
  } else {
    EXPECT_FALSE(outcome.found);
    EXPECT_EQ(outcome.pane.rfind(kUnreachable, 0), 0u) << outcome.pane;
  }
  for (const std::string& line : row.pane_lines)
    EXPECT_NE(("\n" + outcome.pane + "\n").find("\n" + line + "\n"), std::string::npos)
        << line << " in\n"
        << outcome.pane;
  // The file the new release deletes goes only once every other file is in place.
  const bool whole_run = row.last_line && std::string(row.last_line) == kAllInstalled;
  // A release goes in whole or not at all: one file that fails keeps every file old.
  for (const auto& [path, state] : app.Look()) {
    const bool old = !row.stay_old.empty() || (FileAt(path).new_content.empty() && !whole_run);
    EXPECT_EQ(state, old ? State::kOld : State::kNew) << path;
    const auto status = outcome.statuses.find(FileAt(path).Caption());
    if (status == outcome.statuses.end() || !row.last_line) continue;
    if (row.stay_old.count(path) > 0) {
      EXPECT_EQ(status->second, "Error") << path;
    } else if (old) {  // fetched and checked, waiting for the others (or never reached)
      EXPECT_TRUE(status->second == "Ready" || status->second.empty())
          << path << ": " << status->second;
    } else {
      EXPECT_EQ(status->second, "OK") << path;
    }
  }
  ExpectRepairedBy(app, healthy);
}

TEST(FaultMatrix, EveryTargetEndsWhollyOldOrWhollyNewAndFailuresAreReported) {
  const std::string error_page =
      "<html><head><title>502 Bad Gateway</title></head><body>Bad Gateway</body></html>";
  const auto all_files = [](Arrangement& a, Fault fault) {
    for (const ReleaseFile& f : Release())
      if (!f.new_content.empty()) a.Reply(f.path, {f.served, fault});
  };
  const std::set<std::string> every_file = AllTargets();

  const Row rows[] = {
      {"every mirror refuses connections", Mirrors::kAllRefuse, nullptr, AllTargets(), nullptr},
      {"mirror 0 refuses connections, the others serve",
       Mirrors::kFirstRefuses,
       nullptr,
       {},
       kAllInstalled.c_str()},
      {"the only mirror goes down at the first file", Mirrors::kFaulty,
       [&](Arrangement& a) { all_files(a, Fault::kCrash); }, every_file,
       kNothingChanged.c_str()},
      {"mirror 0 goes down at the first file, the others serve",
       Mirrors::kFaultyThenHealthy,
       [&](Arrangement& a) { all_files(a, Fault::kCrash); },
       {},
       kAllInstalled.c_str()},
      {"connection reset half-way through a plain file and a container",
       Mirrors::kFaulty,
       [](Arrangement& a) {
         for (const char* path : {"viewer.bin", "lib/core.so"})
           a.Reply(path, {a.Served(path), Fault::kResetAfter, -1, a.Served(path).size() / 2});
       },
       {"viewer.bin", "lib/core.so"},
       kNothingChanged.c_str()},
      {"connection closed one byte short of Content-Length",
       Mirrors::kFaulty,
       [](Arrangement& a) {
         for (const char* path : {"readme.txt", "lib/plugins/words.dat"})
           a.Reply(path, {a.Served(path), Fault::kCloseAfter, -1, a.Served(path).size() - 1});
       },
       {"readme.txt", "lib/plugins/words.dat"},
       kNothingChanged.c_str()},
      {"Content-Length 100 bytes short of the body sent",
       Mirrors::kFaulty,
       [](Arrangement& a) {
         for (const char* path : {"data/new.dat", "data/table.dat"})
           a.Reply(path, {a.Served(path), Fault::kNone,
                          static_cast<std::int64_t>(a.Served(path).size()) - 100});
       },
       {"data/new.dat", "data/table.dat"},
       kNothingChanged.c_str()},
      {"bytes after a whole body, beyond its Content-Length",
       Mirrors::kFaulty,
       [](Arrangement& a) {
         for (const char* path : {"viewer.bin", "lib/core.so"})
           a.Reply(path, {a.Served(path) + "trailing bytes of another answer", Fault::kNone,
                          static_cast<std::int64_t>(a.Served(path).size())});
       },
       {},
       kAllInstalled.c_str()},
      {"an error page with status 200 instead of a plain file and a container",
       Mirrors::kFaulty,
       [&](Arrangement& a) {
         a.Reply("viewer.bin", {error_page});
         a.Reply("lib/core.so", {error_page});
       },
       {"viewer.bin", "lib/core.so"},
       kNothingChanged.c_str()},
      {"a flipped byte in three containers: payload, block header, password check",
       Mirrors::kFaulty,
       [](Arrangement& a) {
         const std::string& core = a.Served("lib/core.so");
         a.Reply("lib/core.so", {Flipped(core, core.size() / 2)});
         a.Reply("lib/plugins/words.dat",
                 {Flipped(a.Served("lib/plugins/words.dat"),
                          container::format::kHeaderSize + container::format::kBlockCrc32Offset)});
         a.Reply("data/table.dat",
                 {Flipped(a.Served("data/table.dat"), container::format::kControlBlockOffset + 5)});
       },
       {"lib/core.so", "lib/plugins/words.dat", "data/table.dat"},
       kNothingChanged.c_str()},
      {"a container sealed with another password",
       Mirrors::kFaulty,
       [](Arrangement& a) {
         const ReleaseFile& f = FileAt("lib/core.so");
         a.Reply(f.path, {EncryptedContainer(f.new_content, "not the password", f.level)});
       },
       {"lib/core.so"},
       kNothingChanged.c_str()},
      {"a plain file and a container's target held open by another process",
       Mirrors::kFaulty,
       [](Arrangement& a) {
         a.Hold("viewer.bin");
         a.Hold("lib/core.so");
       },
       {"viewer.bin", "lib/core.so"},
       kNothingChanged.c_str(),
       {"viewer.bin: error, file(s) already in use", "core.so: error, file(s) already in use"}},
      {"a read-only target",
       Mirrors::kFaulty,
       [](Arrangement& a) { a.Chmod("readme.txt", fs::perms(0444)); },
       {"readme.txt"},
       kNothingChanged.c_str(),
       {"readme.txt: error, file(s) already in use"}},
  };
  for (const Row& row : rows) RunRow(row);
}

TEST(FaultMatrix, AReadOnlyFolderLeavesItsTargetsOld) {
  // The engine runs on this thread, so the capabilities it writes with are this thread's.
  const support::AsAUser as_a_user;
  if (!as_a_user.Active()) GTEST_SKIP() << "root writes into read-only folders";
  RunRow({"a read-only folder",
          Mirrors::kFaulty,
          [](Arrangement& a) { a.Chmod("lib/plugins", fs::perms(0555)); },
          {"lib/plugins/words.dat"},
          kNothingChanged.c_str()});
}

// Any single byte of a container flipped: the target ends old with an error shown, or, where the
// byte is one the reader ignores, new and whole.
TEST(FaultMatrix, AFlippedByteAnywhereInAContainer) {
  const ReleaseFile& target = FileAt("lib/core.so");
  const std::string& packed = target.served;
  namespace format = container::format;
  // Every byte of the header's fields and of the first block header, every fourth byte of the
  // password check, two dozen bytes across the payload and the last four.
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < format::kHeaderSize + format::kBlockHeaderSize; ++at)
    if (at < format::kControlBlockOffset || at >= format::kHeaderSize || at % 4 == 0)
      offsets.push_back(at);
  for (std::size_t at = 200; at < packed.size(); at += packed.size() / 24) offsets.push_back(at);
  for (std::size_t back = 1; back <= 4; ++back) offsets.push_back(packed.size() - back);

  RawMirror mirror;
  Publish(mirror);
  mirror.Start();
  Installation app;
  // Everything but the container is new already, so each run fetches only the damaged file.
  for (const ReleaseFile& f : Release())
    if (f.path != target.path) {
      if (f.new_content.empty()) continue;
      app.app.Write(f.path, f.new_content);
    }
  fs::remove(app.app.Path("old/obsolete.dll"));
  app.PointAt(mirror.Url());
  int refused = 0;
  std::vector<std::size_t> harmless;
  for (const std::size_t at : offsets) {
    SCOPED_TRACE(testing::Message() << "byte " << at << " of " << packed.size());
    mirror.Put("/" + target.url, {Flipped(packed, at)});
    RecordingSink view;
    auto engine = WindowEngine(view, app.Dir());
    const RunOutcome outcome = RunLikeTheWindow(*engine, view);
    ASSERT_EQ(outcome.error, "");
    const State state = app.Look().at(target.path);
    if (state == State::kNew) {
      harmless.push_back(at);
      EXPECT_EQ(outcome.LastLine(), kAllInstalled);
      app.app.Write(target.path, target.old_content);  // the next offset starts from old again
    } else {
      ++refused;
      EXPECT_EQ(outcome.LastLine().rfind(kNothingChanged, 0), 0u) << outcome.pane;
      EXPECT_EQ(outcome.statuses.at("core.so"), "Error");
    }
  }
  EXPECT_EQ(Temporaries(app.Dir()), std::vector<std::string>{});
  std::cout << "[          ] " << offsets.size() << " flipped bytes: " << refused
            << " refused, harmless at";
  for (const std::size_t at : harmless) std::cout << " " << at;
  std::cout << "\n";
  EXPECT_GT(refused, static_cast<int>(offsets.size()) * 3 / 4);
}

#ifdef RELIABILITY_RUNNER_EXE

// A run in a process of its own over `app`.
std::unique_ptr<RunnerProcess> StartRunner(const Installation& app,
                                           std::vector<std::string> args = {}) {
  args.insert(args.begin(), app.Dir());
  return std::make_unique<RunnerProcess>(RELIABILITY_RUNNER_EXE, args);
}

// A full disk: every file the run writes may grow only to a limit. When a target's download or
// plain content would pass it, every target stays old, and the run says it changed nothing. Below the settings file's size the check's first save fails: the settings file must
// keep its old content then.
TEST(FaultMatrix, DiskFullWhileWriting) {
  RawMirror mirror;
  Publish(mirror);
  mirror.Start();
  for (const std::int64_t limit :
       {std::int64_t{-1}, std::int64_t{150'000}, std::int64_t{450'000}}) {
    Installation app;
    app.PointAt(mirror.Url());
    const std::int64_t max_bytes =
        limit > 0
            ? limit
            : static_cast<std::int64_t>(app.before.at("Settings/Settings.ini").content.size()) / 2;
    SCOPED_TRACE(testing::Message() << "files up to " << max_bytes << " bytes");
    auto runner = StartRunner(app, {"--max-file-bytes", std::to_string(max_bytes)});
    runner->Wait();
    const bool settings_fit = limit > 0;
    bool all_new = settings_fit;
    for (const ReleaseFile& f : Release())
      all_new = all_new && static_cast<std::int64_t>(f.served.size()) <= max_bytes &&
                static_cast<std::int64_t>(f.new_content.size()) <= max_bytes;
    for (const auto& [path, state] : app.Look())
      EXPECT_EQ(state, all_new ? State::kNew : State::kOld) << path;
    if (!settings_fit) {
      EXPECT_EQ(runner->ExitCode(), 4) << runner->Output();
      EXPECT_NE(runner->Value("error").find("Cannot write the settings file"), std::string::npos)
          << runner->Output();
    } else {
      ASSERT_FALSE(all_new) << "the limit leaves something out";
      EXPECT_EQ(runner->ExitCode(), 2) << runner->Output();
      EXPECT_NE(runner->Value("pane").find(kNothingChanged), std::string::npos);
    }
    ExpectRepairedBy(app, mirror);
  }
}

// True for "<name>.tmp.<16 hex digits>.tmp" followed by `more`: a download's private file
// ("") or its unpacking (".tmp").
bool IsPrivateFile(const std::string& path, const std::string& more) {
  if (!EndsWith(path, ".tmp" + more)) return false;
  const std::string stem = path.substr(0, path.size() - 4 - more.size());
  if (stem.size() < 21 || stem.compare(stem.size() - 21, 5, ".tmp.") != 0) return false;
  return stem.find_first_not_of("0123456789abcdef", stem.size() - 16) == std::string::npos;
}

// What the window or autoupdater-cli does first when it starts: a commit a kill cut short is
// finished.
void FinishAsTheNextStart(const Installation& app) {
  RecordingSink view;
  WindowEngine(view, app.Dir())->FinishInterruptedCommit();
}

// Every target of the release old, or every one new (the file the release deletes goes only
// after the others are in, so it may still be there then).
void ExpectOneRelease(const Installation& app) {
  int old_ones = 0, new_ones = 0;
  for (const auto& [path, state] : app.Look()) {
    EXPECT_NE(state, State::kTorn) << path;
    if (FileAt(path).new_content.empty()) continue;
    old_ones += state == State::kOld;
    new_ones += state == State::kNew;
  }
  EXPECT_TRUE(old_ones == 0 || new_ones == 0) << old_ones << " old, " << new_ones << " new";
  if (new_ones == 0) {
    EXPECT_EQ(app.Look().at("old/obsolete.dll"), State::kOld);
  }
}

// Where the run was when it was killed, told by what it left behind.
std::string Phase(const std::vector<std::string>& temporaries,
                  const std::map<std::string, State>& states) {
  for (const std::string& t : temporaries)
    if (t == "Settings/commit.journal") return "committing";
  // A container unpacks under its staged name, its content going to a private file beside it.
  for (const std::string& t : temporaries)
    if (IsPrivateFile(t, "") &&
        std::find(temporaries.begin(), temporaries.end(), t.substr(0, t.size() - 21)) !=
            temporaries.end())
      return "unpacking";
  for (const std::string& t : temporaries)
    if (IsPrivateFile(t, "")) return "downloading";
  for (const std::string& t : temporaries)
    if (EndsWith(t, "Settings.ini.tmp")) return "saving the settings";
  if (!temporaries.empty()) return "downloaded, not yet in place";
  const auto count = std::count_if(states.begin(), states.end(),
                                   [](const auto& s) { return s.second == State::kNew; });
  if (count <= 1) return "start-up and check";  // the check may have deleted the obsolete file
  if (count == static_cast<long>(states.size())) return "after the last file";
  return "between files";
}

// The updater killed at random moments of runs: after every kill and the next start, the
// release is wholly old or wholly new and nothing else changed; a later run completes the update
// and leaves no temporary file.
TEST(FaultMatrix, KilledAtRandomMomentsOfARun) {
  RawMirror mirror;
  Publish(mirror);
  // Slow enough that a run lasts a few hundred milliseconds, so kills land in every phase.
  mirror.Pace(8 * 1024, std::chrono::microseconds(1500));
  mirror.Start();

  // How long one whole run takes here (the sanitizer build is slower).
  std::chrono::milliseconds run_ms{};
  {
    Installation app;
    app.PointAt(mirror.Url());
    const auto start = std::chrono::steady_clock::now();
    auto runner = StartRunner(app);
    runner->Wait();
    run_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_EQ(runner->ExitCode(), 0) << runner->Output();
  }

  // A run that ends by itself must have completed the update.
  const auto expect_completed = [](const RunnerProcess& runner, const Installation& app) {
    EXPECT_TRUE(runner.ExitCode() == 0 || runner.ExitCode() == 1) << runner.Output();
    for (const auto& [path, state] : app.Look()) EXPECT_EQ(state, State::kNew) << path;
    EXPECT_EQ(Temporaries(app.Dir()), std::vector<std::string>{});
  };

  constexpr int kKills = 50;
  constexpr int kKillsPerRound = 4;
  std::mt19937 random(12345);
  std::map<std::string, int> phases;
  int kills = 0, rounds = 0, attempts = 0;
  while (kills < kKills) {
    // A round: the old release, runs killed one after the other on what the previous one left,
    // until one completes or the round has had its kills; then a run to completion.
    ++rounds;
    Installation app;
    app.PointAt(mirror.Url());
    bool completed = false;
    for (int in_round = 0; in_round < kKillsPerRound && kills < kKills; ++in_round) {
      // Stratified over a whole run's length, so the kills spread over all of it.
      const auto slot = static_cast<std::int64_t>(attempts++ % 10);
      const std::int64_t width = run_ms.count() / 10 + 1;
      const auto delay = std::chrono::milliseconds(
          slot * width + std::uniform_int_distribution<std::int64_t>(0, width)(random));
      auto runner = StartRunner(app);
      std::this_thread::sleep_for(delay);
      runner->Kill();
      runner->Wait();
      SCOPED_TRACE(testing::Message() << "round " << rounds << ", killed after " << delay.count()
                                      << " ms of " << run_ms.count());
      if (!runner->Killed()) {
        expect_completed(*runner, app);
        completed = true;
        break;
      }
      std::vector<std::string> temporaries;
      ++kills;
      ++phases[Phase(temporaries, app.Look(&temporaries))];
      FinishAsTheNextStart(app);
      ExpectOneRelease(app);
      if (HasFailure()) return;
    }
    if (!completed) {
      SCOPED_TRACE(testing::Message() << "completing round " << rounds);
      auto runner = StartRunner(app);
      runner->Wait();
      expect_completed(*runner, app);
    }
    if (HasFailure()) return;
  }
  std::cout << "[          ] " << kills << " kills in " << rounds << " rounds, run "
            << run_ms.count() << " ms:";
  for (const auto& [phase, count] : phases) std::cout << " " << phase << " " << count << ";";
  std::cout << "\n";
  EXPECT_GT(phases["downloading"], 0);
  EXPECT_GE(phases.size(), 3u) << "the kills spread over the run";
}

#endif  // RELIABILITY_RUNNER_EXE

}  // namespace
