// Included first: <windows.h> defines DeleteFile and ReplaceFile as macros, which would rename
// our functions of those names in this file only.
#include <windows.h>

#include "platform/platform.h"
#undef DeleteFile
#undef ReplaceFile

#include <cstdint>
#include <memory>

#include "platform/win32/windows_text.h"

namespace platform {
namespace {

using win32::OwnedHandle;

// The folder's one name: what the system resolves it to (links, junctions, short names,
// "..", another spelling of the drive), lower-cased as the file system compares names.
std::wstring FinalName(HANDLE folder) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(folder, name.data(), static_cast<DWORD>(name.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(n + 1);
  }
  ::CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
  return name;
}

// 64-bit FNV-1a over the name's UTF-16 units: object names are limited in length, folder
// paths are not.
std::uint64_t NameHash(const std::wstring& name) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const wchar_t c : name) {
    for (int shift = 0; shift < 16; shift += 8) {
      hash ^= (static_cast<std::uint16_t>(c) >> shift) & 0xFF;
      hash *= 0x100000001b3u;
    }
  }
  return hash;
}

}  // namespace

// Windows locks no byte range of a folder, and a lock file would add to the folder, so the lock
// is a semaphore named after the folder. A semaphore rather than a mutex: a mutex is had again
// at once by the thread that holds it, and must be given back by that thread, while two locks
// of one thread must exclude each other and a lock may end on another thread.
FolderLock::FolderLock(const std::string& folder, int wait_ms) {
  const auto fail = [&](DWORD error) {
    return EFOpenError("Cannot open file \"" + folder + "\". " + win32::ErrorText(error));
  };
  const std::wstring wide = win32::Wide(folder);
  if (wide.empty()) throw fail(ERROR_INVALID_NAME);
  // A link is followed: only the folder's lock is taken, nothing is written through it.
  const OwnedHandle opened(::CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (opened.get() == INVALID_HANDLE_VALUE) throw fail(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(opened.get(), &info)) throw fail(::GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) throw fail(ERROR_DIRECTORY);
  const std::wstring name = FinalName(opened.get());
  if (name.empty()) throw fail(::GetLastError());
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring object = L"Local\\autoupdater.lock.";
  const std::uint64_t hash = NameHash(name);
  for (int shift = 60; shift >= 0; shift -= 4) object += kHex[(hash >> shift) & 15];
  OwnedHandle semaphore(::CreateSemaphoreW(nullptr, 1, 1, object.c_str()));
  if (!semaphore) throw fail(::GetLastError());
  // The wait is bounded: a holder that hangs must not freeze the window for good.
  const DWORD waited =
      ::WaitForSingleObject(semaphore.get(), wait_ms > 0 ? static_cast<DWORD>(wait_ms) : 0);
  if (waited != WAIT_OBJECT_0)
    throw fail(waited == WAIT_TIMEOUT ? ERROR_LOCK_VIOLATION : ::GetLastError());
  handle_ = semaphore.release();
}

FolderLock::~FolderLock() {
  if (handle_ == nullptr) return;
  ::ReleaseSemaphore(handle_, 1, nullptr);
  ::CloseHandle(handle_);
}

}  // namespace platform
