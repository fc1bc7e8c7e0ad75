/*
 * Converts a Header to its 104 stored bytes and back, refusing numbers that contradict each other
 * or the patch's length. Encoding writes each field at its fixed offset and seals the result with
 * a CRC-32; it checks nothing. Decoding settles identity and integrity first, then tests the sizes
 * in an order where earlier bounds make later arithmetic safe to do. Every refusal is a
 * PatchError, so a Header that is returned has passed all the checks here.
 */
#include "delta/header.h"

#include <zlib.h>

#include <string>

#include "delta/patch.h"

namespace delta {

namespace f = format;

// Pieces can be fed in turn, starting from 0, and give the CRC of their joined bytes; the maker
// chains the four streams and the side section this way. An empty piece must therefore leave the
// running value alone.
std::uint32_t Crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
  // zlib answers a null buffer with the CRC's start value, whatever `crc` was.
  if (bytes.empty()) return crc;
  // crc32_z takes a size_t length, where crc32 takes a 32-bit one that could cut a long span
  // short.
  return static_cast<std::uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
}

HeaderBytes EncodeHeader(const Header& header) noexcept {
  HeaderBytes out{};
  std::copy(f::kMagic.begin(), f::kMagic.end(), out.begin() + f::kMagicOffset);
  f::PutU16(&out[f::kVersionOffset], f::kVersion);
  f::PutU16(&out[f::kFlagsOffset], header.flags);
  f::PutU64(&out[f::kOldSizeOffset], header.old_size);
  f::PutU64(&out[f::kNewSizeOffset], header.new_size);
  f::PutU64(&out[f::kControlCountOffset], header.control_count);
  f::PutU64(&out[f::kControlPlainOffset], header.control_plain);
  f::PutU64(&out[f::kRunsPlainOffset], header.runs_plain);
  f::PutU64(&out[f::kDiffPlainOffset], header.diff_plain);
  f::PutU64(&out[f::kExtraPlainOffset], header.extra_plain);
  f::PutU64(&out[f::kControlPackedOffset], header.control_packed);
  f::PutU64(&out[f::kRunsPackedOffset], header.runs_packed);
  f::PutU64(&out[f::kDiffPackedOffset], header.diff_packed);
  f::PutU64(&out[f::kExtraPackedOffset], header.extra_packed);
  f::PutU32(&out[f::kBodyCrcOffset], header.body_crc);
  // Has to come last: it covers bytes 0 to 99, so a field written after it would make the checksum
  // wrong. side_size is not written, since the decoder works it out.
  f::PutU32(&out[f::kHeaderCrcOffset], Crc32(0, std::span(out).first(f::kHeaderCrcOffset)));
  return out;
}

namespace {

// Callers build `what` before the call even when `ok` holds, so a message may only use values that
// can be computed from numbers not yet checked.
void Require(bool ok, const std::string& what) {
  if (!ok) throw PatchError("Damaged patch: " + what);
}

// Compares emptiness only: 0 and 0 pass, 500 unpacked bytes with 0 packed do not.
void CheckStream(const char* name, std::uint64_t plain, std::uint64_t packed) {
  // Only an empty stream is stored as nothing; a frame holds at least a few bytes.
  Require((plain == 0) == (packed == 0),
          std::string("the ") + name + " stream's packed and unpacked sizes disagree (" +
              std::to_string(packed) + " and " + std::to_string(plain) + " bytes).");
}

}  // namespace

