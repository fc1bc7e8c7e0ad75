// Runs the built autoupdater-cli as a process, as a fleet's script or a service would, against
// a local mirror and an application folder whose settings file points at it.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/tool_support.h"
#include "update/update_support.h"
#ifdef _WIN32
#include "tests/support/child_process.h"
#endif

#ifndef AUTOUPDATER_CLI_EXE
#error "AUTOUPDATER_CLI_EXE must name the built autoupdater-cli"
#endif

namespace {

namespace fs = std::filesystem;
using tools_test::Json;
using tools_test::JsonParser;
using tools_test::Result;
using update::testing_support::Crc;
using update::testing_support::Data;
using update::testing_support::EntrySpec;
using update::testing_support::ManifestXml;
using update::testing_support::ProjectSpec;
using update::testing_support::RefusingUrl;
using update::testing_support::TempFolder;
using update::testing_support::TestServer;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// How long a child process may take before a test gives up on it: a hang, not a slow machine.
constexpr auto kLiveness = std::chrono::seconds(120);

const std::string kAppOld = Data(3000, 1), kAppNew = Data(5000, 2);
const std::string kDataOld = Data(700, 3), kDataNew = Data(900, 4);
const std::string kUpdaterOld = Data(400, 5), kUpdaterNew = Data(600, 6);
// Large enough that a transfer is still running when the test interrupts it.
const std::string kSlowBody = Data(1 << 20, 7);

EntrySpec Entry(const std::string& name, const std::string& url, const std::string& body,
                const std::string& info) {
  return {.save_name = "{AppDir}/" + name,
          .url_name = url,
          .hash = std::to_string(Crc(body)),
          .size = std::to_string(body.size()),
          .info = info};
}

// The mirror's projects: V1 the everyday release, V2 one with news, V3 one that replaces the
// window updater's own executable, V4 one whose file arrives slowly, V5 one with a broken file.
std::string MirrorManifest() {
  return ManifestXml({
      {.name = "V1",
       .files = {Entry("app.bin", "v1/app.bin", kAppNew, "Main program"),
                 Entry("data.bin", "v1/data.bin", kDataNew, "Data")}},
      {.name = "V2",
       .files = {Entry("app.bin", "v1/app.bin", kAppNew, "Main program")},
       .news = "First line&#9;Second line"},
      {.name = "V3", .files = {Entry("autoupdater", "v3/autoupdater", kUpdaterNew, "Updater")}},
      {.name = "V4", .files = {Entry("app.bin", "slow/app.bin", kSlowBody, "Main program")}},
      // The mirror serves other bytes for data.bin than the manifest's Hash describes.
      {.name = "V5",
       .files = {Entry("app.bin", "v1/app.bin", kAppNew, "Main program"),
                 Entry("data.bin", "v1/data.bin", kDataOld, "Data")}},
  });
}

// The same manifest made long by a comment, so that the check is still fetching it when the
// test interrupts the client.
const std::string kSlowManifest = MirrorManifest() + "<!--" + std::string(1 << 20, 'x') + "-->\n";

// A manifest written in Latin-1 while it says UTF-8, with a cut sequence and stray bytes: the
// project, a file's name and description and the news hold bytes that are not UTF-8.
const std::string kLatin1Manifest = ManifestXml({
    {.name = "Caf\xE9",
     .files = {Entry("r\xE9sum\xE9.bin", "v1/app.bin", kAppNew, "Men\xFC \xE6\x97")},
     .news = "Neu: \xFF\xFE"},
});

// True when `text` is valid UTF-8, as JSON text has to be.
bool IsUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
                               : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || (length == 2 && c < 0xC2) || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// Runs the client in `dir` with the password variable unset; stdout, stderr and the exit code
// come back.
Result RunClient(const std::string& dir, const std::string& exe,
                 const std::vector<std::string>& args) {
#ifdef _WIN32
  // No shell to redirect through: the child is started directly, its streams going to files.
  // Its C runtime ends lines with CR LF there; they are read as the line ends they are, so
  // that a CR left over is one that redraws.
  const auto lines = [](std::string text) {
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
      text.erase(at, 1);
    return text;
  };
  const support::ChildResult child =
      support::RunChild(dir, exe, args, {"AUTOUPDATER_PASSWORD"}, kLiveness);
  return Result{child.code, lines(child.out), lines(child.err)};
#else
  return tools_test::RunTool(dir, exe, args, std::nullopt);
#endif
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Serve("/updater.xml", MirrorManifest());
    server.Serve("/v1/app.bin", kAppNew);
    server.Serve("/v1/data.bin", kDataNew);
    server.Serve("/v3/autoupdater", kUpdaterNew);
    server.Serve("/damaged/updater.xml", "<PROJECTS><Release><PName Value=\"V1\"/>");
    // A maintenance page in HTML, which is not XML either (an unclosed <br>).
    server.Serve("/maintenance/updater.xml",
                 "<html><body>Back soon<br>We are moving servers</body></html>");
    server.Serve("/latin1/updater.xml", kLatin1Manifest);
    server.Serve("/latin1/v1/app.bin", kAppNew);
    server.On("/slow/app.bin", Slow(kSlowBody));
    server.On("/slowxml/updater.xml", Slow(kSlowManifest));
    server.Start();
    Configure(server.Url("/"), "V1");
  }

