/*
 * Checks files and folders by their status, walks or creates folders below a root, and writes
 * whole new files. The walk opens each level relative to the descriptor of the one above, so a
 * folder renamed meanwhile cannot redirect it. The noexcept functions report failure through their
 * result, while WriteNewFile throws. No state is shared between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace platform {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

// Follows links, so a link to a regular file counts too.
bool IsRegularFile(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FoldersBeneath(const std::string& root, const std::string& relative, bool create) noexcept {
  try {
    // The root itself may be a link; only the levels below it are opened with O_NOFOLLOW.
    Fd current(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.fd < 0) return false;
    std::size_t start = 0;
    while (start <= relative.size()) {
      std::size_t end = relative.find('/', start);
      if (end == std::string::npos) end = relative.size();
      const std::string level = relative.substr(start, end - start);
      start = end + 1;
      // Empty levels are skipped: "/a//b" visits a, then b, still beneath the root.
      if (level.empty() || level == ".") continue;
      if (level == "..") return false;
      int next = ::openat(current.fd, level.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        // EEXIST means somebody else made the name first; the second open still refuses it if it
        // is a link.
        if (::mkdirat(current.fd, level.c_str(), 0755) != 0 && errno != EEXIST) return false;
        next = ::openat(current.fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      // Without `create`, a missing level has no link to follow, and nothing lies below it.
      if (next < 0 && errno == ENOENT && !create) return true;
      // A link (ELOOP, or ENOTDIR for a link to a file) or anything but a folder stops the walk.
      if (next < 0) return false;
      ::close(current.fd);
      // Plain assignment closes nothing, hence the close just before; from here the destructor
      // owns the new level.
      current.fd = next;
    }
    return true;
  } catch (...) {
    return false;
  }
}

// An empty result means no objection, and also that the folder could not be examined.
std::string ForeignFolderReason(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {};
  if (st.st_uid != ::geteuid()) return "owned by user " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by other users";
  return {};
}

// Unlinking first leaves other hard links and open descriptors with the old content. If the unlink
// fails and the name remains, O_EXCL makes the open fail.
void WriteNewFile(const std::string& path, const std::string& content, unsigned mode,
                  bool exact_mode) {
  ::unlink(path.c_str());
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode & 07777)));
  if (file.fd < 0)
    throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(errno));
  // The umask cuts the mode given to open: 0666 under 022 becomes 0644. fchmod is not subject to
  // it.
  bool ok = !exact_mode || ::fchmod(file.fd, static_cast<mode_t>(mode & 07777)) == 0;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(file.fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ok = ok && done == content.size() && ::fsync(file.fd) == 0;
  if (!ok) {
    ::unlink(path.c_str());
    throw EWriteError(kWriteErrorText);
  }
}

bool CanWriteIn(const std::string& folder) noexcept {
  // Plain access() would answer for the real identity, and for root with every right it may
  // take up rather than the ones it holds.
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

int FileMode(const std::string& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Drops the file type bits: 0100755 becomes 0755.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace platform
