// delta/format.h: the stored byte layout of a patch, written down once. The maker, the applier,
// the tests and the fuzz target all use these names. Every field is encoded on its own,
// little-endian; never overlay a struct on these bytes. docs/patch-format.md describes the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace delta::format {

// --- Header: 104 bytes at offset 0 --------------------------------------------------------------
inline constexpr std::size_t kHeaderSize = 104;
inline constexpr std::size_t kMagicOffset = 0;           // 4 ASCII bytes
inline constexpr std::size_t kVersionOffset = 4;         // uint16: format version
inline constexpr std::size_t kFlagsOffset = 6;           // uint16: 0 or kFlagProjectedOld
inline constexpr std::size_t kOldSizeOffset = 8;         // uint64: bytes of the old file
inline constexpr std::size_t kNewSizeOffset = 16;        // uint64: bytes of the new file
inline constexpr std::size_t kControlCountOffset = 24;   // uint64: control entries
inline constexpr std::size_t kControlPlainOffset = 32;   // uint64: control stream bytes, unpacked
inline constexpr std::size_t kRunsPlainOffset = 40;      // uint64: runs stream bytes, unpacked
inline constexpr std::size_t kDiffPlainOffset = 48;      // uint64: diff stream bytes, unpacked
inline constexpr std::size_t kExtraPlainOffset = 56;     // uint64: extra stream bytes, unpacked
inline constexpr std::size_t kControlPackedOffset = 64;  // uint64: control stream bytes, packed
inline constexpr std::size_t kRunsPackedOffset = 72;     // uint64: runs stream bytes, packed
inline constexpr std::size_t kDiffPackedOffset = 80;     // uint64: diff stream bytes, packed
inline constexpr std::size_t kExtraPackedOffset = 88;    // uint64: extra stream bytes, packed
inline constexpr std::size_t kBodyCrcOffset = 96;        // uint32: CRC-32 of the four streams
inline constexpr std::size_t kHeaderCrcOffset = 100;     // uint32: CRC-32 of bytes 0 to 99
static_assert(kHeaderCrcOffset + 4 == kHeaderSize);

inline constexpr std::array<std::uint8_t, 4> kMagic = {'A', 'U', 'D', 'P'};
inline constexpr std::uint16_t kVersion = 1;

// --- Flags --------------------------------------------------------------------------------------
// The patch is made against the projected old file (delta/projection.h), and a side section
// follows the extra stream. Appliers that predate it refuse any non-zero flags, so they refuse
// such a patch cleanly; patches without it are exactly what they were before.
inline constexpr std::uint16_t kFlagProjectedOld = 1;

// --- Side section: after the extra stream, only with kFlagProjectedOld --------------------------
// What the applier cannot derive from the old file: which transform, and the new file's
// loadable segments (the map of new file offsets to addresses).
inline constexpr std::size_t kSideTransformOffset = 0;     // uint16: kTransform...
inline constexpr std::size_t kSideSegmentCountOffset = 2;  // uint16: 1 to kMaxSegments
inline constexpr std::size_t kSideSegmentsOffset = 4;      // that many segment entries
// A segment entry: new file bytes [offset, offset + size) are loaded at `address`.
inline constexpr std::size_t kSegmentEntrySize = 24;
inline constexpr std::size_t kSegmentOffsetOffset = 0;   // uint64: file offset
inline constexpr std::size_t kSegmentAddressOffset = 8;  // uint64: load address
inline constexpr std::size_t kSegmentSizeOffset = 16;    // uint64: bytes in the file
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMinSideSize = kSideSegmentsOffset + kSegmentEntrySize;
inline constexpr std::size_t kMaxSideSize = kSideSegmentsOffset + kMaxSegments * kSegmentEntrySize;
// Rewrites x86-64 rel32 branches and RIP-relative displacements in the executable sections of
// an ELF64 old file, rules version 1. The number names the rules: other rules get another.
inline constexpr std::uint16_t kTransformElfX86_64 = 1;
// The same for a PE32+ old file, rules version 1 of their own: the code as for ELF, and the
// image-relative addresses of its exception, import and thunk tables and the 64-bit addresses
// its base relocations name. The segments are its sections, at their image-relative addresses.
inline constexpr std::uint16_t kTransformPeX86_64 = 2;
// A projected patch's control entries are read twice, once to build the old-to-new map, which
// the applier holds whole: this bounds that map (12 bytes an entry).
inline constexpr std::uint64_t kMaxProjectedEntries = 1 << 18;

// --- Control entry: three numbers in the unpacked control stream --------------------------------
// Add `add` bytes of the diff stream to as many bytes of the old file at the old position, copy
// `copy` bytes of the extra stream, then move the old position by `seek`. Each number is a
// LEB128 varint (7 bits a byte, low bits first, high bit set on all bytes but the last) of a
// 32-bit value; `seek` is zigzag-coded first (0, -1, 1, -2 ... as 0, 1, 2, 3 ...). Varints take a
// fifth less room than fixed fields after zstd: most lengths are short.
inline constexpr std::size_t kMaxVarintSize = 5;
inline constexpr std::size_t kMinControlSize = 3;
inline constexpr std::size_t kMaxControlSize = 3 * kMaxVarintSize;

inline constexpr std::uint32_t ZigZag(std::int32_t v) noexcept {
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
inline constexpr std::int32_t UnZigZag(std::uint32_t v) noexcept {
  return static_cast<std::int32_t>((v >> 1) ^ (0u - (v & 1)));
}

// --- Differences: the runs and diff streams ----------------------------------------------------
// The `add` bytes of all entries, taken together, are the differences (new byte minus old byte,
// modulo 256); there are new_size - extra_plain of them, and in a patch between builds almost
// all are zero. The diff stream holds only the non-zero ones, in order; the runs stream holds,
// for each of them, a varint (as above, at most 32 bits) of the zero differences just before it.
// Differences after the last non-zero one are zero. A run of zeros so costs one varint before
// zstd sees it instead of a byte per zero, which zstd packed less well than the runs.
//
// The streams follow the header in this order: control, runs, diff, extra. A stream with no
// unpacked bytes is stored as no bytes at all; any other is exactly one zstd frame.
//
// Largest zstd window (log2 bytes) a patch's streams use. The applier refuses frames that ask
// for more, so that a patch cannot make it allocate more than this per stream.
inline constexpr int kMaxWindowLog = 20;

// One control entry, decoded.
struct ControlEntry {
  std::uint32_t add = 0;
  std::uint32_t copy = 0;
  std::int32_t seek = 0;
};

// --- Little-endian helpers ----------------------------------------------------------------------
inline std::uint16_t GetU16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t GetU32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t GetU64(const std::uint8_t* p) noexcept {
  return GetU32(p) | std::uint64_t{GetU32(p + 4)} << 32;
}
inline std::int32_t GetI32(const std::uint8_t* p) noexcept {
  return static_cast<std::int32_t>(GetU32(p));
}
inline void PutU16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutU64(std::uint8_t* p, std::uint64_t v) noexcept {
  PutU32(p, static_cast<std::uint32_t>(v));
  PutU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void PutI32(std::uint8_t* p, std::int32_t v) noexcept {
  PutU32(p, static_cast<std::uint32_t>(v));
}

}  // namespace delta::format
