#include "app/machine_tag.h"

#include <array>
#include <cstdint>

#include "platform/platform.h"

namespace app {
namespace {

// Our twelve constants of the machine tag: four masks, four addends, and the salt from which the
// four last words are derived.
constexpr std::array<std::uint32_t, 4> kTagMasks = {0x5A3C96E1u, 0x1F2E3D4Cu, 0xA5B4C3D2u,
                                                    0x69788796u};
constexpr std::array<std::uint32_t, 4> kTagAddends = {0x0B1C2D3Eu, 0x7E6D5C4Bu, 0x31415926u,
                                                      0x27182818u};
constexpr std::uint32_t kTagSalt = 0xC0FFEE42u;

constexpr std::uint32_t TagSaltWord(int i) {
  const unsigned shift = 8u * static_cast<unsigned>(i);
  const std::uint32_t rotated =
      shift == 0 ? kTagSalt : (kTagSalt << shift) | (kTagSalt >> (32 - shift));
  return rotated ^ (0x9E3779B9u * static_cast<std::uint32_t>(i + 1));
}

}  // namespace

std::string GetMachineTag() {
  std::array<std::uint32_t, 4> w = platform::ProcessorIdentification();
  // The top byte of the second word is the initial APIC id, which differs between cores.
  w[1] &= 0x00FFFFFFu;
  for (int i = 0; i < 4; ++i) w[i] = ((w[i] ^ kTagMasks[i]) + kTagAddends[i]) ^ TagSaltWord(i);
  w[0] ^= w[2];
  w[1] ^= w[3];
  static const char kHex[] = "0123456789ABCDEF";
  std::string tag;
  for (const std::uint32_t word : {w[0], w[1]})
    for (int byte = 0; byte < 4; ++byte) {
      const unsigned value = (word >> (8 * byte)) & 0xFFu;
      tag += kHex[value >> 4];
      tag += kHex[value & 0xFu];
    }
  return tag;
}

}  // namespace app
