// The Windows programs run as a managed program and a user would run them, under the system's
// own rules: the silent check of autoupdater.exe answered through its exit code, and a new
// autoupdater-cli.exe put in place by Restart.bat after the running one has ended (a running
// executable cannot be overwritten on Windows, only renamed or replaced once it has ended).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_server.h"
#include "update/update_support.h"

#ifndef AUTOUPDATER_EXE
#error "AUTOUPDATER_EXE must name the built autoupdater.exe"
#endif
#ifndef AUTOUPDATER_CLI_EXE
#error "AUTOUPDATER_CLI_EXE must name the built autoupdater-cli.exe"
#endif

namespace {

namespace fs = std::filesystem;
using update::testing_support::ManifestXml;
using support::Crc;
using support::TempFolder;
using support::TestServer;

// A folder of a managed program with a copy of `program` in it, whose settings point all three
// mirrors at `mirror` and remember version "V".
std::string ManagedFolder(const TempFolder& app, const std::string& program,
                          const std::string& name, const std::string& mirror) {
  const std::string copy = app.Path(name);
  fs::copy_file(fs::path(std::u8string(program.begin(), program.end())),
                fs::path(std::u8string(copy.begin(), copy.end())));
  app.Write("Settings/Settings.ini", "[SERVER]\r\nMirror0=" + mirror + "\r\nMirror1=" + mirror +
                                         "\r\nMirror2=" + mirror + "\r\n[UPDATER]\r\nPName=V\r\n");
  return copy;
}

// Waits for `done` for at most a minute: far beyond what the step takes, a hang otherwise.
template <typename Done>
bool Eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST(WindowsPrograms, TheSilentCheckAnswersThroughItsExitCode) {
  const std::string current = "current";
  struct Case {
    const char* name;
    std::string manifest;  // "" answers 404
    int exit_code;
  };
  const Case cases[] = {
      {"nothing new", ManifestXml({{"V", {{"{AppDir}\\same.dat", "", std::to_string(Crc(current))}}}}),
       0},
      {"an outdated file", ManifestXml({{"V", {{"{AppDir}\\new.dat", "", "5", "10"}}}}), 1},
      {"no mirror answers", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.On("/updater.xml", [&c](const httplib::Request&, httplib::Response& response) {
      if (c.manifest.empty())
        response.status = 404;
      else
        response.set_content(c.manifest, "text/xml");
    });
    server.Start();
    TempFolder app;
    app.Write("same.dat", current);
    const std::string updater = ManagedFolder(app, AUTOUPDATER_EXE, "autoupdater.exe", server.Url("/"));
    std::string error;
    EXPECT_EQ(platform::RunProgram(updater, {"/check"}, &error), c.exit_code) << error;
    EXPECT_FALSE(app.Exists("new.dat"));
  }
}

TEST(WindowsPrograms, WithoutArgumentsTheUpdaterSaysItHasNoWindowYet) {
  TempFolder app;
  const std::string updater = ManagedFolder(app, AUTOUPDATER_EXE, "autoupdater.exe", "http://127.0.0.1:9/");
  EXPECT_EQ(platform::RunProgram(updater, {}), 2);
  EXPECT_EQ(platform::RunProgram(updater, {"--help"}), 0);
}

TEST(WindowsPrograms, ANewCommandLineUpdaterIsPutInPlaceByTheRestartScript) {
  // The new build: the same program with bytes after its image, which Windows loads as before.
  const std::string old_build = TempFolder::ReadFile(AUTOUPDATER_CLI_EXE);
  const std::string new_build = old_build + std::string("\0new build\0", 11);
  TestServer server;
  server.Serve("/updater.xml",
               ManifestXml({{"V",
                             {{"{AppDir}\\autoupdater-cli.exe", "v2/autoupdater-cli.exe",
                               std::to_string(Crc(new_build)), std::to_string(new_build.size()),
                               "Updater"}}}}));
  server.Serve("/v2/autoupdater-cli.exe", new_build);
  server.Start();
  TempFolder app;
  const std::string cli = ManagedFolder(app, AUTOUPDATER_CLI_EXE, "autoupdater-cli.exe", server.Url("/"));

  std::string error;
  EXPECT_EQ(platform::RunProgram(cli, {"install"}, &error), 0) << error;
  // The script waits until the old program has ended, moves the new one into its place, starts
  // it (without arguments it only prints its usage) and deletes itself.
  EXPECT_TRUE(Eventually([&] { return !app.Exists("Restart.bat"); }))
      << "Restart.bat still there: " << app.Read("Restart.bat");
  EXPECT_TRUE(Eventually([&] { return !app.Exists("autoupdater-cli.exe.tmp"); }));
  EXPECT_TRUE(app.Read("autoupdater-cli.exe") == new_build);
  // The new program works and finds nothing more to do.
  EXPECT_EQ(platform::RunProgram(cli, {"check"}, &error), 0) << error;
  // The started copy may still be ending; the folder goes once it has.
  EXPECT_TRUE(Eventually([&] { return platform::DeleteFile(cli); }));
}

}  // namespace
