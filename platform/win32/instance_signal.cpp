// Included first: <windows.h> defines DeleteFile and ReplaceFile as macros, which would rename
// our functions of those names in this file only.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include "platform/platform.h"
#undef DeleteFile
#undef ReplaceFile

#include <memory>

#include "platform/win32/windows_text.h"

namespace platform {
namespace {

using win32::LocalFreer;

// The session's namespace: each logon session, so each user at the machine, has its own. Another
// user in the same session (a program started as someone else) sees the same names, which is
// why the owner is checked.
std::wstring ObjectName(const std::string& name) {
  const std::wstring wide = win32::WideText(name);
  if (wide.empty() && !name.empty()) return {};
  // A backslash would reach into another namespace.
  if (wide.find(L'\\') != std::wstring::npos) return {};
  return L"Local\\autoupdater." + wide;
}

}  // namespace

InstanceSignal::InstanceSignal(const std::string& name) {
  try {
    const std::wstring object = ObjectName(name);
    if (object.empty()) return;
    // Only this user may open the event: no one else can signal it, or see it as theirs.
    const std::wstring user = win32::UserSidText();
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (user.empty() ||
        !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            (L"D:P(A;;GA;;;" + user + L")").c_str(), SDDL_REVISION_1, &raw, nullptr))
      return;
    const std::unique_ptr<void, LocalFreer> descriptor(raw);
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    // Auto-reset: signals sent before the holder waits again collapse into one wake-up.
    HANDLE event = ::CreateEventW(&security, FALSE, FALSE, object.c_str());
    const DWORD error = ::GetLastError();
    if (event == nullptr) {
      // Someone else's object of that name, which we may not open, or no event at all.
      if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE) state_ = State::kSquatted;
      return;
    }
    if (error == ERROR_ALREADY_EXISTS) {
      // Ours only when our user made it: an event of another user that lets everyone in must
      // neither stop us nor hear from us.
      state_ = win32::KernelObjectOwnedByUs(event) ? State::kExists : State::kSquatted;
      ::CloseHandle(event);
      return;
    }
    // Manual-reset: once closed, every later wait returns at once.
    HANDLE close_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (close_event == nullptr) {
      ::CloseHandle(event);
      return;
    }
    event_ = event;
    close_event_ = close_event;
    state_ = State::kCreated;
  } catch (...) {
    state_ = State::kFailed;
  }
}

InstanceSignal::~InstanceSignal() {
  if (event_ != nullptr) ::CloseHandle(event_);
  if (close_event_ != nullptr) ::CloseHandle(close_event_);
}

InstanceSignal::WaitResult InstanceSignal::Wait(int timeout_ms) noexcept {
  if (state_ != State::kCreated) return WaitResult::kClosed;
  // The close event first: when both are set, closing wins, as a wait after Close() must end.
  const HANDLE events[2] = {close_event_, event_};
  const DWORD waited = ::WaitForMultipleObjects(
      2, events, FALSE, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  if (waited == WAIT_OBJECT_0 + 1) return WaitResult::kSignalled;
  if (waited == WAIT_TIMEOUT) return WaitResult::kTimeout;
  return WaitResult::kClosed;
}

void InstanceSignal::Close() noexcept {
  if (close_event_ != nullptr) ::SetEvent(close_event_);
}

bool InstanceSignal::Send(const std::string& name) noexcept {
  try {
    const std::wstring object = ObjectName(name);
    if (object.empty()) return false;
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE | READ_CONTROL, FALSE, object.c_str());
    if (event == nullptr) return false;
    const bool sent = win32::KernelObjectOwnedByUs(event) && ::SetEvent(event);
    ::CloseHandle(event);
    return sent;
  } catch (...) {
    return false;
  }
}

}  // namespace platform
