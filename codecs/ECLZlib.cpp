#include "codecs/ECLZlib.h"

#include <zlib.h>

#include <algorithm>

#include "framing.h"

namespace codecs {
namespace {

// Owns one deflate stream; deflateEnd runs on every path once init has succeeded.
class Deflater {
 public:
  explicit Deflater(int level) {
    if (deflateInit2(&stream_, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw ECompressionError("error");
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream* get() noexcept { return &stream_; }

 private:
  z_stream stream_{};
};

// Owns one inflate stream; inflateEnd runs on every path once init has succeeded.
class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&stream_, 15) != Z_OK) throw EDecompressionError("error");
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream* get() noexcept { return &stream_; }

 private:
  z_stream stream_{};
};

Bytef* At(Bytes& buffer, std::size_t offset) noexcept {
  return reinterpret_cast<Bytef*>(buffer.data() + offset);
}

}  // namespace

void ZlibCompress(std::span<const std::byte> plain, int deflate_level, Bytes& out) {
  out.assign(CompressCapacity(plain.size()), std::byte{0});
  Deflater deflater(deflate_level);
  z_stream& z = *deflater.get();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = At(out, 0);
  z.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    const int result = deflate(&z, Z_FINISH);
    if (result == Z_STREAM_END) break;
    if (result < 0) throw ECompressionError("error");
    // Out of room: offer exactly 256 more bytes at the end of what is written.
    out.resize(out.size() + kGrowStep);
    z.next_out = At(out, z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
  }
  out.resize(z.total_out);
}

std::size_t ZlibDecompressInto(std::span<const std::byte> payload, std::span<std::byte> out,
                               std::byte* overflow) {
  Inflater inflater;
  z_stream& z = *inflater.get();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(payload.data()));
  z.avail_in = static_cast<uInt>(payload.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Once `out` is full, one more byte of room tells a stream that ends exactly there from one
  // that holds more than the block can (a few hundred bytes of payload can inflate to
  // gigabytes, so nothing past that byte is decoded).
  Bytef own_spare = 0;
  Bytef* spare = overflow ? reinterpret_cast<Bytef*>(overflow) : &own_spare;
  for (;;) {
    const uInt in_before = z.avail_in;
    const uLong out_before = z.total_out;
    const int result = inflate(&z, Z_NO_FLUSH);
    if (result == Z_STREAM_END) return z.total_out;
    if (result < 0) throw EDecompressionError("error");
    if (z.total_out > out.size()) return out.size() + 1;
    // A stream that stops moving (cut short, or asking for a preset dictionary).
    if (z.avail_in == in_before && z.total_out == out_before) throw EDecompressionError("error");
    if (z.avail_out == 0) {
      z.next_out = spare;
      z.avail_out = 1;
    }
  }
}

void ZlibDecompress(std::span<const std::byte> payload, std::int32_t expected_size, Bytes& out) {
  // One byte more than the block, so that a stream holding more hands back a real byte there.
  const auto size = static_cast<std::size_t>(expected_size);
  out.assign(size + 1, std::byte{0});
  out.resize(std::min(ZlibDecompressInto(payload, std::span<std::byte>(out.data(), size), &out[size]),
                      size + 1));
}

}  // namespace codecs
