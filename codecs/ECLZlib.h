// codecs/ECLZlib.h: the zlib adapter behind CompressBuffer and DecompressBuffer.
#pragma once

#include <span>
#include <stdexcept>

#include "codecs/codecs.h"

namespace codecs {

class EZlibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ECompressionError : public EZlibError {
 public:
  using EZlibError::EZlibError;
};
class EDecompressionError : public EZlibError {
 public:
  using EZlibError::EZlibError;
};

// Compresses into a zlib-wrapped deflate stream at `deflate_level` (window 15, memory level 8,
// default strategy). `out` starts at the size estimate and grows 256 bytes at a time; on return
// it holds exactly the stream. Throws ECompressionError (or std::bad_alloc).
void ZlibCompress(std::span<const std::byte> plain, int deflate_level, Bytes& out);

// Inflates a zlib-wrapped stream straight into `out` and returns the number of bytes decoded,
// or out.size() + 1 when the stream holds more than `out` can take (decoding stops one byte
// past it, so a bomb costs nothing; that byte goes to `overflow` when given). On a throw
// (EDecompressionError, std::bad_alloc) the bytes decoded so far are at the start of `out`.
std::size_t ZlibDecompressInto(std::span<const std::byte> payload, std::span<std::byte> out,
                               std::byte* overflow = nullptr);

// The same into a buffer of its own: `out` is `expected_size` + 1 bytes, zeros after what was
// decoded, and on return holds exactly the decoded bytes, at most `expected_size` + 1 of them
// (more means the stream holds more than the block). On a throw `out` keeps the whole buffer.
void ZlibDecompress(std::span<const std::byte> payload, std::int32_t expected_size, Bytes& out);

}  // namespace codecs