  // The settings file as the window's installation has it: [SERVER] names the mirrors, and
  // [UPDATER] the remembered version.
  void Configure(const std::string& mirror, const std::string& pname) const {
    std::string ini = "[SERVER]\n";
    for (const char* key : {"Mirror0", "Mirror1", "Mirror2"})
      ini += std::string(key) + "=" + mirror + "\n";
    ini += "[UPDATER]\nPName=" + pname + "\n";
    app.Write("Settings/Settings.ini", ini);
    // The updater refuses a Settings folder that the group may write, whatever the umask.
    fs::permissions(app.Path("Settings"), fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
  }

  Result Run(std::vector<std::string> args, const std::string& exe = AUTOUPDATER_CLI_EXE) const {
    const bool folder_named = std::find(args.begin(), args.end(), "--app-dir") != args.end();
    if (!args.empty() && args[0].rfind("--", 0) != 0 && !folder_named &&
        exe == AUTOUPDATER_CLI_EXE) {
      args.push_back("--app-dir");
      args.push_back(app.Dir());
    }
    return RunClient(work.Dir(), exe, args);
  }

  // Announces the whole body, sends its first part, then waits for the test to interrupt the
  // client before sending the rest in small pieces, so that progress events follow the signal.
  httplib::Server::Handler Slow(const std::string& body) {
    return [this, &body](const httplib::Request& request, httplib::Response& response) {
      if (request.method == "HEAD") {
        response.set_content(body, "application/octet-stream");
        return;
      }
      response.set_content_provider(
          body.size(), "application/octet-stream",
          [this, &body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset == 0) {
              const std::size_t first = std::min<std::size_t>(length, 64 * 1024);
              if (!sink.write(body.data(), first)) return false;
              std::unique_lock lock(slow_mutex);
              slow_started = true;
              slow_changed.notify_all();
              slow_changed.wait_for(lock, kLiveness,
                                    [this] { return slow_release || server.Stopping(); });
              return true;
            }
            if (server.Stopping()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return sink.write(body.data() + offset, std::min<std::size_t>(length, 16 * 1024));
          });
    };
  }

  TestServer server;
  TempFolder app, work;
  std::mutex slow_mutex;
  std::condition_variable slow_changed;
  bool slow_started = false, slow_release = false;
};

void ExpectHasAll(const std::string& text, const std::vector<std::string>& parts) {
  for (const std::string& part : parts)
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nnot in:\n" << text;
}

// --- the commands in turn, as a script would run them -------------------------------------------

struct Step {
  std::vector<std::string> args;
  int code;
  std::vector<std::string> out_has;
  std::vector<std::string> out_lacks = {};
};

TEST_F(CliTest, StepsEndWithTheirExitCodeListingAndFiles) {
  const struct {
    const char* name;
    std::map<std::string, std::string> local;  // files in the folder before the first step
    std::vector<std::string> unticked;         // file names the user unticked in the window
    std::vector<Step> steps;
    std::map<std::string, std::string> after;  // their content after the last step
  } cases[] = {
      {"nothing new",
       {{"app.bin", kAppNew}, {"data.bin", kDataNew}},
       {},
       {{{"check"}, 0, {"Project V1 at " + server.Url("/"), "No files to update."}, {"app.bin"}},
        {{"status"}, 0, {"No files to update."}},
        {{"install"}, 0, {"No files to update."}, {"Installing"}}},
       {{"app.bin", kAppNew}, {"data.bin", kDataNew}}},
      {"an outdated file is installed once",
       {{"app.bin", kAppOld}, {"data.bin", kDataNew}},
       {},
       {{{"check"},
         1,
         {"[x] app.bin  4.9 KB  Main program", "1 of 1 files ticked for installing (4.9 KB)."},
         {"data.bin"}},
        {{"status"}, 0, {"[x] app.bin"}},
        {{"install"},
         0,
         {"Installing 4.9 KB", "Downloading app.bin", "[x] app.bin  4.9 KB  OK",
          "All updates have been installed\n"}},
        {{"check"}, 0, {"No files to update."}, {"app.bin"}}},
       {{"app.bin", kAppNew}, {"data.bin", kDataNew}}},
      {"a missing file counts as outdated",
       {{"data.bin", kDataNew}},
       {},
       {{{"check"}, 1, {"[x] app.bin"}}, {{"install"}, 0, {"All updates have been installed"}}},
       {{"app.bin", kAppNew}}},
      {"an unticked file is listed and left alone",
       {{"app.bin", kAppOld}, {"data.bin", kDataOld}},
       {"data.bin"},
       {{{"check"}, 1, {"[x] app.bin", "[ ] data.bin   900 B  Data", "1 of 2 files ticked"}},
        {{"install"}, 0, {"[x] app.bin   4.9 KB  OK", "[ ] data.bin   900 B  -"}},
        {{"check"}, 0, {"[ ] data.bin", "0 of 1 files ticked"}},
        {{"install"}, 0, {"[ ] data.bin"}, {"Installing"}}},
       {{"app.bin", kAppNew}, {"data.bin", kDataOld}}},
      {"a file that arrives damaged fails the run, changes nothing and still waits",
       {{"app.bin", kAppOld}, {"data.bin", kDataNew}},
       {},
       {{{"install", "--project", "V5"},
         1,
         {"[x] app.bin   4.9 KB  Ready", "[x] data.bin   700 B  Error  Data\n"
                                          "      body longer than announced (more than 700 bytes)\n",
          "Nothing was changed; not ready: data.bin (body longer than announced (more than 700 "
          "bytes))\n"},
         {"All updates have been installed"}},
        {{"check", "--project", "V5"}, 1, {"[x] app.bin", "[x] data.bin"}}},
       {{"app.bin", kAppOld}, {"data.bin", kDataNew}}},
      {"unseen news waits until it was shown once",
       {{"app.bin", kAppNew}},
       {},
       {{{"check", "--project", "V2"}, 1, {"News:\n  First line\n  Second line\n"}},
        {{"check", "--project", "V2"}, 0, {"News:\n  First line"}}},
       {{"app.bin", kAppNew}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a folder with only a fresh settings file.
    for (const auto& entry : fs::directory_iterator(app.Dir()))
      if (entry.path().filename() != "Settings") fs::remove_all(entry.path());
    Configure(server.Url("/"), "V1");
    for (const auto& [name, content] : c.local) app.Write(name, content);
    for (const std::string& name : c.unticked) update::Settings(app.Dir()).WriteTick(name, false);
    int number = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++number));
      const Result r = Run(step.args);
      EXPECT_EQ(r.code, step.code) << r.out << r.err;
      ExpectHasAll(r.out, step.out_has);
      for (const std::string& part : step.out_lacks)
        EXPECT_EQ(r.out.find(part), std::string::npos) << part << " in " << r.out;
      // Not a terminal: plain lines, nothing that redraws.
      EXPECT_EQ(r.out.find_first_of("\r\x1b"), std::string::npos) << r.out;
    }
    for (const auto& [name, content] : c.after) EXPECT_TRUE(app.Read(name) == content) << name;
    EXPECT_FALSE(app.Exists(platform::kRestartScriptName));
  }
}

