#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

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
  // Never writable by group or others, whatever the umask: the updater refuses such a folder.
  return ::mkdir(folder.c_str(), 0755) == 0 || DirectoryExists(folder);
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
  // open() with mode 0666 rather than mkstemp: the file gets the permissions any new file of
  // this user gets (the umask applies), since it may become the installed file.
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = base + ".";
    for (int i = 0; i < 4; ++i) {
      const unsigned bits = random();
      for (int j = 0; j < 4; ++j) name += kHex[(bits >> (4 * j)) & 15];
    }
    name += suffix;
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) break;
  }
  throw EFCreateError("Cannot create file \"" + base + "\". " + std::strerror(errno));
}

void WritePrivateFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == content.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    throw EWriteError(kWriteErrorText);
  }
}

bool ReplaceFile(const std::string& temporary, const std::string& target) noexcept {
  try {
    // Without this, a power cut soon after the rename may leave the new name with no data.
    if (!FsyncPath(temporary, O_RDONLY)) return false;
    // The new content takes the place of the old file with its permissions: an executable
    // stays executable, a file others could read stays readable.
    struct stat old_file {};
    if (::stat(target.c_str(), &old_file) == 0 && S_ISREG(old_file.st_mode))
      ::chmod(temporary.c_str(), old_file.st_mode & 07777);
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

int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               std::string* error) noexcept {
  try {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // glibc reports a program that cannot be executed here, not as the child's exit code.
    const int failed =
        ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (failed != 0) {
      if (error != nullptr) *error = "cannot run " + program + ": " + std::strerror(failed);
      return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        if (error != nullptr) *error = "lost " + program + ": " + std::strerror(errno);
        return -1;
      }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  } catch (...) {
    if (error != nullptr) error->clear();
    return -1;
  }
}

}  // namespace platform
