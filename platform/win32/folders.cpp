// Included first: <windows.h> defines DeleteFile and ReplaceFile as macros, which would rename
// our functions of those names in this file only.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include "platform/platform.h"
#undef DeleteFile
#undef ReplaceFile

#include <algorithm>
#include <memory>
#include <random>

#include "platform/win32/windows_text.h"

// The file layer an update run needs beyond plain files: folders walked without following
// links, the trust put in a folder, new files and logs of our own, second names.
namespace platform {
namespace {

using win32::LocalFreer;
using win32::OwnedHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool Valid(const OwnedHandle& handle) {
  return handle.get() != nullptr && handle.get() != INVALID_HANDLE_VALUE;
}

// The name itself, never what a link or junction at its end points to, with `access`.
OwnedHandle OpenNameItself(const std::wstring& path, DWORD access, DWORD share, DWORD extra = 0) {
  return OwnedHandle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | extra, nullptr));
}

bool Missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// A disk file (not a folder, link, junction, device or pipe) owned by us, with `links` names
// when `links` is not 0.
bool IsOwnRegular(HANDLE file, DWORD links) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         (links == 0 || info.nNumberOfLinks == links) && win32::OwnedByUs(file);
}

// The access list of a file only this user may use, as WritePrivateFile gives it.
std::unique_ptr<void, LocalFreer> PrivateDescriptor() {
  const std::wstring user = win32::UserSidText();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (user.empty() ||
      !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          (L"D:P(A;;FA;;;" + user + L")").c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return nullptr;
  return std::unique_ptr<void, LocalFreer>(descriptor);
}

// A well-known SID made from its string form.
std::unique_ptr<void, LocalFreer> Sid(const wchar_t* text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(text, &sid)) return nullptr;
  return std::unique_ptr<void, LocalFreer>(sid);
}

// Who may change a folder without being another user in the sense of ForeignFolderReason:
// the system, the system's installer service and the Administrators group can take any file
// anyway, as root can on POSIX.
constexpr const wchar_t* kTrustedSids[] = {
    L"S-1-5-18",                                                        // Local System
    L"S-1-5-32-544",                                                    // Administrators
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};

bool IsTrusted(PSID sid, PSID user) {
  if (user != nullptr && ::EqualSid(sid, user)) return true;
  for (const wchar_t* text : kTrustedSids) {
    const auto trusted = Sid(text);
    if (trusted && ::EqualSid(sid, trusted.get())) return true;
  }
  return false;
}

// Rights on a folder that let their holder put, remove or swap entries, or hand those rights on.
constexpr ACCESS_MASK kFolderWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                                           FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | DELETE |
                                           GENERIC_WRITE | GENERIC_ALL;

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::unique_ptr<void, LocalFreer> kept(text);
  return win32::Narrow(text);
}

