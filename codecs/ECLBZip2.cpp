#include "codecs/ECLBZip2.h"

#include <bzlib.h>

#include <algorithm>
#include <string>

#include "framing.h"

namespace codecs {
namespace {

[[noreturn]] void ThrowCompress(int code) {
  throw EBZCompressionError("error " + std::to_string(code));
}
[[noreturn]] void ThrowDecompress(int code) {
  throw EBZDecompressionError("error " + std::to_string(code));
}

// Owns one bzip2 compressor; BZ2_bzCompressEnd runs on every path once init has succeeded.
class BzCompressor {
 public:
  explicit BzCompressor(int block_size_100k) {
    const int result = BZ2_bzCompressInit(&stream_, block_size_100k, 0, 0);
    if (result != BZ_OK) ThrowCompress(result);
  }
  ~BzCompressor() { BZ2_bzCompressEnd(&stream_); }
  BzCompressor(const BzCompressor&) = delete;
  BzCompressor& operator=(const BzCompressor&) = delete;
  bz_stream* get() noexcept { return &stream_; }

 private:
  bz_stream stream_{};
};

// Owns one bzip2 decompressor (the fast, larger-memory variant).
class BzDecompressor {
 public:
  BzDecompressor() {
    const int result = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (result != BZ_OK) ThrowDecompress(result);
  }
  ~BzDecompressor() { BZ2_bzDecompressEnd(&stream_); }
  BzDecompressor(const BzDecompressor&) = delete;
  BzDecompressor& operator=(const BzDecompressor&) = delete;
  bz_stream* get() noexcept { return &stream_; }

 private:
  bz_stream stream_{};
};

std::size_t TotalOut(const bz_stream& s) noexcept {
  return (static_cast<std::size_t>(s.total_out_hi32) << 32) | s.total_out_lo32;
}

char* At(Bytes& buffer, std::size_t offset) noexcept {
  return reinterpret_cast<char*>(buffer.data() + offset);
}

}  // namespace

void BZip2Compress(std::span<const std::byte> plain, int block_size_100k, Bytes& out) {
  out.assign(CompressCapacity(plain.size()), std::byte{0});
  BzCompressor compressor(block_size_100k);
  bz_stream& s = *compressor.get();
  s.next_in = reinterpret_cast<char*>(const_cast<std::byte*>(plain.data()));
  s.avail_in = static_cast<unsigned>(plain.size());
  s.next_out = At(out, 0);
  s.avail_out = static_cast<unsigned>(out.size());
  for (;;) {
    const int result = BZ2_bzCompress(&s, BZ_FINISH);
    if (result == BZ_STREAM_END) break;
    if (result < 0) ThrowCompress(result);
    out.resize(out.size() + kGrowStep);
    s.next_out = At(out, TotalOut(s));
    s.avail_out = static_cast<unsigned>(out.size() - TotalOut(s));
  }
  out.resize(TotalOut(s));
}

std::size_t BZip2DecompressInto(std::span<const std::byte> payload, std::span<std::byte> out,
                                std::byte* overflow) {
  BzDecompressor decompressor;
  bz_stream& s = *decompressor.get();
  s.next_in = reinterpret_cast<char*>(const_cast<std::byte*>(payload.data()));
  s.avail_in = static_cast<unsigned>(payload.size());
  s.next_out = reinterpret_cast<char*>(out.data());
  s.avail_out = static_cast<unsigned>(out.size());
  // Runs of equal bytes let 1 KB of payload stand for gigabytes: one byte of room past `out`
  // tells a stream that ends there from one that holds more, and nothing beyond it is decoded.
  char own_spare = 0;
  char* spare = overflow ? reinterpret_cast<char*>(overflow) : &own_spare;
  for (;;) {
    const unsigned in_before = s.avail_in;
    const std::size_t out_before = TotalOut(s);
    const int result = BZ2_bzDecompress(&s);
    if (result == BZ_STREAM_END) return TotalOut(s);
    if (result < 0) ThrowDecompress(result);
    if (TotalOut(s) > out.size()) return out.size() + 1;
    // A payload that ends before its end-of-stream mark stops moving.
    if (s.avail_in == in_before && TotalOut(s) == out_before) ThrowDecompress(result);
    if (s.avail_out == 0) {
      s.next_out = spare;
      s.avail_out = 1;
    }
  }
}

void BZip2Decompress(std::span<const std::byte> payload, std::int32_t expected_size, Bytes& out) {
  // One byte more than the block, so that a stream holding more hands back a real byte there.
  const auto size = static_cast<std::size_t>(expected_size);
  out.assign(size + 1, std::byte{0});
  out.resize(std::min(BZip2DecompressInto(payload, std::span<std::byte>(out.data(), size), &out[size]),
                      size + 1));
}

}  // namespace codecs