Header DecodeHeader(std::span<const std::uint8_t> bytes, std::uint64_t patch_size) {
  // The length tests come before the magic is compared, so a short `bytes` is never read past its
  // end. The one on `patch_size` also keeps the later subtraction of the header size from
  // wrapping.
  if (patch_size < f::kHeaderSize || bytes.size() < f::kHeaderSize ||
      !std::equal(f::kMagic.begin(), f::kMagic.end(), bytes.begin()))
    throw PatchError("Not a patch: the file does not begin with a patch header.");
  const std::uint8_t* p = bytes.data();
  // Tested before the version and flags, so a flipped bit in those is reported as damage and not
  // as an unsupported patch.
  if (f::GetU32(p + f::kHeaderCrcOffset) != Crc32(0, bytes.first(f::kHeaderCrcOffset)))
    throw PatchError("Damaged patch: the header's checksum does not match.");
  const std::uint16_t version = f::GetU16(p + f::kVersionOffset);
  if (version != f::kVersion)
    throw PatchError("Unsupported patch: format version " + std::to_string(version) +
                     " (this program reads version " + std::to_string(f::kVersion) + ").");
  Header h;
  h.flags = f::GetU16(p + f::kFlagsOffset);
  // Refuses any bit but the known one: 0 and 1 pass, 2 and 3 do not.
  if ((h.flags & ~f::kFlagProjectedOld) != 0)
    throw PatchError("Unsupported patch: flags " + std::to_string(h.flags) +
                     " (this program reads 0 and " + std::to_string(f::kFlagProjectedOld) + ").");

  h.old_size = f::GetU64(p + f::kOldSizeOffset);
  h.new_size = f::GetU64(p + f::kNewSizeOffset);
  h.control_count = f::GetU64(p + f::kControlCountOffset);
  h.control_plain = f::GetU64(p + f::kControlPlainOffset);
  h.runs_plain = f::GetU64(p + f::kRunsPlainOffset);
  h.diff_plain = f::GetU64(p + f::kDiffPlainOffset);
  h.extra_plain = f::GetU64(p + f::kExtraPlainOffset);
  h.control_packed = f::GetU64(p + f::kControlPackedOffset);
  h.runs_packed = f::GetU64(p + f::kRunsPackedOffset);
  h.diff_packed = f::GetU64(p + f::kDiffPackedOffset);
  h.extra_packed = f::GetU64(p + f::kExtraPackedOffset);
  // Only carried along: the streams it covers are not at hand here.
  h.body_crc = f::GetU32(p + f::kBodyCrcOffset);

  // The bounds form a chain: new_size limits extra_plain, which keeps differences() from wrapping
  // below zero, and that limits diff_plain and then runs_plain. With new_size 1000 and extra_plain
  // 300, at most 700 diff bytes and 3500 runs bytes pass.
  Require(h.old_size <= kMaxFileSize && h.new_size <= kMaxFileSize,
          "a file size in the header is larger than a patch can be made for.");
  // Each bound below keeps the sums after it from overflowing.
  Require(h.extra_plain <= h.new_size && h.diff_plain <= h.differences(),
          "the diff and extra streams hold more bytes than the new file has.");
  // Every entry but a leading pure seek moves the output on.
  Require(h.control_count <= h.new_size + 1, "more control entries than the new file can use.");
  // Ten entries of three varints each need 30 to 150 bytes; no entries need exactly none.
  Require(h.control_plain >= h.control_count * f::kMinControlSize &&
              h.control_plain <= h.control_count * f::kMaxControlSize,
          "the control stream's size does not fit its number of entries.");
  // One varint of 1 to 5 bytes per diff byte.
  Require(h.runs_plain >= h.diff_plain && h.runs_plain <= h.diff_plain * f::kMaxVarintSize,
          "the runs stream's size does not fit the diff stream's.");
  CheckStream("control", h.control_plain, h.control_packed);
  CheckStream("runs", h.runs_plain, h.runs_packed);
  CheckStream("diff", h.diff_plain, h.diff_packed);
  CheckStream("extra", h.extra_plain, h.extra_packed);
  // The packed sizes have no upper bound yet, so they are taken off one by one; adding them up
  // first could wrap round to a plausible total.
  std::uint64_t rest = patch_size - f::kHeaderSize;
  bool fits = true;
  for (const std::uint64_t packed : {h.control_packed, h.runs_packed, h.diff_packed}) {
    // Once one part does not fit, `fits` stays false and `rest` is left as it is.
    fits = fits && packed <= rest;
    if (fits) rest -= packed;
  }
  const bool projected = (h.flags & f::kFlagProjectedOld) != 0;
  // What remains after the extra stream is the side section. With 100 bytes left and 60 of extra,
  // side_size is 40: accepted for a projected patch (28 to 1540), refused for a plain one, which
  // must end with its extra stream.
  if (fits && h.extra_packed <= rest) h.side_size = rest - h.extra_packed;
  Require(fits && h.extra_packed <= rest &&
              (projected ? h.side_size >= f::kMinSideSize && h.side_size <= f::kMaxSideSize
                         : h.side_size == 0),
          "the patch is " + std::to_string(patch_size) +
              " bytes long, but its header gives its parts " +
              std::to_string(f::kHeaderSize + h.control_packed + h.runs_packed + h.diff_packed +
                             h.extra_packed) +
              (projected ? " bytes and a side section of " + std::to_string(f::kMinSideSize) +
                               " to " + std::to_string(f::kMaxSideSize)
                         : std::string()) +
              " bytes.");
  // The applier holds the map of a projected patch's entries whole.
  Require(!projected || h.control_count <= f::kMaxProjectedEntries,
          "a projected patch with more than " + std::to_string(f::kMaxProjectedEntries) +
              " control entries.");
  return h;
}

}  // namespace delta
