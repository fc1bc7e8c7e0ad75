// A hostile mirror, a neighbour on the machine and a careless install folder against the engine:
// whatever a manifest nobody signed names, nothing outside the application folder is written,
// deleted or created, and what the updater leaves behind is all it ever cleans up.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "update/update.h"
#include "update_support.h"

namespace {

using namespace update;
using namespace update::testing_support;
namespace fs = std::filesystem;

// The hostile folders below are made of symbolic links, other users' files and permission
// bits, which an unprivileged Windows user cannot make.
#ifndef _WIN32
// Every file below `folder` with its content, so that any change shows.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    files[fs::relative(entry.path(), folder).string()] =
        entry.is_regular_file() ? TempFolder::ReadFile(entry.path().string()) : "<folder>";
  return files;
}

// The current folder for the life of the object (a name without {AppDir} resolves against it).
class InFolder {
 public:
  explicit InFolder(const std::string& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~InFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// An application folder "app/" beside a folder "outside/" that a hostile manifest aims at.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_dir);
    fs::create_directories(outside);
    root.Write("outside/victim.txt", "the user's own file");
    root.Write("outside/.bashrc", "the user's shell");
    fs::create_directory_symlink("../outside", app_dir + "link");
    server.Serve("/evil", "planted by the mirror");
    server.Serve("/good", "good new content");
    server.Start();
  }
  // `mirror`: the base URL of all three mirrors; empty: `server`.
  std::unique_ptr<Engine> MakeUpdater(std::string mirror = {}) {
    if (mirror.empty()) mirror = server.Url("/");
    EngineConfig config;
    config.app_dir = app_dir;
    config.exe_path = app_dir + "autoupdater";
    config.server.mirrors = {mirror, mirror, mirror};
    config.server.log_file = root.Dir() + "transfers.log";
    config.limits = TestLimits();
    auto engine = std::make_unique<Engine>(view, std::move(config));
    engine->SetSettings(std::make_unique<Settings>(app_dir));
    engine->SetSelectedVersion("V");
    return engine;
  }

  TempFolder root;
  const std::string app_dir = root.Dir() + "app/";
  const std::string outside = root.Dir() + "outside/";
  TestServer server;
  RecordingSink view;
};