// --- what scripts read ---------------------------------------------------------------------------

TEST_F(CliTest, JsonIsOneObjectWithTheFilesAndTheResult) {
  const struct {
    const char* command;
    int code;
    const char* result;
    const char* app_status;  // of app.bin, the ticked file
  } cases[] = {
      {"check", 1, "updates", ""},
      {"status", 0, "updates", ""},
      {"install", 0, "installed", "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    app.Write("app.bin", kAppOld);
    app.Write("data.bin", kDataOld);
    update::Settings(app.Dir()).WriteTick("data.bin", false);
    const Result r = Run({c.command, "--json"});
    EXPECT_EQ(r.code, c.code) << r.err;
    Json json;
    ASSERT_NO_THROW(json = JsonParser(r.out).ParseAll()) << r.out;
    EXPECT_EQ(std::get<std::string>(json["project"].value), "V1");
    EXPECT_EQ(std::get<std::string>(json["mirror"].value), server.Url("/"));
    EXPECT_EQ(std::get<bool>(json["reached"].value), true);
    EXPECT_EQ(std::get<std::string>(json["result"].value), c.result);
    EXPECT_EQ(std::get<std::nullptr_t>(json["news"].value), nullptr);
    ASSERT_EQ(json["files"].Size(), 2u);
    const Json& first = json["files"][0];
    EXPECT_EQ(std::get<std::string>(first["name"].value), "app.bin");
    EXPECT_EQ(first["size"].Number(), 5000);
    EXPECT_EQ(std::get<std::string>(first["description"].value), "Main program");
    EXPECT_EQ(std::get<bool>(first["ticked"].value), true);
    EXPECT_EQ(std::get<std::string>(first["status"].value), c.app_status);
    const Json& second = json["files"][1];
    EXPECT_EQ(std::get<std::string>(second["name"].value), "data.bin");
    EXPECT_EQ(std::get<bool>(second["ticked"].value), false);
    EXPECT_EQ(std::get<std::string>(second["status"].value), "");
    EXPECT_EQ(std::get<std::string>(first["problem"].value), "");
  }
  EXPECT_TRUE(app.Read("app.bin") == kAppNew);
  EXPECT_TRUE(app.Read("data.bin") == kDataOld);

  // News travel with their line breaks.
  const Result news = Run({"status", "--json", "--project", "V2"});
  const Json json = JsonParser(news.out).ParseAll();
  EXPECT_EQ(std::get<std::string>(json["news"].value), "First line\nSecond line");
}

TEST_F(CliTest, JsonStaysValidUtf8WhateverTheManifestHolds) {
  // The manifest's bytes that are not UTF-8 reach the listing as U+FFFD (the reader decodes
  // the manifest so), and the window remembers the project by that name.
  Configure(server.Url("/latin1/"), "Caf\uFFFD");
  for (const char* command : {"check", "install"}) {
    SCOPED_TRACE(command);
    const Result r = Run({command, "--json"});
    EXPECT_EQ(r.code, command == std::string("check") ? 1 : 0) << r.out << r.err;
    EXPECT_TRUE(IsUtf8(r.out)) << r.out;
    Json json;
    ASSERT_NO_THROW(json = JsonParser(r.out).ParseAll()) << r.out;
    EXPECT_EQ(std::get<std::string>(json["project"].value), "Caf\uFFFD");
    ASSERT_EQ(json["files"].Size(), 1u);
    EXPECT_EQ(std::get<std::string>(json["files"][0]["name"].value), "r\uFFFDsum\uFFFD.bin");
    EXPECT_EQ(std::get<std::string>(json["files"][0]["description"].value).rfind("Men\uFFFD ", 0),
              0u);
    EXPECT_EQ(std::get<std::string>(json["news"].value).rfind("Neu: \uFFFD", 0), 0u);
  }
  // A name from the command line or the settings file is taken as given: each of its bytes
  // that is not UTF-8 reads as U+FFFD in the JSON, and a name beyond ASCII arrives whole.
  const struct {
    const char* given;
    const char* shown;
  } names[] = {
  // Windows hands a program its arguments in UTF-16, which cannot carry bytes that are not
  // UTF-8.
#ifndef _WIN32
      {"Caf\xE9 \xE6\x97", "Caf\uFFFD \uFFFD\uFFFD"},
#endif
      {"Caf\u00E9 \u65E5\u672C", "Caf\u00E9 \u65E5\u672C"},
  };
  const std::string refusing = RefusingUrl();
  Configure(refusing, "V1");
  for (const auto& name : names)
    for (const char* command : {"check", "install"}) {
      SCOPED_TRACE(std::string(command) + " " + name.given);
      const Result r = Run({command, "--json", "--project", name.given});
      EXPECT_EQ(r.code, 3) << r.out << r.err;
      EXPECT_TRUE(IsUtf8(r.out)) << r.out;
      Json json;
      ASSERT_NO_THROW(json = JsonParser(r.out).ParseAll()) << r.out;
      EXPECT_EQ(std::get<std::string>(json["project"].value), name.shown);
      EXPECT_EQ(std::get<std::string>(json["result"].value), "unreachable");
    }
}

// --- failures and their exit codes ---------------------------------------------------------------

// A script that asked for JSON gets one object for every failure too, with the exit code, what
// it means and the error's text (also on stderr).
TEST_F(CliTest, JsonFailuresAreOneErrorObject) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* mirror_path;
    const char* remembered;
    int code;
    const char* meaning;
    const char* error_has;
  } cases[] = {
      {"unknown option", {"check", "--json", "--bogus"}, "/", "V1", 2, "usage error", "--bogus"},
      {"folder that does not exist",
       {"status", "--json", "--app-dir", "/nonexistent/autoupdater-cli"},
       "/", "V1", 2, "usage error", "/nonexistent/autoupdater-cli"},
      {"project not in the manifest", {"install", "--json", "--project", "V9"}, "/", "V1", 2,
       "usage error", "project V9 is not in the manifest; it has: V1, V2, V3, V4, V5"},
      {"no project named or remembered", {"check", "--json"}, "/", "", 2, "usage error",
       "no project to check"},
  };
  app.Write("app.bin", kAppOld);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(server.Url(c.mirror_path), c.remembered);
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    Json json;
    ASSERT_NO_THROW(json = JsonParser(r.out).ParseAll()) << r.out;
    EXPECT_EQ(std::get<std::string>(json["result"].value), "error");
    EXPECT_EQ(json["exit_code"].Number(), c.code);
    EXPECT_EQ(std::get<std::string>(json["meaning"].value), c.meaning);
    const std::string error = std::get<std::string>(json["error"].value);
    EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
    EXPECT_NE(r.err.find(c.error_has), std::string::npos) << r.err;
  }
