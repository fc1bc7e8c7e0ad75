// Inputs shared by the codec tests: made in memory, so no fixture files are needed.
#pragma once

#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

#include "codecs/codecs.h"

namespace codecs_test {

inline codecs::Bytes Random(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 gen(seed);
  codecs::Bytes out(n);
  for (auto& b : out) b = static_cast<std::byte>(gen() & 0xFF);
  return out;
}

inline codecs::Bytes Repeat(char c, std::size_t n) {
  return codecs::Bytes(n, static_cast<std::byte>(c));
}

// Readable text without zero bytes, compressible but not trivially so.
inline codecs::Bytes Text(std::size_t n, std::uint32_t seed = 7) {
  static const char* const kWords[] = {"update ", "mirror ", "manifest ", "block ", "container ",
                                       "checksum ", "level ", "the ", "of ", "and ", "\n"};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) s += kWords[gen() % std::size(kWords)];
  s.resize(n);
  codecs::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(s[i]);
  return out;
}

inline std::int32_t Size32(const codecs::Bytes& b) { return static_cast<std::int32_t>(b.size()); }

// --- Decompression bombs: small, valid payloads that decode to `chunks` MiB of zero bytes. ----
// Both are made by repeating one compressed piece instead of compressing gigabytes, so they
// cost a few milliseconds however much they stand for.

// A zlib stream of `chunks` full-flush deflate blocks of 1 MiB of zeros each (the flush resets
// the compressor, so every block is the same bytes), an empty final block and the trailer.
// About 1 KB of payload per MiB.
inline codecs::Bytes ZlibBomb(std::size_t chunks) {
  const codecs::Bytes zeros(std::size_t{1} << 20);
  codecs::Bytes block(compressBound(static_cast<uLong>(zeros.size())) + 64);
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = static_cast<uInt>(block.size());
  const int result = deflate(&z, Z_FULL_FLUSH);
  block.resize(z.total_out);
  deflateEnd(&z);
  if (result != Z_OK || z.avail_in != 0) throw std::runtime_error("deflate");
  codecs::Bytes out(block.begin(), block.begin() + 2);  // the zlib header, once
  for (std::size_t i = 0; i < chunks; ++i) out.insert(out.end(), block.begin() + 2, block.end());
  // Final fixed-Huffman block holding only its end code, then Adler-32 of N zeros: a = 1,
  // b = N mod 65521, big-endian.
  const std::uint32_t adler = static_cast<std::uint32_t>(((chunks << 20) % 65521) << 16) | 1u;
  for (const unsigned v :
       {0x03u, 0x00u, adler >> 24, (adler >> 16) & 0xFF, (adler >> 8) & 0xFF, adler & 0xFF})
    out.push_back(static_cast<std::byte>(v));
  return out;
}

// A bzip2 stream of `chunks` copies of one block of 4 MiB of zeros (with its own checksum, so
// every copy checks out), then the end-of-stream mark with the combined checksum. Blocks are
// bit-aligned, so the copies are spliced bit by bit. About 40 bytes of payload per 4 MiB.
inline codecs::Bytes BZip2Bomb(std::size_t chunks) {
  const codecs::Bytes zeros(std::size_t{4} << 20);
  codecs::Bytes one(1024);
  unsigned length = static_cast<unsigned>(one.size());
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(one.data()), &length,
                               reinterpret_cast<char*>(const_cast<std::byte*>(zeros.data())),
                               static_cast<unsigned>(zeros.size()), 1, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  one.resize(length);
  const auto bit = [&](std::size_t i) {
    return (std::to_integer<unsigned>(one[i / 8]) >> (7 - i % 8)) & 1u;
  };
  const auto bits = [&](std::size_t from, int n) {
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = v << 1 | bit(from + static_cast<std::size_t>(k));
    return v;
  };
  // "BZh1" (32 bits), the block, the 48-bit end mark, the 32-bit checksum, 0 to 7 pad bits.
  std::size_t end_mark = one.size() * 8 - 80;
  while (bits(end_mark, 48) != 0x177245385090u) {
    if (end_mark == 0) throw std::runtime_error("no end mark");
    --end_mark;
  }
  const auto block_crc = static_cast<std::uint32_t>(bits(32 + 48, 32));

  codecs::Bytes out;
  int used = 8;  // bits used in out.back()
  const auto put = [&](unsigned b) {
    if (used == 8) out.push_back(std::byte{0}), used = 0;
    out.back() |= static_cast<std::byte>(b << (7 - used++));
  };
  for (std::size_t i = 0; i < 32; ++i) put(bit(i));
  std::uint32_t combined = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    for (std::size_t i = 32; i < end_mark; ++i) put(bit(i));
    combined = ((combined << 1) | (combined >> 31)) ^ block_crc;
  }
  for (int k = 47; k >= 0; --k) put(static_cast<unsigned>((0x177245385090u >> k) & 1));
  for (int k = 31; k >= 0; --k) put((combined >> k) & 1);
  return out;
}

}  // namespace codecs_test
