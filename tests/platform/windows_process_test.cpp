// Processes, locks and the single-instance signal on Windows: the command-line quoting checked
// against the system's own parser, RunProgram's arguments and exit codes reaching a real child,
// the restart script, folder locks and named events between processes. The child is this very
// program, started with one of the kChild* words first; it does its part and ends before any
// test runs.
#include <gtest/gtest.h>
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>
#undef DeleteFile
#undef ReplaceFile

#include <atomic>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "platform/platform.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kChildWritesArguments[] = L"--child-writes-arguments";
constexpr wchar_t kChildTriesLock[] = L"--child-tries-lock";
constexpr wchar_t kChildSends[] = L"--child-sends";
constexpr wchar_t kChildTellsInherited[] = L"--child-tells-inherited";

// Liveness limit for anything that waits on another process: a fault fails the test instead of
// hanging it.
constexpr int kLivenessMs = 30000;

std::vector<std::wstring> Parse(const std::wstring& line) {
  int count = 0;
  wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> result;
  if (parsed == nullptr) return result;
  for (int i = 0; i < count; ++i) result.emplace_back(parsed[i]);
  ::LocalFree(parsed);
  return result;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
  return text;
}

// What the child does when started with one of the kChild* words; never returns then.
void RunAsChildWhenAsked() {
  const std::vector<std::wstring> argv = Parse(::GetCommandLineW());
  if (argv.size() < 3) return;
  const std::wstring& word = argv[1];
  const std::string target = Utf8(argv[2]);
  UINT code = 200;
  if (word == kChildWritesArguments) {
    // Every argument after the file's name, each ended by a NUL; the exit code is their number.
    std::ofstream out(fs::path(argv[2]), std::ios::binary);
    for (std::size_t i = 3; i < argv.size(); ++i) out << Utf8(argv[i]) << '\0';
    code = static_cast<UINT>(argv.size() - 3);
  } else if (word == kChildTriesLock) {
    try {
      const platform::FolderLock lock(target, 0);
      code = 0;
    } catch (const platform::EFOpenError&) {
      code = 1;
    }
  } else if (word == kChildSends) {
    code = platform::InstanceSignal::Send(target) ? 0 : 1;
  } else if (word == kChildTellsInherited) {
    // The parent's handle by its number: 1 when that number names the parent's file here too.
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(target)));
    wchar_t name[MAX_PATH] = {};
    const DWORD n = ::GetFinalPathNameByHandleW(handle, name, MAX_PATH, FILE_NAME_NORMALIZED);
    code = n > 0 && n < MAX_PATH && std::wstring(name, n).find(L"held.bin") != std::wstring::npos;
  } else {
    return;
  }
  std::fflush(nullptr);
  ::ExitProcess(code);
}

// Runs before gtest's main: a child never reaches the tests.
const bool kChildChecked = (RunAsChildWhenAsked(), true);

std::string Self() { return platform::ExecutablePath(); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(fs::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> SplitAtNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
    parts.push_back(text.substr(start, nul - start));
  return parts;
}

// --- quoting ---------------------------------------------------------------------------------

TEST(WindowsCommandLine, EveryArgumentComesBackFromTheSystemsParser) {
  const std::wstring cases[] = {
      L"plain",
      L"",
      L"two words",
      L"tab\there",
      L"line\nbreak",
      L"say \"hi\"",
      L"\"",
      L"\\",
      L"trailing\\",
      L"trailing two\\\\",
      L"C:\\Program Files\\",
      L"\\\"",
      L"a\\\\\"b",
      L"\\\\server\\share",
      L"no\\quote\\here",
      L"%PATH% & | < > ^",
      L"\u00fcber \u20ac",
      L"-x",
  };
  for (const std::wstring& argument : cases) {
    SCOPED_TRACE(Utf8(argument));
    const std::wstring line = platform::win32::CommandLine(L"program.exe", {argument, L"next"});
    const std::vector<std::wstring> parsed = Parse(line);
    ASSERT_EQ(parsed.size(), 3u) << Utf8(line);
    EXPECT_EQ(parsed[0], L"program.exe");
    EXPECT_EQ(parsed[1], argument) << Utf8(line);
    EXPECT_EQ(parsed[2], L"next") << "the argument did not end where it should";
  }
  // All at once, as one line.
  std::vector<std::wstring> all(std::begin(cases), std::end(cases));
  std::vector<std::wstring> parsed = Parse(platform::win32::CommandLine(L"p", all));
  ASSERT_EQ(parsed.size(), all.size() + 1);
  EXPECT_EQ(std::vector<std::wstring>(parsed.begin() + 1, parsed.end()), all);
}

TEST(WindowsCommandLine, TheProgramNameIsQuotedOnlyAsAWhole) {
  const std::wstring program = L"C:\\Program Files\\App\\run me.exe";
  const std::vector<std::wstring> parsed = Parse(platform::win32::CommandLine(program, {L"x"}));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0], program);
  EXPECT_EQ(platform::win32::QuoteArgument(L"plain"), L"plain");
  EXPECT_EQ(platform::win32::QuoteArgument(L"a\\b"), L"a\\b") << "no quote, no doubling";
  // No program name holds a quote or a line break: nothing is made of one.
  EXPECT_EQ(platform::win32::CommandLine(L"a\"b.exe", {}), L"");
  EXPECT_EQ(platform::win32::CommandLine(L"a\nb.exe", {}), L"");
  EXPECT_EQ(platform::win32::CommandLine(L"", {L"x"}), L"");
}

