// codecs/internal/ppm_coder.h: the PPM block codec, as CompressBuffer and DecompressBuffer
// call it.
#pragma once

#ifndef AUTOUPDATER_CODECS_INTERNAL
#error "codecs/internal/ppm_coder.h belongs to codecs/; include its door header instead"
#endif

#include <cstddef>
#include <cstdint>

namespace codecs {

// Codes `n` bytes at `src` with a model of order `max_order` (2 to 16) and `megabytes` MiB of
// model memory (1 to 256). Writes the descriptor word and the range-coded data to `dst` and
// returns the payload length, or 0 when the model memory cannot be had or the payload would not
// fit into `capacity` bytes. Never writes past dst + capacity. Never throws. The model memory is
// taken at the start of the call and given back before it returns; the same input always gives
// the same payload.
std::int32_t PpmEncodeBuffer(const std::byte* src, std::int32_t n, std::byte* dst,
                             std::int32_t capacity, int max_order, int megabytes) noexcept;

// Decodes a payload of `n` bytes (descriptor word first) into `dst`; returns the number of bytes
// decoded, or 0 for a rejected descriptor word, model memory that cannot be had, or data that
// decodes to more than `capacity` bytes. Reads nothing past src + n and writes nothing past
// dst + capacity; bytes decoded before a failure stay in `dst`. Never throws. Damaged data is
// not detected as such: it decodes to other bytes (or fails on the capacity), so callers check
// the size and the block checksum. Decoding stops at the coded end marker; bytes after it are
// ignored.
std::int32_t PpmDecodeBuffer(const std::byte* src, std::int32_t n, std::byte* dst,
                             std::int32_t capacity) noexcept;

}  // namespace codecs
