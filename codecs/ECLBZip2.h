// codecs/ECLBZip2.h: the bzip2 adapter behind CompressBuffer and DecompressBuffer.
#pragma once

#include <span>
#include <stdexcept>

#include "codecs/codecs.h"

namespace codecs {

class EBZip2Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EBZCompressionError : public EBZip2Error {
 public:
  using EBZip2Error::EBZip2Error;
};
class EBZDecompressionError : public EBZip2Error {
 public:
  using EBZip2Error::EBZip2Error;
};

// Same buffer rules as ZlibCompress, with a standard bzip2 stream of `block_size_100k`.
// Throws EBZCompressionError ("error <code>") or std::bad_alloc.
void BZip2Compress(std::span<const std::byte> plain, int block_size_100k, Bytes& out);

// Same buffer rules as ZlibDecompressInto and ZlibDecompress. Throw EBZDecompressionError or
// std::bad_alloc.
std::size_t BZip2DecompressInto(std::span<const std::byte> payload, std::span<std::byte> out,
                                std::byte* overflow = nullptr);
void BZip2Decompress(std::span<const std::byte> payload, std::int32_t expected_size, Bytes& out);

}  // namespace codecs
