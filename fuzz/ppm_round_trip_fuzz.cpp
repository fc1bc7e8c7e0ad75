// The PPM codec on any plain block: what CompressBuffer stores, DecompressBuffer must give back
// byte for byte, or a published file comes out of its container changed (the block checksum
// would refuse it, but the file could then never be installed).
//
// Input: byte 0 picks the level (ppmFastest, ppmNormal or ppmMax); the rest is the block.
#include <algorithm>
#include <cstdint>
#include <string>

#include "codecs/codecs.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/model_heap.h"

namespace {

void Run(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  constexpr std::uint8_t kLevels[] = {codecs::ppmFastest, codecs::ppmNormal, codecs::ppmMax};
  const std::uint8_t level = kLevels[input.Byte() % 3];
  const std::span<const std::byte> plain = input.RestBytes();
  const std::string name = codecs::LevelName(level);

  codecs::Bytes packed;
  if (!codecs::CompressBuffer(plain, level, packed)) {
    // Only an empty block has nothing to store; anything else failing means the container
    // writer cannot pack this file at this level.
    fuzz::Check(plain.empty(), name + ": CompressBuffer failed");
    return;
  }
  codecs::Bytes unpacked;
  fuzz::Check(codecs::DecompressBuffer(packed, level, static_cast<std::int32_t>(plain.size()),
                                       false, unpacked),
              name + ": DecompressBuffer refused what CompressBuffer made");
  fuzz::Check(unpacked.size() == plain.size() &&
                  std::equal(unpacked.begin(), unpacked.end(), plain.begin()),
              name + ": the round trip changed the block");

  // The same block always packs the same way: containers published twice must be equal.
  codecs::Bytes again;
  fuzz::Check(codecs::CompressBuffer(plain, level, again) && again == packed,
              name + ": packing the same block twice gave different payloads");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(data, size);
  fuzz::Check(fuzz::LiveModelHeaps() == 0, "a PPM model heap outlived its codec call");
  return 0;
}