// --- RunProgram ------------------------------------------------------------------------------

class WindowsProcess : public testing::Test {
 protected:
  support::TempFolder folder_{"process"};
};

TEST_F(WindowsProcess, ArgumentsReachTheChildAsTheyAreAndItsExitCodeComesBack) {
  // A copy of ourselves in a folder with a blank in its name: the program's own name needs
  // quoting too.
  const std::string spaced = folder_.Path("child folder");
  fs::create_directories(spaced);
  const std::string copy = spaced + "\\child copy.exe";
  fs::copy_file(Self(), copy);
  const std::string out = folder_.Path("arguments.bin");
  const std::vector<std::string> arguments = {"two words",
                                              "say \"hi\"",
                                              "trailing\\",
                                              "C:\\Program Files\\",
                                              "",
                                              "a\\\\\"b",
                                              "%PATH% & | < > ^",
                                              "\xC3\xBC"
                                              "ber \xE2\x82\xAC",
                                              "$(x); *",
                                              "/c",
                                              "a/b\\"};
  for (const std::string& program : {Self(), copy}) {
    SCOPED_TRACE(program);
    std::vector<std::string> sent = {Utf8(kChildWritesArguments), out};
    sent.insert(sent.end(), arguments.begin(), arguments.end());
    std::string error;
    EXPECT_EQ(platform::RunProgram(program, sent, &error), static_cast<int>(arguments.size()));
    EXPECT_EQ(error, "");
    EXPECT_EQ(SplitAtNul(ReadAll(out)), arguments);
    fs::remove(out);
  }
}

TEST_F(WindowsProcess, ExitCodesOfAProgramFoundByItsBareName) {
  const struct {
    const char* code_text;
    int code;
  } cases[] = {{"0", 0}, {"3", 3}, {"255", 255}, {"1000", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_text);
    std::string error;
    EXPECT_EQ(platform::RunProgram("cmd", {"/c", "exit", c.code_text}, &error), c.code);
    EXPECT_EQ(error, "");
  }
}

TEST_F(WindowsProcess, AProgramThatCannotStartSaysWhy) {
  std::string error;
  EXPECT_EQ(platform::RunProgram("autoupdater-no-such-program", {}, &error), -1);
  EXPECT_NE(error.find("autoupdater-no-such-program"), std::string::npos) << error;
  error.clear();
  EXPECT_EQ(platform::RunProgram(folder_.Path("missing.exe"), {"x"}, &error), -1);
  EXPECT_NE(error.find("missing.exe"), std::string::npos) << error;
  EXPECT_EQ(platform::RunProgram("bad\"name.exe", {}, &error), -1);
}

// An inheritable handle of ours that is not a standard stream stays with us.
TEST_F(WindowsProcess, TheChildInheritsNoOtherHandle) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::wstring path = fs::path(folder_.Path("held.bin")).wstring();
  HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string number = std::to_string(reinterpret_cast<std::uintptr_t>(held));
  EXPECT_EQ(platform::RunProgram(Self(), {Utf8(kChildTellsInherited), number}), 0);
  ::CloseHandle(held);
}

TEST_F(WindowsProcess, TheRestartScriptRunsDetachedInItsFolder) {
  const std::string work = folder_.Path("work dir");
  fs::create_directories(work);
  const std::string marker = folder_.Path("marker.txt");
  // The marker appears whole, by a rename, once the script has written it.
  const std::string script = folder_.Path("restart script.bat");
  std::ofstream(script, std::ios::binary)
      << "@echo off\r\ncd > \"" << marker << ".tmp\"\r\nmove /y \"" << marker << ".tmp\" \""
      << marker << "\" > nul\r\n";
  ASSERT_TRUE(platform::StartDetachedScript(script, work));
  for (int waited = 0; !fs::exists(marker) && waited < kLivenessMs; waited += 10) ::Sleep(10);
  ASSERT_TRUE(fs::exists(marker)) << "the script did not run";
  std::string seen = ReadAll(marker);
  while (!seen.empty() && (seen.back() == '\n' || seen.back() == '\r' || seen.back() == ' '))
    seen.pop_back();
  EXPECT_TRUE(fs::equivalent(seen, work)) << seen;
  EXPECT_FALSE(platform::StartDetachedScript(script, folder_.Path("no such folder")));
}

