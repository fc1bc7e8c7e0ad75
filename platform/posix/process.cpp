#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"

extern char** environ;

namespace platform {
namespace {

bool FsyncPath(const std::string& path, int flags) noexcept {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
  ::close(fd);
  return ok;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool CreateDir(const std::string& folder) noexcept {
  if (folder.empty()) return false;
  return ::mkdir(folder.c_str(), 0777) == 0 || DirectoryExists(folder);
}

bool ForceDirectories(const std::string& folder) noexcept {
  try {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return false;
    if (DirectoryExists(path)) return true;
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !ForceDirectories(path.substr(0, slash)))
      return false;
    return CreateDir(path);
  } catch (...) {
    return false;
  }
}

std::string CreateUniqueFile(const std::string& base, const std::string& suffix) {
  std::string name = base + ".XXXXXX" + suffix;
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0)
    throw EFCreateError("Cannot create file \"" + base + "\". " + std::strerror(errno));
  ::close(fd);
  return name;
}

bool ReplaceFile(const std::string& temporary, const std::string& target) noexcept {
  try {
    // Without this, a power cut soon after the rename may leave the new name with no data.
    if (!FsyncPath(temporary, O_RDONLY)) return false;
    if (::rename(temporary.c_str(), target.c_str()) != 0) return false;
    FsyncPath(FolderOf(target), O_RDONLY | O_DIRECTORY);
    return true;
  } catch (...) {
    return false;
  }
}

bool MakeExecutable(const std::string& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const mode_t read_bits = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
  return ::chmod(path.c_str(), (st.st_mode & 07777) | (read_bits >> 2)) == 0;
}

long CurrentProcessId() noexcept { return static_cast<long>(::getpid()); }

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool StartDetachedScript(const std::string& script, const std::string& folder) noexcept {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // Its own session, so that the end of our process group or terminal does not take it along.
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  for (int fd = 0; fd <= 2; ++fd)
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  char nice[] = "/usr/bin/nice";
  char adjustment[] = "-n19";
  char sh[] = "/bin/sh";
  char* argv[] = {nice, adjustment, sh, const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, nice, &actions, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return error == 0;
}

}  // namespace platform
