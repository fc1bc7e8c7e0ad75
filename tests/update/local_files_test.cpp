#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <zlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "update/update.h"
#include "update_support.h"

namespace {

namespace fs = std::filesystem;

using update::testing_support::Holder;
using update::testing_support::TempFolder;

TEST(FileHash, KnownContents) {
  TempFolder dir;
  EXPECT_EQ(update::GetFileHash(dir.Write("digits", "123456789")), -873187034);
  EXPECT_EQ(update::GetFileHash(dir.Write("empty", "")), 0);
  EXPECT_EQ(update::GetFileHash(dir.Dir() + "missing"), 0);
  EXPECT_EQ(update::GetFileHash(dir.Dir()), 0) << "a folder is not a file";
  const std::string fifo = dir.Dir() + "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A pipe without a writer (or a device that never ends) must not hang the check; only
  // regular files have fingerprints.
  EXPECT_THROW(update::GetFileHash(fifo), platform::EFOpenError);
}

// Contents that straddle the 32 KiB read buffer must hash as one pass over the bytes.
TEST(FileHash, ChunkBoundariesDoNotMatter) {
  TempFolder dir;
  for (std::size_t size : {32767u, 32768u, 32769u, 100'000u}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7919) >> 3);
    const std::uint32_t expected = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(size)));
    EXPECT_EQ(update::GetFileHash(dir.Write("f", content)), static_cast<std::int32_t>(expected))
        << size << " bytes";
  }
}

TEST(FileHash, UnopenableFileRaisesOpenErrorNamingIt) {
  TempFolder dir;
  // A socket exists and is no folder, but opening it fails for every user, root included.
  const std::string path = dir.Dir() + "socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  try {
    update::GetFileHash(path);
    ADD_FAILURE() << "no error raised";
  } catch (const platform::EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find("\"" + path + "\""), std::string::npos) << e.what();
  }
  ::close(fd);
}

TEST(FileInUse, FreeReadOnlyHeldAndMissingFiles) {
  TempFolder dir;
  const std::string free_file = dir.Write("free.dat", "data");
  EXPECT_FALSE(update::IsFileInUse(free_file));
  EXPECT_FALSE(update::IsFileInUse(dir.Dir() + "missing.dat"));

  // The read-only attribute counts even for root, who could write anyway.
  const std::string read_only = dir.Write("ro.dat", "data");
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(update::IsFileInUse(read_only));

  const std::string held = dir.Write("held.dat", "data");
  {
    Holder holder(held);
    EXPECT_TRUE(update::IsFileInUse(held)) << "another process holds it open";
    EXPECT_NE(update::GetFileHash(held), 0) << "a held file still gets its fingerprint";
  }
  EXPECT_FALSE(update::IsFileInUse(held)) << "free again once the holder has gone";
  EXPECT_FALSE(update::IsFileInUse(dir.Dir())) << "a folder is not a file";
}

// The in-use test briefly holds a write lease; another process opening the file then breaks
// it, and the system signals the holder, by default with a signal that ends the process. The
// checker runs in a child of its own while a second child opens the file over and over, so
// that a fault shows as the checker's exit status instead of ending the test run.
TEST(FileInUse, OpenersElsewhereNeverEndTheChecker) {
  TempFolder dir;
  const std::string path = dir.Write("busy.dat", "data");
  const pid_t opener = ::fork();
  if (opener == 0) {
    for (;;) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  const pid_t checker = ::fork();
  if (checker == 0) {
    int in_use = 0;
    for (int i = 0; i < 100'000; ++i) in_use += update::IsFileInUse(path) ? 1 : 0;
    ::_exit(in_use > 0 ? 0 : 3);  // the opener must have been seen at least once
  }
  int status = 0;
  ::waitpid(checker, &status, 0);
  ::kill(opener, SIGKILL);
  ::waitpid(opener, nullptr, 0);
  ASSERT_FALSE(WIFSIGNALED(status)) << "checker ended by " << ::strsignal(WTERMSIG(status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileInUse, RunningExecutableIsInUseButStillHashes) {
  TempFolder dir;
  const std::string exe = dir.Dir() + "sleeper";
  fs::copy_file("/bin/sleep", exe);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the child has really become the program (ETXTBSY starts with the exec).
  for (int i = 0; i < 200 && !update::IsFileInUse(exe); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(update::IsFileInUse(exe));
  EXPECT_EQ(update::GetFileHash(exe), update::GetFileHash("/bin/sleep"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(update::IsFileInUse(exe));
}

}  // namespace
