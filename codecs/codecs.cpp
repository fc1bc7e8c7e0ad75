/*
 * Turns a level byte into a codec and its settings, then runs one block through stored copy, zlib,
 * bzip2 or PPM. Each public function looks the byte up in a single table, so block size, name and
 * codec parameters come from the same row. The buffer operations check sizes before dispatching,
 * because the codecs take 32-bit lengths, and turn exceptions from the adapters into a failure
 * result. No state is kept between calls.
 */
#include "codecs/codecs.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "codecs/ECLBZip2.h"
#include "codecs/ECLZlib.h"
#include "framing.h"
#include "ppm_coder.h"

namespace codecs {
namespace {

enum class Codec { kNone, kZlib, kBZip2, kPpm, kInvalid };

struct LevelInfo {
  const char* name;
  Codec codec;
  int parameter;  // deflate level, bzip2 blockSize100k, or PPM model order
  int ppm_megabytes;
  std::int32_t block_size_bytes;
};

constexpr std::int32_t kKiB = 1024;
// Indexed directly by the level byte, so the row order must match TECLCompressionLevel, which does
// not group the codecs. Byte 5, for example, is zlibMax: deflate level 9 with blocks of 1536 *
// 1024 = 1,572,864 bytes.
constexpr LevelInfo kLevels[kLevelCount] = {
    {"eclNone", Codec::kNone, 0, 0, 1024 * kKiB},
    {"zlibFastest", Codec::kZlib, 1, 0, 512 * kKiB},
    {"zlibNormal", Codec::kZlib, 5, 0, 1024 * kKiB},
    {"ppmNormal", Codec::kPpm, 5, 25, 1024 * kKiB},
    {"ppmMax", Codec::kPpm, 13, 100, 1536 * kKiB},
    {"zlibMax", Codec::kZlib, 9, 0, 1536 * kKiB},
    {"ppmFastest", Codec::kPpm, 2, 10, 512 * kKiB},
    {"bzipFastest", Codec::kBZip2, 2, 0, 512 * kKiB},
    {"bzipNormal", Codec::kBZip2, 6, 0, 1024 * kKiB},
    {"bzipMax", Codec::kBZip2, 9, 0, 1536 * kKiB},
};
// Stands in for bytes 10 to 255, so the lookups need no check of their own and still report a 1
// MiB block size.
constexpr LevelInfo kNotALevel = {nullptr, Codec::kInvalid, 0, 0, 1024 * kKiB};

const LevelInfo& Info(std::uint8_t level) noexcept {
  return level < kLevelCount ? kLevels[level] : kNotALevel;
}

// The largest length that fits the std::int32_t sizes PPM takes; callers check against it before
// any narrowing cast.
constexpr std::size_t kMaxBlockBytes = std::numeric_limits<std::int32_t>::max();

// Reports failure in two ways: the zlib and bzip2 adapters throw, while PPM leaves `out` empty.
// CompressBuffer handles both.
void Compress(std::span<const std::byte> plain, const LevelInfo& info, Bytes& out) {
  switch (info.codec) {
    case Codec::kNone:
      out.assign(plain.begin(), plain.end());
      return;
    case Codec::kZlib:
      ZlibCompress(plain, info.parameter, out);
      return;
    case Codec::kBZip2:
      BZip2Compress(plain, info.parameter, out);
      return;
    case Codec::kPpm: {
      out.assign(PpmCapacity(plain.size()), std::byte{0});
      // The margin can push the buffer past the 32-bit limit, so the capacity is clamped:
      // 2,100,000,000 plain bytes give 2,205,000,050, passed as 2,147,483,647.
      const std::int32_t packed = PpmEncodeBuffer(
          plain.data(), static_cast<std::int32_t>(plain.size()), out.data(),
          static_cast<std::int32_t>(std::min(out.size(), kMaxBlockBytes)), info.parameter,
          info.ppm_megabytes);
      out.resize(packed > 0 ? static_cast<std::size_t>(packed) : 0);
      return;
    }
    case Codec::kInvalid:
      out.clear();
      return;
  }
}

// Returns whether the payload decoded to at least one byte. On failure (false or a throw) `out`
// keeps whatever buffer had been allocated, decoded bytes first and zeros after them.
bool Decompress(std::span<const std::byte> payload, const LevelInfo& info,
                std::int32_t expected_size, Bytes& out) {
  switch (info.codec) {
    case Codec::kNone:
      out.assign(payload.begin(), payload.end());
      break;
    case Codec::kZlib:
      ZlibDecompress(payload, expected_size, out);
      break;
    case Codec::kBZip2:
      BZip2Decompress(payload, expected_size, out);
      break;
    case Codec::kPpm: {
      out.assign(static_cast<std::size_t>(expected_size), std::byte{0});
      const std::int32_t decoded =
          PpmDecodeBuffer(payload.data(), static_cast<std::int32_t>(payload.size()),
                          out.data(), expected_size);
      // Returns before the resize, so `out` keeps its full `expected_size` bytes for a caller that
      // ignores errors.
      if (decoded <= 0) return false;
      out.resize(static_cast<std::size_t>(decoded));
      break;
    }
    case Codec::kInvalid:
      return false;
  }
  // A valid stream that decodes to nothing also counts as a failure.
  return !out.empty();
}

}  // namespace

const char* LevelName(std::uint8_t level) noexcept { return Info(level).name; }

std::int32_t BlockSizeForLevel(std::uint8_t level) noexcept {
  return Info(level).block_size_bytes;
}

int PpmModelMegabytes(std::uint8_t level) noexcept { return Info(level).ppm_megabytes; }

bool CompressBuffer(std::span<const std::byte> plain, std::uint8_t level, Bytes& out) noexcept {
  // `out` is overwritten from here on, so `plain` must not point into it.
  out.clear();
  const LevelInfo& info = Info(level);
  if (plain.empty() || plain.size() > kMaxBlockBytes || info.codec == Codec::kInvalid)
    return false;
  try {
    Compress(plain, info, out);
  } catch (...) {
    out.clear();
    out.shrink_to_fit();
    return false;
  }
  if (out.empty() || out.size() > kMaxBlockBytes) {
    // Swapping with a temporary frees the memory too, which clear() alone would keep.
    Bytes().swap(out);
    return false;
  }
  return true;
}

bool DecompressBuffer(std::span<const std::byte> payload, std::uint8_t level,
                      std::int32_t expected_size, bool ignore_errors, Bytes& out) noexcept {
  out.clear();
  const LevelInfo& info = Info(level);
  if (expected_size < 1 || info.codec == Codec::kInvalid || payload.size() > kMaxBlockBytes)
    return false;
  bool ok = false;
  try {
    ok = Decompress(payload, info, expected_size, out);
  } catch (...) {
    ok = false;
  }
  if (ok) return true;
  // The caller may still want the partial block, but only a buffer of the full block size.
  if (!ignore_errors || out.size() < static_cast<std::size_t>(expected_size)) Bytes().swap(out);
  return false;
}

std::int64_t DecompressInto(std::span<const std::byte> payload, std::uint8_t level,
                            std::span<std::byte> out) noexcept {
  const LevelInfo& info = Info(level);
  if (out.empty() || out.size() > kMaxBlockBytes || payload.size() > kMaxBlockBytes) return -1;
  std::size_t decoded = 0;
  try {
    switch (info.codec) {
      case Codec::kNone:
        // One more than the room stands for too much data: with 100 bytes of room, a 250-byte
        // payload reports 101 and copies 100, while a 60-byte one reports 60.
        decoded = std::min(payload.size(), out.size() + 1);
        std::memcpy(out.data(), payload.data(), std::min(payload.size(), out.size()));
        break;
      case Codec::kZlib:
        decoded = ZlibDecompressInto(payload, out);
        break;
      case Codec::kBZip2:
        decoded = BZip2DecompressInto(payload, out);
        break;
      case Codec::kPpm: {
        const std::int32_t n =
            PpmDecodeBuffer(payload.data(), static_cast<std::int32_t>(payload.size()), out.data(),
                            static_cast<std::int32_t>(out.size()));
        // PPM gives 0 when the data exceeds the capacity, so an oversized PPM block ends as -1,
        // not as out.size() + 1.
        decoded = n > 0 ? static_cast<std::size_t>(n) : 0;
        break;
      }
      case Codec::kInvalid:
        return -1;
    }
  } catch (...) {
    return -1;
  }
  return decoded > 0 ? static_cast<std::int64_t>(decoded) : -1;
}

}  // namespace codecs
