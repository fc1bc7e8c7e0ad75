// The file layer on every system; what only POSIX has (links anyone may make, pipes, owners
// by uid, folder locks) is tested on POSIX only, and Windows' own rules in
// windows_files_test.cpp.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// In one folder for the whole program, removed when it ends.
std::string TempPath(const std::string& name) {
  // The folder is made on the first call and shared by every test here, so a file left by one test
  // is still there for the next. Each test therefore needs file names of its own.
  static const support::TempFolder folder("platform");
  return folder.Path(name);
}

// Reads through the standard library rather than the stream under test, so a fault in FileStream
// cannot hide itself. A file that cannot be opened gives an empty string, the same as an empty
// file.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PlatformFileStream, CreateEmptiesAndReadsBack) {
  const std::string path = TempPath("create.bin");
  // The unnamed stream is closed at the end of the statement, so the old bytes are in the file
  // before fmCreate has to empty it.
  std::ofstream(path) << "old contents that must go";
  {
    platform::FileStream f(path, platform::fmCreate);
    EXPECT_EQ(f.Size(), 0);
    f.WriteBuffer("hello world", 11);
    EXPECT_EQ(f.Position(), 11);
    // "hello " takes offsets 0 to 5, so the five bytes from offset 6 are "world".
    f.Seek(6, platform::SeekOrigin::kBegin);
    char buf[5];
    f.ReadBuffer(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    f.Flush();
  }
  // Read only after the inner block has destroyed the stream, so this sees what a closed file
  // holds.
  EXPECT_EQ(Contents(path), "hello world");
}

TEST(PlatformFileStream, CreateNewTakesOnlyAFreeNameAndNeverWritesThroughALink) {
  const std::string target = TempPath("new-target.txt");
  std::ofstream(target) << "someone else's";
  const std::string file = TempPath("new-file"), link = TempPath("new-link"),
                    dangling = TempPath("new-dangling");
  std::ofstream(file) << "left over";
  std::vector<std::string> taken_names = {file};
#ifndef _WIN32
  // Windows lets only administrators make links.
  fs::create_symlink(target, link);
  // This link points to a name that does not exist. An open that followed it would create
  // new-nothing, which the check after the loop would find.
  fs::create_symlink(TempPath("new-nothing"), dangling);
  taken_names.push_back(link);
  taken_names.push_back(dangling);
#endif
  for (const std::string& taken : taken_names) {
    SCOPED_TRACE(taken);
    try {
      platform::FileStream f(taken, platform::fmCreateNew);
      FAIL() << "no error";
    } catch (const platform::EFCreateError& e) {
      // rfind with position 0 can match only at the start, so this tests the prefix. The reason
      // after it is left open, since its wording may differ between systems.
      EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"" + taken + "\". ", 0), 0u)
          << e.what();
    }
  }
  EXPECT_EQ(Contents(target), "someone else's");
  EXPECT_EQ(Contents(file), "left over");
  EXPECT_FALSE(fs::exists(TempPath("new-nothing")));

  const std::string fresh = TempPath("new-fresh");
  {
    platform::FileStream f(fresh, platform::fmCreateNew);
    f.WriteBuffer("abc", 3);
    // Writing left the position at 3, the end of the file; without going back the read would find
    // nothing.
    f.Seek(0, platform::SeekOrigin::kBegin);
    char buf[3];
    f.ReadBuffer(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "abc") << "open for reading and writing";
  }
  EXPECT_EQ(Contents(fresh), "abc");
}

TEST(PlatformFileStream, ShortTransfersRaiseStreamErrors) {
  const std::string path = TempPath("short.bin");
  std::ofstream(path) << "abc";
  platform::FileStream f(path, platform::fmOpenRead | platform::fmShareDenyNone);
  char buf[8];
  EXPECT_EQ(f.Read(buf, 8), 3) << "a plain read stops at the end";
  f.Seek(0, platform::SeekOrigin::kBegin);
  try {
    // Read may return fewer bytes than asked, but ReadBuffer takes all or throws: four bytes are
    // wanted and the file has three.
    f.ReadBuffer(buf, 4);
    FAIL() << "no error";
  } catch (const platform::EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
  // Opened for reading only, the file refuses writes.
  EXPECT_THROW(f.WriteBuffer("x", 1), platform::EWriteError);
  EXPECT_THROW(f.SetSize(1), platform::EWriteError);
}

TEST(PlatformFileStream, SeekPastEndAndResize) {
  const std::string path = TempPath("resize.bin");
  platform::FileStream f(path, platform::fmCreate);
  // The file is empty, so 10 past its end is offset 10. The one byte written there makes the size
  // 11, with a gap at offsets 0 to 9.
  EXPECT_EQ(f.Seek(10, platform::SeekOrigin::kEnd), 10);
  f.WriteBuffer("z", 1);
  EXPECT_EQ(f.Size(), 11);
  // Cutting to 4 drops the "z" at offset 10 and keeps four bytes of the gap; growing to 6 later
  // adds two more bytes. All six must read as zero.
  f.SetSize(4);
  EXPECT_EQ(f.Size(), 4);
  EXPECT_EQ(f.Seek(-1, platform::SeekOrigin::kEnd), 3);
  f.SetSize(6);
  // Filled with ones so that the zeros found below can only have come from the file.
  char buf[6] = {1, 1, 1, 1, 1, 1};
  f.Seek(0, platform::SeekOrigin::kBegin);
  f.ReadBuffer(buf, 6);
  for (char c : buf) EXPECT_EQ(c, 0);
}

TEST(PlatformFileStream, OpenErrorsNameTheFile) {
  // The folder "missing" is never made, so opening and creating both fail, each with its own
  // exception type and message.
  const std::string missing = TempPath("missing/none.bin");
  try {
    platform::FileStream f(missing, platform::fmOpenRead);
    FAIL() << "no error";
  } catch (const platform::EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + missing + "\". ", 0), 0u)
        << e.what();
  }
  try {
    platform::FileStream f(missing, platform::fmCreate);
    FAIL() << "no error";
  } catch (const platform::EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"" + missing + "\". ", 0), 0u)
        << e.what();
  }
  EXPECT_THROW(platform::FileStream(fs::temp_directory_path().string(), platform::fmOpenRead),
               platform::EFOpenError)
      << "a folder is no file";
}