TEST_F(Hostile, EntriesAimedOutsideTheFolderAreNeverListedWrittenOrDeleted) {
  const std::string names[] = {
      "{AppDir}\\..\\outside\\victim.txt",
      "{AppDir}\\sub\\..\\..\\outside\\.bashrc",
      "{AppDir}\\..\\..\\..\\..\\..\\..\\..\\..\\" + outside.substr(1) + "victim.txt",
      outside + "victim.txt",                 // absolute
      "victim.txt",                           // no {AppDir}: the current folder
      "{AppDir}\\link\\victim.txt",           // a link on the way
      "{AppDir}\\link\\new\\planted.txt",     // and a folder made through it
      "{AppDir}\\x&#10;[SERVER]&#10;ManifestPublicKey=evil.txt",  // forged settings lines
      "{AppDir}\\tab&#9;name.txt",
      "{AppDir}\\esc&#27;[2J.txt",
      "{AppDir}\\",                           // no file name
      "{AppDir}\\sub\\",
  };
  std::vector<EntrySpec> entries = {{"{AppDir}\\good.txt", "good", std::to_string(
                                                                       Crc("good new content")), "16"}};
  for (const std::string& name : names) {
    entries.push_back({name, "evil", "7", "21"});
    entries.push_back({name, "", "", "", "", "1"});  // the same target as AutoDel
  }
  server.Serve("/updater.xml", ManifestXml({{"V", entries}}));
  const auto before = Snapshot(outside);
  InFolder in_outside(outside);

  auto engine = MakeUpdater();
  ASSERT_TRUE(engine->CheckUpdate());
  ASSERT_EQ(view.rows.size(), 1u) << "only the honest entry is listed";
  EXPECT_EQ(view.rows[0].caption, "good.txt");
  engine->RunUpdate();

  EXPECT_EQ(view.text, "All updates have been installed");
  EXPECT_EQ(TempFolder::ReadFile(app_dir + "good.txt"), "good new content");
  EXPECT_EQ(Snapshot(outside), before) << "nothing outside was written, made or deleted";
  EXPECT_EQ(server.Requests("GET", "/evil"), 0);
  const std::string settings = TempFolder::ReadFile(app_dir + "Settings/Settings.ini");
  EXPECT_EQ(settings.find("[SERVER]"), std::string::npos) << settings;
  EXPECT_EQ(ReadServerSettings(app_dir).manifest_public_key, "");
  const std::string log = TempFolder::ReadFile(root.Dir() + "transfers.log");
  EXPECT_NE(log.find("refused entry: SaveName lies outside the application folder"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("refused entry: control character in SaveName"), std::string::npos);
  EXPECT_NE(log.find("is a link or not a folder"), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "the log carries no escape sequences";
}

TEST_F(Hostile, TheCheckDeletesNothingAndTheRunDeletesAutoDelFilesAfterTheFiles) {
  root.Write("app/plugin.so", "old plugin");
  root.Write("app/other.so", "other project's plugin");
  root.Write("app/main.bin", "old main");
  server.Serve("/updater.xml",
               ManifestXml({{"V",
                             {{"{AppDir}\\main.bin", "good", std::to_string(Crc("good new content")), "16"},
                              {"{AppDir}\\plugin.so", "", "", "", "", "1"}}},
                            {"W", {{"{AppDir}\\other.so", "", "", "", "", "1"}}}}));
  auto engine = MakeUpdater();
  ASSERT_TRUE(engine->CheckUpdate());
  ASSERT_TRUE(engine->CheckUpdate());
  EXPECT_EQ(view.rows.size(), 1u) << "an AutoDel entry is never listed";
  EXPECT_EQ(TempFolder::ReadFile(app_dir + "plugin.so"), "old plugin")
      << "a check, silent or not, leaves the install whole";

  // A cancelled run installs nothing and deletes nothing.
  view.on_pump = [&](int) { engine->Cancel(); };
  engine->RunUpdate();
  EXPECT_TRUE(fs::exists(app_dir + "plugin.so"));
  view.on_pump = nullptr;

  engine->RunUpdate();
  EXPECT_EQ(TempFolder::ReadFile(app_dir + "main.bin"), "good new content");
  EXPECT_FALSE(fs::exists(app_dir + "plugin.so")) << "deleted once the files were in place";
  EXPECT_TRUE(fs::exists(app_dir + "other.so")) << "another project's entries are not run";
}

// A run killed after its files were in place but before the deletions: the install is not
// finished, so the next check offers the update although no row shows a file.
TEST_F(Hostile, ADeletionLeftByACutRunIsStillOffered) {
  root.Write("app/main.bin", "good new content");
  root.Write("app/plugin.so", "old plugin");
  server.Serve("/updater.xml",
               ManifestXml({{"V",
                             {{"{AppDir}\\main.bin", "good", std::to_string(Crc("good new content")), "16"},
                              {"{AppDir}\\plugin.so", "", "", "", "", "1"}}}}));
  auto engine = MakeUpdater();
  EXPECT_TRUE(engine->CheckUpdate());
  EXPECT_TRUE(view.rows.empty());
  EXPECT_TRUE(engine->InstallPending());
  EXPECT_EQ(view.button, "Update");
  engine->RunUpdate();
  EXPECT_FALSE(fs::exists(app_dir + "plugin.so"));
  EXPECT_EQ(server.Requests("GET", "/good"), 0);
  EXPECT_FALSE(engine->CheckUpdate()) << "nothing is left to do";
}

TEST_F(Hostile, AFolderOthersCanWriteIsRefused) {
  root.Write("app/a.bin", "old");
  server.Serve("/updater.xml",
               ManifestXml({{"V", {{"{AppDir}\\a.bin", "good", std::to_string(Crc("good new content")), "16"}}}}));
  auto engine = MakeUpdater();
  for (const std::string& folder : {app_dir, app_dir + "Settings"}) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    try {
      engine->CheckUpdate();
      ADD_FAILURE() << "the check went ahead";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("writable by other users"), std::string::npos);
    }
    EXPECT_EQ(view.text.rfind("Updates are refused: other users can change the folder", 0), 0u)
        << view.text;
    EXPECT_TRUE(engine->AutoCheckPaused());
    EXPECT_FALSE(engine->Busy());
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  EXPECT_EQ(server.Requests("GET", "/good"), 0);
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), 0) << "not even the manifest is read";
  ASSERT_TRUE(engine->CheckUpdate());
  engine->RunUpdate();
  EXPECT_EQ(TempFolder::ReadFile(app_dir + "a.bin"), "good new content")
      << TempFolder::ReadFile(root.Dir() + "transfers.log");
}

