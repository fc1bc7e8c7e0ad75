// container/format.h: the stored byte layout of a container, written down once. Reader,
// writer and tests all use these names. Every field is encoded on its own, little-endian;
// never overlay a struct on these bytes (CustomHeaderSize sits at the odd offset 23).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "container/ECLStreams.h"

namespace container::format {

// --- Container header: 128 bytes at offset 0 -----------------------------------------------
inline constexpr std::size_t kHeaderSize = 128;
inline constexpr std::size_t kSignatureOffset = 0;         // 4 ASCII bytes
inline constexpr std::size_t kBlockSizeOffset = 4;         // int32: plain bytes per block
inline constexpr std::size_t kCrc32Offset = 8;             // uint32: checksum of the pattern
inline constexpr std::size_t kNumBlocksOffset = 12;        // int32: blocks in the chain
inline constexpr std::size_t kVersionOffset = 16;          // IEEE single, written as 4.1
inline constexpr std::size_t kLevelOffset = 20;            // uint8: TECLCompressionLevel
inline constexpr std::size_t kCrcModeOffset = 21;          // uint8: written 0, ignored
inline constexpr std::size_t kEncMethodOffset = 22;        // uint8: non-zero = encrypted
inline constexpr std::size_t kCustomHeaderSizeOffset = 23; // int32: custom area after header
inline constexpr std::size_t kReservedOffset = 27;         // uint8: written 0, ignored
inline constexpr std::size_t kControlBlockOffset = 28;     // 100 bytes
inline constexpr std::size_t kControlBlockSize = 100;
static_assert(kControlBlockOffset + kControlBlockSize == kHeaderSize);

inline constexpr std::array<char, 4> kSignature = {'A', 'A', 'C', 'S'};
// The other container kind; only the encrypted-container test looks inside it.
inline constexpr std::array<char, 4> kEhfsSignature = {'E', 'H', 'F', 'S'};
inline constexpr std::size_t kEhfsEncryptedOffset = 8;  // byte: non-zero = encrypted
inline constexpr std::uint32_t kVersionBits = 0x40833333;  // 4.1f

// --- Block header: 16 bytes, then packedSize stored bytes -----------------------------------
inline constexpr std::size_t kBlockHeaderSize = 16;
inline constexpr std::size_t kPackedSizeOffset = 0;    // uint32: stored bytes after the header
inline constexpr std::size_t kTrueSizeOffset = 4;      // uint32: plain bytes of the block
inline constexpr std::size_t kBlockCrc32Offset = 8;    // uint32: checksum of the plain bytes
inline constexpr std::size_t kNextHeaderOffset = 12;   // uint32: offset of the next header

// Largest BlockSize a reader accepts. Writers use at most 1.5 MiB; the bound keeps a damaged
// header from making the reader allocate gigabytes for one block.
inline constexpr std::int32_t kMaxBlockSize = 64 * 1024 * 1024;

// Plain sizes and positions are signed 32-bit: a container holds less than 2 GiB.
inline constexpr std::int64_t kMaxPlainSize = 0x7FFFFFFF;

// The control pattern: encrypted into controlBlock of an encrypted container; its checksum is
// the header's Crc32. Part of the stored format: it never changes. 100 ASCII bytes.
inline constexpr std::string_view kControlPattern =
    "Autoupdater container control block: a fixed pattern whose checksum proves the password."
    " AACS v4.1!!";
static_assert(kControlPattern.size() == kControlBlockSize);

// --- Little-endian helpers -------------------------------------------------------------------
inline std::uint32_t GetU32(const std::byte* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::int32_t GetI32(const std::byte* p) noexcept {
  return static_cast<std::int32_t>(GetU32(p));
}
inline void PutU32(std::byte* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::byte>(v);
  p[1] = static_cast<std::byte>(v >> 8);
  p[2] = static_cast<std::byte>(v >> 16);
  p[3] = static_cast<std::byte>(v >> 24);
}
inline void PutI32(std::byte* p, std::int32_t v) noexcept {
  PutU32(p, static_cast<std::uint32_t>(v));
}

using HeaderBytes = std::array<std::byte, kHeaderSize>;
using BlockHeaderBytes = std::array<std::byte, kBlockHeaderSize>;

inline TECLStreamHeader DecodeHeader(const HeaderBytes& b) noexcept {
  TECLStreamHeader h;
  std::memcpy(h.signature.data(), b.data() + kSignatureOffset, 4);
  h.BlockSize = GetI32(&b[kBlockSizeOffset]);
  h.Crc32 = GetU32(&b[kCrc32Offset]);
  h.NumBlocks = GetI32(&b[kNumBlocksOffset]);
  h.version = std::bit_cast<float>(GetU32(&b[kVersionOffset]));
  h.compressionLevel = std::to_integer<std::uint8_t>(b[kLevelOffset]);
  h.CrcMode = std::to_integer<std::uint8_t>(b[kCrcModeOffset]);
  h.EncMethod = std::to_integer<std::uint8_t>(b[kEncMethodOffset]);
  h.CustomHeaderSize = GetI32(&b[kCustomHeaderSizeOffset]);
  h.reserved = std::to_integer<std::uint8_t>(b[kReservedOffset]);
  std::memcpy(h.controlBlock.data(), b.data() + kControlBlockOffset, kControlBlockSize);
  return h;
}

inline HeaderBytes EncodeHeader(const TECLStreamHeader& h) noexcept {
  HeaderBytes b{};
  std::memcpy(b.data() + kSignatureOffset, h.signature.data(), 4);
  PutI32(&b[kBlockSizeOffset], h.BlockSize);
  PutU32(&b[kCrc32Offset], h.Crc32);
  PutI32(&b[kNumBlocksOffset], h.NumBlocks);
  PutU32(&b[kVersionOffset], std::bit_cast<std::uint32_t>(h.version));
  b[kLevelOffset] = static_cast<std::byte>(h.compressionLevel);
  b[kCrcModeOffset] = static_cast<std::byte>(h.CrcMode);
  b[kEncMethodOffset] = static_cast<std::byte>(h.EncMethod);
  PutI32(&b[kCustomHeaderSizeOffset], h.CustomHeaderSize);
  b[kReservedOffset] = static_cast<std::byte>(h.reserved);
  std::memcpy(b.data() + kControlBlockOffset, h.controlBlock.data(), kControlBlockSize);
  return b;
}

inline TECLHeader DecodeBlockHeader(const BlockHeaderBytes& b) noexcept {
  return TECLHeader{GetU32(&b[kPackedSizeOffset]), GetU32(&b[kTrueSizeOffset]),
                    GetU32(&b[kBlockCrc32Offset]), GetU32(&b[kNextHeaderOffset])};
}

inline BlockHeaderBytes EncodeBlockHeader(const TECLHeader& h) noexcept {
  BlockHeaderBytes b{};
  PutU32(&b[kPackedSizeOffset], h.packedSize);
  PutU32(&b[kTrueSizeOffset], h.trueSize);
  PutU32(&b[kBlockCrc32Offset], h.Crc32);
  PutU32(&b[kNextHeaderOffset], h.nextHeaderNo);
  return b;
}

}  // namespace container::format