#ifndef _WIN32
// Only a regular file of this user with one name is opened; what a link names, a second name
// of one of our files, a pipe (which must not hang the open) or a folder is refused.
TEST(PlatformFileStream, OpenOwnTakesOnlyRegularFilesOfOursWithOneName) {
  const std::string own = TempPath("own.part");
  std::ofstream(own) << "ours";
  const std::string target = TempPath("target.txt");
  std::ofstream(target) << "the user's own file";
  // Making a link or a pipe fails when the name is taken, so each name is cleared first.
  fs::remove(TempPath("link.part"));
  fs::create_symlink(target, TempPath("link.part"));
  const std::string named = TempPath("named.dat");
  std::ofstream(named) << "two names";
  fs::remove(TempPath("second.part"));
  // Both names now belong to one file whose link count is 2, which is what OpenOwn has to notice.
  fs::create_hard_link(named, TempPath("second.part"));
  fs::remove(TempPath("pipe.part"));
  ASSERT_EQ(::mkfifo(TempPath("pipe.part").c_str(), 0600), 0);
  fs::create_directories(TempPath("folder.part"));
  const struct {
    const char* name;
    bool opened;
  } cases[] = {
      {"own.part", true},     {"link.part", false},   {"second.part", false},
      {"pipe.part", false},   {"folder.part", false}, {"missing.part", false},
  };
  for (const auto& c : cases)
    for (const std::uint16_t mode : {platform::fmOpenRead, platform::fmOpenReadWrite}) {
      SCOPED_TRACE(std::string(c.name) + (mode == platform::fmOpenRead ? " read" : " write"));
      // A refusal is a null result, not an exception, and that holds for the missing file too.
      const auto file = platform::FileStream::OpenOwn(TempPath(c.name), mode);
      EXPECT_EQ(file != nullptr, c.opened);
      if (file) {
        // The mode is set through the open stream and checked by path after the loop.
        file->SetMode(0600);
        EXPECT_EQ(file->Size(), 4);
      }
    }
  EXPECT_EQ(platform::FileMode(own), 0600);
  EXPECT_EQ(Contents(target), "the user's own file");
  // The same file opened in both modes above, so here it is fmCreate that is refused.
  EXPECT_EQ(platform::FileStream::OpenOwn(own, platform::fmCreate), nullptr);

  // Stands last so that everything above has run for ordinary users too.
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user can be made only as root";
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  // Root could read this file whatever its permissions, so the null comes from the check of the
  // owner.
  EXPECT_EQ(platform::FileStream::OpenOwn(own, platform::fmOpenRead), nullptr);
}
#endif

TEST(PlatformFiles, RenameNeverReplaces) {
  const std::string a = TempPath("rename-a"), b = TempPath("rename-b");
  std::ofstream(a) << "A";
  std::ofstream(b) << "B";
  // A plain POSIX rename would silently replace the target; here both files must survive until the
  // second name is free.
  EXPECT_FALSE(platform::RenameFile(a, b));
  EXPECT_EQ(Contents(b), "B");
  ASSERT_TRUE(platform::DeleteFile(b));
  EXPECT_TRUE(platform::RenameFile(a, b));
  EXPECT_EQ(Contents(b), "A");
  EXPECT_FALSE(platform::FileExists(a));
  EXPECT_FALSE(platform::DeleteFile(fs::temp_directory_path().string())) << "never a folder";
}

// Two holders in one process keep each other out as two processes would: the settings of a
// window and of its engine may be two objects on one folder.
TEST(PlatformFiles, AFolderLockKeepsOutEveryOtherHolderUntilItEnds) {
  const std::string folder = TempPath("locked");
  fs::create_directories(folder);
  {
    const platform::FolderLock held(folder, 0);
    EXPECT_THROW(platform::FolderLock(folder, 0), platform::EFOpenError);
    EXPECT_TRUE(fs::is_empty(folder)) << "the lock adds nothing to the folder";
  }
  // The inner block has destroyed the first lock, so the folder can be locked again.
  EXPECT_NO_THROW(platform::FolderLock(folder, 0));
  try {
    platform::FolderLock missing(TempPath("no-such-folder"), 0);
    ADD_FAILURE() << "a missing folder was locked";
  } catch (const platform::EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-folder"), std::string::npos) << e.what();
  }
}

}  // namespace
