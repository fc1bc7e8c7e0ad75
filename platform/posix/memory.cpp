#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace platform {

std::uint64_t AvailableMemoryBytes() noexcept {
  // MemAvailable counts the page cache that can be dropped, which free memory alone does not.
  std::FILE* file = std::fopen("/proc/meminfo", "r");
  if (file == nullptr) return 0;
  char line[128];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, file) != nullptr)
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
  std::fclose(file);
  return static_cast<std::uint64_t>(kib) * 1024;
}

void AdviseHugePages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  const long page_bytes = ::sysconf(_SC_PAGESIZE);
  if (data == nullptr || page_bytes <= 0) return;
  const auto page = static_cast<std::uintptr_t>(page_bytes);
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  // Where transparent huge pages are on "madvise" only, this is what turns them on.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace platform