// This process's user SID, in `buffer`.
PSID UserSid(std::vector<unsigned char>& buffer) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  const OwnedHandle kept(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return nullptr;
  buffer.resize(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return nullptr;
  return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

}  // namespace

bool FoldersBeneath(const std::string& root, const std::string& relative, bool create) noexcept {
  try {
    std::wstring path = win32::Wide(root.empty() ? "." : root);
    if (path.empty()) return false;
    // The root itself may be reached through links: it is where the caller says we live.
    OwnedHandle current(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!Valid(current) || !::GetFileInformationByHandle(current.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return false;
    // Every level stays open without leave to delete or rename it while the walk goes on, so
    // no level already judged can be swapped for a link behind our back.
    std::vector<OwnedHandle> held;
    held.push_back(std::move(current));
    std::size_t start = 0;
    while (start <= relative.size()) {
      std::size_t end = relative.find_first_of("/\\", start);
      if (end == std::string::npos) end = relative.size();
      const std::string level = relative.substr(start, end - start);
      start = end + 1;
      if (level.empty() || level == ".") continue;
      // ".." leaves the root; ':' names a stream or a drive, never a folder below us.
      if (level == ".." || level.find(':') != std::string::npos) return false;
      const std::wstring wide_level = win32::Wide(level);
      if (wide_level.empty()) return false;
      if (path.back() != L'\\') path += L'\\';
      path += wide_level;
      const auto open_level = [&] {
        return OpenNameItself(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              FILE_FLAG_BACKUP_SEMANTICS);
      };
      OwnedHandle next = open_level();
      if (!Valid(next)) {
        const DWORD error = ::GetLastError();
        if (!Missing(error)) return false;
        // Without `create`, a missing level has no link to follow, and nothing lies below it.
        if (!create) return true;
        if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
          return false;
        next = open_level();
        if (!Valid(next)) return false;
      }
      // A link, a junction or anything but a folder stops the walk.
      if (!::GetFileInformationByHandle(next.get(), &info) ||
          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
          (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return false;
      held.push_back(std::move(next));
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::string ForeignFolderReason(const std::string& folder) {
  const std::wstring wide = win32::Wide(folder);
  if (wide.empty() || ::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  PSID owner = nullptr;
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             &owner, nullptr, &access, nullptr, &descriptor);
  // A folder whose owner and access list we may not even read is no folder of ours.
  if (read != ERROR_SUCCESS) return "writable by other users";
  const std::unique_ptr<void, LocalFreer> kept(descriptor);
  std::vector<unsigned char> user_buffer;
  const PSID user = UserSid(user_buffer);
  if (owner == nullptr) return "owned by user ?";
  bool ours = user != nullptr && ::EqualSid(owner, user);
  if (!ours) {
    // The Administrators group stands for us when we are one of them: an elevated
    // administrator's new files belong to the group, not to the user.
    const auto administrators = Sid(L"S-1-5-32-544");
    BOOL member = FALSE;
    ours = administrators && ::EqualSid(owner, administrators.get()) &&
           ::CheckTokenMembership(nullptr, administrators.get(), &member) && member;
  }
  if (!ours) return "owned by user " + SidText(owner);
  // No access list at all lets everyone do everything.
  if (access == nullptr) return "writable by other users";
  for (DWORD i = 0; i < access->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(access, i, &entry)) return "writable by other users";
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries that only pass on to new files and folders inside say nothing of the folder.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      // Denials take nothing away from what we look for; any other kind of grant (conditional,
      // object) is judged as one we cannot read.
      if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE ||
          header->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE)
        continue;
      return "writable by other users";
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kFolderWriteRights) == 0) continue;
    const PSID who = const_cast<DWORD*>(&allowed->SidStart);
    if (!IsTrusted(who, user)) return "writable by other users";
  }
  return {};
}

void WriteNewFile(const std::string& path, const std::string& content, unsigned mode,
                  bool exact_mode) {
  (void)exact_mode;  // Windows has no umask: the mode is always applied as it is
  const std::wstring wide = win32::Wide(path);
  const auto cannot_create = [&](DWORD error) {
    return EFCreateError("Cannot create file \"" + path + "\". " + win32::ErrorText(error));
  };
  if (wide.empty()) throw cannot_create(ERROR_INVALID_NAME);
  // The stale name goes, whatever it is: a file, or a link or junction itself (a link to a
  // folder is removed like a folder), never what a link points to.
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
      ::SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) ::RemoveDirectoryW(wide.c_str());
    } else {
      ::DeleteFileW(wide.c_str());
    }
  }
  // CREATE_NEW refuses anything of that name, a dangling link included.
  OwnedHandle file(::CreateFileW(
      wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, nullptr,
      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!Valid(file)) throw cannot_create(::GetLastError());
  bool ok = win32::WriteAll(file.get(), content) && ::FlushFileBuffers(file.get());
  // The one permission bit Windows keeps: read-only when nobody may write.
  if (ok && (mode & 0222) == 0) {
    FILE_BASIC_INFO basic{};
    ok = ::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic);
    basic.FileAttributes = (basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) |
                           FILE_ATTRIBUTE_READONLY;
    ok = ok && ::SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof basic);
  }
  file.reset();
  if (!ok) {
    ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(wide.c_str());
    throw EWriteError(kWriteErrorText);
  }
}