TEST_F(Hostile, StartUpCleansOnlyWhatTheUpdaterLeft) {
  const std::string unique = ".tmp.0123456789abcdef.tmp";
  root.Write("app/document.tmp", "the user's");
  root.Write("app/notes.tmp.1234.tmp", "the user's too");
  root.Write("app/lib.so" + unique, "killed download");
  root.Write("app/deep/er/data.bin" + unique + ".tmp", "killed unpacking");
  root.Write("app/Settings/Settings.ini.tmp", "half a save");
  root.Write("app/autoupdater.tmp", "staged copy");
  root.Write("outside/far.bin" + unique, "not ours to touch");
  // Parts of interrupted downloads: one for a file the manifest names, one for a file it no
  // longer names (kept for ever before).
  for (const char* part : {"app/lib.so.tmp.part", "app/lib.so.tmp.part.info",
                           "app/deep/gone.bin.tmp.part", "app/deep/gone.bin.tmp.part.info"})
    root.Write(part, "part");
  fs::create_directory_symlink("../outside", app_dir + "deep/away");
  auto engine = MakeUpdater();

  root.Write("app/Restart.sh", "waiting");
  engine->DeleteLeftovers();
  EXPECT_TRUE(fs::exists(app_dir + "autoupdater.tmp")) << "a waiting restart script needs it";
  fs::remove(app_dir + "Restart.sh");
  engine->DeleteLeftovers();

  EXPECT_TRUE(fs::exists(app_dir + "document.tmp"));
  EXPECT_TRUE(fs::exists(app_dir + "notes.tmp.1234.tmp"));
  EXPECT_FALSE(fs::exists(app_dir + "lib.so" + unique));
  EXPECT_FALSE(fs::exists(app_dir + "deep/er/data.bin" + unique + ".tmp"));
  EXPECT_FALSE(fs::exists(app_dir + "Settings/Settings.ini.tmp"));
  EXPECT_FALSE(fs::exists(app_dir + "autoupdater.tmp"));
  EXPECT_TRUE(fs::exists(outside + "far.bin" + unique)) << "links are not followed";

  // Which parts are stale is known once the first check has the manifest.
  EXPECT_TRUE(fs::exists(app_dir + "deep/gone.bin.tmp.part"));
  server.Serve("/updater.xml", ManifestXml({{"V", {{"{AppDir}\\lib.so", "good", "1", "5"}}}}));
  engine->CheckUpdate();
  EXPECT_TRUE(fs::exists(app_dir + "lib.so.tmp.part"));
  EXPECT_TRUE(fs::exists(app_dir + "lib.so.tmp.part.info"));
  EXPECT_FALSE(fs::exists(app_dir + "deep/gone.bin.tmp.part"));
  EXPECT_FALSE(fs::exists(app_dir + "deep/gone.bin.tmp.part.info"));
}

