// The PPM model's heap for the fuzz targets that reach the codecs.
//
// The model takes its heap (10 to 256 MiB, aligned to huge pages) from the aligned nothrow
// operator new[] and gives it back with the aligned operator delete[]. Under AddressSanitizer
// each of those writes the shadow of the whole heap, so one PPM call costs 30 to 100 ms however
// small its block, and the targets would manage a few executions a second. The replacements
// below give huge-page-aligned requests pages of their own, straight from the system, followed
// by 4 GiB of inaccessible address space: the model reaches its heap through 32-bit offsets, so
// any offset past the end stops the run with a fault, which is more than the few bytes of
// redzone the sanitizer's allocator would have caught. Every other aligned request goes on to
// the sanitizer's allocator.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "fuzz/model_heap.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kGuardBytes = std::size_t{4} << 30;

struct Heap {
  void* start = nullptr;  // the mapping, aligned start and guard included
  std::size_t mapped = 0;
  void* user = nullptr;
};

std::mutex heaps_mutex;
Heap heaps[64];  // one per model alive at once: a few worker threads at most

bool IsModelHeap(std::align_val_t alignment) {
  return static_cast<std::size_t>(alignment) == platform::kHugePageBytes;
}

}  // namespace

void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  const auto align = static_cast<std::size_t>(alignment);
  if (!IsModelHeap(alignment))
    return std::aligned_alloc(align, (size + align - 1) / align * align);
  const std::size_t body = (size + align - 1) / align * align;
  const std::size_t mapped = align + body + kGuardBytes;
  void* start = ::mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
  if (start == MAP_FAILED) return nullptr;
  const auto first = reinterpret_cast<std::uintptr_t>(start);
  auto* user = reinterpret_cast<void*>((first + align - 1) / align * align);
  if (::mprotect(user, body, PROT_READ | PROT_WRITE) != 0) {
    ::munmap(start, mapped);
    return nullptr;
  }
  const std::lock_guard lock(heaps_mutex);
  for (Heap& heap : heaps) {
    if (heap.user != nullptr) continue;
    heap = Heap{start, mapped, user};
    return user;
  }
  ::munmap(start, mapped);
  return nullptr;  // as when the system has no memory: the codec reports failure
}

void operator delete[](void* pointer, std::align_val_t alignment) noexcept {
  if (pointer == nullptr) return;
  if (!IsModelHeap(alignment)) {
    std::free(pointer);
    return;
  }
  const std::lock_guard lock(heaps_mutex);
  for (Heap& heap : heaps) {
    if (heap.user != pointer) continue;
    ::munmap(heap.start, heap.mapped);
    heap = Heap{};
    return;
  }
  std::abort();  // not a heap handed out above
}

namespace fuzz {

int LiveModelHeaps() {
  const std::lock_guard lock(heaps_mutex);
  int live = 0;
  for (const Heap& heap : heaps) live += heap.user != nullptr ? 1 : 0;
  return live;
}

}  // namespace fuzz
