/*
 * Runs a child program on Windows and collects its exit code and both output streams. The
 * arguments are quoted into one command line, widened to UTF-16 and passed to CreateProcessW with
 * a filtered copy of this process's environment. Output goes to files in the caller's folder
 * rather than pipes, so a child that writes a lot cannot block on a full pipe while the parent
 * waits; they are read back after it has ended. Setup failures throw, while a timeout is reported
 * in the result. Elsewhere only the quoting is compiled.
 */
#include "tests/support/child_process.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace support {

std::string WindowsCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    // An empty argument must be quoted or it would vanish from the line. Unquoted ones need no
    // escaping, as their backslashes precede no quote.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += argument;
      continue;
    }
    line += '"';
    // Backslashes are held back until the next character shows whether they precede a quote. For
    // a\"b one is pending at the quote, so 2 * 1 + 1 = 3 are written before it; in "a\b c" the one
    // stays single.
    std::size_t backslashes = 0;
    for (const char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count as escapes only before a quote: there each one is doubled, and the
      // quote itself escaped.
      line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    // Before the closing quote too.
    line.append(2 * backslashes, '\\');
    line += '"';
  }
  return line;
}

#ifdef _WIN32

namespace {

// The first call measures and the second fills. Empty text returns early because the API rejects a
// zero length; malformed UTF-8 throws.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0) throw std::invalid_argument("not UTF-8: " + utf8);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                        static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

// Binary mode keeps the child's line endings; a file that cannot be opened reads as empty.
std::string ReadAll(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct HandleCloser {
  void operator()(void* handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A file the child inherits as one of its standard streams.
Handle Inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // The share flags let ReadAll open the output files while these handles are still open.
  HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open a child's stream");
  return Handle(handle);
}

// This process's environment block without the variables named in `unset` (names compare
// without case, as Windows compares them).
std::wstring EnvironmentWithout(const std::vector<std::string>& unset) {
  std::wstring block;
  wchar_t* strings = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    bool dropped = false;
    for (const std::string& name : unset) {
      // The '=' makes the whole name match: unsetting PATH leaves PATHEXT alone.
      const std::wstring prefix = Wide(name) + L"=";
      dropped = dropped || ::CompareStringOrdinal(entry, static_cast<int>(prefix.size()),
                                                  prefix.c_str(), static_cast<int>(prefix.size()),
                                                  TRUE) == CSTR_EQUAL;
    }
    if (!dropped) block.append(entry, std::wcslen(entry) + 1);
  }
  ::FreeEnvironmentStringsW(strings);
  // Each entry keeps its own terminator; this extra one ends the block.
  block += L'\0';
  return block;
}

}  // namespace

ChildResult RunChild(const std::string& folder, const std::string& program,
                     const std::vector<std::string>& arguments,
                     const std::vector<std::string>& unset, std::chrono::milliseconds limit) {
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // Not const, because CreateProcessW may write into this buffer.
  std::wstring command_line = Wide(WindowsCommandLine(all));
  const std::wstring wide_folder = Wide(folder);
  const std::wstring out_path = wide_folder + L"\\out.txt", err_path = wide_folder + L"\\err.txt";
  std::wstring environment = EnvironmentWithout(unset);
  {
    // A child that reads its input gets end of file at once instead of waiting.
    const Handle input = Inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    const Handle output = Inheritable(out_path, GENERIC_WRITE, CREATE_ALWAYS);
    const Handle error = Inheritable(err_path, GENERIC_WRITE, CREATE_ALWAYS);

    // Only the three streams are handed down, not whatever else this process has open (the
    // test server's sockets among them).
    HANDLE handed[] = {input.get(), output.get(), error.get()};
    // The sizing call is expected to fail; it only fills in size.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> list_memory(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
      throw std::runtime_error("cannot list a child's handles");
    // The list refers to the handed array, which must outlive it. If this fails, the child starts
    // without the list and gets every inheritable handle.
    const bool listed = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                    handed, sizeof handed, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = error.get();
    startup.lpAttributeList = listed ? list : nullptr;
    PROCESS_INFORMATION process{};
    const bool started = ::CreateProcessW(
        Wide(program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
        environment.data(), wide_folder.c_str(), &startup.StartupInfo, &process);
    ::DeleteProcThreadAttributeList(list);
    if (!started)
      throw std::runtime_error("cannot start " + program + " (error " +
                               std::to_string(::GetLastError()) + ")");
    const Handle child(process.hProcess), thread(process.hThread);
    ChildResult result;
    // Termination is asynchronous, so the second wait makes sure the child has gone before its
    // files are read.
    if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) !=
        WAIT_OBJECT_0) {
      ::TerminateProcess(process.hProcess, 1);
      ::WaitForSingleObject(process.hProcess, INFINITE);
      result.err = program + " did not end in time\n";
    } else {
      DWORD code = 0;
      ::GetExitCodeProcess(process.hProcess, &code);
      // Codes above INT_MAX turn negative: 0xC0000005 becomes -1073741819.
      result.code = static_cast<int>(code);
    }
    result.out = ReadAll(out_path);
    // Appended, so a timeout message stays ahead of the child's own text.
    result.err += ReadAll(err_path);
    return result;
  }
}

#endif

}  // namespace support
