// autoupdater on Windows. Any argument asks for one silent check (exit code 1: something new
// waits, 0: nothing) and shows nothing; without arguments the first start opens the window and
// its tray icon, and a later start brings that window to the front and ends.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/machine_tag.h"
#include "app/silent_check.h"
#include "app/win32/main_window.h"
#include "platform/platform.h"
#include "update/settings.h"

namespace {

update::EngineConfig ProgramConfig() {
  const std::string exe = platform::ExecutablePath();
  update::EngineConfig config;
  config.app_dir = exe.substr(0, exe.rfind('/') + 1);
  config.exe_path = exe;
  config.server = update::ReadServerSettings(config.app_dir);
  return config;
}

// A program of the window subsystem has no console of its own: what it says to a command line
// that started it (usage, the version, a silent check's reason) goes to that command line's
// console, unless its output was redirected already.
void ReachTheParentsConsole() {
  if (GetStdHandle(STD_OUTPUT_HANDLE) != nullptr && GetStdHandle(STD_ERROR_HANDLE) != nullptr) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (GetStdHandle(STD_OUTPUT_HANDLE) == nullptr) (void)std::freopen("CONOUT$", "w", stdout);
  if (GetStdHandle(STD_ERROR_HANDLE) == nullptr) (void)std::freopen("CONOUT$", "w", stderr);
}

// Windows gives the foreground only to a program the user last worked with: the later start,
// which the user just made, passes that right on to the first one (to every updater window of
// this desktop: which one holds our name, the window does not say).
void LetTheFirstComeForward() {
  for (HWND window = FindWindowExW(nullptr, nullptr, app::win32::kWindowClass, nullptr); window;
       window = FindWindowExW(nullptr, window, app::win32::kWindowClass, nullptr)) {
    DWORD process = 0;
    if (GetWindowThreadProcessId(window, &process) && process != 0) AllowSetForegroundWindow(process);
  }
}

// Waits for later starts and hands each to the window, waiting until the window has come up:
// starts that arrive meanwhile collapse into one more activation.
class ActivationWatch {
 public:
  ActivationWatch(std::unique_ptr<platform::InstanceSignal> signal, HWND window)
      : signal_(std::move(signal)), thread_([this, window] {
          while (!terminated_) {
            const auto result = signal_->Wait(-1);
            if (result == platform::InstanceSignal::WaitResult::kClosed) break;
            if (result != platform::InstanceSignal::WaitResult::kSignalled || terminated_) continue;
            SendMessageW(window, app::win32::kActivateMessage, 0, 0);
          }
          finished_ = true;
        }) {}

  // The window's thread keeps serving messages until the thread has ended, so that a hand-over
  // in progress can finish.
  ~ActivationWatch() {
    terminated_ = true;
    signal_->Close();
    while (!finished_) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    thread_.join();
  }

 private:
  std::unique_ptr<platform::InstanceSignal> signal_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

int RunWindow() {
  // Tests run the real program under a name of their own, so that they never meet an updater
  // that happens to run on the same machine.
  const char* instance_name = std::getenv("AUTOUPDATER_INSTANCE_NAME");
  const std::string name =
      instance_name && *instance_name ? std::string(instance_name) : app::GetMachineTag();
  auto signal = std::make_unique<platform::InstanceSignal>(name);
  if (signal->state() == platform::InstanceSignal::State::kExists) {
    LetTheFirstComeForward();
    platform::InstanceSignal::Send(name);
    return 0;
  }
  // kSquatted (another user holds our name) and kFailed: we run without single-instance
  // protection rather than let someone else stop or raise us.
  std::optional<app::win32::MainWindow> window;
  try {
    window.emplace(ProgramConfig(), true);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    MessageBoxW(nullptr, app::win32::Wide(error.what()).c_str(), L"Autoupdater",
                MB_OK | MB_ICONERROR);
    return 1;
  }
  window->Show();
  std::optional<ActivationWatch> watch;
  if (signal->state() == platform::InstanceSignal::State::kCreated)
    watch.emplace(std::move(signal), window->Handle());
  MSG message;
  while (!window->Closed() && GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (window->PreTranslate(message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  watch.reset();
  window.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) ReachTheParentsConsole();
  if (const std::optional<int> code = app::AnswerUsage(argc, argv)) return *code;
  if (argc < 2) return RunWindow();
  update::EngineConfig config;
  try {
    config = ProgramConfig();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return app::SilentCheck(std::move(config)) & 0x7F;
}
