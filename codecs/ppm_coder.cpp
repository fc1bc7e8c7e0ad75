#include "ppm_coder.h"

namespace codecs {

// TODO: the PPM codec is not written yet; until it is, the PPM levels fail cleanly.
std::int32_t PpmEncodeBuffer(const std::byte*, std::int32_t, std::byte*, std::int32_t, int,
                             int) noexcept {
  return 0;
}

std::int32_t PpmDecodeBuffer(const std::byte*, std::int32_t, std::byte*, std::int32_t) noexcept {
  return 0;
}

}  // namespace codecs
