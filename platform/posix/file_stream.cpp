#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace platform {
namespace {

std::string Reason(int err) { return std::strerror(err); }

}  // namespace

FileStream::FileStream(const std::string& path, std::uint16_t mode) : path_(path) {
  if (mode == fmCreate || mode == fmCreateNew) {
    // O_EXCL alone already refuses a link in the last place; O_NOFOLLOW says so twice.
    const int how = mode == fmCreate ? O_TRUNC : O_EXCL | O_NOFOLLOW;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | how, 0666);
    if (fd_ < 0)
      throw EFCreateError("Cannot create file \"" + path + "\". " + Reason(errno));
    return;
  }
  int flags = O_RDONLY;
  switch (mode & 3) {
    case fmOpenWrite: flags = O_WRONLY; break;
    case fmOpenReadWrite: flags = O_RDWR; break;
    default: break;  // fmOpenRead, and 3, which the system treats as read-only too
  }
  // O_NONBLOCK only for the open itself: a named pipe without a writer would otherwise hang
  // the caller; regular files ignore it.
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  if (fd_ >= 0) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      errno = EISDIR;
    }
  }
  if (fd_ < 0) throw EFOpenError("Cannot open file \"" + path + "\". " + Reason(errno));
}

FileStream::FileStream(Adopt, int fd, const std::string& path) noexcept : fd_(fd) {
  try {
    path_ = path;
  } catch (...) {
  }
}

std::unique_ptr<FileStream> FileStream::OpenOwn(const std::string& path,
                                                std::uint16_t mode) noexcept {
  if (mode == fmCreate) return nullptr;
  try {
    // A look first, so that nothing but a regular file is ever opened: opening a device or a
    // pipe may have effects of its own.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return nullptr;
    int flags = O_RDONLY;
    if ((mode & 3) == fmOpenWrite) flags = O_WRONLY;
    if ((mode & 3) == fmOpenReadWrite) flags = O_RDWR;
    // The name may have changed since the look: no link is followed, no open waits for a
    // pipe's writer, and the verdict is taken on what was opened.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::unique_ptr<FileStream> stream(new FileStream(Adopt{}, fd, path));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid() ||
        opened.st_nlink != 1)
      return nullptr;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return stream;
  } catch (...) {
    return nullptr;
  }
}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t FileStream::Read(void* buffer, std::int64_t count) {
  auto* out = static_cast<char*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(count - done),
                              static_cast<off_t>(position_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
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
    const ssize_t n = ::pwrite(fd_, in + done, static_cast<size_t>(count - done),
                               static_cast<off_t>(position_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += n;
  }
  position_ += done;
  return done;
}

std::int64_t FileStream::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw EReadError(kReadErrorText);
  return st.st_size;
}

void FileStream::SetSize(std::int64_t size) {
  if (size < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    throw EWriteError(kWriteErrorText);
}

void FileStream::SetMode(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) throw EWriteError(kWriteErrorText);
}

void FileStream::Flush() {
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) throw EWriteError(kWriteErrorText);
}

}  // namespace platform
