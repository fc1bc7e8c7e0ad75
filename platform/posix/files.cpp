#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/platform.h"

namespace platform {
namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool FileExists(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) noexcept {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot rename without replacing; check first instead.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RenameOver(const std::string& from, const std::string& to) noexcept {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::vector<std::string> ListFolder(const std::string& folder) noexcept {
  std::vector<std::string> names;
  try {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.empty() ? "." : folder.c_str()));
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  } catch (...) {
    names.clear();
  }
  return names;
}

bool IsFileLocked(const std::string& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // The read-only attribute: judged from the mode bits, since root may write anyway.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
  // A running executable refuses this with ETXTBSY; no right to write refuses it too.
  FdCloser file{::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return true;
  // While the lease is held, another process opening the file breaks it, and the system tells
  // the holder with a signal: SIGIO unless chosen otherwise, whose default action ends the
  // process. The updater checks files that other programs open all the time, so the
  // notification is SIGURG instead, which is ignored by default and which this program has no
  // other use for (it never reads out-of-band socket data). Nothing waits for the notice: the
  // lease is given back at once.
  if (::fcntl(file.fd, F_SETSIG, SIGURG) != 0) return false;
  // A write lease is granted only while nobody else has the file open.
  if (::fcntl(file.fd, F_SETLEASE, F_WRLCK) != 0) return errno == EAGAIN || errno == EBUSY;
  ::fcntl(file.fd, F_SETLEASE, F_UNLCK);
  return false;
}

}  // namespace platform