bool AppendToOwnFile(const std::string& path, std::string_view text,
                     std::uint64_t rotate_at_bytes) noexcept {
  try {
    const std::wstring wide = win32::Wide(path);
    if (wide.empty()) return false;
    // Appending only: every write lands at the end, whoever else writes the log.
    constexpr DWORD kAccess = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
    // Two rounds at most: a rotation, or another process making the file between our two
    // opens, sends us round once more.
    for (int round = 0; round < 2; ++round) {
      OwnedHandle file = OpenNameItself(wide, kAccess, kShareAll);
      if (!Valid(file)) {
        if (!Missing(::GetLastError())) return false;  // no right to write it, or in use
        const auto descriptor = PrivateDescriptor();
        if (!descriptor) return false;
        SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
        file.reset(::CreateFileW(wide.c_str(), kAccess, kShareAll, &security, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!Valid(file)) {
          if (::GetLastError() == ERROR_FILE_EXISTS) continue;
          return false;
        }
      }
      // Checked on what was opened, not on the name, so nothing can be swapped in between.
      if (!IsOwnRegular(file.get(), 0)) return false;
      LARGE_INTEGER size{};
      if (!::GetFileSizeEx(file.get(), &size)) return false;
      if (rotate_at_bytes > 0 && static_cast<std::uint64_t>(size.QuadPart) >= rotate_at_bytes) {
        file.reset();
        if (round > 0 ||
            !::MoveFileExW(wide.c_str(), (wide + L".1").c_str(), MOVEFILE_REPLACE_EXISTING))
          return false;
        continue;
      }
      return win32::WriteAll(file.get(), text);
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool CanWriteIn(const std::string& folder) noexcept {
  try {
    const std::wstring wide = win32::Wide(folder);
    if (wide.empty()) return false;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return false;
    // The first write is the only sure answer: the access list, inherited entries, the share's
    // own rights and a read-only medium all have their say. The trial file removes itself when
    // closed, even if we die first.
    std::random_device random;
    std::wstring base = wide;
    if (base.back() != L'\\') base += L'\\';
    for (int attempt = 0; attempt < 10; ++attempt) {
      const std::wstring name = base + L".autoupdater-" + std::to_wstring(::GetCurrentProcessId()) +
                                L"-" + std::to_wstring(random()) + L".tmp";
      const OwnedHandle trial(::CreateFileW(
          name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
          FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
      if (Valid(trial)) return true;
      if (::GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    return false;
  } catch (...) {
    return false;
  }
}

int FileMode(const std::string& path) noexcept {
  try {
    const std::wstring wide = win32::Wide(path);
    if (wide.empty()) return -1;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0755;
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
  } catch (...) {
    return -1;
  }
}

bool MakeExecutable(const std::string& path) noexcept {
  // Whether a file runs is the business of its name and access list, not of a mode bit.
  return FileExists(path);
}

bool LinkFile(const std::string& existing, const std::string& name) noexcept {
  try {
    const std::wstring from = win32::Wide(existing), to = win32::Wide(name);
    // Refuses an existing `name` by itself.
    return !from.empty() && !to.empty() && ::CreateHardLinkW(to.c_str(), from.c_str(), nullptr);
  } catch (...) {
    return false;
  }
}

bool IsOwnFile(const std::string& path) noexcept {
  try {
    const std::wstring wide = win32::Wide(path);
    if (wide.empty()) return false;
    const OwnedHandle file = OpenNameItself(wide, FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll);
    return Valid(file) && IsOwnRegular(file.get(), 0);
  } catch (...) {
    return false;
  }
}

bool IsOwnPlainFile(const std::string& path) noexcept {
  try {
    const std::wstring wide = win32::Wide(path);
    if (wide.empty()) return false;
    const OwnedHandle file = OpenNameItself(wide, FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll);
    return Valid(file) && IsOwnRegular(file.get(), 1);
  } catch (...) {
    return false;
  }
}

}  // namespace platform