// --- folder locks ----------------------------------------------------------------------------

TEST_F(WindowsProcess, AFolderLockKeepsOutOtherProcessesAndOtherSpellings) {
  const std::string locked = folder_.Path("Locked");
  fs::create_directories(locked);
  const std::string try_lock = Utf8(kChildTriesLock);
  EXPECT_EQ(platform::RunProgram(Self(), {try_lock, locked}), 0) << "nobody holds it yet";
  {
    const platform::FolderLock held(locked, 0);
    EXPECT_EQ(platform::RunProgram(Self(), {try_lock, locked}), 1);
    // Another spelling of the same folder is the same lock.
    std::string upper = locked + "\\";
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_THROW(platform::FolderLock(upper, 0), platform::EFOpenError);
    EXPECT_THROW(platform::FolderLock(locked + "\\..\\Locked", 0), platform::EFOpenError);
    // Another folder is another lock.
    fs::create_directories(folder_.Path("other"));
    EXPECT_NO_THROW(platform::FolderLock(folder_.Path("other"), 0));
    EXPECT_TRUE(fs::is_empty(locked)) << "the lock adds nothing to the folder";
  }
  EXPECT_EQ(platform::RunProgram(Self(), {try_lock, locked}), 0) << "released with its object";
}

// The lock may end on another thread than the one that took it.
TEST_F(WindowsProcess, AFolderLockMayEndOnAnotherThread) {
  const std::string locked = folder_.Dir();
  auto held = std::make_unique<platform::FolderLock>(locked, 0);
  std::thread([&] { held.reset(); }).join();
  EXPECT_NO_THROW(platform::FolderLock(locked, 0));
}

// --- the single-instance signal --------------------------------------------------------------

std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "wintest-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

TEST(WindowsInstanceSignal, AnotherProcessSignalsTheHolder) {
  const std::string name = UniqueName();
  platform::InstanceSignal holder(name);
  ASSERT_EQ(holder.state(), platform::InstanceSignal::State::kCreated);
  EXPECT_EQ(platform::RunProgram(Self(), {Utf8(kChildSends), name}), 0);
  EXPECT_EQ(holder.Wait(kLivenessMs), platform::InstanceSignal::WaitResult::kSignalled);
  EXPECT_EQ(holder.Wait(0), platform::InstanceSignal::WaitResult::kTimeout);
  EXPECT_EQ(platform::RunProgram(Self(), {Utf8(kChildSends), UniqueName()}), 1)
      << "nobody holds that name";
}

// A name taken by something that is not an event we may signal is squatted: it neither stops
// us nor hears from us.
TEST(WindowsInstanceSignal, AnObjectWeCannotSignalIsSquatted) {
  const auto object_name = [](const std::string& name) {
    return L"Local\\autoupdater." + std::wstring(name.begin(), name.end());
  };
  {
    const std::string name = UniqueName();
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, object_name(name).c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(platform::InstanceSignal(name).state(), platform::InstanceSignal::State::kSquatted);
    EXPECT_FALSE(platform::InstanceSignal::Send(name));
    ::CloseHandle(mutex);
  }
  {
    // An event whose access list lets nobody in, as another user's would for us.
    const std::string name = UniqueName();
    SECURITY_DESCRIPTOR empty{};
    ASSERT_TRUE(::InitializeSecurityDescriptor(&empty, SECURITY_DESCRIPTOR_REVISION));
    ACL none{};
    ASSERT_TRUE(::InitializeAcl(&none, sizeof none, ACL_REVISION));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&empty, TRUE, &none, FALSE));
    SECURITY_ATTRIBUTES closed{sizeof(SECURITY_ATTRIBUTES), &empty, FALSE};
    HANDLE event = ::CreateEventW(&closed, FALSE, FALSE, object_name(name).c_str());
    ASSERT_NE(event, nullptr);
    HANDLE again = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, object_name(name).c_str());
    if (again != nullptr) {
      ::CloseHandle(again);
      ::CloseHandle(event);
      GTEST_SKIP() << "this system does not enforce an event's access list (wine)";
    }
    EXPECT_EQ(platform::InstanceSignal(name).state(), platform::InstanceSignal::State::kSquatted);
    EXPECT_FALSE(platform::InstanceSignal::Send(name));
    ::CloseHandle(event);
  }
}

}  // namespace
