// The projected old file (delta/projection.h) on old files, side sections and control entries
// from anywhere: the applier projects the user's old file with whatever a patch's side section
// and entries say.
//
// Input: byte 0 = the piece size for the second read (1 + 61 × byte), and for that read the
// most code fields recorded while walking the code (the byte itself); bytes 1-2 = size of the
// old file, then the old file; 2 bytes = size of the side section, then the side section; the
// rest = control entries of 12 bytes (add, copy, seek as little-endian 32-bit numbers), at most
// kMaxEntries. The new file is taken to be kNewSize bytes. The seeds are programs made by
// support::MakeElfProgram, so that mutations work on real tables and code.
//
// Besides the sanitizers' checks: a side section that decodes has its segments inside the new
// file; the projection read in pieces, most of its code decoded again from checkpoints, equals
// it read whole with every field of its code recorded; and it differs from the old file only
// inside executable sections, the tables of addresses and (jump tables) the segments.
#include <string>
#include <vector>

#include "delta/format.h"
#include "delta/projection.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace f = delta::format;
namespace p = delta::projection;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kNewSize = 1 << 24;
constexpr std::size_t kMaxEntries = 4096;

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void Run(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t piece_byte = input.Byte();
  const std::size_t piece = 1 + std::size_t{piece_byte} * 61;
  const std::span<const std::uint8_t> old_bytes = AsBytes(input.Take(input.U16()));
  const std::span<const std::uint8_t> side = AsBytes(input.Take(input.U16()));
  const std::span<const std::uint8_t> rest = AsBytes(input.RestText());
  std::vector<f::ControlEntry> entries;
  for (std::size_t at = 0; at + 12 <= rest.size() && entries.size() < kMaxEntries; at += 12)
    entries.push_back({f::GetU32(&rest[at]), f::GetU32(&rest[at + 4]), f::GetI32(&rest[at + 8])});

  delta::MemorySource old_source(old_bytes);
  // Either reader, as the input's first byte says, so that both formats' tables are fuzzed.
  const std::uint16_t transform =
      old_bytes.size() > 0 && old_bytes[0] == 'M' ? f::kTransformPeX86_64 : f::kTransformElfX86_64;
  std::optional<p::Layout> layout = p::ReadLayout(old_source, transform);
  if (!layout) layout.emplace();
  for (const std::uint32_t pointer : layout->pointers)
    fuzz::Check(std::uint64_t{pointer} + 8 <= old_bytes.size(), "a pointer outside the old file");
  for (const p::CodeSection& c : layout->code)
    fuzz::Check(c.offset <= old_bytes.size() && c.size <= old_bytes.size() - c.offset,
                "a code section outside the old file");
  for (const p::Table& t : layout->tables)
    fuzz::Check(t.offset <= old_bytes.size() && t.size <= old_bytes.size() - t.offset,
                "a table outside the old file");
  std::optional<std::vector<p::Segment>> new_segments = p::DecodeSide(side, kNewSize, transform);
  if (new_segments) {
    for (const p::Segment& s : *new_segments)
      fuzz::Check(s.offset <= kNewSize && s.file_size <= kNewSize - s.offset,
                  "a side section segment outside the new file");
  } else {
    new_segments = layout->segments;  // still exercise the mapping
  }

  const p::OffsetMap map = p::MapOfEntries(entries, old_bytes.size(), kNewSize);
  Bytes whole(old_bytes.size()), pieces(old_bytes.size());
  {
    p::ProjectedSource projected(old_source, *layout, map, *new_segments);
    projected.ReadAt(0, whole);
  }
  {
    p::ProjectedSource projected(old_source, *layout, map, *new_segments, piece_byte);
    for (std::size_t at = 0; at < pieces.size(); at += piece)
      projected.ReadAt(at, std::span(pieces).subspan(at, std::min(piece, pieces.size() - at)));
  }
  fuzz::Check(whole == pieces, "the projection read in pieces differs from it read whole");
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i] == old_bytes[i]) continue;
    bool known = false;
    for (const p::CodeSection& c : layout->code)
      known = known || (i >= c.offset && i - c.offset < c.size);
    for (const p::Table& t : layout->tables)
      known = known || (i >= t.offset && i - t.offset < t.size);
    // Jump tables lie in the file part of a segment.
    for (const p::Segment& s : layout->segments)
      known = known || (i >= s.offset && i - s.offset < s.file_size);
    fuzz::Check(known, "the projection changed a byte outside the code, tables and segments");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(data, size);
  return 0;
}
