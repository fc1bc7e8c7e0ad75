// Included first: <windows.h> defines DeleteFile and ReplaceFile as macros, which would rename
// our functions of those names in this file only.
#include "platform/platform.h"

#include <windows.h>
#undef DeleteFile
#undef ReplaceFile

#include <algorithm>
#include <memory>

#include "platform/win32/windows_text.h"

namespace platform {
namespace {

using win32::OwnedHandle;

// Enough for any one call of ReadFile or WriteFile, whose counts are 32-bit.
constexpr std::int64_t kChunkBytes = std::int64_t{1} << 30;

DWORD Access(std::uint16_t mode) {
  switch (mode & 3) {
    case fmOpenWrite: return GENERIC_WRITE;
    case fmOpenReadWrite: return GENERIC_READ | GENERIC_WRITE;
    default: return GENERIC_READ;  // fmOpenRead, and 3, which POSIX treats as read-only too
  }
}

DWORD ShareMode(std::uint16_t mode) {
  switch (mode & 0xF0) {
    case fmShareExclusive: return 0;
    case fmShareDenyWrite: return FILE_SHARE_READ;
    case fmShareDenyRead: return FILE_SHARE_WRITE;
    // fmShareCompat and fmShareDenyNone: others may read, write, rename and delete, as on
    // POSIX.
    default: return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  }
}

OVERLAPPED At(std::int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return at;
}

// A handle that closes itself unless released.
}  // namespace

FileStream::FileStream(const std::string& path, std::uint16_t mode) : path_(path) {
  const std::wstring wide = win32::Wide(path);
  if (mode == fmCreate || mode == fmCreateNew) {
    // CREATE_NEW refuses anything of that name, a link (even a dangling one) included.
    const DWORD how = mode == fmCreate ? CREATE_ALWAYS : CREATE_NEW;
    handle_ = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, ShareMode(fmShareCompat),
                            nullptr, how, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      handle_ = nullptr;
      throw EFCreateError("Cannot create file \"" + path + "\". " +
                          win32::ErrorText(::GetLastError()));
    }
    return;
  }
  handle_ = ::CreateFileW(wide.c_str(), Access(mode), ShareMode(mode), nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    handle_ = nullptr;
    throw EFOpenError("Cannot open file \"" + path + "\". " + win32::ErrorText(::GetLastError()));
  }
  // A disk file only: a pipe or a console would make reads wait or positions meaningless.
  if (::GetFileType(handle_) != FILE_TYPE_DISK) {
    ::CloseHandle(handle_);
    handle_ = nullptr;
    throw EFOpenError("Cannot open file \"" + path + "\". " +
                      win32::ErrorText(ERROR_INVALID_FUNCTION));
  }
}

FileStream::FileStream(Adopt, void* handle, const std::string& path) noexcept : handle_(handle) {
  try {
    path_ = path;
  } catch (...) {
  }
}

std::unique_ptr<FileStream> FileStream::OpenOwn(const std::string& path,
                                                std::uint16_t mode) noexcept {
  if (mode == fmCreate) return nullptr;
  try {
    // The name itself, never what a link or junction points to; the verdict is taken on what
    // was opened.
    OwnedHandle handle(::CreateFileW(win32::Wide(path).c_str(), Access(mode),
                                     ShareMode(fmShareCompat), nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
      (void)handle.release();
      return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(handle.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        info.nNumberOfLinks != 1)
      return nullptr;
    if (!win32::OwnedByUs(handle.get())) return nullptr;
    return std::unique_ptr<FileStream>(new FileStream(Adopt{}, handle.release(), path));
  } catch (...) {
    return nullptr;
  }
}

FileStream::~FileStream() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

std::int64_t FileStream::Read(void* buffer, std::int64_t count) {
  auto* out = static_cast<char*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    OVERLAPPED at = At(position_ + done);
    DWORD n = 0;
    const auto ask = static_cast<DWORD>(std::min(count - done, kChunkBytes));
    if (!::ReadFile(handle_, out + done, ask, &n, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      if (done > 0) break;
      throw EReadError(kReadErrorText);
    }
    if (n == 0) break;
    done += n;
  }
  position_ += done;
  return done;
}

std::int64_t FileStream::Write(const void* buffer, std::int64_t count) {
  const auto* in = static_cast<const char*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    OVERLAPPED at = At(position_ + done);
    DWORD n = 0;
    const auto ask = static_cast<DWORD>(std::min(count - done, kChunkBytes));
    if (!::WriteFile(handle_, in + done, ask, &n, &at) || n == 0) break;
    done += n;
  }
  position_ += done;
  return done;
}

std::int64_t FileStream::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_, &size)) throw EReadError(kReadErrorText);
  return size.QuadPart;
}

void FileStream::SetSize(std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (size < 0 || !::SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end))
    throw EWriteError(kWriteErrorText);
}

void FileStream::SetMode(unsigned mode) {
  // Windows keeps one permission bit of this kind: the read-only attribute, set when nobody
  // may write. Who may read is the business of the file's access list, which is left alone.
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle_, FileBasicInfo, &basic, sizeof basic))
    throw EWriteError(kWriteErrorText);
  if ((mode & 0222) == 0)
    basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  else
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(handle_, FileBasicInfo, &basic, sizeof basic))
    throw EWriteError(kWriteErrorText);
}

void FileStream::Flush() {
  // A handle opened for reading only has nothing to push and is refused; so is a device.
  if (!::FlushFileBuffers(handle_)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_HANDLE &&
        error != ERROR_INVALID_FUNCTION)
      throw EWriteError(kWriteErrorText);
  }
}

}  // namespace platform
