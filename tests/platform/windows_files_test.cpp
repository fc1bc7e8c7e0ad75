// The file layer's Windows rules: share modes, names beyond ASCII (UTF-8 on our side, UTF-16
// on the system's), replacing a file in one step, unique and private files, files in use and
// the test for a file of our own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class PlatformWindows : public testing::Test {
 protected:
  // Paths are put together as strings: std::filesystem's narrow strings on Windows are in the
  // system's code page, not in UTF-8.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = folder_.Dir() + name;
    platform::FileStream file(path, platform::fmCreate);
    file.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));
    return path;
  }
  std::string Read(const std::string& path) {
    platform::FileStream file(path, platform::fmOpenRead | platform::fmShareDenyNone);
    std::string content(static_cast<std::size_t>(file.Size()), '\0');
    file.ReadBuffer(content.data(), static_cast<std::int64_t>(content.size()));
    return content;
  }
  bool Opens(const std::string& path, std::uint16_t mode) {
    try {
      platform::FileStream file(path, mode);
      return true;
    } catch (const platform::EFOpenError&) {
      return false;
    }
  }

  support::TempFolder folder_{"windows"};
};

// A second open while the first is held: what the first one's share bits let through.
TEST_F(PlatformWindows, ShareModesKeepOutWhatTheyDeny) {
  const std::string path = Write("shared.bin", "data");
  using namespace platform;
  const struct {
    const char* name;
    std::uint16_t held;
    bool read, write;
  } cases[] = {
      {"exclusive", fmOpenRead | fmShareExclusive, false, false},
      {"deny write", fmOpenRead | fmShareDenyWrite, true, false},
      {"deny read", fmOpenRead | fmShareDenyRead, false, true},
      {"deny none", fmOpenRead | fmShareDenyNone, true, true},
      {"compat shares like POSIX", fmOpenReadWrite | fmShareCompat, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileStream held(path, c.held);
    EXPECT_EQ(Opens(path, fmOpenRead | fmShareDenyNone), c.read);
    EXPECT_EQ(Opens(path, fmOpenWrite | fmShareDenyNone), c.write);
  }
  EXPECT_TRUE(Opens(path, fmOpenReadWrite | fmShareExclusive)) << "every holder has closed";
}

TEST_F(PlatformWindows, NamesBeyondAsciiRoundTrip) {
  const std::string name = "\xD0\xBE\xD0\xB1\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBB\xD0\xB5\xD0\xBD"
                           "\xD0\xB8\xD0\xB5-\xE2\x82\xAC.bin";  // "обновление-€.bin"
  const std::string path = Write(name, "payload");
  EXPECT_TRUE(platform::FileExists(path));
  EXPECT_FALSE(platform::DirectoryExists(path));
  EXPECT_EQ(Read(path), "payload");
  const auto names = platform::ListFolder(folder_.Dir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], name);
  // The system's side sees the same name in UTF-16.
  EXPECT_TRUE(fs::exists(fs::path(folder_.Dir()) / std::u8string(name.begin(), name.end())));
  const std::string renamed = folder_.Dir() + name + ".old";
  ASSERT_TRUE(platform::RenameFile(path, renamed));
  EXPECT_EQ(Read(renamed), "payload");
  ASSERT_TRUE(platform::DeleteFile(renamed));
  EXPECT_TRUE(platform::ListFolder(folder_.Dir()).empty());
  EXPECT_FALSE(platform::FileExists("\xFF\xFE not UTF-8")) << "no file has a name like that";
}

