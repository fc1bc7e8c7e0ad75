// codecs/internal/framing.h: buffer sizing shared by the zlib and bzip2 adapters.
#pragma once

#ifndef AUTOUPDATER_CODECS_INTERNAL
#error "codecs/internal/framing.h belongs to codecs/; include its door header instead"
#endif

#include <cstddef>

namespace codecs {

// Output buffers grow by this many bytes when the first estimate was too small.
inline constexpr std::size_t kGrowStep = 256;

constexpr std::size_t RoundUp256(std::size_t n) noexcept { return (n + 255) / 256 * 256; }

// First output estimate for zlib and bzip2: size + 10 % + 12, raised to a multiple of 256.
constexpr std::size_t CompressCapacity(std::size_t size) noexcept {
  return RoundUp256(size + size / 10 + 12);
}

// PPM output is never grown, so its one buffer gets a margin of 5 % + 50 bytes.
constexpr std::size_t PpmCapacity(std::size_t size) noexcept { return size + size / 20 + 50; }

}  // namespace codecs
