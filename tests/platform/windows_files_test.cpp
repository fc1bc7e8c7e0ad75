// The file layer's Windows rules: share modes, names beyond ASCII (UTF-8 on our side, UTF-16
// on the system's), replacing a file in one step, unique and private files, files in use and
// the test for a file of our own.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#undef DeleteFile
#undef ReplaceFile

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// gtest builds the fixture anew for each test, so a test starts with its own folder_ and can count
// on what ListFolder returns. The helpers go through platform::FileStream, the layer under test: a
// fault there can show up first in Write or Read rather than in the check that follows.
class PlatformWindows : public testing::Test {
 protected:
  // Paths are put together as strings: std::filesystem's narrow strings on Windows are in the
  // system's code page, not in UTF-8.
  std::string Write(const std::string& name, const std::string& content) {
    // The name is joined on directly, so Dir() has to end with a separator. The listing in
    // NamesBeyondAsciiRoundTrip would not show the bare name otherwise.
    const std::string path = folder_.Dir() + name;
    // The stream is local and closes on return. The share-mode and lock tests depend on that,
    // since a handle left open here would count as a holder.
    platform::FileStream file(path, platform::fmCreate);
    file.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));
    return path;
  }
  std::string Read(const std::string& path) {
    platform::FileStream file(path, platform::fmOpenRead | platform::fmShareDenyNone);
    // The buffer gets the file's size first and ReadBuffer then asks for just that many bytes. An
    // empty file gives an empty string, which the unique-file test compares against.
    std::string content(static_cast<std::size_t>(file.Size()), '\0');
    file.ReadBuffer(content.data(), static_cast<std::int64_t>(content.size()));
    return content;
  }
  // Only EFOpenError counts as a refusal; another exception escapes and fails the test. The
  // probe's handle is closed again before the result is used, so one probe cannot disturb the
  // next.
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
  // `held` is the mode of the first open, `read` and `write` say whether a second open for that
  // access gets in. With "deny write" the first handle shares reading only, so the second
  // fmOpenRead succeeds and the second fmOpenWrite fails.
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
    // Windows checks sharing both ways: the newcomer must also share the access the holder already
    // has. The probes therefore deny nothing, which leaves the holder's share bits as the only
    // reason for a refusal.
    EXPECT_EQ(Opens(path, fmOpenRead | fmShareDenyNone), c.read);
    EXPECT_EQ(Opens(path, fmOpenWrite | fmShareDenyNone), c.write);
  }
  // An exclusive open fails while another handle with read or write access exists, so its success
  // shows that the holders and the probes of the loop are gone.
  EXPECT_TRUE(Opens(path, fmOpenReadWrite | fmShareExclusive)) << "every holder has closed";
}

TEST_F(PlatformWindows, NamesBeyondAsciiRoundTrip) {
  // Spelled out as UTF-8 bytes, so the name does not depend on the character set the compiler
  // assumes for the source. A hex escape runs on over any hex digits that follow; the dot ends the
  // last one.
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
  // The bytes FF and FE occur nowhere in valid UTF-8, so this name has no UTF-16 form. The answer
  // expected is a plain false, not an exception.
  EXPECT_FALSE(platform::FileExists("\xFF\xFE not UTF-8")) << "no file has a name like that";
}

TEST_F(PlatformWindows, ReplaceFileTakesTheTargetsPlaceInOneStep) {
  const std::string target = Write("target.exe", "old");
  const std::string temporary = Write("target.exe.tmp", "new");
  // The source is moved, not copied: the target then holds "new" and the temporary name is gone.
  // That leaves the next call with a missing source.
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
  // The same call that failed above now succeeds. Only the closing of `running` lies between the
  // two, so the open handle was what caused the refusal.
  EXPECT_TRUE(platform::ReplaceFile(next, target));
  EXPECT_EQ(Read(target), "newer");
}

