/*
 * Win32 calls turned into plain C++ results: failures come back as false, an empty string or a
 * fallback text, not as an error code. Text conversions and token queries ask the system twice,
 * first for the size, then for the data. The ownership checks and the user's SID text share one
 * token reader, whose results point into a buffer the caller holds. Error texts pass through the
 * UTF-16 to UTF-8 conversion on their way out.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/win32/windows_text.h"

namespace platform::win32 {

void HandleCloser::operator()(void* handle) const noexcept {
  // unique_ptr skips its deleter only for null, so INVALID_HANDLE_VALUE, which CreateFile returns
  // on failure, has to be caught here.
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
}

void LocalFreer::operator()(void* memory) const noexcept { ::LocalFree(memory); }

bool WriteAll(void* file, std::string_view content) noexcept {
  std::size_t done = 0;
  while (done < content.size()) {
    DWORD n = 0;
    // WriteFile counts in a 32-bit DWORD, so a request is capped at 1 GiB: 2.5 GiB takes at least
    // three rounds.
    const auto ask = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
    // A write that succeeds with 0 bytes would repeat this loop forever, so it counts as a
    // failure.
    if (!::WriteFile(file, content.data() + done, ask, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

std::wstring Wide(const std::string& utf8) {
  std::wstring wide = WideText(utf8);
  for (auto& c : wide)
    if (c == L'/') c = L'\\';
  return wide;
}

std::wstring WideText(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The explicit length keeps a terminator out of the count: the two bytes of "é" give size 1.
  // Invalid UTF-8 gives 0.
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                        static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(),
                        size, nullptr, nullptr);
  return utf8;
}

namespace {

// The SID of one kind of the token's identity (TokenUser, TokenOwner) in `buffer`.
PSID TokenSid(HANDLE token, TOKEN_INFORMATION_CLASS kind, std::vector<unsigned char>& buffer) {
  // This call is meant to fail; it only reports the bytes needed.
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return nullptr;
  buffer.resize(size);
  if (!::GetTokenInformation(token, kind, buffer.data(), size, &size)) return nullptr;
  // The SID lies inside `buffer`, so it is valid only while the caller keeps that buffer alive and
  // unchanged.
  if (kind == TokenUser) return reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  return reinterpret_cast<const TOKEN_OWNER*>(buffer.data())->Owner;
}

bool OwnedByUs(void* handle, SE_OBJECT_TYPE kind) noexcept {
  // The buffers may throw when memory runs out, which would end the process in a noexcept
  // function; "not ours" is the answer instead.
  try {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle, kind, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr, &descriptor) != ERROR_SUCCESS)
      return false;
    // `owner` points into the descriptor, which must therefore outlive the comparisons below.
    std::unique_ptr<void, decltype(&::LocalFree)> kept(descriptor, &::LocalFree);
    if (owner == nullptr) return false;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    std::unique_ptr<void, decltype(&::CloseHandle)> token_kept(token, &::CloseHandle);
    // Our user, or the owner our new files get when that is someone else (the Administrators
    // group for an elevated administrator).
    std::vector<unsigned char> user_buffer, owner_buffer;
    // Both SIDs are compared at the end, so each needs its own buffer.
    const PSID user = TokenSid(token, TokenUser, user_buffer);
    const PSID default_owner = TokenSid(token, TokenOwner, owner_buffer);
    return (user != nullptr && ::EqualSid(owner, user)) ||
           (default_owner != nullptr && ::EqualSid(owner, default_owner));
  } catch (...) {
    return false;
  }
}

}  // namespace

bool OwnedByUs(void* handle) noexcept { return OwnedByUs(handle, SE_FILE_OBJECT); }

bool KernelObjectOwnedByUs(void* handle) noexcept {
  return OwnedByUs(handle, SE_KERNEL_OBJECT);
}

std::wstring UserSidText() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::unique_ptr<void, decltype(&::CloseHandle)> token_kept(token, &::CloseHandle);
  std::vector<unsigned char> buffer;
  const PSID user = TokenSid(token, TokenUser, buffer);
  wchar_t* text = nullptr;
  if (user == nullptr || !::ConvertSidToStringSidW(user, &text)) return {};
  // Copied first, because the system's string is freed next.
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

std::string ErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer through this argument, hence the cast.
  // IGNORE_INSERTS leaves marks such as %1 alone, as no values are passed for them.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length > 0 && text != nullptr ? std::wstring(text, length) : L"";
  if (text != nullptr) ::LocalFree(text);
  // "Access is denied.\r\n" becomes "Access is denied", ready to stand inside a longer sentence.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  if (message.empty()) return "Windows error " + std::to_string(code);
  return Narrow(message);
}

}  // namespace platform::win32