#ifndef _WIN32
  // The folder that others may write: refused before anything is read. (Windows keeps who may
  // write a folder in its access list, which permission bits do not reach.)
  Configure(server.Url("/"), "V1");
  fs::permissions(app.Dir(), fs::perms::group_write, fs::perm_options::add);
  const Result r = Run({"check", "--json"});
  fs::permissions(app.Dir(), fs::perms::group_write, fs::perm_options::remove);
  EXPECT_EQ(r.code, 1);
  const Json json = JsonParser(r.out).ParseAll();
  EXPECT_EQ(std::get<std::string>(json["result"].value), "error");
  EXPECT_NE(std::get<std::string>(json["error"].value)
                .find("Updates are refused: other users can change the folder "),
            std::string::npos);
  EXPECT_TRUE(app.Read("app.bin") == kAppOld);
#endif
}

// A mirror that refuses connections and one that answers with anything but a manifest (a
// body that is not well-formed XML, a maintenance page) are alike to a script: exit 3, the
// reason on stderr and, with --json, the report object saying "unreachable".
TEST_F(CliTest, NoMirrorReachedExits3WithTheReason) {
  const struct {
    const char* name;
    std::string mirror;
    const char* reason;  // after "<mirror>updater.xml: "
  } cases[] = {
      {"connection refused", RefusingUrl(), ""},
      {"body that is not well-formed XML", server.Url("/damaged/"),
       "refused: not well-formed XML: "},
      {"maintenance page", server.Url("/maintenance/"), "refused: not well-formed XML: "},
  };
  app.Write("app.bin", kAppOld);
  for (const auto& c : cases)
    for (const char* command : {"check", "status", "install"})
      for (const bool json : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ": " + command + (json ? " --json" : ""));
        Configure(c.mirror, "V1");
        std::vector<std::string> args{command};
        if (json) args.push_back("--json");
        const Result r = Run(args);
        EXPECT_EQ(r.code, 3) << r.out << r.err;
        const std::string reason =
            "no mirror could be reached: " + c.mirror + "updater.xml: " + c.reason;
        ExpectHasAll(r.err, {reason});
        if (json) {
          const Json parsed = JsonParser(r.out).ParseAll();
          EXPECT_EQ(std::get<std::string>(parsed["result"].value), "unreachable");
          EXPECT_EQ(std::get<std::string>(parsed["error"].value).rfind(reason, 0), 0u);
          EXPECT_EQ(std::get<bool>(parsed["reached"].value), false);
          EXPECT_EQ(parsed["files"].Size(), 0u);
        } else {
          EXPECT_EQ(r.out, "");
        }
      }
  EXPECT_TRUE(app.Read("app.bin") == kAppOld);
}

