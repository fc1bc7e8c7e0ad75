// The update run when the disk refuses: every file operation of a run failing in turn, and the
// disk running full at different points. Whatever fails, each target holds its old or its new
// content, a run that left something old says so, and the next run repairs the folder without
// anything left behind. In memory: a fetcher without sockets, the files through a faulty layer.
#include <span>

#include "container/ECLStreams.h"
#include "delta/patch.h"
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
const std::string kFinishedWithErrors = "Update finished with errors";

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
  std::unique_ptr<Engine> Updater(RecordingView& view, const TempFolder& app,
                                  std::shared_ptr<FileSystem> files) const {
    EngineConfig config;
    config.app_dir = app.Dir();
    config.exe_path = app.Dir() + "autoupdater";
    config.server.mirrors = {kMirror, kMirror, kMirror};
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
    RecordingView view;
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

  // Each target is wholly old or wholly new, and a run that left one old does not claim
  // success. Returns whether every target is new.
  bool ExpectOldOrNew(const TempFolder& app, const std::string& pane) const {
    bool all_new = true;
    for (const Target& t : targets) {
      const std::string now = app.Read(t.path);
      const bool is_new = now == t.new_content;
      EXPECT_TRUE(is_new || now == t.old_content) << t.path << " is neither version";
      all_new = all_new && is_new;
    }
    if (!all_new) {
      EXPECT_NE(pane.find(kFinishedWithErrors), std::string::npos) << pane;
      EXPECT_EQ(pane.find(kAllInstalled), std::string::npos) << pane;
      EXPECT_TRUE(app.Exists("gone.txt")) << "the obsolete file goes only after the others";
    }
    return all_new;
  }

  // A run without faults over the same folder: every target new, nothing else left.
  void ExpectRepaired(const TempFolder& app) const {
    RecordingView view;
    auto engine = Updater(view, app, nullptr);
    engine->DeleteLeftovers();
    if (engine->CheckUpdate()) engine->RunUpdate();
    for (const Target& t : targets) EXPECT_TRUE(app.Read(t.path) == t.new_content) << t.path;
    EXPECT_EQ(app.Entries(),
              (std::vector<std::string>{"Settings", "Settings/Settings.ini", "a.txt", "app.bin",
                                        "data", "data/b.bin"}))
        << view.text;
  }

  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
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
    // Every kind of step is among them: the patch's result, the unpacked content, the renames.
    const std::vector<std::string> log = a->files->Log();
    const auto logged = [&](const std::string& what) {
      return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.find(what) != std::string::npos;
      });
    };
    EXPECT_TRUE(logged("Replace") && logged("CreateUnique") && logged("Delete") &&
                logged("b.bin.tmp"))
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
    const std::vector<FileRow>& rows = a->view.rows;
    for (const FileRow& row : rows)
      if (row.status == "Error") EXPECT_NE(row.problem, "") << row.target;
    for (const Target& t : targets)
      if (a->app->Read(t.path) != t.new_content)
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const FileRow& row) {
          return row.target == a->app->Path(t.path) && row.status == "Error";
        })) << t.path << " stayed old without an error on its row";
    fetcher->StoreThrough(nullptr);
    ExpectRepaired(*a->app);
  }
}

TEST_F(DiskFaults, ADiskThatRunsFull) {
  const struct {
    std::int64_t space;  // bytes the run may write
    std::vector<bool> is_new;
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
    ExpectOldOrNew(*a->app, a->view.text);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      EXPECT_EQ(a->app->Read(targets[i].path) == targets[i].new_content, c.is_new[i])
          << targets[i].path;
      // A file the disk refused says so on its row (rows stay after a run with errors).
      if (c.is_new[i]) continue;
      const std::string& problem = a->view.rows.at(i).problem;
      EXPECT_NE(problem.find("Stream write error"), std::string::npos)
          << targets[i].path << ": " << problem;
    }
    fetcher->StoreThrough(nullptr);
    ExpectRepaired(*a->app);
  }
}

}  // namespace
