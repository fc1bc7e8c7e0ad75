// What a created file promises the one writing it: the bytes appended, in order, or a failure
// that stays. After the first failure every later Append, Sync and Close says the same thing,
// so nothing written behind a gap passes for a whole file and a caller that hears of the
// failure late still learns why.
#include "update/file_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/temp_folder.h"

namespace {

using support::FaultyFileSystem;
using support::TempFolder;
using update::WritableFile;

void Append(WritableFile& file, const std::string& text) { file.Append(text.data(), text.size()); }

// The text of the platform::EWriteError that `step` throws; "" when it throws none.
std::string WriteErrorOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const platform::EWriteError& e) {
    return e.what();
  }
  return "";
}

// A limit on the size of the files a process writes is POSIX's (Windows has none).
#ifndef _WIN32
// While alive, files of this process may not grow beyond `bytes`: a write past that fails with
// EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int);
};
#endif

TEST(WritableFiles, AppendedBytesArriveInOrderAndCloseIsFinal) {
  TempFolder dir;
  dir.Write("f", "old content, longer than the new");
  const auto file = update::LocalFileSystem().Create(dir.Path("f"));
  Append(*file, "abc");
  Append(*file, "");
  Append(*file, "defgh");
  file->Sync();
  file->Close();
  file->Close();
  EXPECT_EQ(dir.Read("f"), "abcdefgh");
  EXPECT_THROW(Append(*file, "x"), std::logic_error);
  EXPECT_THROW(file->Sync(), std::logic_error);
  EXPECT_EQ(dir.Read("f"), "abcdefgh");
}

TEST(WritableFiles, AFileThatCannotBeMadeRaisesTheCreateError) {
  TempFolder dir;
  const std::string path = dir.Path("missing folder/f");
  try {
    update::LocalFileSystem().Create(path);
    FAIL() << "no error";
  } catch (const platform::EFCreateError& e) {
    // The reason is the system's own text.
#ifdef _WIN32
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Cannot create file \"" + path + "\". "));
#else
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + path + "\". No such file or directory");
#endif
  }
}

TEST(WritableFiles, TheFirstFailureStaysWithTheFile) {
  const struct {
    const char* name;
    // Writes into `file` up to the step that fails, which it returns.
    std::function<std::function<void()>(WritableFile& file, FaultyFileSystem& disk)> fail;
    std::string error;
    std::string kept;  // what the file holds afterwards
  } cases[] = {
      {"the disk runs full",
       [](WritableFile& file, FaultyFileSystem& disk) -> std::function<void()> {
         disk.SpaceLeft(5);
         Append(file, "abc");
         return [&file] { Append(file, "defg"); };
       },
       "Stream write error (No space left on device)", "abcde"},
      {"Sync is refused",
       [](WritableFile& file, FaultyFileSystem& disk) -> std::function<void()> {
         Append(file, "abc");
         disk.FailOperation(1);
         return [&file] { file.Sync(); };
       },
       "Stream write error (Input/output error)", "abc"},
#ifndef _WIN32
      {"the machine's file grows past what the process may write",
       [](WritableFile& file, FaultyFileSystem&) -> std::function<void()> {
         return [&file] {
           const FileSizeLimit limit(4096);
           Append(file, std::string(6000, 'x'));
         };
       },
       "Stream write error (File too large)", std::string(4096, 'x')},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    FaultyFileSystem disk;
    const auto file = disk.Create(dir.Path("f"));
    const std::function<void()> failing = c.fail(*file, disk);
    EXPECT_EQ(WriteErrorOf(failing), c.error);
    disk.SpaceLeft(-1);
    EXPECT_EQ(WriteErrorOf([&] { Append(*file, "more"); }), c.error);
    EXPECT_EQ(WriteErrorOf([&] { file->Sync(); }), c.error);
    EXPECT_EQ(WriteErrorOf([&] { file->Close(); }), c.error);
    EXPECT_EQ(WriteErrorOf([&] { file->Close(); }), "");
    EXPECT_EQ(dir.Read("f"), c.kept);
  }
}

TEST(WritableFiles, ARefusedCloseIsReportedOnceAndTheFileIsClosed) {
  TempFolder dir;
  FaultyFileSystem disk;
  const auto file = disk.Create(dir.Path("f"));
  Append(*file, "abc");
  file->Sync();
  disk.FailOperation(1);
  EXPECT_EQ(WriteErrorOf([&] { file->Close(); }), "Stream write error (Input/output error)");
  EXPECT_EQ(WriteErrorOf([&] { file->Close(); }), "");
  EXPECT_THROW(Append(*file, "x"), std::logic_error);
  EXPECT_EQ(disk.Log().back(), "Close " + dir.Path("f"));
  EXPECT_EQ(dir.Read("f"), "abc");
}

}  // namespace