// The mirror that served the last manifest is asked first on the next run: one that failed
// (here a maintenance page on mirror 0) is not paid for on every run, and comes back into
// play once the remembered one fails.
TEST_F(CliTest, TheNextRunStartsAtTheMirrorThatServedTheManifest) {
  const std::string failing = server.Url("/maintenance/");
  Configure(failing, "V1");  // the folder as the updater takes it
  std::string ini = "[SERVER]\nMirror0=" + failing + "\nMirror1=" + server.Url("/") +
                    "\nMirror2=" + failing + "\n[UPDATER]\nPName=V1\n";
  app.Write("Settings/Settings.ini", ini);
  const Result first = Run({"status", "--json"});
  EXPECT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(server.Requests("GET", "/maintenance/updater.xml"), 1);
  EXPECT_EQ(std::get<std::string>(JsonParser(first.out).ParseAll()["mirror"].value),
            server.Url("/"));
  for (int run = 0; run < 2; ++run) {
    const Result again = Run({"status", "--json"});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(std::get<std::string>(JsonParser(again.out).ParseAll()["mirror"].value),
              server.Url("/"));
  }
  EXPECT_EQ(server.Requests("GET", "/maintenance/updater.xml"), 1) << "mirror 0 not asked again";
  // A remembered mirror the settings no longer name is not asked.
  app.Write("Settings/Settings.ini",
            ini + "[STATE]\nManifestMirror=" + server.Url("/elsewhere/") + "\n");
  const Result moved = Run({"status", "--json"});
  EXPECT_EQ(moved.code, 0) << moved.out << moved.err;
  EXPECT_EQ(server.Requests("GET", "/maintenance/updater.xml"), 2) << moved.out << moved.err;
  EXPECT_EQ(server.Requests("HEAD", "/elsewhere/updater.xml"), 0);
}

