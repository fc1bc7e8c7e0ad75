// Included first: <windows.h> defines DeleteFile and ReplaceFile as macros, which would rename
// our functions of those names in this file only.
#include <windows.h>

#include "platform/platform.h"
#undef DeleteFile
#undef ReplaceFile

#include <memory>
#include <vector>

#include "platform/internal/command_line.h"
#include "platform/win32/windows_text.h"

namespace platform {
namespace {

using win32::OwnedHandle;

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const noexcept {
    ::DeleteProcThreadAttributeList(list);
    delete[] reinterpret_cast<unsigned char*>(list);
  }
};
using AttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

// An attribute list that lets the child inherit exactly `handles` and nothing else of ours.
AttributeList InheritOnly(std::vector<HANDLE>& handles) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* bytes = new unsigned char[size];
  auto* raw = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(bytes);
  if (!::InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
    delete[] bytes;
    return nullptr;
  }
  AttributeList list(raw);
  if (!::UpdateProcThreadAttribute(raw, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
    return nullptr;
  return list;
}

bool HasSeparator(const std::string& path) {
  return path.find_first_of("/\\") != std::string::npos;
}

}  // namespace

bool StartDetachedScript(const std::string& script, const std::string& folder) noexcept {
  try {
    // cmd.exe from the system folder by its full path: a cmd.exe in the working folder or
    // early in PATH is never the one run.
    wchar_t system[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    const std::wstring cmd = std::wstring(system, length) + L"\\cmd.exe";
    const std::wstring wide_script = win32::Wide(script);
    const std::wstring wide_folder = win32::Wide(folder);
    if (wide_script.empty() || wide_folder.empty() ||
        wide_script.find_first_of(L"\"\r\n") != std::wstring::npos)
      return false;
    // cmd /c takes everything after it as one command; a quoted path in outer quotes keeps its
    // blanks and keeps cmd from reading its characters as operators ("/s" drops the outer pair).
    std::wstring line = L"\"" + cmd + L"\" /d /s /c \"\"" + wide_script + L"\"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // A console of its own that nobody sees (a process without any console would open a
    // window for every console program the script starts), its own process group so that our
    // Ctrl+C does not reach it, and the lowest priority. Outside our job when the job allows
    // it, so that a job that ends with us does not end the script that replaces us.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | IDLE_PRIORITY_CLASS |
                        CREATE_UNICODE_ENVIRONMENT;
    for (const DWORD extra : {static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB), DWORD{0}}) {
      if (::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, flags | extra,
                           nullptr, wide_folder.c_str(), &startup, &process)) {
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        return true;
      }
      if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
    }
    return false;
  } catch (...) {
    return false;
  }
}

int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               std::string* error) noexcept {
  const auto fail = [&](const std::string& why) {
    try {
      if (error != nullptr) *error = "cannot run " + program + ": " + why;
    } catch (...) {
    }
    return -1;
  };
  try {
    const std::wstring wide_program = win32::Wide(program);
    std::vector<std::wstring> wide_arguments;
    wide_arguments.reserve(arguments.size());
    for (const std::string& argument : arguments) {
      // Text, not paths: a '/' stays a '/' ("/c" is no "\\c").
      wide_arguments.push_back(win32::WideText(argument));
      if (wide_arguments.back().empty() && !argument.empty())
        return fail("an argument is not UTF-8");
    }
    std::wstring line = win32::CommandLine(wide_program, wide_arguments);
    if (line.empty()) return fail("not a program name");
    // A name with a folder is taken as it is; a bare name is looked for by the system (the
    // program's folder, the system folders, PATH).
    const wchar_t* application = HasSeparator(program) ? wide_program.c_str() : nullptr;

    // The child gets our standard streams, and only them: copies that may be inherited, named
    // in the attribute list so that no other inheritable handle of ours goes along.
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    std::vector<OwnedHandle> copies;
    std::vector<HANDLE> inherited;
    HANDLE* slots[] = {&startup.StartupInfo.hStdInput, &startup.StartupInfo.hStdOutput,
                       &startup.StartupInfo.hStdError};
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      const HANDLE own = ::GetStdHandle(which[i]);
      HANDLE copy = nullptr;
      if (own == nullptr || own == INVALID_HANDLE_VALUE ||
          !::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
        continue;
      copies.emplace_back(copy);
      inherited.push_back(copy);
      *slots[i] = copy;
    }
    AttributeList list;
    if (!inherited.empty()) {
      list = InheritOnly(inherited);
      if (!list) return fail(win32::ErrorText(::GetLastError()));
      startup.lpAttributeList = list.get();
      startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    }
    PROCESS_INFORMATION process{};
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (list ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (!::CreateProcessW(application, line.data(), nullptr, nullptr, list ? TRUE : FALSE, flags,
                          nullptr, nullptr, &startup.StartupInfo, &process))
      return fail(win32::ErrorText(::GetLastError()));
    ::CloseHandle(process.hThread);
    const OwnedHandle child(process.hProcess);
    copies.clear();
    if (::WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0) {
      if (error != nullptr) *error = "lost " + program + ": " + win32::ErrorText(::GetLastError());
      return -1;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(child.get(), &code)) {
      if (error != nullptr) *error = "lost " + program + ": " + win32::ErrorText(::GetLastError());
      return -1;
    }
    return static_cast<int>(code);
  } catch (...) {
    if (error != nullptr) error->clear();
    return -1;
  }
}

}  // namespace platform
