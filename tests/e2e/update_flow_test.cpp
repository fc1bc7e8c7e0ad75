// The whole road of an update, as a publisher and a user meet it: autoupdater-publish turns a
// release folder into a mirror, a server hands it out on 127.0.0.1, the real updater answers
// the managed program's silent check, and the window installs the files when Update is pressed.
#include <QProcessEnvironment>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_support.h"
#include "app/rows_model.h"
#include "tests/support/test_server.h"

#ifndef AUTOUPDATER_PUBLISH_EXE
#error "AUTOUPDATER_PUBLISH_EXE must name the built autoupdater-publish"
#endif

namespace {

namespace fs = std::filesystem;
using namespace app::testing_support;
using update::testing_support::Data;

constexpr char kProject[] = "Viewer 1.x";

std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs autoupdater-publish; returns its exit code.
int Publish(const std::vector<std::string>& args) {
  std::string command = Quote(AUTOUPDATER_PUBLISH_EXE);
  for (const auto& a : args) {
    command += ' ';
    command += Quote(a);
  }
  command += " >/dev/null";
  return WEXITSTATUS(std::system(command.c_str()));
}

// `autoupdater-publish serve` as a process, stopped with the object.
class ServeProcess {
 public:
  ServeProcess(const fs::path& mirror, const fs::path& work) {
    const fs::path url_file = work / "url.txt";
    const std::string command = "{ " + Quote(AUTOUPDATER_PUBLISH_EXE) + " serve " +
                                Quote(mirror.string()) + " --port 0 --quiet >" +
                                Quote(url_file.string()) + " & echo $! >" +
                                Quote((work / "pid.txt").string()) + "; }";
    EXPECT_EQ(std::system(command.c_str()), 0);
    pid_ = ReadFile(work / "pid.txt");
    for (int i = 0; i < 400 && url_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const std::string out = ReadFile(url_file);
      if (out.find('\n') != std::string::npos) url_ = out.substr(0, out.find('\n'));
    }
  }
  ~ServeProcess() {
    if (!pid_.empty()) std::system(("kill " + pid_).c_str());
  }
  const std::string& Url() const { return url_; }

 private:
  std::string pid_, url_;
};

// A mirror that serves the folder like any static server but answers the paths that hold
// `broken` (a file and its patches) with an error page (status 200, as a misconfigured proxy
// or CDN does), whose length HEAD announces.
// The paths the mirror's manifest names for one file, its whole body and its patches: each
// lies under a name made from its content.
std::vector<std::string> UrlsOf(const fs::path& mirror, const std::string& save_name) {
  const std::string text = ReadFile(mirror / "updater.xml");
  std::vector<std::string> urls;
  std::string attribute = "SaveName=\"";
  attribute += save_name;
  attribute += '"';
  const std::size_t start = text.find(attribute);
  if (start == std::string::npos) return urls;
  const std::size_t end = std::min(text.find("<FILE", start), text.find("</PROJECT", start));
  for (std::size_t at = start; (at = text.find("UrlName=\"", at)) < end;) {
    at += 9;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "/" + a string.
    std::string url = "/";
    url += text.substr(at, text.find('"', at) - at);
    urls.push_back(std::move(url));
  }
  return urls;
}

class BrokenMirror {
 public:
  BrokenMirror(const fs::path& mirror, const std::vector<std::string>& broken) {
    server_.ServeFolder(mirror.string());
    server_.Intercept([broken](const httplib::Request& request, httplib::Response& response) {
      if (std::find(broken.begin(), broken.end(), request.path) == broken.end()) return false;
      response.set_content("<html><body>502 Bad Gateway</body></html>", "text/html");
      return true;
    });
    server_.Start();
  }
  std::string Url() const { return server_.Url("/"); }

