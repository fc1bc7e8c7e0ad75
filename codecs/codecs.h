// codecs/codecs.h: what container/, tools/ and bench/ may call in codecs/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace codecs {

using Bytes = std::vector<std::byte>;

// The compression level byte stored in a container header. Stored containers can carry any
// byte, so the buffer operations take the raw value; 10 to 255 are not levels.
enum TECLCompressionLevel : std::uint8_t {
  eclNone = 0,
  zlibFastest = 1,
  zlibNormal = 2,
  ppmNormal = 3,
  ppmMax = 4,
  zlibMax = 5,
  ppmFastest = 6,
  bzipFastest = 7,
  bzipNormal = 8,
  bzipMax = 9,
};
inline constexpr std::uint8_t kLevelCount = 10;

// Name of a level ("zlibNormal"), or nullptr for a byte that is not a level.
const char* LevelName(std::uint8_t level) noexcept;

// Plain bytes per block for a new container at `level`; 1,048,576 for bytes that are not levels.
std::int32_t BlockSizeForLevel(std::uint8_t level) noexcept;

// Model memory in MiB that one PPM call at `level` takes (10, 25 or 100); 0 for the other codecs
// and for bytes that are not levels.
int PpmModelMegabytes(std::uint8_t level) noexcept;

// Block checksum: continues the CRC register `crc` over `length` bytes at `data` (reflected
// CRC-32 table, no preset and no final inversion, so every caller starts from 0). A null
// `data` or a length of 0 or less gives back `crc` unchanged.
std::uint32_t ECLCrc32(std::uint32_t crc, const void* data, std::int32_t length) noexcept;
inline std::uint32_t ECLCrc32(std::uint32_t crc, std::span<const std::byte> data) noexcept {
  return ECLCrc32(crc, data.data(), static_cast<std::int32_t>(data.size()));
}

// `bytes` as two lowercase hex digits each, in order: how digests and fingerprints are written
// in manifests, mirror paths and the tools' output.
std::string LowerHex(std::span<const std::uint8_t> bytes);

// Compresses one block at `level`. On success `out` holds exactly the payload to store
// (out.size() is the block's packedSize, always > 0); it is the codec's own stream with no
// framing of ours. On failure (empty input, input of 2 GiB or more, a byte that is not a level,
// a codec error, memory exhausted) `out` is empty. Never throws.
[[nodiscard]] bool CompressBuffer(std::span<const std::byte> plain, std::uint8_t level,
                                  Bytes& out) noexcept;

// Decompresses one block payload stored at `level`; `expected_size` is the block's trueSize.
// On success `out` holds the decoded bytes. The decoded size is not compared with
// `expected_size` here, but it is bounded by it: zlib and bzip2 stop decoding once they have
// produced more than `expected_size` bytes (so `out` then holds at most one growth step, the
// payload length raised to a multiple of 256, beyond it, and the reader rejects the size), PPM
// output never exceeds it, and eclNone gives back the payload whatever `expected_size` says.
// A small payload therefore never makes this call allocate much more than the block can hold.
// On failure `out` is empty, except with `ignore_errors` when a buffer of at least
// `expected_size` bytes had been allocated: then `out` holds it, the bytes decoded so far at its
// start and zeros after them, and the call still returns false. Never throws.
[[nodiscard]] bool DecompressBuffer(std::span<const std::byte> payload, std::uint8_t level,
                                    std::int32_t expected_size, bool ignore_errors,
                                    Bytes& out) noexcept;

// Decompresses one block payload stored at `level` straight into `out`, whose size is the
// block's trueSize, for callers that reuse one buffer for every block (nothing is zero-filled or
// copied on the way). Returns the number of bytes decoded, which the caller compares with
// out.size(): out.size() + 1 stands for a payload that holds more than `out` can take (zlib,
// bzip2 and eclNone; nothing past that is decoded). Returns -1 when the payload does not decode
// to at least one byte (the bytes of `out` are then unspecified). Never throws.
[[nodiscard]] std::int64_t DecompressInto(std::span<const std::byte> payload, std::uint8_t level,
                                          std::span<std::byte> out) noexcept;

}  // namespace codecs
