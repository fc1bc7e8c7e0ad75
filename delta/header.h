// delta/header.h: a patch header as numbers, and its checked decoding. Shared by the maker, the
// applier and the tests; the byte layout itself is in delta/format.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "delta/format.h"

namespace delta {

struct Header {
  std::uint16_t flags = 0;  // 0 or format::kFlagProjectedOld
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::uint64_t control_count = 0;
  std::uint64_t control_plain = 0;
  std::uint64_t runs_plain = 0;
  std::uint64_t diff_plain = 0;
  std::uint64_t extra_plain = 0;
  std::uint64_t control_packed = 0;
  std::uint64_t runs_packed = 0;
  std::uint64_t diff_packed = 0;
  std::uint64_t extra_packed = 0;
  std::uint32_t body_crc = 0;
  // Bytes after the extra stream: the side section, only with kFlagProjectedOld. Not stored in
  // the header; DecodeHeader derives it from the patch's length.
  std::uint64_t side_size = 0;

  // Bytes that the control entries' adds produce: every byte of the new file not copied from
  // the extra stream. DecodeHeader has checked that extra_plain <= new_size.
  std::uint64_t differences() const noexcept { return new_size - extra_plain; }
};

using HeaderBytes = std::array<std::uint8_t, format::kHeaderSize>;

// CRC-32 (zlib's) continued from `crc` over `bytes`.
std::uint32_t Crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

// The header's bytes, its own CRC included.
HeaderBytes EncodeHeader(const Header& header) noexcept;

// Reads and checks the first kHeaderSize bytes of a patch of `patch_size` bytes: the magic, the
// version and flags, the header's CRC, sizes within kMaxFileSize, stream sizes that agree with
// each other and add up to `patch_size` (with a side section of kMinSideSize to kMaxSideSize
// bytes after them when the flags announce one). Throws PatchError saying which. `bytes` may be
// shorter than a header when the patch is.
Header DecodeHeader(std::span<const std::uint8_t> bytes, std::uint64_t patch_size);

}  // namespace delta
