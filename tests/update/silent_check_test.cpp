// The program's answers when it is started with arguments: usage, its version, and the silent
// check a managed program asks for, which the Windows build runs without any window.
#include <gtest/gtest.h>

#include <string>

#include "app/silent_check.h"
#include "update/update.h"
#include "update_support.h"

namespace {

using namespace update;
using namespace update::testing_support;

constexpr char kUnreachable[] = "The update server cannot be reached";

TEST(SilentCheck, ExitCodeTellsWhetherSomethingNewWaits) {
  const std::string current = "current";
  const std::string same_hash = std::to_string(Crc(current));
  struct Case {
    const char* name;
    std::string manifest;  // "" answers 404
    int exit_code;
    const char* said;  // what stderr must hold ("" nothing)
  };
  const Case cases[] = {
      {"nothing new", ManifestXml({{"V", {{"{AppDir}\\same.dat", "", same_hash}}}}), 0, ""},
      {"an outdated file", ManifestXml({{"V", {{"{AppDir}\\new.dat", "", "5", "10"}}}}), 1, ""},
      {"news not seen yet", ManifestXml({{"V", {{"{AppDir}\\same.dat", "", same_hash}}, "fresh"}}),
       1, ""},
      // No mirror could answer: "nothing new" for the caller, the reason for its log.
      {"no manifest anywhere", "", 0, kUnreachable},
      {"a maintenance page", "<html><body>back soon</body></html>", 0, kUnreachable},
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
    app.Write("Settings/Settings.ini", "[UPDATER]\nPName=V\n");
    EngineConfig config;
    config.app_dir = app.Dir();
    config.exe_path = app.Dir() + "autoupdater";
    config.server.mirrors = {server.Url("/"), server.Url("/"), server.Url("/")};
    config.limits = TestLimits();
    config.manifest_pair_wait = std::chrono::milliseconds(0);
    ::testing::internal::CaptureStderr();
    const int exit_code = app::SilentCheck(std::move(config));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit_code, c.exit_code);
    if (*c.said)
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    else
      EXPECT_EQ(said, "");
    // A silent check leaves the folder as it found it: no download, no staged copy.
    EXPECT_FALSE(app.Exists("new.dat"));
    EXPECT_FALSE(app.Exists("new.dat.tmp"));
  }
}

TEST(SilentCheck, NewsStayUnseenForTheWindowStartedAfterIt) {
  TestServer server;
  const std::string xml = ManifestXml({{"V", {}, "fresh"}});
  server.On("/updater.xml", [&xml](const httplib::Request&, httplib::Response& response) {
    response.set_content(xml, "text/xml");
  });
  server.Start();
  TempFolder app;
  app.Write("Settings/Settings.ini", "[UPDATER]\nPName=V\n");
  for (int round = 0; round < 2; ++round) {
    EngineConfig config;
    config.app_dir = app.Dir();
    config.exe_path = app.Dir() + "autoupdater";
    config.server.mirrors = {server.Url("/"), server.Url("/"), server.Url("/")};
    config.limits = TestLimits();
    EXPECT_EQ(app::SilentCheck(std::move(config)), 1) << "round " << round;
  }
}

TEST(SilentCheck, UsageAndVersionAreAnsweredWithoutACheck) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<int> answer;
    const char* printed;
  };
  const Case cases[] = {
      {{"autoupdater", "--help"}, 0, "Usage: autoupdater"},
      {{"autoupdater", "-h"}, 0, "Usage: autoupdater"},
      {{"autoupdater", "--version"}, 0, "Autoupdater/"},
      // Anything else asks for the silent check, whatever it says.
      {{"autoupdater", "/silent"}, std::nullopt, ""},
      {{"autoupdater", "--help", "more"}, std::nullopt, ""},
      {{"autoupdater"}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    std::vector<char*> argv;
    for (const std::string& argument : c.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    ::testing::internal::CaptureStdout();
    const std::optional<int> answer = app::AnswerUsage(static_cast<int>(argv.size()), argv.data());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, c.answer);
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    if (!*c.printed) {
      EXPECT_EQ(printed, "");
    }
  }
}

}  // namespace
