// The processor identification, the same on every system: the compilers we build with (GCC,
// clang and mingw-w64's GCC) all have <cpuid.h>.
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/platform.h"

namespace platform {

std::array<std::uint32_t, 4> ProcessorIdentification() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) return {eax, ebx, ecx, edx};
#endif
  return {0x00000F00u, 0x00010800u, 0x00000001u, 0x00000101u};
}

}  // namespace platform
