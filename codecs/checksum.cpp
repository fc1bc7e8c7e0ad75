#include <zlib.h>

#include "codecs/codecs.h"

namespace codecs {

// zlib's crc32() presets the register to all ones and inverts the result; passing the inverted
// start value and inverting its answer cancels both, leaving the bare table-driven register.
std::uint32_t ECLCrc32(std::uint32_t crc, const void* data, std::int32_t length) noexcept {
  if (data == nullptr || length <= 0) return crc;
  return ~static_cast<std::uint32_t>(
      ::crc32(~crc & 0xFFFFFFFFu, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

std::string LowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

}  // namespace codecs
