// DecompressBuffer on block payloads from anywhere: a downloaded container hands the codecs
// whatever its blocks hold, at whatever level byte its header carries.
//
// Input: byte 0 = level (low four bits; 10 to 15 are no level) | ignore_errors (bit 4) | size
// shift (bits 5 to 7); bytes 1-2 = base of the expected size; the rest is the payload.
// expected_size = (base + 1) << shift, so 1 byte to 8 MiB.
//
// Besides the sanitizers' checks, the output must keep the size promises of codecs/codecs.h:
// they are what lets the container reader allocate a block from its header. DecompressInto on
// the same input must agree with it.
#include <algorithm>
#include <cstdint>
#include <string>

#include "codecs/codecs.h"
#include "framing.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/model_heap.h"

namespace {

void Run(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t control = input.Byte();
  const auto level = static_cast<std::uint8_t>(control & 0x0F);
  const bool ignore_errors = (control & 0x10) != 0;
  const int shift = control >> 5;
  const std::int32_t expected_size = (std::int32_t{input.U16()} + 1) << shift;
  const std::span<const std::byte> payload = input.RestBytes();

  codecs::Bytes out;
  const bool ok = codecs::DecompressBuffer(payload, level, expected_size, ignore_errors, out);
  const auto expected = static_cast<std::size_t>(expected_size);
  const char* name = codecs::LevelName(level);
  const std::string where = std::string(name ? name : "no level");

  // Decoding into a reused block buffer (the one-thread unpack) must agree with the call above:
  // the same bytes up to the block's size, a count that tells the reader the same size story.
  codecs::Bytes block(expected, std::byte{0xA5});
  const std::int64_t count = codecs::DecompressInto(payload, level, block);
  if (!ok) {
    fuzz::Check(count == -1, where + ": DecompressInto decoded what DecompressBuffer refused");
  } else {
    const std::size_t same = std::min(out.size(), expected);
    fuzz::Check(count == static_cast<std::int64_t>(std::min(out.size(), expected + 1)),
                where + ": DecompressInto counted another size");
    fuzz::Check(std::equal(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(same),
                           out.begin()),
                where + ": DecompressInto decoded other bytes");
  }

  if (!ok) {
    // A failure hands back nothing, or with ignore_errors a buffer of the whole block.
    fuzz::Check(out.empty() || (ignore_errors && out.size() >= expected),
                where + ": a failed call left a partial buffer");
    return;
  }
  fuzz::Check(name != nullptr, "a byte that is no level decoded");
  fuzz::Check(!out.empty(), where + ": success with no bytes");
  if (level == codecs::eclNone) {
    fuzz::Check(out.size() == payload.size() &&
                    std::equal(out.begin(), out.end(), payload.begin()),
                "eclNone changed its payload");
  } else if (codecs::PpmModelMegabytes(level) > 0) {
    fuzz::Check(out.size() <= expected, where + ": PPM decoded past the expected size");
  } else {
    // zlib and bzip2 stop within one growth step past the expected size.
    fuzz::Check(out.size() <= expected + codecs::RoundUp256(payload.size()),
                where + ": decoded more than one growth step past the expected size");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(data, size);
  fuzz::Check(fuzz::LiveModelHeaps() == 0, "a PPM model heap outlived its codec call");
  return 0;
}