TEST_F(PlatformWindows, ReplaceFileTakesTheTargetsPlaceInOneStep) {
  const std::string target = Write("target.exe", "old");
  const std::string temporary = Write("target.exe.tmp", "new");
  ASSERT_TRUE(platform::ReplaceFile(temporary, target));
  EXPECT_EQ(Read(target), "new");
  EXPECT_FALSE(platform::FileExists(temporary));
  // A missing temporary file leaves the target alone.
  EXPECT_FALSE(platform::ReplaceFile(temporary, target));
  EXPECT_EQ(Read(target), "new");
  // So does a target that is open without leave to delete it, like a running program.
  const std::string next = Write("target.exe.next", "newer");
  {
    const platform::FileStream running(target, platform::fmOpenRead | platform::fmShareDenyWrite);
    EXPECT_FALSE(platform::ReplaceFile(next, target));
  }
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(Read(next), "newer") << "the temporary file is kept for the next try";
  EXPECT_TRUE(platform::ReplaceFile(next, target));
  EXPECT_EQ(Read(target), "newer");
}

TEST_F(PlatformWindows, UniqueAndPrivateFilesAreAlwaysNew) {
  const std::string base = folder_.Path("settings.ini");
  const std::string first = platform::CreateUniqueFile(base, ".tmp");
  const std::string second = platform::CreateUniqueFile(base, ".tmp");
  EXPECT_NE(first, second);
  for (const std::string& made : {first, second}) {
    EXPECT_EQ(made.rfind(base + ".", 0), 0u) << made;
    EXPECT_EQ(made.substr(made.size() - 4), ".tmp") << made;
    EXPECT_EQ(Read(made), "");
  }
  EXPECT_THROW(platform::CreateUniqueFile(folder_.Path("missing/settings.ini"), ".tmp"),
               platform::EFCreateError);

  const std::string secret = folder_.Path("secret.txt");
  platform::WritePrivateFile(secret, "key=value");
  EXPECT_EQ(Read(secret), "key=value");
  EXPECT_THROW(platform::WritePrivateFile(secret, "other"), platform::EFCreateError);
  EXPECT_EQ(Read(secret), "key=value") << "an existing file is never written";
}

TEST_F(PlatformWindows, FilesInUseOrReadOnlyAreLocked) {
  const std::string path = Write("in-use.dll", "code");
  EXPECT_FALSE(platform::IsFileLocked(path));
  {
    const platform::FileStream user(path, platform::fmOpenRead | platform::fmShareDenyNone);
    EXPECT_TRUE(platform::IsFileLocked(path)) << "another handle is open";
  }
  EXPECT_FALSE(platform::IsFileLocked(path));
  {
    platform::FileStream file(path, platform::fmOpenReadWrite);
    file.SetMode(0444);
  }
  EXPECT_TRUE(platform::IsFileLocked(path)) << "the read-only attribute";
  {
    platform::FileStream file(path, platform::fmOpenRead);
    file.SetMode(0644);
  }
  EXPECT_FALSE(platform::IsFileLocked(path));
  EXPECT_FALSE(platform::IsFileLocked(folder_.Path("missing.dll")));
  EXPECT_FALSE(platform::IsFileLocked(folder_.Dir())) << "a folder is no file";
}

// Only a disk file of ours with one name is opened: not a second name of one of our files, not
// a folder, not a missing file.
TEST_F(PlatformWindows, OpenOwnTakesOnlyPlainFilesOfOurs) {
  const std::string own = Write("own.part", "ours");
  const std::string named = Write("named.dat", "two names");
  fs::create_hard_link(named, folder_.Path("second.part"));
  fs::create_directories(folder_.Path("folder.part"));
  const struct {
    const char* name;
    bool opened;
  } cases[] = {
      {"own.part", true},
      {"second.part", false},
      {"folder.part", false},
      {"missing.part", false},
  };
  for (const auto& c : cases)
    for (const std::uint16_t mode : {platform::fmOpenRead, platform::fmOpenReadWrite}) {
      SCOPED_TRACE(std::string(c.name) + (mode == platform::fmOpenRead ? " read" : " write"));
      const auto file = platform::FileStream::OpenOwn(folder_.Path(c.name), mode);
      EXPECT_EQ(file != nullptr, c.opened);
      if (file) {
        EXPECT_EQ(file->Size(), 4);
      }
    }
  EXPECT_EQ(platform::FileStream::OpenOwn(own, platform::fmCreate), nullptr);
}

}  // namespace
