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

// Inflates a zlib-wrapped stream. `out` starts at `expected_size` bytes and grows one step
// (the payload length raised to a multiple of 256) at a time; on return it holds exactly the
// decoded bytes. Decoding stops early, without an error, once more than `expected_size` bytes
// have come out, so `out` never grows past `expected_size` plus one step. On a throw
// (EDecompressionError, std::bad_alloc) `out` keeps whatever had been allocated: decoded bytes
// first, zeros after them.
void ZlibDecompress(std::span<const std::byte> payload, std::int32_t expected_size, Bytes& out);

}  // namespace codecs