TEST_F(CliTest, UsageErrorsExit2AndKeepTheRememberedVersion) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* remembered;  // PName before the run
    const char* err_has;
  } cases[] = {
      {"no command", {}, "V1", "A subcommand is required"},
      {"unknown command", {"frobnicate"}, "V1", "A subcommand is required"},
      {"unknown option", {"check", "--bogus"}, "V1", "--bogus"},
      {"folder that does not exist",
       {"check", "--app-dir", "/nonexistent/autoupdater-cli"},
       "V1",
       "/nonexistent/autoupdater-cli"},
      {"project not in the manifest",
       {"install", "--project", "V9"},
       "V1",
       "project V9 is not in the manifest; it has: V1, V2, V3, V4, V5\n"},
      {"no project named or remembered", {"check"}, "", "no project to check"},
  };
  app.Write("app.bin", kAppOld);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::Settings(app.Dir()).WriteString("PName", c.remembered);
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_EQ(update::Settings(app.Dir()).ReadString("PName", "?"), c.remembered);
  }
  EXPECT_TRUE(app.Read("app.bin") == kAppOld);
}

TEST_F(CliTest, HelpOfTheToolAndEveryCommandExits0) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> out_has;
  } cases[] = {
      {{"--help"}, {"check", "status", "install", "Exit codes: 0"}},
      {{"check", "--help"}, {"--app-dir", "--project", "--json"}},
      {{"status", "--help"}, {"--app-dir", "--project", "--json"}},
      {{"install", "--help"}, {"--app-dir", "--project", "--json", "Ctrl-C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const Result r = RunClient(work.Dir(), AUTOUPDATER_CLI_EXE, c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectHasAll(r.out, c.out_has);
  }
}

// Its one case is a folder made writable for the group through permission bits, which Windows
// does not have: who may write a folder there is in its access list.
#ifndef _WIN32
TEST_F(CliTest, EngineErrorsExit1WithTheirText) {
  const struct {
    const char* name;
    const char* mirror_path;
    bool group_writable;
    const char* err_has;
  } cases[] = {
      {"folder the group may write", "/", true,
       "Updates are refused: other users can change the folder "},
  };
  app.Write("app.bin", kAppOld);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(server.Url(c.mirror_path), "V1");
    if (c.group_writable) fs::permissions(app.Dir(), fs::perms::group_write, fs::perm_options::add);
    for (const char* command : {"check", "install"}) {
      const Result r = Run({command});
      EXPECT_EQ(r.code, 1) << command << r.out;
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << command << r.err;
    }
    fs::permissions(app.Dir(), fs::perms::group_write, fs::perm_options::remove);
  }
  EXPECT_TRUE(app.Read("app.bin") == kAppOld);
}
#endif

