#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include "update/update.h"
#include "update_support.h"

namespace {

using namespace update;
using namespace update::testing_support;

TEST(SettingsFile, CreatesItsFolderAndSavesEveryWrite) {
  TempFolder app;
  {
    Settings settings(app.Dir());
    EXPECT_TRUE(app.Exists("Settings")) << "the folder is made when missing";
    EXPECT_FALSE(settings.InMemoryOnly());
    settings.WriteInteger("FormW", 600);
    settings.WriteBool("AutoCheck", false);
    settings.WriteString("PName", "Вьюер 1.x");
    settings.WriteString("PNews", std::string(5000, 'n') + "\tlong news");
    settings.WriteTick("viewer.exe", true);
    // Saved at once, not on destruction.
    EXPECT_NE(app.Read("Settings/Settings.ini").find("[UPDATER]"), std::string::npos);
  }
  const Settings again(app.Dir());
  EXPECT_EQ(again.ReadInteger("FormW", 0), 600);
  EXPECT_EQ(again.ReadInteger("formw", 0), 600) << "names ignore letter case";
  EXPECT_FALSE(again.ReadBool("AutoCheck", true));
  EXPECT_EQ(again.ReadString("PName", ""), "Вьюер 1.x");
  EXPECT_EQ(again.ReadString("PNews", ""), std::string(5000, 'n') + "\tlong news")
      << "values come back whole";
  EXPECT_TRUE(again.ReadTick("VIEWER.EXE", false));
}

TEST(SettingsFile, ValuesThatAreNoNumbersReadAsDefaults) {
  TempFolder app;
  app.Write("Settings/Settings.ini",
            "[updater]\nFormW=wide\nFormH=-5\nAutoCheck=yes\na.dll=0\nb.dll=7\nc.dll=\n");
  const Settings settings(app.Dir());
  EXPECT_EQ(settings.ReadInteger("FormW", 0), 0);
  EXPECT_EQ(settings.ReadInteger("FormH", 0), -5);
  EXPECT_TRUE(settings.ReadBool("AutoCheck", true));
  EXPECT_FALSE(settings.ReadBool("AutoCheck", false));
  EXPECT_FALSE(settings.ReadTick("a.dll", true));
  EXPECT_TRUE(settings.ReadTick("b.dll", false)) << "any integer but 0 is true";
  EXPECT_TRUE(settings.ReadTick("c.dll", true));
  EXPECT_TRUE(settings.ReadTick("missing.dll", true));
  EXPECT_EQ(settings.ReadString("missing", "dflt"), "dflt");
}

TEST(SettingsFile, UnwritableFolderRaisesAndMemoryOnlyKeepsValues) {
  // A file in the way of the folder: unlike folder permissions, root meets it too.
  TempFolder app;
  app.Write("Settings", "a file where the folder should be");
  try {
    Settings settings(app.Dir());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to create directory", 0), 0u) << e.what();
  }
  Settings memory;
  EXPECT_TRUE(memory.InMemoryOnly());
  memory.WriteString("PName", "v");
  EXPECT_EQ(memory.ReadString("PName", ""), "v");
}

// The file also holds the [SERVER] section, which the program never writes on its own: a save
// that cannot complete must leave it as it was, and say so. (The full disk is a file size
// limit set in a child made by fork, both POSIX's.)
#ifndef _WIN32
TEST(SettingsFile, ASaveTheDiskRefusesRaisesAndKeepsTheFileWhole) {
  TempFolder app;
  app.Write("Settings/Settings.ini",
            "[SERVER]\nMirror0=http://127.0.0.1:1/m/\n[UPDATER]\nPName=V\n");
  ::chmod(app.Path("Settings/Settings.ini").c_str(), 0600);
  const std::string before = app.Read("Settings/Settings.ini");
  // A child whose files may grow to 100 bytes only: a full disk.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int code = 2;
    try {
      Settings settings(app.Dir());
      settings.WriteString("PNews", std::string(500, 'n'));
    } catch (const std::runtime_error& e) {
      code = std::string(e.what()).rfind("Cannot write the settings file", 0) == 0 ? 0 : 3;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the save reported success, 3: another error";
  EXPECT_EQ(app.Read("Settings/Settings.ini"), before);
  EXPECT_EQ(app.Entries(), (std::vector<std::string>{"Settings", "Settings/Settings.ini"}));

  Settings settings(app.Dir());
  settings.WriteString("PNews", "short");
  EXPECT_EQ(ReadServerSettings(app.Dir()).mirrors[0], "http://127.0.0.1:1/m/");
  EXPECT_EQ(Settings(app.Dir()).ReadString("PNews", ""), "short");
  EXPECT_EQ(fs::status(app.Path("Settings/Settings.ini")).permissions(), fs::perms(0600))
      << "a saved file keeps its permissions";
  EXPECT_EQ(app.Entries(), (std::vector<std::string>{"Settings", "Settings/Settings.ini"}));
}
#endif

// A window open for days and autoupdater-cli on one folder: each save writes what its own
// object changed over what the file holds then, and the release serial never goes down.
TEST(SettingsFile, TwoObjectsOnOneFolderKeepBothChangesAndTheHigherSerial) {
  TempFolder app;
  Settings window(app.Dir());
  Settings cli(app.Dir());  // opened before the window saved anything
  window.WriteString("PName", "Viewer 1.x");
  window.WriteTick("viewer.exe", false);
  cli.SetManifestSerial(20);
  cli.WriteTick("help.txt", false);
  EXPECT_EQ(window.ManifestSerial(), 20) << "the serial is read afresh before it is compared";

  // The window still knows serial 0 in memory until it asks, and saves a lower one.
  window.BeginBatch();
  window.SetManifestSerial(7);
  window.WriteInteger("FormW", 640);
  window.EndBatch();
  cli.BeginBatch();
  cli.WriteString("PNews", "seen");
  cli.KeepOnlyTicks({"help.txt"});  // the cli's check no longer names viewer.exe
  cli.SetManifestSerial(3);
  cli.EndBatch();
  window.WriteTick("data.bin", false);  // named after the cli pruned

  const Settings reread(app.Dir());
  EXPECT_EQ(reread.ManifestSerial(), 20);
  EXPECT_EQ(window.ManifestSerial(), 20);
  EXPECT_EQ(cli.ManifestSerial(), 20);
  EXPECT_EQ(reread.ReadString("PName", ""), "Viewer 1.x");
  EXPECT_EQ(reread.ReadInteger("FormW", 0), 640);
  EXPECT_EQ(reread.ReadString("PNews", ""), "seen");
  EXPECT_FALSE(reread.ReadTick("help.txt", true));
  EXPECT_TRUE(reread.ReadTick("viewer.exe", true)) << "pruned by the cli";
  EXPECT_FALSE(reread.ReadTick("data.bin", true));
  EXPECT_EQ(window.ReadString("PNews", ""), "seen") << "a save takes in what the others saved";
  EXPECT_EQ(app.Entries(), (std::vector<std::string>{"Settings", "Settings/Settings.ini"}))
      << "the lock adds no file";
}

// A file an earlier version wrote: its values read as they stand, "%" and all, before and after
// a save in the current format; its ticks move out of [UPDATER], its own keys stay there.
TEST(SettingsFile, AnOlderFilesValuesAndTicksReadBackUnchanged) {
  TempFolder app;
  app.Write("Settings/Settings.ini",
            "[SERVER]\nMirror0=http://127.0.0.1:1/a%20b/\n"
            "[UPDATER]\nPName=Viewer 100%25\nPNews=50% off%0A\tnow\nAutoCheck=0\n"
            "FormW=640\nFormH=480\nviewer.exe=0\nhelp.txt=1\nPName.dll=0\n"
            "[STATE]\nManifestSerial=7\nManifestUrl=http://h/a%20b/updater.xml\n");
  const auto expect_values = [&](const Settings& s) {
    EXPECT_EQ(s.ReadString("PName", ""), "Viewer 100%25");
    EXPECT_EQ(s.ReadString("PNews", ""), "50% off%0A\tnow");
    EXPECT_FALSE(s.ReadBool("AutoCheck", true));
    EXPECT_EQ(s.ReadInteger("FormW", 0), 640);
    EXPECT_EQ(s.ReadInteger("FormH", 0), 480);
    EXPECT_FALSE(s.ReadTick("viewer.exe", true));
    EXPECT_TRUE(s.ReadTick("help.txt", false));
    EXPECT_FALSE(s.ReadTick("PName.dll", true));
    EXPECT_FALSE(s.ReadTick("PName", false)) << "an own key is no tick";
    EXPECT_EQ(s.ReadString("viewer.exe", "moved"), "moved");
    EXPECT_EQ(s.ManifestSerial(), 7);
    EXPECT_EQ(s.ReadState("ManifestUrl"), "http://h/a%20b/updater.xml");
  };
  {
    const Settings before(app.Dir());
    expect_values(before);
  }
  Settings settings(app.Dir());
  settings.WriteTick("new.bin", false);
  expect_values(settings);
  const Settings after(app.Dir());
  expect_values(after);
  EXPECT_FALSE(after.ReadTick("new.bin", true));
  EXPECT_EQ(ReadServerSettings(app.Dir()).mirrors[0], "http://127.0.0.1:1/a%20b/")
      << "[SERVER] is never escaped or unescaped";
  const std::string text = SettingsText(app);
  const auto section = [&](const std::string& name) {
    const std::size_t start = text.find("[" + name + "]\n");
    if (start == std::string::npos) return std::string();
    return text.substr(start, text.find("\n[", start + 1) - start);
  };
  EXPECT_NE(section("UPDATER").find("FormW = 640\n"), std::string::npos) << text;
  EXPECT_EQ(section("UPDATER").find("viewer.exe"), std::string::npos) << text;
  EXPECT_NE(section("TICKS").find("viewer.exe = 0\n"), std::string::npos) << text;
}

TEST(ServerSection, OverridesBuiltInValuesAndIsNeverCreated) {
  TempFolder app;
  const ServerSettings built_in = BuiltInServerSettings();
  EXPECT_EQ(built_in.container_password, "847QmhtR");
  for (const std::string& mirror : built_in.mirrors) EXPECT_EQ(mirror.back(), '/');
  EXPECT_NE(built_in.mirrors[2].find("/brum/update/telv/"), std::string::npos);
  EXPECT_TRUE(built_in.log_file.empty());

  const ServerSettings none = ReadServerSettings(app.Dir());
  EXPECT_EQ(none.mirrors, built_in.mirrors);
  EXPECT_FALSE(app.Exists("Settings")) << "reading makes nothing";

  app.Write("Settings/Settings.ini",
            "[server]\nmirror1=http://127.0.0.1:1/m/\nContainerPassword=secret\nLogFile=/tmp/x\n");
  const ServerSettings read = ReadServerSettings(app.Dir());
  EXPECT_EQ(read.mirrors[0], built_in.mirrors[0]);
  EXPECT_EQ(read.mirrors[1], "http://127.0.0.1:1/m/");
  EXPECT_EQ(read.container_password, "secret");
  EXPECT_EQ(read.log_file, "/tmp/x");
}

// A relative LogFile or CAFile belongs to the program, wherever it was started from: the log
// must not land in whatever folder the user's shell stood in.
TEST(ServerSection, RelativeFilesLieInTheApplicationFolder) {
  TempFolder app, elsewhere;
  app.Write("Settings/Settings.ini", "[SERVER]\nLogFile=transfers.log\nCAFile=certs/ca.pem\n");
  const fs::path previous = fs::current_path();
  fs::current_path(elsewhere.Dir());
  const ServerSettings read = ReadServerSettings(app.Dir());
  AppendTransferLog(read.log_file, "http://mirror/a", "first");
  fs::current_path(previous);
  EXPECT_EQ(read.log_file, app.Dir() + "transfers.log");
  EXPECT_EQ(read.ca_file, app.Dir() + "certs/ca.pem");
  EXPECT_NE(app.Read("transfers.log").find("http://mirror/a first"), std::string::npos);
  EXPECT_TRUE(elsewhere.Entries().empty());
}

}  // namespace
