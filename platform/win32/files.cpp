// Included first: <windows.h> defines DeleteFile and ReplaceFile as macros, which would rename
// our functions of those names in this file only.
#include "platform/platform.h"

#include <windows.h>
#include <sddl.h>
#undef DeleteFile
#undef ReplaceFile

#include <algorithm>
#include <memory>
#include <random>

#include "platform/win32/windows_text.h"

namespace platform {
namespace {

// Carries out file and folder operations on Windows by widening a narrow path and passing it to
// the Win32 call. The noexcept functions turn system errors and exceptions alike into a plain
// result, mostly false or an empty list, while CreateUniqueFile and WritePrivateFile throw with a
// message. No state is kept between calls, so an answer about a path can be out of date by the
// time the caller acts on it. To swap in new content, a temporary is created and filled under its
// own name, then ReplaceFile flushes it and moves it over the target.
constexpr DWORD kNoAttributes = INVALID_FILE_ATTRIBUTES;

// A path that cannot be converted yields the same value as a missing one, so callers have a single
// failure case to test.
DWORD Attributes(const std::string& path) noexcept {
  try {
    return ::GetFileAttributesW(win32::Wide(path).c_str());
  } catch (...) {
    return kNoAttributes;
  }
}

// Search handles must be closed with FindClose, not CloseHandle, hence a deleter of their own.
struct FindCloser {
  void operator()(void* find) const noexcept { ::FindClose(find); }
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// The attributes are those of the name itself, so a file link whose target is gone still counts as
// existing. IsRegularFile follows the link instead.
bool FileExists(const std::string& path) noexcept {
  const DWORD attributes = Attributes(path);
  return attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& path) noexcept {
  const DWORD attributes = Attributes(path);
  return attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsRegularFile(const std::string& path) noexcept {
  try {
    // Opening with no access still follows a link and tells a disk file from a device or pipe.
    HANDLE file = ::CreateFileW(win32::Wide(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = ::GetFileType(file) == FILE_TYPE_DISK &&
                         ::GetFileInformationByHandle(file, &info) &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    ::CloseHandle(file);
    return regular;
  } catch (...) {
    return false;
  }
}

bool DeleteFile(const std::string& path) noexcept {
  try {
    return ::DeleteFileW(win32::Wide(path).c_str()) != 0;
  } catch (...) {
    return false;
  }
}

bool RenameFile(const std::string& from, const std::string& to) noexcept {
  try {
    // Without MOVEFILE_REPLACE_EXISTING the system refuses an existing target itself.
    return ::MoveFileExW(win32::Wide(from).c_str(), win32::Wide(to).c_str(),
                         MOVEFILE_WRITE_THROUGH) != 0;
  } catch (...) {
    return false;
  }
}

// Unlike ReplaceFile, this neither flushes the source nor waits for the move to reach the disk.
bool RenameOver(const std::string& from, const std::string& to) noexcept {
  try {
    return ::MoveFileExW(win32::Wide(from).c_str(), win32::Wide(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING) != 0;
  } catch (...) {
    return false;
  }
}

std::vector<std::string> ListFolder(const std::string& folder) noexcept {
  std::vector<std::string> names;
  try {
    // An empty folder name lists the current directory.
    std::wstring pattern = win32::Wide(folder.empty() ? "." : folder);
    if (pattern.empty()) return names;
    if (pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry{};
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return names;
    // Takes over the handle before the loop, since converting or storing a name may throw.
    std::unique_ptr<void, FindCloser> closer(find);
    // The opening call has already filled in the first entry, so it is handled before the next one
    // is asked for.
    do {
      const std::wstring name = entry.cFileName;
      if (name != L"." && name != L"..") names.push_back(win32::Narrow(name));
    } while (::FindNextFileW(find, &entry));
  } catch (...) {
    // An exception midway drops the names gathered so far. The caller cannot tell this from an
    // empty folder.
    names.clear();
  }
  return names;
}

bool IsFileLocked(const std::string& path) noexcept {
  const DWORD attributes = Attributes(path);
  if (attributes == kNoAttributes || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  // Opening for writing would be refused anyway, so a read-only file counts as locked without
  // trying.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return true;
  try {
    // Sharing nothing: refused while any other handle is open on the file (a running
    // executable included), or when we may not write it.
    HANDLE file = ::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The file may vanish after the attribute check, and then nothing is locked. Other failures
    // count as locked.
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError() != ERROR_FILE_NOT_FOUND;
    ::CloseHandle(file);
    return false;
  } catch (...) {
    return true;
  }
}

bool CreateDir(const std::string& folder) noexcept {
  if (folder.empty()) return false;
  try {
    // Creation also fails when the folder is already there, perhaps made by another process a
    // moment ago; that counts as success.
    return ::CreateDirectoryW(win32::Wide(folder).c_str(), nullptr) != 0 ||
           DirectoryExists(folder);
  } catch (...) {
    return false;
  }
}

// Works from the outermost missing folder inwards: for "a/b/c" with only "a" present, the call for
// "a/b" finds "a" and creates "b", then "c" is created here. Recursion stops at the first folder
// that exists or at a name with no separator left.
bool ForceDirectories(const std::string& folder) noexcept {
  try {
    std::string path = folder;
    while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
    if (path.empty()) return false;
    if (DirectoryExists(path)) return true;
    const auto slash = path.find_last_of("/\\");
    if (slash != std::string::npos && slash > 0 && !ForceDirectories(path.substr(0, slash)))
      return false;
    return CreateDir(path);
  } catch (...) {
    return false;
  }
}

// Reserves the name by leaving an empty, closed file behind, which the caller then owns and must
// remove if it is not used.
std::string CreateUniqueFile(const std::string& base, const std::string& suffix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = base + ".";
    for (int i = 0; i < 4; ++i) {
      const unsigned bits = random();
      // Takes the low 16 bits of each draw, lowest digit first: 0x1A2B adds "b2a1". Four draws
      // give 16 digits between the base and the suffix.
      for (int j = 0; j < 4; ++j) name += kHex[(bits >> (4 * j)) & 15];
    }
    name += suffix;
    HANDLE file = ::CreateFileW(win32::Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      ::CloseHandle(file);
      return name;
    }
    error = ::GetLastError();
    // Only a name already taken is worth another try; a missing folder or denied access would fail
    // for each new name too.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  throw EFCreateError("Cannot create file \"" + base + "\". " + win32::ErrorText(error));
}

void WritePrivateFile(const std::string& path, const std::string& content) {
  // Protected, inheriting nothing from the folder: full access for this process's user only.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring user = win32::UserSidText();
  if (user.empty() ||
      !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          (L"D:P(A;;FA;;;" + user + L")").c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    throw EFCreateError("Cannot create file \"" + path + "\". " +
                        win32::ErrorText(::GetLastError()));
  // The final FALSE keeps child processes from inheriting the handle.
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const std::wstring wide = win32::Wide(path);
  // CREATE_NEW matters for privacy as well: the descriptor applies only to a file being created,
  // so an existing one would keep its own access list.
  HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // Read before LocalFree, which may overwrite the last error.
  const DWORD error = ::GetLastError();
  ::LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE)
    throw EFCreateError("Cannot create file \"" + path + "\". " + win32::ErrorText(error));
  const bool ok = win32::WriteAll(file, content) && ::FlushFileBuffers(file) != 0;
  ::CloseHandle(file);
  // A partly written file is removed. The handle has to be closed first, because it was opened
  // without sharing deletion.
  if (!ok) {
    ::DeleteFileW(wide.c_str());
    throw EWriteError(kWriteErrorText);
  }
}

bool ReplaceFile(const std::string& temporary, const std::string& target) noexcept {
  try {
    const std::wstring from = win32::Wide(temporary);
    // Without this, a power cut soon after the rename may leave the new name with no data.
    HANDLE file = ::CreateFileW(from.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool flushed = ::FlushFileBuffers(file) != 0;
    ::CloseHandle(file);
    if (!flushed) return false;
    // One step, written through to the disk before the call returns. The new content keeps
    // its own access list: on Windows that is the folder's, as the old file's was.
    return ::MoveFileExW(from.c_str(), win32::Wide(target).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  } catch (...) {
    return false;
  }
}

long CurrentProcessId() noexcept { return static_cast<long>(::GetCurrentProcessId()); }

std::string ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A path that does not fit is cut off and the returned length equals the buffer size, so only
    // a smaller value means the whole path arrived.
    if (n < buffer.size()) {
      buffer.resize(n);
      // The tree joins and splits paths at '/', which Windows takes as well as '\\'.
      std::replace(buffer.begin(), buffer.end(), L'\\', L'/');
      return win32::Narrow(buffer);
    }
    // Doubling from 260 goes 520, 1040 and so on up to 33280, which passes this limit; if even
    // that is too small, the result is empty.
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
