// Included first: <windows.h> defines DeleteFile and ReplaceFile as macros, which would rename
// our functions of those names in this file only.
#include "platform/platform.h"

#include <windows.h>
#include <shellapi.h>
#undef DeleteFile
#undef ReplaceFile

#include "platform/win32/windows_text.h"

namespace platform {
namespace {

std::atomic<bool>* interrupt_flag = nullptr;
std::atomic<bool> asked_once{false};

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // The second request ends the process now, like the default handler would.
      if (asked_once.exchange(true)) ::ExitProcess(STATUS_CONTROL_C_EXIT);
      if (interrupt_flag) *interrupt_flag = true;
      // The system ends the process once this returns from a close event; give the program
      // the few seconds it allows to reach a safe point first.
      if (event == CTRL_CLOSE_EVENT) ::Sleep(4000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void CatchInterrupts(std::atomic<bool>* flag) noexcept {
  interrupt_flag = flag;
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  try {
    for (int i = 0; i < count; ++i) arguments.push_back(win32::Narrow(wide[i]));
  } catch (...) {
    ::LocalFree(wide);
    throw;
  }
  ::LocalFree(wide);
  return arguments;
}

const char* const kRestartScriptName = "Restart.bat";

std::optional<std::string> ScriptText(const std::string& utf8) {
  // cmd reads a batch file in the ANSI code page. Without a best fit: a name that only looks
  // alike (an "a" for an "ä") would be a different file.
  const std::wstring wide = win32::WideText(utf8);
  if (wide.empty()) return utf8.empty() ? std::optional<std::string>("") : std::nullopt;
  BOOL lossy = FALSE;
  const int size = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                         static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                         &lossy);
  if (size <= 0 || lossy) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        text.data(), size, nullptr, &lossy);
  if (lossy) return std::nullopt;
  return text;
}

bool StreamIsTerminal(int stream) noexcept {
  HANDLE handle = ::GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  // Only a console has a console mode; a file or a pipe does not.
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode);
}

}  // namespace platform
