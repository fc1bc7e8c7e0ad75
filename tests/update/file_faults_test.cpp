// The update run when the disk refuses, a mirror fails or the process dies: every file operation
// of a run failing in turn, the process killed at each of them, the disk running full at
// different points, each file failing in its own way. Whatever happens, the release is wholly
// old or wholly new (after the next start, for a kill), a run that changed nothing says so and
// why, and the next run repairs the folder, fetching only what it lacks, without anything left
// behind. In memory: a fetcher without sockets, the files through a faulty layer.
#include <array>
#include <span>

#include "container/ECLStreams.h"
#include "delta/patch.h"
#include "platform/platform.h"
#ifndef _WIN32
#include "tests/support/as_a_user.h"
#endif
#include "tests/support/fake_fetcher.h"
#include "tests/support/faulty_file_system.h"
#include "update/update_support.h"

namespace {

using namespace update;
using namespace update::testing_support;
using support::FakeFetcher;
using support::FaultyFileSystem;

constexpr char kMirror[] = "http://mirror.invalid/";
constexpr char kPassword[] = "secret";
const std::string kAllInstalled = "All updates have been installed";
const std::string kNothingChanged = "Nothing was changed; not ready: ";

struct Target {
  std::string path;  // below the application folder
  std::string old_content, new_content;
};

// A release of three kinds of file: plain, an encrypted container, a patch against the
// installed version; and an obsolete file that goes once the others are in place.
class DiskFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string v1 = Data(200'000, 3);
    std::string v2 = v1;
    for (std::size_t at = 1'000; at < v2.size(); at += 37'000) v2.replace(at, 8, "EDITED!!");
    targets = {{"a.txt", "old a", "new a"},
               {"data/b.bin", "old b", Data(300'000, 9)},
               {"app.bin", v1, v2}};

    const std::string packed = Pack(targets[1].new_content);
    const auto patch = delta::MakePatch(Bytes(v1), Bytes(v2));
    fetcher->Serve(std::string(kMirror) + "a.txt", targets[0].new_content);
    fetcher->Serve(std::string(kMirror) + "b.bin", packed);
    fetcher->Serve(std::string(kMirror) + "app.bin", v2);
    fetcher->Serve(std::string(kMirror) + "app.bin.patch", std::string(patch.begin(), patch.end()));

    std::vector<EntrySpec> entries;
    entries.push_back({"{AppDir}\\a.txt", "a.txt", std::to_string(Crc(targets[0].new_content)),
                       std::to_string(targets[0].new_content.size())});
    entries.push_back({"{AppDir}\\data\\b.bin", "b.bin",
                       std::to_string(Crc(targets[1].new_content)),
                       std::to_string(packed.size())});
    EntrySpec app_bin{"{AppDir}\\app.bin", "app.bin", std::to_string(Crc(v2)),
                      std::to_string(v2.size())};
    app_bin.children = std::string("<") + manifest::kElemPatch + " " + manifest::kAttrBaseHash +
                       "=\"" + std::to_string(Crc(v1)) + "\" " + manifest::kAttrUrlName +
                       "=\"app.bin.patch\" " + manifest::kAttrSize + "=\"" +
                       std::to_string(patch.size()) + "\"/>";
    entries.push_back(app_bin);
    EntrySpec obsolete{"{AppDir}\\gone.txt", "gone.txt", "0", "0"};
    obsolete.auto_del = "1";
    entries.push_back(obsolete);
    fetcher->Serve(std::string(kMirror) + "updater.xml", ManifestXml({{"V", entries}}));
  }

  static std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  std::string Pack(const std::string& plain) const {
    const std::string path = scratch.Path("packed");
    {
      container::TECLFileStream out(path, container::fmCreate, kPassword, codecs::zlibFastest,
                                    0);
      out.WriteBuffer(plain.data(), static_cast<std::int32_t>(plain.size()));
    }
    return scratch.Read("packed");
  }

  // An installation of the old version (the obsolete file included).
  std::unique_ptr<TempFolder> Installed() const {
    auto app = std::make_unique<TempFolder>();
    for (const Target& t : targets) app->Write(t.path, t.old_content);
    app->Write("gone.txt", "obsolete");
    app->Write("Settings/Settings.ini", "[UPDATER]\nPName=V\n");
    return app;
  }
  std::unique_ptr<Engine> Updater(RecordingSink& view, const TempFolder& app,
                                  std::shared_ptr<FileSystem> files) const {
    EngineConfig config;
    config.app_dir = app.Dir();
    config.exe_path = app.Dir() + "autoupdater";
    config.server.mirrors = mirrors;
    config.server.manifest_public_key.clear();
    config.server.container_password = kPassword;
    config.fetcher = fetcher;
    config.files = std::move(files);
    auto engine = std::make_unique<Engine>(view, std::move(config));
    engine->SetSettings(std::make_unique<Settings>(app.Dir()));
    engine->SetSelectedVersion("V");
    return engine;
  }

  // An installation of the old version, checked, its files behind a faulty layer that the
  // downloads go through too.
  struct Attempt {
    std::unique_ptr<TempFolder> app;
    std::shared_ptr<FaultyFileSystem> files = std::make_shared<FaultyFileSystem>();
    RecordingSink view;
    std::unique_ptr<Engine> engine;  // last: it goes first
  };
  std::unique_ptr<Attempt> Checked() const {
    auto a = std::make_unique<Attempt>();
    a->app = Installed();
    fetcher->StoreThrough(a->files);
    a->engine = Updater(a->view, *a->app, a->files);
    EXPECT_TRUE(a->engine->CheckUpdate());
    return a;
  }

  // The release is whole: every target old, or every target new. Returns whether new.
  bool ExpectWhole(const TempFolder& app) const {
    int old_ones = 0, new_ones = 0;
    for (const Target& t : targets) {
      const std::string now = app.Read(t.path);
      new_ones += now == t.new_content;
      old_ones += now == t.old_content;
      EXPECT_TRUE(now == t.new_content || now == t.old_content) << t.path << " is neither";
    }
    EXPECT_TRUE(old_ones == 3 || new_ones == 3) << old_ones << " old, " << new_ones << " new";
    if (new_ones != 3) {
      EXPECT_TRUE(app.Exists("gone.txt")) << "the obsolete file goes only after the others";
    }
    return new_ones == 3;
  }
  // ... and a run that left it old says that it changed nothing, and why.
  bool ExpectOldOrNew(const TempFolder& app, const std::string& pane) const {
    const bool all_new = ExpectWhole(app);
    if (!all_new) {
      EXPECT_NE(pane.find(kNothingChanged), std::string::npos) << pane;
      EXPECT_EQ(pane.find(kAllInstalled), std::string::npos) << pane;
    }
    return all_new;
  }

  // A run without faults over the same folder: every target new, nothing else left.
  void ExpectRepaired(const TempFolder& app) const {
    RecordingSink view;
    auto engine = Updater(view, app, nullptr);
    engine->FinishInterruptedCommit();
    engine->DeleteLeftovers();
    if (engine->CheckUpdate()) engine->RunUpdate();
    for (const Target& t : targets) EXPECT_TRUE(app.Read(t.path) == t.new_content) << t.path;
    EXPECT_EQ(app.Entries(),
              (std::vector<std::string>{"Settings", "Settings/Settings.ini", "a.txt", "app.bin",
                                        "data", "data/b.bin"}))
        << view.text;
  }

  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  std::array<std::string, 3> mirrors{kMirror, kMirror, kMirror};
  std::vector<Target> targets;
  TempFolder scratch;
};

TEST_F(DiskFaults, EveryFileOperationOfARunFailingInTurn) {
  // A run without faults, to learn how many operations a run makes.
  int operations = 0;
  {
    const auto a = Checked();
    const int before = a->files->Operations();
    a->engine->RunUpdate();
    operations = a->files->Operations() - before;
    ASSERT_EQ(a->view.text, kAllInstalled);
    EXPECT_TRUE(ExpectOldOrNew(*a->app, a->view.text));
    EXPECT_FALSE(a->app->Exists("gone.txt"));
    // Every kind of step is among them: the patch's result, the unpacked content, the files
    // pushed to the disk and closed, the renames.
    const std::vector<std::string> log = a->files->Log();
    const auto logged = [&](const std::string& what) {
      return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.find(what) != std::string::npos;
      });
    };
    EXPECT_TRUE(logged("Replace") && logged("CreateUnique") && logged("Delete") &&
                logged("b.bin.tmp") && logged("Sync ") && logged("Close "))
        << ::testing::PrintToString(log);
  }
  ASSERT_GT(operations, 10);

