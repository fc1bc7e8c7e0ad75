// Check-only mode as a managed program uses it: the real updater in a folder of its own, a
// local mirror, and the exit code (and, after an error, the text on stderr).
#include <QProcessEnvironment>
#include <QStringList>
#include <string>

#include "app/app_support.h"

namespace {

using namespace app::testing_support;
using update::testing_support::Crc;
using update::testing_support::EntrySpec;
using update::testing_support::ManifestXml;
using update::testing_support::ProjectSpec;
using update::testing_support::RefusingUrl;

// A manifest of version "Viewer": `data.txt` up to date or not, news or none.
std::string ViewerManifest(bool outdated_file, const char* news) {
  ProjectSpec project;
  project.name = "Viewer";
  // A missing local file has the fingerprint 0, so Hash 0 means "up to date".
  project.files = {EntrySpec{"{AppDir}\\data.txt", "data.txt",
                             outdated_file ? std::to_string(Crc("new data")) : "0", "8", "Data", "",
                             "FILE"}};
  if (news) project.news = news;
  return ManifestXml({project});
}

constexpr char kMalformed[] = "<PROJECTS><Release><PName Value=\"Viewer\"/></PROJECTS>";

std::string ParserMessage(const std::string& body) {
  try {
    update::Manifest manifest(body);
  } catch (const update::ManifestError& error) {
    return error.what();
  }
  return "(parsed without error)";
}

struct CheckCase {
  const char* name;
  std::string manifest;       // "" = the mirror refuses connections
  std::string updater_lines;  // [UPDATER] of the settings file
  QStringList arguments;
  bool headless;  // no display at all: the updater must pick the offscreen platform itself
  int exit_code;
};

TEST(CheckOnlyMode, ExitCodeTellsWhetherSomethingNewWaits) {
  const CheckCase cases[] = {
      {"updates", ViewerManifest(true, nullptr), "PName=Viewer\n", {"--check"}, false, 1},
      {"only news", ViewerManifest(false, "Version 2 is out"), "PName=Viewer\n", {"x"}, false, 1},
      {"news already shown",
       ViewerManifest(false, "Version 2 is out"),
       "PName=Viewer\nPNews=Version 2 is out\n",
       {""},
       false,
       0},
      {"nothing", ViewerManifest(false, nullptr), "PName=Viewer\n", {"a", "b"}, false, 0},
      {"version not in the manifest",
       ViewerManifest(true, nullptr),
       "PName=Other\n",
       {"1"},
       false,
       0},
      {"manifest unreachable", "", "PName=Viewer\n", {"-platform"}, false, 0},
      // Not a manifest on any mirror is like no mirror at all: nothing new, the reason logged.
      {"malformed manifest", kMalformed, "PName=Viewer\n", {"check"}, false, 0},
      {"no display", ViewerManifest(true, nullptr), "PName=Viewer\n", {"check"}, true, 1},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder app;
    TestServer server;
    if (!c.manifest.empty()) server.Serve("/updater.xml", c.manifest);
    server.Start();
    WriteSettings(app, c.manifest.empty() ? RefusingUrl() : server.Url("/"), c.updater_lines);
    const std::string exe = InstallUpdater(app);

    QProcessEnvironment environment = HeadlessEnvironment();
    if (!c.headless) environment.insert("QT_QPA_PLATFORM", "offscreen");
    const ProcessResult result = RunUpdater(exe, c.arguments, environment);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.error_output;
    if (c.exit_code == 1 && c.manifest != kMalformed) {
      // Something new, with or without a display: no window is raised, so no complaint either.
      EXPECT_EQ(result.error_output, "") << c.name;
    }
    if (c.manifest.empty()) {
      // Still "nothing new" for the caller, but the reason reaches whoever reads its log.
      EXPECT_NE(result.error_output.find("The update server cannot be reached: "),
                std::string::npos)
          << result.error_output;
    }
    if (c.manifest == kMalformed) {
      EXPECT_NE(result.error_output.find("The update server cannot be reached: " +
                                         server.Url("/updater.xml") +
                                         ": refused: not well-formed XML: " +
                                         ParserMessage(kMalformed)),
                std::string::npos)
          << result.error_output;
    }
    // A check-only run never shows or saves the window: no size is written.
    update::Settings settings(app.Dir());
    EXPECT_EQ(settings.ReadInteger("FormW", -1), -1);
  }
}

}  // namespace

namespace {

// Usage and the version are answered as every program answers them, without a check: a user
// who asks for help must not get a silent check's exit code.
TEST(CheckOnlyMode, HelpAndVersionAnswerWithoutACheck) {
  TempFolder app;
  WriteSettings(app, RefusingUrl(), "PName=Viewer\n");
  const std::string exe = InstallUpdater(app);
  for (const char* argument : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(argument);
    const ProcessResult result = RunUpdater(exe, {argument}, HeadlessEnvironment());
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.error_output, "") << "no check ran, so no mirror was missed";
    EXPECT_NE(result.output.find(argument == std::string("--version") ? "Autoupdater/"
                                                                       : "Usage: autoupdater"),
              std::string::npos)
        << result.output;
  }
}

}  // namespace