 private:
  support::TestServer server_;
};

class UpdateFlow : public testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    // Release 1.0 as installed, release 1.1 as published: two files changed (one large enough
    // for several container blocks, one a little), one added in a new folder, one removed, one
    // unchanged.
    const fs::path old_release = work_.Path("rel-1.0"), new_release = work_.Path("rel-1.1");
    WriteFile(old_release / "viewer", Data(300'000, 1));
    WriteFile(old_release / "lib/core.so", Data(1'300'000, 2));
    WriteFile(old_release / "help.txt", "Press F1.\n");
    WriteFile(old_release / "plugins/old.so", "old plugin");
    // The viewer changes a little (a minor release), so the mirror offers it as a patch.
    std::string viewer = Data(300'000, 1);
    for (std::size_t at = 5'000; at < viewer.size(); at += 40'000) viewer.replace(at, 6, "fixed!");
    WriteFile(new_release / "viewer", viewer + Data(10'000, 3));
    WriteFile(new_release / "lib/core.so", Data(1'300'000, 2));
    WriteFile(new_release / "help.txt", "Press F1 for help, F2 for the map.\n");
    WriteFile(new_release / "maps/city map.dat", Data(70'000, 4));
    mirror_ = work_.Path("mirror");
    ASSERT_EQ(Publish({"publish", "--project", kProject, "--from", old_release.string(),
                       "--mirror", mirror_.string()}),
              0);
    ASSERT_EQ(Publish({"publish", "--project", kProject, "--from", new_release.string(),
                       "--mirror", mirror_.string(), "--pack", "zlibFastest",
                       "--level-for", "*.txt=ppmNormal", "--level-for", "maps/*=bzipMax",
                       "--encrypt", "--updater-password"}),
              0);
    new_release_ = new_release;

    // The installed folder: release 1.0 and the updater beside it.
    fs::copy(old_release, app_.Dir(), fs::copy_options::recursive);
    exe_ = InstallUpdater(app_);
  }

  int CheckOnly() {
    QProcessEnvironment environment = HeadlessEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    const ProcessResult result = RunUpdater(exe_, {"--check"}, environment);
    EXPECT_TRUE(result.finished) << result.error_output;
    return result.exit_code;
  }

  // Opens the window (which runs the first check), presses Update and waits for the run.
  std::vector<std::string> UpdateThroughTheWindow() {
    CapturedBoxes boxes;
    auto window = OpenWindow(app_);
    EXPECT_EQ(window->update_action->text(), "Update");
    EXPECT_GT(window->rows->rowCount(), 0);
    window->update_action->trigger();
    EXPECT_TRUE(window->Settle());
    std::vector<std::string> statuses;
    for (int i = 0; i < window->rows->rowCount(); ++i) {
      const app::WindowRow& row = window->rows->Row(i);
      statuses.push_back((row.folder.empty() ? "" : row.folder + "/") + row.name + ": " +
                         row.status);
    }
    EXPECT_TRUE(boxes.errors.empty());
    return statuses;
  }

  void ExpectInstalled(const std::string& rel, const fs::path& release) {
    SCOPED_TRACE(rel);
    ASSERT_TRUE(fs::exists(app_.Path(rel)));
    EXPECT_TRUE(ReadFile(app_.Path(rel)) == ReadFile(release / rel));
  }

  TempFolder work_, app_;
  fs::path mirror_, new_release_;
  std::string exe_;
};

TEST_F(UpdateFlow, PublishedReleaseIsFoundAndInstalledByteForByte) {
  ServeProcess server(mirror_, work_.Path(""));
  ASSERT_FALSE(server.Url().empty());
  const std::string mirror = server.Url();
  app_.Write("Settings/Settings.ini", "[SERVER]\nMirror0=" + mirror + "\nMirror1=" + mirror +
                                          "\nMirror2=" + mirror + "\nLogFile=" +
                                          app_.Path("transfers.log") + "\n[UPDATER]\nPName=" +
                                          kProject + "\n");

  EXPECT_EQ(CheckOnly(), 1);
  UpdateThroughTheWindow();
  // The viewer came as a patch against the installed 1.0; the whole file never travelled.
  const std::string log = ReadFile(app_.Path("transfers.log"));
  EXPECT_NE(log.find("patched " + app_.Path("viewer")), std::string::npos) << log;
  EXPECT_EQ(log.find("/Viewer_1.x/viewer "), std::string::npos) << log;
  for (const char* rel : {"viewer", "lib/core.so", "help.txt", "maps/city map.dat"})
    ExpectInstalled(rel, new_release_);
  EXPECT_FALSE(fs::exists(app_.Path("plugins/old.so")));
  for (const auto& entry : fs::recursive_directory_iterator(app_.Dir()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  EXPECT_EQ(CheckOnly(), 0);
}

TEST_F(UpdateFlow, AFileTheMirrorAnswersWithAnErrorPageKeepsTheWholeReleaseOld) {
  const std::vector<std::string> viewer = UrlsOf(mirror_, "{AppDir}\\viewer");
  ASSERT_EQ(viewer.size(), 2u) << "the whole file and its patch";
  BrokenMirror server(mirror_, viewer);
  WriteSettings(app_, server.Url(), std::string("PName=") + kProject + "\n");
  const std::string old_viewer = ReadFile(app_.Path("viewer"));

  const std::vector<std::string> rows = UpdateThroughTheWindow();
  EXPECT_TRUE(ReadFile(app_.Path("viewer")) == old_viewer);
  EXPECT_FALSE(fs::exists(app_.Path("viewer.tmp")));
  EXPECT_NE(std::find(rows.begin(), rows.end(), "viewer: Error"), rows.end())
      << testing::PrintToString(rows);
  // The other files are fetched and checked, and wait: a program of two releases would not run.
  EXPECT_NE(std::find(rows.begin(), rows.end(), "help.txt: Ready"), rows.end())
      << testing::PrintToString(rows);
  EXPECT_EQ(ReadFile(app_.Path("help.txt")), "Press F1.\n");
  EXPECT_FALSE(fs::exists(app_.Path("maps/city map.dat")));
  EXPECT_TRUE(fs::exists(app_.Path("plugins/old.so")));
  EXPECT_EQ(CheckOnly(), 1);  // the release is still waiting
}

}  // namespace