// --- the managed folder
// ---------------------------------------------------------------------------

// A copy placed beside the managed program finds its folder by itself, and the window updater's
// executable there is a file like any other: replaced in place, no restart script.
TEST_F(CliTest, CopyInTheManagedFolderReplacesTheWindowUpdaterInPlace) {
  // Windows runs only a program whose name says it is one.
  const std::string copy = app.Path(std::string("autoupdater-cli") + (kWindows ? ".exe" : ""));
  fs::copy_file(AUTOUPDATER_CLI_EXE, copy);
  fs::permissions(copy, fs::perms::owner_all);
  app.Write("autoupdater", kUpdaterOld);
  const Result r = Run({"install", "--project", "V3"}, copy);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("All updates have been installed"), std::string::npos) << r.out;
  EXPECT_TRUE(app.Read("autoupdater") == kUpdaterNew);
  EXPECT_FALSE(app.Exists(platform::kRestartScriptName));
  EXPECT_FALSE(app.Exists("autoupdater.tmp"));
  EXPECT_EQ(Run({"check", "--project", "V3"}, copy).code, 0);
}

// --- processes the test drives itself
// -------------------------------------------------------------

// Interrupts and terminals, through POSIX signals and pseudo-terminals. (On Windows, Ctrl-C
// reaches only the processes of the console it is pressed in, and a console cannot be
// captured the way a pseudo-terminal can.)
#ifndef _WIN32
// Waits for `pid` for at most the liveness bound; kills it and fails when it does not end.
int WaitExitCode(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kLiveness;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "autoupdater-cli did not end";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Ctrl-C in the check or in the run: the engine's Cancel stops the transfer at its next
// progress event, nothing is installed and nothing of the transfer is left behind.
TEST_F(CliTest, InterruptCancelsAndKeepsTheOldFile) {
  const struct {
    const char* name;
    const char* mirror_path;
    const char* command;
  } cases[] = {
      {"while the manifest arrives", "/slowxml/", "check"},
      {"while a file arrives", "/", "install"},
  };
  app.Write("app.bin", kAppOld);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(server.Url(c.mirror_path), "V4");
    {
      const std::lock_guard lock(slow_mutex);
      slow_started = slow_release = false;
    }
    std::vector<std::string> args{AUTOUPDATER_CLI_EXE, c.command, "--app-dir", app.Dir()};
    std::vector<char*> argv = Argv(args);
    const std::string out_path = work.Path("out.txt"), err_path = work.Path("err.txt");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    {
      std::unique_lock lock(slow_mutex);
      const bool started = slow_changed.wait_for(lock, kLiveness, [this] { return slow_started; });
      if (started) ::kill(pid, SIGINT);
      slow_release = true;
      slow_changed.notify_all();
      EXPECT_TRUE(started) << "the transfer never began";
    }
    const int code = WaitExitCode(pid);
    const std::string out = TempFolder::ReadFile(out_path);
    EXPECT_EQ(code, 1) << out << TempFolder::ReadFile(err_path);
    EXPECT_NE(out.find("Update canceled\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("All updates have been installed"), std::string::npos) << out;
    EXPECT_TRUE(app.Read("app.bin") == kAppOld);
    EXPECT_EQ(app.Entries(),
              (std::vector<std::string>{"Settings", "Settings/Settings.ini", "app.bin"}));
  }
}

// On a terminal the run redraws one progress line instead of printing a line per file.
TEST_F(CliTest, TerminalShowsOneRedrawnProgressLine) {
  app.Write("app.bin", kAppOld);
  app.Write("data.bin", kDataNew);
  std::vector<std::string> args{AUTOUPDATER_CLI_EXE, "install", "--app-dir", app.Dir()};
  std::vector<char*> argv = Argv(args);
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kLiveness;
  for (;;) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t got = ::read(terminal, buffer, sizeof buffer);
      if (got <= 0) break;  // the child closed its side
      out.append(buffer, static_cast<std::size_t>(got));
    }
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  ::close(terminal);
  EXPECT_EQ(WaitExitCode(pid), 0) << out;
  ExpectHasAll(out, {"\r[##############################] 100%  app.bin 100%\x1b[K",
                     "All updates have been installed"});
  EXPECT_EQ(out.find("Downloading app.bin"), std::string::npos) << out;
  EXPECT_TRUE(app.Read("app.bin") == kAppNew);
}
#endif

}  // namespace