  for (int n = 1; n <= operations; ++n) {
    SCOPED_TRACE(testing::Message() << "operation " << n << " of " << operations << " fails");
    const auto a = Checked();
    const std::size_t failing = static_cast<std::size_t>(a->files->Operations() + n - 1);
    a->files->FailOperation(n);
    a->engine->RunUpdate();
    const std::vector<std::string> log = a->files->Log();
    SCOPED_TRACE(failing < log.size() ? log[failing] : "(not reached)");
    ExpectOldOrNew(*a->app, a->view.text);
    // A file left old says why on its row.
    const auto& rows = a->view.rows;
    for (const auto& row : rows)
      if (row.status == "Error") {
        EXPECT_NE(row.problem, "") << row.target;
      }
    for (const Target& t : targets)
      if (a->app->Read(t.path) != t.new_content) {
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
          return row.status == "Error";
        })) << t.path << " stayed old without an error on any row";
      }
    fetcher->StoreThrough(nullptr);
    ExpectRepaired(*a->app);
  }
}

TEST_F(DiskFaults, ADiskThatRunsFull) {
  const struct {
    std::int64_t space;  // bytes the run may write
    std::vector<bool> ready;  // staged and checked; the rest the disk refused
  } cases[] = {
      {0, {false, false, false}},
      // The small file fits; the container's download does not, nor the patched program.
      {1'000, {true, false, false}},
      // The container arrives and unpacks; the program's patch arrives but its result does not
      // fit, and neither does the whole file after it.
      {700'000, {true, true, false}},
      {-1, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.space << " bytes free");
    const auto a = Checked();
    a->files->SpaceLeft(c.space);
    a->engine->RunUpdate();
    const bool all_ready = c.ready == std::vector<bool>{true, true, true};
    EXPECT_EQ(ExpectOldOrNew(*a->app, a->view.text), all_ready);
    for (std::size_t i = 0; i < targets.size() && !all_ready; ++i) {
      // A file the disk refused says so on its row (rows stay after a run that changed
      // nothing); the others wait, checked, for the next run.
      const auto& row = a->view.rows.at(i);
      if (c.ready[i]) {
        EXPECT_EQ(row.status, "Ready") << targets[i].path;
        continue;
      }
      EXPECT_NE(row.problem.find("Stream write error"), std::string::npos)
          << targets[i].path << ": " << row.problem;
    }
    fetcher->StoreThrough(nullptr);
    ExpectRepaired(*a->app);
  }
}

TEST_F(DiskFaults, AKillAtAnyStepLeavesOneReleaseAfterTheNextStart) {
  int operations = 0;
  {
    const auto a = Checked();
    const int before = a->files->Operations();
    a->engine->RunUpdate();
    operations = a->files->Operations() - before;
  }
  for (int n = 1; n <= operations + 1; ++n) {
    SCOPED_TRACE(testing::Message() << "killed at operation " << n << " of " << operations);
    const auto a = Checked();
    const std::size_t dying = static_cast<std::size_t>(a->files->Operations() + n - 1);
    // From this operation on nothing reaches the disk, as if the process had died there.
    a->files->DieAt(n);
    try {
      a->engine->RunUpdate();
    } catch (const std::exception&) {
      // What a dead process would have said does not matter.
    }
    const std::vector<std::string> log = a->files->Log();
    SCOPED_TRACE(dying < log.size() ? log[dying] : "(not reached)");
    fetcher->StoreThrough(nullptr);
    {
      // The next start.
      RecordingSink view;
      Updater(view, *a->app, nullptr)->FinishInterruptedCommit();
    }
    ExpectWhole(*a->app);
    EXPECT_FALSE(a->app->Exists("Settings/commit.journal"));
    ExpectRepaired(*a->app);
  }
}

// Each file in turn fails in its own way: the others are fetched and checked, nothing is
// replaced, the pane names the file and why, and the next run fetches only that file.
TEST_F(DiskFaults, OneFileThatFailsChangesNothing) {
  enum class How { kMissing, kRefusedBody, kDiskFull, kInUse };
  const struct {
    How how;
    std::string why;  // in the final line, after the file's name
  } cases[] = {
      {How::kMissing, "HTTP 404"},
      {How::kRefusedBody, "refused: the file's CRC-32 differs from Hash"},
      {How::kDiskFull, "Stream write error"},
      {How::kInUse, "the file is in use"},
  };
  const std::string urls[] = {"a.txt", "b.bin"};  // app.bin comes as a patch
  for (const auto& c : cases)
    for (std::size_t failing = 0; failing < 2; ++failing) {
      SCOPED_TRACE(testing::Message() << targets[failing].path << ": " << c.why);
      const std::string url = std::string(kMirror) + urls[failing];
      const std::string good = fetcher->Body(url);
      const auto a = Checked();
      if (c.how == How::kMissing) fetcher->Forget(url);
      if (c.how == How::kRefusedBody) fetcher->Serve(url, std::string(good.size(), 'x'));
      // Read-only counts as in use, whoever asks (the read-only attribute on Windows).
      if (c.how == How::kInUse)
        fs::permissions(a->app->Path(targets[failing].path), fs::perms(0444));
      if (c.how == How::kDiskFull) a->files->SpaceLeft(failing == 0 ? 0 : 1'000);
      a->engine->RunUpdate();
      EXPECT_FALSE(ExpectOldOrNew(*a->app, a->view.text));
      // The final line; after it, what to do about files in use.
      const std::size_t at = a->view.text.find(kNothingChanged);
      ASSERT_NE(at, std::string::npos) << a->view.text;
      const std::string line = a->view.text.substr(at, a->view.text.find('\n', at) - at);
      EXPECT_EQ(line.rfind(kNothingChanged + targets[failing].path + " (", 0), 0u) << line;
      EXPECT_NE(line.find(c.why), std::string::npos) << line;
      EXPECT_EQ(a->view.rows.at(failing).status, "Error");
      EXPECT_EQ(a->view.rows.at(2).status, c.how == How::kDiskFull ? "Error" : "Ready");

      // Mended, the next run fetches what failed (and the manifest), nothing else.
      fetcher->Serve(url, good);
      fs::permissions(a->app->Path(targets[failing].path), fs::perms(0644));
      a->files->SpaceLeft(-1);
      const int before = fetcher->Calls();
      ASSERT_TRUE(a->engine->CheckUpdate());
      a->engine->RunUpdate();
      EXPECT_EQ(a->view.text, kAllInstalled);
      EXPECT_TRUE(ExpectWhole(*a->app));
      if (c.how != How::kDiskFull) {
        EXPECT_EQ(fetcher->Calls() - before, 2);
      }
      fetcher->StoreThrough(nullptr);
      ExpectRepaired(*a->app);
    }
}

TEST_F(DiskFaults, ABodyRefusedOnOneMirrorIsFetchedFromTheNext) {
  // A stale copy (or a cache in front of it) on mirror 0; mirror 1 holds the release.
  const std::string stale = "http://stale.invalid/";
  mirrors = {stale, kMirror, kMirror};
  fetcher->Serve(stale + "updater.xml", fetcher->Body(std::string(kMirror) + "updater.xml"));
  fetcher->Serve(stale + "a.txt", "old a");
  fetcher->Serve(stale + "b.bin", fetcher->Body(std::string(kMirror) + "b.bin"));
  fetcher->Serve(stale + "app.bin.patch", "not a patch");
  const auto a = Checked();
  a->engine->RunUpdate();
  EXPECT_EQ(a->view.text, kAllInstalled);
  EXPECT_TRUE(ExpectWhole(*a->app));
}

// A folder's write permission bits and a user without root's override are POSIX's; Windows
// says who may write a folder in its access list.
#ifndef _WIN32
TEST_F(DiskFaults, AFolderTheRunCannotWriteStopsItBeforeAnyTransfer) {
  const auto a = Checked();
  ASSERT_TRUE(a->view.button_enabled);
  ::chmod(a->app->Path("data").c_str(), 0555);
  {
    support::AsAUser as_a_user;  // root would write there anyway
    RecordingSink view;
    const auto engine = Updater(view, *a->app, a->files);
    ASSERT_TRUE(engine->CheckUpdate());
    // The check knows: Update is not offered, and the pane says why.
    const std::string why = "the folder \"" + a->app->Path("data") + "\" cannot be written";
    EXPECT_FALSE(view.button_enabled);
    EXPECT_NE(view.text.find("Updates cannot be installed: " + why), std::string::npos)
        << view.text;
    // Pressed anyway (autoupdater-cli install): nothing fetched, nothing changed.
    const int before = fetcher->Calls();
    engine->RunUpdate();
    EXPECT_EQ(fetcher->Calls(), before);
    EXPECT_NE(view.text.find(kNothingChanged + "data/b.bin (" + why + ")"), std::string::npos)
        << view.text;
    EXPECT_FALSE(ExpectWhole(*a->app));
    // Unticking the file lets the others go.
    engine->SetTicked(view.IdOf(a->app->Path("data/b.bin")), false);
    EXPECT_TRUE(view.button_enabled);
  }
  ::chmod(a->app->Path("data").c_str(), 0755);
}
#endif

TEST_F(DiskFaults, ASecondRunInTheFolderWaitsForTheFirst) {
  const auto a = Checked();
  // Another process's run holds the folder.
  const platform::FolderLock other(a->app->Dir().substr(0, a->app->Dir().size() - 1), 0);
  EXPECT_THROW(a->engine->RunUpdate(), std::runtime_error);
  EXPECT_EQ(a->view.text, "Another update is running in this folder");
  ASSERT_FALSE(a->view.runs.empty()) << "the refused run still ends";
  EXPECT_EQ(a->view.runs.back().failure.code, Failure::Code::kAnotherRun);
  EXPECT_FALSE(ExpectWhole(*a->app));
}

}  // namespace
