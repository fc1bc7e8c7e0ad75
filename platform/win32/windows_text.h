// platform/win32/windows_text.h: what the Windows files of platform/ share: paths between
// UTF-8 (ours) and UTF-16 (the system's), handles and memory the system hands out, writes,
// file owners and the system's error text. Include it after
// <windows.h>, in platform/win32/*.cpp only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform::win32 {

// Closes a HANDLE (kept as void*); a null or INVALID_HANDLE_VALUE one is no handle.
struct HandleCloser {
  void operator()(void* handle) const noexcept;
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;
// Frees memory the system allocated with LocalAlloc (security descriptors, SID strings).
struct LocalFreer {
  void operator()(void* memory) const noexcept;
};

// Writes all of `content` through the file HANDLE `file`; false when a write fails.
bool WriteAll(void* file, std::string_view content) noexcept;

// The UTF-16 form of a UTF-8 path, '/' turned into '\\' (the system takes both, but the
// long-path and device forms take only '\\'). Empty when `utf8` is not valid UTF-8, which no
// file has as its name.
std::wstring Wide(const std::string& utf8);
// The UTF-16 form of any other UTF-8 text (an argument, an object name), unchanged otherwise;
// empty when `utf8` is not valid UTF-8.
std::wstring WideText(const std::string& utf8);
// The UTF-8 form of a UTF-16 name; unpaired surrogates become U+FFFD.
std::string Narrow(const std::wstring& wide);
// True when the open file's owner is this process's user or the owner it gives the files it
// creates (the Administrators group for an elevated administrator): nobody else put it there.
bool OwnedByUs(void* handle) noexcept;
// The same for a kernel object (an event, a semaphore) opened with READ_CONTROL.
bool KernelObjectOwnedByUs(void* handle) noexcept;
// This process's user as a SID string ("S-1-5-21-..."); empty when the system does not say.
std::wstring UserSidText();
// The system's text for an error code (GetLastError()), without the line break at its end.
std::string ErrorText(unsigned long code);

}  // namespace platform::win32
