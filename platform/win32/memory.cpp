#include "platform/platform.h"

#include <windows.h>

namespace platform {

std::uint64_t AvailableMemoryBytes() noexcept {
  // Physical memory that is free or holds a cache the system can drop.
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return 0;
  return status.ullAvailPhys;
}

void AdviseHugePages(void* data, std::size_t size) noexcept {
  // Windows gives large pages only to VirtualAlloc with MEM_LARGE_PAGES and a privilege that
  // ordinary users lack; there is nothing to ask for memory that is already allocated.
  (void)data;
  (void)size;
}

}  // namespace platform