TEST_F(Hostile, PlantedLinksUnderTheUpdatersOwnNamesAreNotWrittenThrough) {
  // Settings.ini.tmp and Restart.sh are made afresh: a link someone left under either name
  // must not carry the write to the file it points at.
  auto engine = MakeUpdater();
  fs::create_symlink(outside + ".bashrc", app_dir + "Settings/Settings.ini.tmp");
  engine->settings().WriteString("PName", "V");
  EXPECT_EQ(TempFolder::ReadFile(outside + ".bashrc"), "the user's shell");
  EXPECT_EQ(engine->settings().ReadString("PName", ""), "V");

  root.Write("app/autoupdater", "old updater");
  server.Serve("/updater.xml", ManifestXml({{"V", {{"{AppDir}\\autoupdater", "good",
                                                    std::to_string(Crc("good new content")),
                                                    "16"}}}}));
  fs::create_symlink(outside + "victim.txt", app_dir + "Restart.sh");
  std::string started;
  EngineConfig config = engine->config();
  config.start_script = [&](const std::string& script, const std::string&) { started = script; };
  engine = std::make_unique<Engine>(view, config);
  engine->SetSettings(std::make_unique<Settings>(app_dir));
  engine->SetSelectedVersion("V");
  ASSERT_TRUE(engine->CheckUpdate());
  engine->RunUpdate();
  ASSERT_EQ(started, app_dir + "Restart.sh");
  EXPECT_EQ(TempFolder::ReadFile(outside + "victim.txt"), "the user's own file");
  EXPECT_FALSE(fs::is_symlink(app_dir + "Restart.sh"));
  struct stat st {};
  ASSERT_EQ(::stat((app_dir + "Restart.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "only its owner may change or run it";
}

// Manifests aimed at the settings file rather than at files. Whatever they name, and whatever
// the user unticks afterwards, the settings keep their own values, [SERVER] stays the user's,
// and the file stays small.
TEST_F(Hostile, ManifestsAimedAtTheSettingsFileLeaveItsOwnValues) {
  const std::string good_hash = std::to_string(Crc("good new content"));
  const EntrySpec good{"{AppDir}\\good.txt", "good", good_hash, "16"};
  std::vector<EntrySpec> huge;
  for (std::size_t i = 0; i <= kMaxProjectFiles; ++i)
    huge.push_back({"{AppDir}\\f" + std::to_string(i)});
  std::vector<EntrySpec> own_names;
  for (const char* name : {"PName", "PNews", "AutoCheck", "FormW", "FormH"})
    own_names.push_back({std::string("{AppDir}\\") + name, "good", good_hash, "16"});
  const struct {
    std::string attack;
    std::vector<ProjectSpec> projects;
    std::size_t rows;   // listed for V
    std::string error;  // part of what the check raises; "": none
  } cases[] = {
      {"a project name with line breaks forging [SERVER]",
       {{"V 1.x&#10;[SERVER]&#10;Mirror0 = http://evil.example/", {good}}, {"V", {good}}},
       1, ""},
      {"files named like the settings' own keys", {{"V", own_names}}, 5, ""},
      {"a project past the entry bound", {{"V", huge}}, 0,
       "updater.xml: project \"V\" lists more than 100000 files, more than the updater takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attack);
    fs::remove_all(app_dir + "Settings");
    root.Write("app/Settings/Settings.ini",
               "[UPDATER]\nPName=V\nPNews=seen\nAutoCheck=0\nFormW=640\nFormH=480\n");
    for (const char* name : {"PName", "PNews", "AutoCheck", "FormW", "FormH"})
      root.Write(std::string("app/") + name, "old");
    TestServer mirror;  // one per case: a path once served keeps its answer
    mirror.Serve("/updater.xml", ManifestXml(c.projects));
    mirror.Serve("/good", "good new content");
    mirror.Start();
    auto engine = MakeUpdater(mirror.Url("/"));
    try {
      engine->CheckUpdate();
      EXPECT_EQ(c.error, "");
    } catch (const ManifestError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_NE(c.error, "");
    }
    EXPECT_EQ(view.rows.size(), c.rows);
    for (const std::string& item : view.version_items)
      EXPECT_FALSE(HasControlCharacters(item)) << item;
    for (const FileRow& row : engine->rows()) engine->SetTicked(row.id, false);

    const Settings settings(app_dir);
    EXPECT_EQ(settings.ReadString("PName", ""), "V");
    EXPECT_EQ(settings.ReadString("PNews", ""), "seen");
    EXPECT_FALSE(settings.ReadBool("AutoCheck", true));
    EXPECT_EQ(settings.ReadInteger("FormW", 0), 640);
    EXPECT_EQ(settings.ReadInteger("FormH", 0), 480);
    for (const FileRow& row : engine->rows()) EXPECT_FALSE(settings.ReadTick(row.key, true));
    EXPECT_EQ(ReadServerSettings(app_dir).mirrors, BuiltInServerSettings().mirrors);
    const std::string text = TempFolder::ReadFile(app_dir + "Settings/Settings.ini");
    EXPECT_EQ(text.find("[SERVER]"), std::string::npos) << text;
    EXPECT_LT(text.size(), 1000u) << text;
  }
}

// A check of the selected project drops the ticks of files it no longer names; a tick an
// earlier version kept under a named file's bare name stays, as it still counts.
TEST_F(Hostile, ACheckDropsTicksOfFilesTheProjectNoLongerNames) {
  root.Write("app/Settings/Settings.ini",
             "[UPDATER]\nPName=V\nold.bin=0\nreadme.txt=0\nkeep.bin=0\nAutoCheck=0\n");
  server.Serve("/updater.xml",
               ManifestXml({{"V", {{"{AppDir}\\docs\\readme.txt", "good", "5", "16"},
                                   {"{AppDir}\\keep.bin", "good", "5", "16"},
                                   {"{AppDir}\\new.bin", "good", "5", "16"}}}}));
  auto engine = MakeUpdater();
  ASSERT_TRUE(engine->CheckUpdate());
  ASSERT_EQ(view.rows.size(), 3u);
  EXPECT_FALSE(view.rows[0].checked);
  EXPECT_FALSE(view.rows[1].checked);
  EXPECT_TRUE(view.rows[2].checked);
  const std::string text = TempFolder::ReadFile(app_dir + "Settings/Settings.ini");
  EXPECT_EQ(text.find("old.bin"), std::string::npos) << text;
  const Settings settings(app_dir);
  EXPECT_FALSE(settings.ReadTick("readme.txt", true));
  EXPECT_FALSE(settings.ReadTick("keep.bin", true));
  EXPECT_TRUE(settings.ReadTick("new.bin", false));
  EXPECT_FALSE(settings.ReadBool("AutoCheck", true)) << "an own key is no tick";
}
#endif

// Values are written on one line whatever they hold and read back as they were: a version the
// user picked cannot add lines or sections to the file.
TEST(HostileSettings, ValuesCannotForgeLinesOrSections) {
  const std::string values[] = {
      "Viewer 1.x\n[SERVER]\nMirror0 = http://evil.example/",
      "V\r\n[SERVER]\r\nManifestPublicKey = evil",
      "news\tline\ttwo",
      "esc\x1b[2J\x7f",
      "%0A is text",
      "50% off",
      "%%41%",
      "%",
      "%4",
      "ends in %0",
      "%25",
      " padded ",
  };
  TempFolder app;
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    Settings settings(app.Dir());
    settings.WriteString("PName", value);
    settings.WriteState("ManifestETag", value);
    const std::string text = SettingsText(app);
    EXPECT_EQ(text.find("\n[SERVER]"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(ReadServerSettings(app.Dir()).mirrors, BuiltInServerSettings().mirrors);
    EXPECT_EQ(ReadServerSettings(app.Dir()).manifest_public_key,
              BuiltInServerSettings().manifest_public_key);
    const Settings reread(app.Dir());
    EXPECT_EQ(reread.ReadString("PName", ""), value);
    EXPECT_EQ(reread.ReadState("ManifestETag"), value);
  }
  Settings settings(app.Dir());
  settings.WriteString("PName", "Viewer 1.x");
  EXPECT_NE(SettingsText(app).find("PName = Viewer 1.x\n"), std::string::npos)
      << "a plain value is written as earlier versions wrote it";
}

// Planted links and files of another owner: POSIX only, as above.
#ifndef _WIN32
// A download that broke off is kept as "<name>.part" with a note "<name>.part.info" beside its
// target. Another local user who can write that folder may plant either name beforehand, with
// the note a resuming updater expects: the resumed body must neither go into the file a link
// points at nor leave the download as a link, whether the server honours the Range or sends
// the whole file again.
class HostileParts : public ::testing::Test {
 protected:
  void SetUp() override {
    file.body = Data(50'000, 9);
    server.On("/f", file.Handler(server));
    server.Start();
    root.Write("outside/victim.txt", "the user's own file");
    // The note as the next transfer of /f would look for it.
    root.Write("outside/note.txt", "k1\n50000\n" + file.etag + "\n");
    fs::create_directories(app_dir);
  }
  // Fetches /f into app/f.tmp with the resume key of the planted note; the bytes sent.
  std::size_t Fetch() {
    const std::size_t before = file.sent;
    TransferEvents events;
    events.resume_key = "k1";
    std::string text;
    EXPECT_EQ(FetchUrl(server.Url("/f"), app_dir + "f.tmp", text, TestLimits(), events), 50'000);
    return file.sent - before;
  }
  void ExpectWholeRegularDownload() {
    EXPECT_TRUE(root.Read("app/f.tmp") == file.body);
    EXPECT_FALSE(fs::is_symlink(app_dir + "f.tmp"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app_dir + "f.tmp")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(app_dir + "f.tmp.part")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(app_dir + "f.tmp.part.info")));
    EXPECT_EQ(root.Read("outside/victim.txt"), "the user's own file");
    EXPECT_EQ(root.Read("outside/note.txt"), "k1\n50000\n" + file.etag + "\n");
  }

  TempFolder root;
  const std::string app_dir = root.Dir() + "app/";
  const std::string outside = root.Dir() + "outside/";
  RangeFile file;
  TestServer server;
};

TEST_F(HostileParts, LinksUnderThePartsNamesAreDeletedNeverFollowed) {
  const struct {
    const char* name;
    bool part_is_link, note_is_link;
  } cases[] = {
      {"the part a link, the note a file", true, false},
      {"the part a file of ours, the note a link", false, true},
      {"both links", true, true},
  };
  for (const bool honour_ranges : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (honour_ranges ? "" : ", a server that ignores Range"));
      file.honour_ranges = honour_ranges;
      if (c.part_is_link)
        fs::create_symlink(outside + "victim.txt", app_dir + "f.tmp.part");
      else
        root.Write("app/f.tmp.part", file.body.substr(0, 20'000));
      if (c.note_is_link)
        fs::create_symlink(outside + "note.txt", app_dir + "f.tmp.part.info");
      else
        root.Write("app/f.tmp.part.info", root.Read("outside/note.txt"));
      EXPECT_EQ(Fetch(), 50'000u) << "nothing planted is continued";
      ExpectWholeRegularDownload();
      fs::remove(app_dir + "f.tmp");
    }
}

TEST_F(HostileParts, APartWithASecondNameOrAnotherOwnerIsNotTaken) {
  // A second name of one of our own files (a hard link to it planted as the part): taking it
  // would write the rest of the download into that file.
  root.Write("outside/own.dat", file.body.substr(0, 20'000));
  fs::create_hard_link(outside + "own.dat", app_dir + "f.tmp.part");
  root.Write("app/f.tmp.part.info", root.Read("outside/note.txt"));
  EXPECT_EQ(Fetch(), 50'000u);
  ExpectWholeRegularDownload();
  EXPECT_TRUE(root.Read("outside/own.dat") == file.body.substr(0, 20'000));

  if (::geteuid() != 0) GTEST_SKIP() << "files of another user can be made only as root";
  // A part or a note that another user made, with the right content.
  constexpr uid_t kOtherUser = 65534;
  for (const char* owned : {"f.tmp.part", "f.tmp.part.info"}) {
    SCOPED_TRACE(owned);
    root.Write("app/f.tmp.part", file.body.substr(0, 20'000));
    root.Write("app/f.tmp.part.info", root.Read("outside/note.txt"));
    ASSERT_EQ(::chown((app_dir + owned).c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(Fetch(), 50'000u);
    ExpectWholeRegularDownload();
    struct stat st {};
    ASSERT_EQ(::stat((app_dir + "f.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  // The same files of our own are taken: only the rest travels.
  root.Write("app/f.tmp.part", file.body.substr(0, 20'000));
  root.Write("app/f.tmp.part.info", root.Read("outside/note.txt"));
  EXPECT_EQ(Fetch(), 30'000u);
  ExpectWholeRegularDownload();
}
#endif

TEST(HostileSettings, KeysCannotForgeLinesOrSections) {
  TempFolder app;
  Settings settings(app.Dir());
  settings.WriteTick("x\n[SERVER]\nManifestPublicKey", true);
  settings.WriteTick("a=b.dll", false);
  settings.WriteTick("[odd].dll", false);
  settings.WriteTick("plain.dll", false);
  const std::string text = app.Read("Settings/Settings.ini");
  EXPECT_EQ(text.find("\n[SERVER]"), std::string::npos) << text;
  EXPECT_NE(text.find("plain.dll"), std::string::npos) << "ordinary keys are written as they are";
  EXPECT_EQ(ReadServerSettings(app.Dir()).manifest_public_key, "");
  Settings reread(app.Dir());
  EXPECT_TRUE(reread.ReadTick("x\n[SERVER]\nManifestPublicKey", false));
  EXPECT_FALSE(reread.ReadTick("a=b.dll", true));
  EXPECT_FALSE(reread.ReadTick("[odd].dll", true));
  EXPECT_FALSE(reread.ReadTick("plain.dll", true));
}

TEST(HostileSettings, ABatchWritesTheFileOnceAtItsEnd) {
  TempFolder app;
  Settings settings(app.Dir());
  settings.WriteString("PName", "before");
  settings.BeginBatch();
  for (int i = 0; i < 100; ++i) settings.WriteTick("file" + std::to_string(i), true);
  settings.SetManifestSerial(42);
  EXPECT_EQ(app.Read("Settings/Settings.ini").find("file0"), std::string::npos)
      << "nothing is saved while the batch is open";
  settings.EndBatch();
  Settings reread(app.Dir());
  EXPECT_TRUE(reread.ReadTick("file99", false));
  EXPECT_EQ(reread.ManifestSerial(), 42);
  EXPECT_EQ(reread.ReadInteger("ManifestSerial", -1), -1)
      << "the serial cannot collide with a file's tick";
}

TEST(HostileTargets, ConfineTargetForms) {
  // The application folder, absolute as the system writes it.
#ifdef _WIN32
  const std::string app = "C:/app/";
#else
  const std::string app = "/app/";
#endif
  struct Case {
    std::string save_name;
    bool signed_manifest;
    std::string path, relative, refused;
  };
  std::vector<Case> cases = {
      {"{AppDir}\\a.dll", false, app + "a.dll", "a.dll", ""},
      {"{AppDir}\\lib\\.\\x\\..\\b.so", false, app + "lib/b.so", "lib/b.so", ""},
      {"{AppDir}/lib//c.so", false, app + "lib/c.so", "lib/c.so", ""},
      {"{AppDir}\\..\\etc\\passwd", false, "", "", "SaveName lies outside the application folder"},
      {"{AppDir}x\\a.dll", false, "", "", "SaveName lies outside the application folder"},
      {"/etc/passwd", false, "", "", "SaveName lies outside the application folder"},
      {"a.dll", false, "", "", "SaveName lies outside the application folder"},
      {"{AppDir}\\", false, "", "", "empty file name in SaveName"},
      {"{AppDir}", false, "", "", "SaveName lies outside the application folder"},
      {"{AppDir}\\a\x7f.dll", false, "", "", "control character in SaveName"},
      // The publisher's own word: outside targets from a verified manifest, as written.
      {"/opt/shared/x.dat", true, "/opt/shared/x.dat", "", ""},
      {"{AppDir}\\..\\side\\y.dat", true, app + "../side/y.dat", "", ""},
      {"{AppDir}\\sub\\z.dat", true, app + "sub/z.dat", "sub/z.dat", ""},
      {"/opt/x\ny.dat", true, "", "", "control character in SaveName"},
  };
#ifdef _WIN32
  // Names that open a device in every folder, or a stream of a file, are no files to install;
  // a name in another case is the same file.
  const std::string device = "a device or stream name in SaveName";
  const std::vector<Case> windows_cases = {
      {"{AppDir}\\NUL", false, "", "", device},
      {"{AppDir}\\sub\\com1.txt", true, "", "", device},
      {"{AppDir}\\Con .log", false, "", "", device},
      {"{AppDir}\\a.dll:evil", false, "", "", device},
      {"{AppDir}\\sub:x\\a.dll", false, "", "", device},
      {"{AppDir}\\com10.txt", false, app + "com10.txt", "com10.txt", ""},
      {"{AppDir}\\nul-not.txt", false, app + "nul-not.txt", "nul-not.txt", ""},
      {"c:\\APP\\d.dll", false, app + "d.dll", "d.dll", ""},
      {"D:\\elsewhere\\e.dll", false, "", "", "SaveName lies outside the application folder"},
      {"D:\\elsewhere\\e.dll", true, "D:/elsewhere/e.dll", "", ""},
      {"D:\\elsewhere\\aux", true, "", "", device},
  };
  cases.insert(cases.end(), windows_cases.begin(), windows_cases.end());
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save_name);
    const ConfinedTarget target = ConfineTarget(c.save_name, app, c.signed_manifest);
    EXPECT_EQ(target.refused, c.refused);
    if (c.refused.empty()) {
      EXPECT_EQ(target.path, c.path);
      EXPECT_EQ(target.relative, c.relative);
    }
  }
}

// Zombies, fork and the POSIX restart script are Linux's.
#ifndef _WIN32
// The old updater may never be reaped by the program that started it: the script must still
// see it gone.
TEST(HostileRestart, AnUnreapedZombieDoesNotHoldTheScript) {
  TempFolder dir;
  dir.Write("app", "old");
  dir.Write("app.tmp", "#!/bin/sh\nexit 0\n");
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  // Until the zombie is reaped below, /proc keeps its entry with state Z.
  for (int i = 0; i < 1000; ++i) {
    const std::string stat = TempFolder::ReadFile("/proc/" + std::to_string(zombie) + "/stat");
    if (stat.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  dir.Write("Restart.sh", RestartShText(dir.Dir(), "app", zombie));
  const pid_t script = ::fork();
  if (script == 0) {
    ::execl("/bin/sh", "sh", dir.Path("Restart.sh").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Liveness only: a script that waits for ever fails the test instead of hanging it.
  int status = -1;
  for (int i = 0; i < 6000 && ::waitpid(script, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (status == -1) ::kill(script, SIGKILL), ::waitpid(script, &status, 0);
  ::waitpid(zombie, nullptr, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(dir.Read("app"), "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(dir.Exists("Restart.sh"));
}
#endif

}  // namespace
