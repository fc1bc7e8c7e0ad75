#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "platform/platform.h"

// What an update run needs to put a whole release in place: second names for old versions,
// and the test for files of our own.
namespace platform {

bool LinkFile(const std::string& existing, const std::string& name) noexcept {
  // linkat without AT_SYMLINK_FOLLOW names a link itself, never what it points to.
  return ::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, name.c_str(), 0) == 0;
}

bool IsOwnPlainFile(const std::string& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         st.st_nlink == 1;
}

bool IsOwnFile(const std::string& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}


}  // namespace platform
