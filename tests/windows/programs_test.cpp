// The Windows programs run as a managed program and a user would run them, under the system's
// own rules: the silent check of autoupdater.exe answered through its exit code, its window
// opened once per user and brought back by a later start, and a new autoupdater.exe or
// autoupdater-cli.exe put in place by Restart.bat after the running one has ended (a running
// executable cannot be overwritten on Windows, only renamed or replaced once it has ended).
#include <gtest/gtest.h>

// The test server brings winsock2.h, which must come before windows.h.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
// DeleteFile is ours (platform::DeleteFile), not the system's macro.
#undef DeleteFile

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "app/win32/main_window.h"
#include "container/ECLStreams.h"
#include "delta/patch.h"
#include "platform/platform.h"
#include "tests/support/silent_port.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_server.h"
#include "update/signature.h"
#include "update/update_support.h"

#ifndef AUTOUPDATER_EXE
#error "AUTOUPDATER_EXE must name the built autoupdater.exe"
#endif
#ifndef AUTOUPDATER_CLI_EXE
#error "AUTOUPDATER_CLI_EXE must name the built autoupdater-cli.exe"
#endif

namespace {

namespace fs = std::filesystem;
using update::testing_support::EntrySpec;
using update::testing_support::ManifestXml;
using update::testing_support::XmlAttribute;
using support::Crc;
using support::TempFolder;
using support::TestServer;

// A folder of a managed program with a copy of `program` in it, whose settings point all three
// mirrors at `mirror` (with `more_server` lines in the same section) and remember version "V".
std::string ManagedFolder(const TempFolder& app, const std::string& program,
                          const std::string& name, const std::string& mirror,
                          const std::string& more_server = "") {
  const std::string copy = app.Path(name);
  fs::copy_file(fs::path(std::u8string(program.begin(), program.end())),
                fs::path(std::u8string(copy.begin(), copy.end())));
  app.Write("Settings/Settings.ini", "[SERVER]\r\nMirror0=" + mirror + "\r\nMirror1=" + mirror +
                                         "\r\nMirror2=" + mirror + "\r\n" + more_server +
                                         "[UPDATER]\r\nPName=V\r\n");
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

// The process of a window.
DWORD GetWindowProcess(HWND window) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  return process;
}

// The program file a process runs, with '/' and in lower case; "" when the system does not say.
std::string ProcessImage(DWORD process) {
  HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (!handle) return {};
  wchar_t path[4096];
  DWORD size = 4096;
  std::string image;
  if (QueryFullProcessImageNameW(handle, 0, path, &size))
    image = app::win32::Narrow(path, static_cast<int>(size));
  CloseHandle(handle);
  std::replace(image.begin(), image.end(), '\\', '/');
  std::transform(image.begin(), image.end(), image.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return image;
}

// Every updater window on the desktop, for a failed wait to show: its process, whether it is
// visible, and the program file.
std::string WindowsOfClass() {
  std::string all;
  for (HWND window = FindWindowExW(nullptr, nullptr, app::win32::kWindowClass, nullptr); window;
       window = FindWindowExW(nullptr, window, app::win32::kWindowClass, nullptr)) {
    const DWORD process = GetWindowProcess(window);
    all += "[process " + std::to_string(process) +
           (IsWindowVisible(window) ? ", visible, " : ", hidden, ") + ProcessImage(process) + "] ";
  }
  return all.empty() ? "no updater window" : "updater windows: " + all;
}

// A visible updater window of a program started from `exe` (other tests, running beside this
// one, have windows of their own), and not of process `not_of` (0: none). The program is known
// by its folder, a test's own, and its name.
HWND UpdaterWindow(const std::string& exe, DWORD not_of = 0) {
  const fs::path path(std::u8string(exe.begin(), exe.end()));
  std::string tail = "/" + path.parent_path().filename().string() + "/" + path.filename().string();
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (HWND window = FindWindowExW(nullptr, nullptr, app::win32::kWindowClass, nullptr); window;
       window = FindWindowExW(nullptr, window, app::win32::kWindowClass, nullptr)) {
    const DWORD process = GetWindowProcess(window);
    const std::string image = ProcessImage(process);
    if ((not_of == 0 || process != not_of) && IsWindowVisible(window) &&
        image.size() >= tail.size() && image.compare(image.size() - tail.size(), tail.size(), tail) == 0)
      return window;
  }
  return nullptr;
}

// A program started without waiting for it, as a user starts the window. When the test leaves
// it is ended if it still runs, so that a failed step leaves no window behind.
class StartedProgram {
 public:
  explicit StartedProgram(const std::string& exe) {
    const fs::path path(std::u8string(exe.begin(), exe.end()));
    std::wstring line = L"\"" + path.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process)) {
      CloseHandle(process.hThread);
      process_ = process.hProcess;
      id_ = process.dwProcessId;
    }
    EXPECT_NE(process_, nullptr) << "cannot start " << exe << ": " << GetLastError();
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram() {
    if (process_ == nullptr) return;
    if (!Ended()) TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
  }

  bool Ended() const { return process_ == nullptr || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }
  DWORD Id() const { return id_; }
  // The exit code once it has ended; STILL_ACTIVE before.
  DWORD ExitCode() const {
    DWORD code = STILL_ACTIVE;
    if (process_ != nullptr) GetExitCodeProcess(process_, &code);
    return code;
  }
  // What a failed wait for its window reports.
  std::string State() const {
    return Ended() ? "the program ended with " + std::to_string(ExitCode())
                   : "the program (process " + std::to_string(id_) + ") still runs";
  }

 private:
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
};

// The updaters these tests start answer to a name of this test process alone, so that they
// neither meet nor raise an updater that runs on the machine. The programs inherit it.
class OwnInstanceName {
 public:
  OwnInstanceName() {
    const std::wstring name = L"autoupdater-test-" + std::to_wstring(GetCurrentProcessId());
    SetEnvironmentVariableW(L"AUTOUPDATER_INSTANCE_NAME", name.c_str());
  }
  ~OwnInstanceName() { SetEnvironmentVariableW(L"AUTOUPDATER_INSTANCE_NAME", nullptr); }
};

// Starts `server` with a release whose only file is a new build of `program`, saved as `name`
// in the application folder: the same program with bytes after its image, which Windows loads
// as before. Returns the new build.
std::string ServeNewBuild(TestServer& server, const std::string& program, const std::string& name) {
  const std::string new_build = TempFolder::ReadFile(program) + std::string("\0new build\0", 11);
  server.Serve("/updater.xml",
               ManifestXml({{"V",
                             {{"{AppDir}\\" + name, "v2/" + name, std::to_string(Crc(new_build)),
                               std::to_string(new_build.size()), "Updater"}}}}));
  server.Serve("/v2/" + name, new_build);
  server.Start();
  return new_build;
}

// What the restart script relies on: a running program's file cannot be had for writing (so the
// engine stages the new one beside it instead), but its name can be given up.
TEST(WindowsPrograms, ARunningProgramsFileCanBeRenamedButNotWritten) {
  // The client runs while it waits for a mirror that never answers.
  std::optional<support::SilentPort> mirror(std::in_place);
  TempFolder app;
  const std::string cli =
      ManagedFolder(app, AUTOUPDATER_CLI_EXE, "autoupdater-cli.exe", mirror->Url("/"));
  int exit_code = -2;
  std::thread client([&] { exit_code = platform::RunProgram(cli, {"check"}); });
  EXPECT_TRUE(mirror->WaitForRequest(std::chrono::minutes(1)));
  EXPECT_TRUE(platform::IsFileLocked(cli));
  EXPECT_THROW(platform::FileStream(cli, platform::fmOpenReadWrite), platform::EFOpenError);
  EXPECT_TRUE(platform::RenameFile(cli, app.Path("renamed.exe")));
  // The mirror goes: the client gives up (no mirror reached) and ends.
  mirror.reset();
  client.join();
  EXPECT_EQ(exit_code, 3);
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

TEST(WindowsPrograms, TheWindowOpensOnceAndALaterStartBringsItBack) {
  TestServer server;
  server.Serve("/updater.xml", ManifestXml({{"V", {}}}));
  server.Start();
  TempFolder app;
  const std::string updater = ManagedFolder(app, AUTOUPDATER_EXE, "autoupdater.exe", server.Url("/"));
  const OwnInstanceName instance;
  const StartedProgram first(updater);
  HWND window = nullptr;
  ASSERT_TRUE(Eventually([&] { return (window = UpdaterWindow(updater)) != nullptr; }))
      << first.State() << "; " << WindowsOfClass();
  // Sent to the tray, as a user would; the next start brings it back and ends at once.
  ShowWindow(window, SW_HIDE);
  EXPECT_EQ(platform::RunProgram(updater, {}), 0);
  EXPECT_TRUE(Eventually([&] { return IsWindowVisible(window) != FALSE; }));
  EXPECT_EQ(UpdaterWindow(updater, GetWindowProcess(window)), nullptr)
      << "the second start made none";
  EXPECT_EQ(platform::RunProgram(updater, {"--help"}), 0);

  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(Eventually([&] { return first.Ended(); })) << first.State();
  EXPECT_EQ(first.ExitCode(), 0u);
  EXPECT_NE(app.Read("Settings/Settings.ini").find("FormW"), std::string::npos) << "the size is kept";
}

TEST(WindowsPrograms, TheWindowPutsItsNewCopyInPlaceThroughTheRestartScript) {
  TestServer server;
  const std::string new_build = ServeNewBuild(server, AUTOUPDATER_EXE, "autoupdater.exe");
  TempFolder app;
  const std::string updater = ManagedFolder(app, AUTOUPDATER_EXE, "autoupdater.exe", server.Url("/"));
  const OwnInstanceName instance;
  const StartedProgram first(updater);
  // The window lists its own new copy; the user presses Update.
  HWND window = nullptr;
  ASSERT_TRUE(Eventually([&] {
    window = UpdaterWindow(updater);
    return window && ListView_GetItemCount(GetDlgItem(window, app::win32::kList)) == 1 &&
           IsWindowEnabled(GetDlgItem(window, app::win32::kUpdate));
  })) << first.State() << "; " << WindowsOfClass();
  const DWORD first_process = first.Id();
  PostMessageW(window, WM_COMMAND, MAKEWPARAM(app::win32::kUpdate, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(window, app::win32::kUpdate)));
  // The window ends by itself so that the script can replace the program; the script starts the
  // new one, whose window comes up, and deletes itself.
  EXPECT_TRUE(Eventually([&] { return first.Ended(); })) << first.State();
  EXPECT_EQ(first.ExitCode(), 0u);
  HWND next = nullptr;
  EXPECT_TRUE(Eventually([&] { return (next = UpdaterWindow(updater, first_process)) != nullptr; }));
  EXPECT_TRUE(Eventually([&] { return !app.Exists("Restart.bat"); }))
      << "Restart.bat still there: " << app.Read("Restart.bat");
  EXPECT_FALSE(app.Exists("autoupdater.exe.tmp"));
  EXPECT_TRUE(app.Read("autoupdater.exe") == new_build);
  if (next) {
    PostMessageW(next, WM_CLOSE, 0, 0);
    EXPECT_TRUE(Eventually([&] { return !IsWindow(next); }));
  }
  EXPECT_TRUE(Eventually([&] { return platform::DeleteFile(updater); }));
}

// A release as a publisher makes it: a plain file, an encrypted container, a patch against the
// installed version, the manifest signed; the client installs each byte for byte.
TEST(WindowsPrograms, TheCommandLineUpdaterInstallsPlainEncryptedPatchedAndSignedFiles) {
  const std::string plain = support::Data(20'000, 1);
  const std::string packed_content = support::Data(60'000, 2);
  std::string v1 = support::Data(200'000, 3), v2 = v1;
  for (std::size_t at = 1'000; at < v2.size(); at += 37'000) v2.replace(at, 8, "EDITED!!");

  container::TMemoryStream memory;
  {
    container::TECLStream packing(&memory, true, "847QmhtR", codecs::bzipNormal, 0);
    packing.WriteBuffer(packed_content.data(), static_cast<std::int32_t>(packed_content.size()));
  }
  const std::string packed(reinterpret_cast<const char*>(memory.Data().data()), memory.Data().size());
  const auto bytes = [](const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  const std::vector<std::uint8_t> patch_bytes = delta::MakePatch(bytes(v1), bytes(v2));
  const std::string patch(patch_bytes.begin(), patch_bytes.end());

  EntrySpec patched{"{AppDir}\\bin\\app.bin", "app.bin", std::to_string(Crc(v2)),
                    std::to_string(v2.size())};
  const auto sha = [](const std::string& content) {
    update::Sha256Stream digest;
    digest.Update(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return digest.HexDigest();
  };
  patched.children = std::string("<") + manifest::kElemPatch +
                     XmlAttribute(manifest::kAttrBaseHash, std::to_string(Crc(v1))) +
                     XmlAttribute(manifest::kAttrUrlName, "app.bin.patch") +
                     XmlAttribute(manifest::kAttrSize, std::to_string(patch.size())) +
                     XmlAttribute(manifest::kAttrUrlSHA256, sha(patch)) + "/>";
  std::string xml = ManifestXml(
      {{"V",
        {{"{AppDir}\\plain.dat", "plain.dat", std::to_string(Crc(plain)), std::to_string(plain.size())},
         {"{AppDir}\\data\\packed.so", "packed.so", std::to_string(Crc(packed_content)),
          std::to_string(packed.size())},
         patched}}});
  // A signed release names the digests of what each file holds and of the bytes served...
  for (const auto& [url, content, served] :
       {std::tuple<std::string, std::string, std::string>{"plain.dat", plain, plain},
        {"packed.so", packed_content, packed},
        {"app.bin", v2, v2}}) {
    const std::string name = std::string(manifest::kAttrUrlName) + "=\"" + url + "\"";
    xml.replace(xml.find(name), name.size(),
                name + XmlAttribute(manifest::kAttrSHA256, sha(content)) +
                    XmlAttribute(manifest::kAttrUrlSHA256, sha(served)));
  }
  // ...and its serial and expiry, so that an old one cannot be replayed.
  const std::string root = std::string("<") + manifest::kElemProjects;
  xml.replace(xml.find(root), root.size(),
              root + " Serial=\"1\" Expires=\"" +
                  update::FormatUtcTime(static_cast<std::int64_t>(std::time(nullptr)) + 86400) +
                  "\"");
  const update::SigningKey key = update::GenerateSigningKey();

  TestServer server;
  server.Serve("/plain.dat", plain);
  server.Serve("/packed.so", packed);
  server.Serve("/app.bin", std::string(v2.size(), 'x'));  // not v2: the patch must be taken
  server.Serve("/app.bin.patch", patch);
  // The release on the mirror, which the test replaces below.
  std::mutex release_mutex;
  std::string release = xml, release_signature = update::SignManifest(xml, key.private_base64);
  server.On("/updater.xml", [&](const httplib::Request&, httplib::Response& response) {
    const std::lock_guard lock(release_mutex);
    response.set_content(release, "text/xml");
  });
  server.On("/updater.xml.sig", [&](const httplib::Request&, httplib::Response& response) {
    const std::lock_guard lock(release_mutex);
    response.set_content(release_signature, "text/plain");
  });
  server.Start();
  TempFolder app;
  const std::string cli = ManagedFolder(app, AUTOUPDATER_CLI_EXE, "autoupdater-cli.exe",
                                       server.Url("/"),
                                       "ManifestPublicKey=" + key.public_base64 + "\r\n");
  app.Write("bin/app.bin", v1);

  std::string error;
  EXPECT_EQ(platform::RunProgram(cli, {"check"}, &error), 1) << error;
  EXPECT_EQ(platform::RunProgram(cli, {"install"}, &error), 0) << error;
  EXPECT_TRUE(app.Read("plain.dat") == plain);
  EXPECT_TRUE(app.Read("data/packed.so") == packed_content);
  EXPECT_TRUE(app.Read("bin/app.bin") == v2);
  EXPECT_EQ(platform::RunProgram(cli, {"check"}, &error), 0) << error;

  // The next release signed by another key: the mirror counts as failing (exit 3), and the
  // file changed here since stays as it is.
  {
    const std::lock_guard lock(release_mutex);
    release = xml + "<!-- the next release -->\n";
    release_signature = update::SignManifest(release, update::GenerateSigningKey().private_base64);
  }
  app.Write("plain.dat", "changed here");
  EXPECT_EQ(platform::RunProgram(cli, {"install"}, &error), 3) << error;
  EXPECT_EQ(app.Read("plain.dat"), "changed here");
}

TEST(WindowsPrograms, ANewCommandLineUpdaterIsPutInPlaceByTheRestartScript) {
  TestServer server;
  const std::string new_build = ServeNewBuild(server, AUTOUPDATER_CLI_EXE, "autoupdater-cli.exe");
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
