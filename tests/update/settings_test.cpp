#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
    settings.WriteBool("viewer.exe", true);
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
  EXPECT_TRUE(again.ReadBool("VIEWER.EXE", false));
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
  EXPECT_FALSE(settings.ReadBool("a.dll", true));
  EXPECT_TRUE(settings.ReadBool("b.dll", false)) << "any integer but 0 is true";
  EXPECT_TRUE(settings.ReadBool("c.dll", true));
  EXPECT_TRUE(settings.ReadBool("missing.dll", true));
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
// that cannot complete must leave it as it was, and say so.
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