TEST_F(PlatformWindows, UniqueAndPrivateFilesAreAlwaysNew) {
  // This is only the stem for the names; settings.ini itself is not created here.
  const std::string base = folder_.Path("settings.ini");
  const std::string first = platform::CreateUniqueFile(base, ".tmp");
  const std::string second = platform::CreateUniqueFile(base, ".tmp");
  EXPECT_NE(first, second);
  for (const std::string& made : {first, second}) {
    // rfind with position 0 tests for a prefix. Together with the next check it fixes the shape of
    // the name: the base, a dot, something that differs between calls, then the suffix. The file
    // must also exist and be empty, or Read would fail or differ.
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
    // This handle shares everything and still makes the file count as locked: what matters is that
    // somebody has it open, not what they would allow.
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
    // Opened for reading this time, because Windows refuses write access to a file with the
    // read-only attribute. SetMode has to work through such a handle for the attribute to be
    // cleared again.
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
  // A hard link gives the same file a second name, so its link count becomes two. OpenOwn must
  // refuse it although the file was made by us.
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
  // Four names in two modes. A refusal comes back as a null pointer, so no exception is expected
  // even for the folder or the missing file.
  for (const auto& c : cases)
    for (const std::uint16_t mode : {platform::fmOpenRead, platform::fmOpenReadWrite}) {
      SCOPED_TRACE(std::string(c.name) + (mode == platform::fmOpenRead ? " read" : " write"));
      const auto file = platform::FileStream::OpenOwn(folder_.Path(c.name), mode);
      EXPECT_EQ(file != nullptr, c.opened);
      if (file) {
        EXPECT_EQ(file->Size(), 4);
      }
    }
  // fmCreate is refused even for own.part, which passed in both modes above: OpenOwn takes
  // existing files and does not make or empty them.
  EXPECT_EQ(platform::FileStream::OpenOwn(own, platform::fmCreate), nullptr);
}

// --- the update run's file layer ----------------------------------------------------------------

// A link to `target` planted under `name`; false when this system lets us make none (links
// need a privilege, or developer mode, on Windows; older wine makes none at all).
bool PlantLink(const std::string& target, const std::string& name, bool folder) {
  // The directory flag has to match the kind of target, as Windows keeps file links and folder
  // links apart. The other flag lets developer mode stand in for the privilege.
  const DWORD kind =
      (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const std::wstring wide = fs::path(name).wstring();
  // Wine 8 answers success and makes nothing.
  if (!::CreateSymbolicLinkW(wide.c_str(), fs::path(target).wstring().c_str(), kind)) return false;
  // GetFileAttributesW describes the link itself, not its target, so the reparse bit proves the
  // link is there. The failure value has all bits set and would pass the bit test alone, hence the
  // comparison before it.
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEST_F(PlatformWindows, FoldersBeneathWalksOnlyRealFoldersBelowTheRoot) {
  const std::string root = folder_.Dir();
  fs::create_directories(folder_.Path("a/b"));
  Write("a/file", "x");
  // Both separators, empty levels, "." and a trailing separator are accepted; "..", a colon and a
  // level that is a file are refused. "a/../a" fails although it would resolve to an existing
  // folder. Without `create`, a missing level is no failure: "a/missing/deeper" gives true and
  // makes nothing.
  const struct {
    const char* relative;
    bool create, result;
    const char* made;  // a folder that must exist afterwards, or ""
  } cases[] = {
      {"", false, true, ""},
      {"a/b", false, true, "a/b"},
      {"a\\b", false, true, "a/b"},
      {"a/missing/deeper", false, true, ""},
      {"a/new/deeper", true, true, "a/new/deeper"},
      {"a\\other\\deeper\\", true, true, "a/other/deeper"},
      {"./a//b/.", false, true, "a/b"},
      {"a/../a", false, false, ""},
      {"..", true, false, ""},
      {"a/file", false, false, ""},
      {"a/file/below", true, false, ""},
      {"a/b:stream", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(platform::FoldersBeneath(root, c.relative, c.create), c.result);
    if (*c.made != '\0') {
      EXPECT_TRUE(platform::DirectoryExists(folder_.Path(c.made)));
    }
  }
  EXPECT_FALSE(platform::DirectoryExists(folder_.Path("a/missing")));
  // `create` covers the levels below the root only; a missing root is a failure and is not made.
  EXPECT_FALSE(platform::FoldersBeneath(folder_.Path("no-root"), "a", true));

  // A level that is a link to a folder elsewhere stops the walk, also when creating below it.
  support::TempFolder elsewhere{"elsewhere"};
  // Planted after the table has run, so a system without links skips only the checks below.
  if (!PlantLink(elsewhere.Dir(), folder_.Path("a/link"), true))
    GTEST_SKIP() << "this system makes no link to a folder for us";
  EXPECT_FALSE(platform::FoldersBeneath(root, "a/link", false));
  EXPECT_FALSE(platform::FoldersBeneath(root, "a/link/new", true));
  EXPECT_TRUE(fs::is_empty(elsewhere.Dir())) << "nothing was made through the link";
  // The root itself may be reached through a link.
  EXPECT_TRUE(platform::FoldersBeneath(folder_.Path("a/link"), "", false));
}

TEST_F(PlatformWindows, WriteNewFileReplacesAStaleFileWithAFreshOne) {
  // Longer than "fresh" on purpose: writing over the old bytes without dropping them would leave a
  // tail that Read shows.
  const std::string path = Write("restart.bat", "stale content that is longer");
  {
    platform::FileStream stale(path, platform::fmOpenReadWrite);
    stale.SetMode(0444);
  }
  // `seen` is what FileMode reports afterwards. Windows keeps only the read-only attribute, so
  // 0755 and 0600 both come back as 0644 and only 0444 comes back as itself. The order matters
  // too: the first and third cases have to replace a read-only file.
  const struct {
    unsigned mode;
    bool exact;
    int seen;
  } cases[] = {{0644, true, 0644}, {0444, true, 0444}, {0755, false, 0644}, {0600, true, 0644}};
  for (const auto& c : cases) {
    // The trace prints the mode in decimal: 0644 appears as 420, 0444 as 292.
    SCOPED_TRACE(c.mode);
    platform::WriteNewFile(path, "fresh", c.mode, c.exact);
    EXPECT_EQ(Read(path), "fresh");
    EXPECT_EQ(platform::FileMode(path), c.seen);
  }
  EXPECT_THROW(platform::WriteNewFile(folder_.Path("missing/x.bat"), "x", 0644, true),
               platform::EFCreateError);

  // A link under the name is replaced itself; what it pointed to stays as it was.
  const std::string target = Write("target.txt", "the user's own file");
  if (!PlantLink(target, folder_.Path("link.bat"), false))
    GTEST_SKIP() << "this system makes no link to a file for us";
  platform::WriteNewFile(folder_.Path("link.bat"), "fresh", 0644, true);
  // symlink_status looks at the name itself; status would follow a link and could not tell whether
  // it had been replaced.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder_.Path("link.bat"))));
  EXPECT_EQ(Read(folder_.Path("link.bat")), "fresh");
  EXPECT_EQ(Read(target), "the user's own file");
}

TEST_F(PlatformWindows, AppendToOwnFileRotatesAndRefusesWhatIsNotAPlainFile) {
  const std::string log = folder_.Path("updater.log");
  // The last argument is the size limit, compared with the log's size before the write. "ab" and
  // "cd" fill it to 4, so "ef" finds a full log and moves it to ".1" first. "ghi" finds only 2
  // bytes and is added, giving 5, past the limit; "j" then rotates again. A limit of 0 turns
  // rotation off.
  ASSERT_TRUE(platform::AppendToOwnFile(log, "ab", 4));
  ASSERT_TRUE(platform::AppendToOwnFile(log, "cd", 4));
  EXPECT_EQ(Read(log), "abcd");
  ASSERT_TRUE(platform::AppendToOwnFile(log, "ef", 4));
  EXPECT_EQ(Read(log), "ef");
  EXPECT_EQ(Read(log + ".1"), "abcd");
  ASSERT_TRUE(platform::AppendToOwnFile(log, "ghi", 4));
  ASSERT_TRUE(platform::AppendToOwnFile(log, "j", 4));
  EXPECT_EQ(Read(log), "j");
  EXPECT_EQ(Read(log + ".1"), "efghi") << "the older rotation is replaced";
  ASSERT_TRUE(platform::AppendToOwnFile(log, "no limit", 0));
  EXPECT_EQ(Read(log), "jno limit");
  EXPECT_TRUE(platform::IsOwnPlainFile(log)) << "a new log is a file of ours";

  fs::create_directories(folder_.Path("folder.log"));
  EXPECT_FALSE(platform::AppendToOwnFile(folder_.Path("folder.log"), "x", 0));
  EXPECT_FALSE(platform::AppendToOwnFile(folder_.Path("missing/x.log"), "x", 0));
  const std::string target = Write("target.txt", "kept");
  if (!PlantLink(target, folder_.Path("link.log"), false))
    GTEST_SKIP() << "this system makes no link to a file for us";
  EXPECT_FALSE(platform::AppendToOwnFile(folder_.Path("link.log"), "x", 0));
  EXPECT_EQ(Read(target), "kept");
}

TEST_F(PlatformWindows, SecondNamesOwnFilesAndModes) {
  const std::string file = Write("program.exe", "code");
  const std::string single = Write("single.dll", "code");
  EXPECT_TRUE(platform::IsOwnPlainFile(file));
  ASSERT_TRUE(platform::LinkFile(file, folder_.Path("program.exe.old")));
  EXPECT_EQ(Read(folder_.Path("program.exe.old")), "code");
  EXPECT_FALSE(platform::LinkFile(single, folder_.Path("program.exe.old"))) << "never replaces";
  EXPECT_FALSE(platform::LinkFile(folder_.Path("missing"), folder_.Path("other")));
  fs::create_directories(folder_.Path("folder"));
  // program.exe and program.exe.old are two names of one file, so both are own but not plain;
  // single.dll has one name and is both. A folder is neither, yet has a mode, and a missing path
  // reports -1.
  const struct {
    std::string path;
    bool own, plain;
    int mode;
  } cases[] = {
      {file, true, false, 0644},
      {folder_.Path("program.exe.old"), true, false, 0644},
      {single, true, true, 0644},
      {folder_.Path("folder"), false, false, 0755},
      {folder_.Path("missing"), false, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::IsOwnFile(c.path), c.own);
    EXPECT_EQ(platform::IsOwnPlainFile(c.path), c.plain);
    EXPECT_EQ(platform::FileMode(c.path), c.mode);
    // Mode 0644 marks the three file rows here, so success is expected for files and not for the
    // folder or the missing path. The second row reads the mode after MakeExecutable ran on the
    // same file through its first name, and still expects 0644.
    EXPECT_EQ(platform::MakeExecutable(c.path), c.mode == 0644);
  }
  ASSERT_TRUE(platform::DeleteFile(folder_.Path("program.exe.old")));
  EXPECT_TRUE(platform::IsOwnPlainFile(file)) << "one name again";
}

TEST_F(PlatformWindows, CanWriteInLeavesNothingBehind) {
  EXPECT_TRUE(platform::CanWriteIn(folder_.Dir()));
  // Whatever the check does to find out, no file may remain. This has to come before the Write
  // below, which puts one in the folder.
  EXPECT_TRUE(platform::ListFolder(folder_.Dir()).empty());
  EXPECT_FALSE(platform::CanWriteIn(folder_.Path("missing")));
  EXPECT_FALSE(platform::CanWriteIn(Write("file", "x")));
}

// Gives `sid` (a SID string) the rights `rights` on the folder, with the inheritance `flags`;
// false when the system keeps no such entry (older wine keeps access lists only on file systems
// with extended attributes).
bool Grant(const std::string& folder, const wchar_t* sid, DWORD rights, DWORD flags) {
  const std::wstring wide = fs::path(folder).wstring();
  // old_list points into the memory of `descriptor`, so the descriptor may be freed only after the
  // new list has been built from it.
  PACL old_list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &old_list, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  PSID who = nullptr;
  ::ConvertStringSidToSidW(sid, &who);
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = flags;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  // With TRUSTEE_IS_SID the name field carries a pointer to the SID instead of text, hence the
  // cast.
  entry.Trustee.ptstrName = static_cast<LPWSTR>(who);
  PACL new_list = nullptr;
  // The entry is merged into the existing list, so the access the folder already grants stays.
  // Setting the list is tried only when the merge succeeded.
  bool kept = ::SetEntriesInAclW(1, &entry, old_list, &new_list) == ERROR_SUCCESS &&
              ::SetNamedSecurityInfoW(const_cast<wchar_t*>(wide.c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION, nullptr, nullptr, new_list,
                                      nullptr) == ERROR_SUCCESS;
  ::LocalFree(new_list);
  ::LocalFree(descriptor);
  // Read back: the entry must be there for the case to mean anything.
  PACL now = nullptr;
  descriptor = nullptr;
  if (kept &&
      ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &now, nullptr, &descriptor) == ERROR_SUCCESS) {
    // From here `kept` means that the entry was found, no longer that setting it reported success.
    kept = false;
    // The type is checked before the cast, as other entry types can be laid out differently. The
    // SID lies inside the entry, beginning at SidStart, so its address serves as the SID pointer.
    for (DWORD i = 0; now != nullptr && i < now->AceCount; ++i) {
      void* ace = nullptr;
      if (::GetAce(now, i, &ace) &&
          static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
          ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, who))
        kept = true;
    }
    ::LocalFree(descriptor);
  }
  ::LocalFree(who);
  return kept;
}

TEST_F(PlatformWindows, ForeignFolderReasonJudgesOwnerAndAccessList) {
  EXPECT_EQ(platform::ForeignFolderReason(folder_.Path("missing")), "");
  EXPECT_EQ(platform::ForeignFolderReason(folder_.Dir()), "");
  // An empty reason means no complaint. Adding files, full access and deleting entries count
  // against the folder when a broad group holds them; reading does not, nor does full access for
  // the system account. The inherit-only entry grants everyone full access but applies to later
  // children, not to the folder itself, so it passes.
  const struct {
    const char* name;
    const wchar_t* sid;
    DWORD rights, flags;
    const char* reason;
  } cases[] = {
      {"everyone adds files", L"S-1-1-0", FILE_ADD_FILE, NO_INHERITANCE, "writable by other users"},
      {"users change all", L"S-1-5-32-545", GENERIC_ALL, NO_INHERITANCE, "writable by other users"},
      {"authenticated users delete entries", L"S-1-5-11", FILE_DELETE_CHILD, NO_INHERITANCE,
       "writable by other users"},
      {"everyone reads", L"S-1-1-0", FILE_LIST_DIRECTORY | FILE_TRAVERSE, NO_INHERITANCE, ""},
      {"the system writes", L"S-1-5-18", GENERIC_ALL, NO_INHERITANCE, ""},
      {"only for what is made inside", L"S-1-1-0", GENERIC_ALL,
       SUB_CONTAINERS_AND_OBJECTS_INHERIT | INHERIT_ONLY, ""},
  };
  std::string not_kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case, so that an entry granted in one case cannot decide the next.
    support::TempFolder folder{"foreign"};
    if (!Grant(folder.Dir(), c.sid, c.rights, c.flags)) {
      not_kept += std::string(" [") + c.name + "]";
      continue;
    }
    EXPECT_EQ(platform::ForeignFolderReason(folder.Dir()), c.reason);
  }
  // The skip waits until the loop is over: cases whose entry was kept have been judged by then,
  // and the message names the others.
  if (!not_kept.empty()) GTEST_SKIP() << "this system kept no such entry for:" << not_kept;
}

}  // namespace
