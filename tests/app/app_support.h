// Fixtures of the window's tests: one offscreen QApplication for the process, captured message
// boxes, an application folder with its settings file, and the built updater run as a process.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/main_window.h"
#include "update/update_support.h"

namespace app::testing_support {

using update::testing_support::TempFolder;
using update::testing_support::TestServer;

// The test process's QApplication: offscreen, English system locale, created once.
inline void EnsureApplication() {
  if (QApplication::instance()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("LC_ALL", "C");
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives until the process ends
}

// Handles events until `done` holds; fails the test after `limit_ms` instead of hanging.
inline bool PumpUntil(const std::function<bool()>& done, int limit_ms = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Message boxes recorded instead of shown, for the life of the object.
class CapturedBoxes {
 public:
  CapturedBoxes() {
    previous_ = SetBoxes({[this](const std::string& text) { errors.push_back(text); },
                          [this](const std::string& title, const std::string& text) {
                            information.push_back(title + ": " + text);
                          },
                          [this](const std::string& text) {
                            questions.push_back(text);
                            return answer;
                          }});
  }
  ~CapturedBoxes() { SetBoxes(std::move(previous_)); }
  std::vector<std::string> errors;
  std::vector<std::string> information;
  std::vector<std::string> questions;
  bool answer = false;  // what the user answers a question with

 private:
  Boxes previous_;
};

// Settings/Settings.ini of an application folder: [SERVER] with the three mirrors, then the
// [UPDATER] lines given.
inline void WriteSettings(const TempFolder& app, const std::string& mirror,
                          const std::string& updater_lines = "") {
  app.Write("Settings/Settings.ini", "[SERVER]\nMirror0=" + mirror + "\nMirror1=" + mirror +
                                         "\nMirror2=" + mirror + "\n[UPDATER]\n" + updater_lines);
}

// A window over `app` with short limits, as the program makes it (Start included), once
// its start-up work has ended.
inline std::unique_ptr<MainWindow> OpenWindow(
    const TempFolder& app, Mode mode = Mode::kInteractive,
    const std::function<void(update::EngineConfig&)>& adjust = {}) {
  update::EngineConfig config;
  config.app_dir = app.Dir();
  config.exe_path = app.Dir() + "autoupdater";
  config.server = update::ReadServerSettings(app.Dir());
  config.limits = update::testing_support::TestLimits();
  config.mirror_wait = std::chrono::milliseconds(3000);
  config.start_script = [](const std::string&, const std::string&) {};
  if (adjust) adjust(config);
  auto window = std::make_unique<MainWindow>(mode, std::move(config));
  // Start-up (mirror race, first check) runs on the engine's worker; tests look at its end.
  EXPECT_TRUE(window->Settle());
  return window;
}

// The built updater, copied into the application folder so that its AppDir is that folder.
inline std::string InstallUpdater(const TempFolder& app) {
  const std::string exe = app.Path("autoupdater");
  std::filesystem::copy_file(AUTOUPDATER_EXE, exe,
                             std::filesystem::copy_options::overwrite_existing);
  return exe;
}

struct ProcessResult {
  bool finished = false;
  int exit_code = -1;
  std::string error_output;
  std::string output;
};

// Runs the updater with `arguments` and the environment given (DISPLAY and the like removed
// unless named), waiting at most 60 s.
inline ProcessResult RunUpdater(const std::string& exe, const QStringList& arguments,
                                const QProcessEnvironment& environment) {
  QProcess process;
  // Under AddressSanitizer the program's mirror probes, detached by design, may still hold
  // their transfer's memory when the process ends; that is not a leak to report.
  QProcessEnvironment child = environment;
  if (child.contains("ASAN_OPTIONS"))
    child.insert("ASAN_OPTIONS", child.value("ASAN_OPTIONS") + ":detect_leaks=0");
  process.setProcessEnvironment(child);
  process.start(QString::fromStdString(exe), arguments);
  ProcessResult result;
  if (!process.waitForStarted(10000)) return result;
  result.finished = process.waitForFinished(60000);
  if (!result.finished) {
    process.kill();
    process.waitForFinished(5000);
    return result;
  }
  result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.error_output = process.readAllStandardError().toStdString();
  result.output = process.readAllStandardOutput().toStdString();
  return result;
}

// The test's own environment without any display, so the updater has to choose for itself.
inline QProcessEnvironment HeadlessEnvironment() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    environment.remove(QString::fromLatin1(name));
  return environment;
}

}  // namespace app::testing_support
