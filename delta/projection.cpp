// The projection walks each executable section from its start with the x86 length decoder,
// stepping one byte on where it fails (jump tables and padding inside code). Rewriting a field
// needs four guesses to succeed: the old target's file offset (through the old segments), the
// new places of the field and of the target (through the control entries' map), and their new
// addresses (through the new segments). If one fails, or the new distance does not fit in 32
// bits, the field stays as it is.
#include "delta/projection.h"

#include <algorithm>

#include "delta/x86_decoder.h"

namespace delta::projection {
namespace {

namespace f = format;

// ELF64 layouts: the file header, a program header and a section header.
constexpr std::size_t kElfHeaderSize = 64;
constexpr std::size_t kProgramEntrySize = 56;
constexpr std::size_t kSectionEntrySize = 64;
constexpr std::uint16_t kMachineX86_64 = 62;
constexpr std::uint32_t kLoadSegment = 1;       // PT_LOAD
constexpr std::uint32_t kProgramBits = 1;       // SHT_PROGBITS
constexpr std::uint64_t kExecutableFlag = 0x4;  // SHF_EXECINSTR

// Code read at a time while placing the checkpoints.
constexpr std::uint64_t kWalkChunk = 256 * 1024;

// [offset, offset + size) lies inside a file of `file_size` bytes.
bool Inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

}  // namespace

std::optional<ElfLayout> ReadElfLayout(Source& file) {
  const std::uint64_t file_size = file.Size();
  if (file_size < kElfHeaderSize) return std::nullopt;
  std::uint8_t h[kElfHeaderSize];
  file.ReadAt(0, h);
  if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[4] != 2 /* 64-bit */ ||
      h[5] != 1 /* little-endian */ || f::GetU16(h + 18) != kMachineX86_64)
    return std::nullopt;
  const std::uint64_t program_at = f::GetU64(h + 32), section_at = f::GetU64(h + 40);
  const std::uint16_t program_entry = f::GetU16(h + 54), program_count = f::GetU16(h + 56);
  const std::uint16_t section_entry = f::GetU16(h + 58), section_count = f::GetU16(h + 60);
  if (program_entry != kProgramEntrySize ||
      !Inside(program_at, std::uint64_t{program_count} * kProgramEntrySize, file_size))
    return std::nullopt;

  ElfLayout layout;
  for (std::uint16_t i = 0; i < program_count && layout.segments.size() < f::kMaxSegments; ++i) {
    std::uint8_t p[kProgramEntrySize];
    file.ReadAt(program_at + std::uint64_t{i} * kProgramEntrySize, p);
    if (f::GetU32(p) != kLoadSegment) continue;
    Segment s{f::GetU64(p + 8), f::GetU64(p + 16), f::GetU64(p + 32), f::GetU64(p + 40)};
    s.memory_size = std::max(s.memory_size, s.file_size);
    if (!Inside(s.offset, s.file_size, file_size) || s.address + s.memory_size < s.address)
      continue;
    layout.segments.push_back(s);
  }

  // Without a usable section table the file still has segments (the maker needs only those of
  // the new file), but no code is known.
  if (section_entry == kSectionEntrySize &&
      Inside(section_at, std::uint64_t{section_count} * kSectionEntrySize, file_size)) {
    for (std::uint16_t i = 0; i < section_count && layout.code.size() < kMaxCodeSections; ++i) {
      std::uint8_t s[kSectionEntrySize];
      file.ReadAt(section_at + std::uint64_t{i} * kSectionEntrySize, s);
      if (f::GetU32(s + 4) != kProgramBits || (f::GetU64(s + 8) & kExecutableFlag) == 0) continue;
      const CodeSection c{f::GetU64(s + 24), f::GetU64(s + 16), f::GetU64(s + 32)};
      if (c.size == 0 || !Inside(c.offset, c.size, file_size) || c.address + c.size < c.address)
        continue;
      layout.code.push_back(c);
    }
  }
  return layout;
}

void OffsetMap::Add(std::uint64_t old_offset, std::uint64_t new_offset, std::uint64_t size) {
  // Files are below 2^31 bytes, so every offset fits; the caller has checked the ranges.
  if (size > 0)
    blocks_.push_back({static_cast<std::uint32_t>(old_offset),
                       static_cast<std::uint32_t>(new_offset), static_cast<std::uint32_t>(size)});
}

void OffsetMap::Finish() {
  // A total order, so that maker and applier keep the same bytes of overlapping blocks.
  std::sort(blocks_.begin(), blocks_.end(), [](const Block& a, const Block& b) {
    if (a.old_offset != b.old_offset) return a.old_offset < b.old_offset;
    if (a.size != b.size) return a.size > b.size;
    return a.new_offset < b.new_offset;
  });
  std::vector<Block> kept;
  std::uint64_t covered = 0;  // old bytes below this belong to a kept block
  for (Block b : blocks_) {
    const std::uint64_t end = std::uint64_t{b.old_offset} + b.size;
    if (end <= covered) continue;
    if (b.old_offset < covered) {
      Block& last = kept.back();
      last.size = b.old_offset - last.old_offset;
      if (last.size == 0) kept.pop_back();
    }
    kept.push_back(b);
    covered = end;
  }
  blocks_ = std::move(kept);
}

std::optional<std::uint64_t> OffsetMap::NewOffset(std::uint64_t old_offset) const {
  auto after = std::upper_bound(
      blocks_.begin(), blocks_.end(), old_offset,
      [](std::uint64_t offset, const Block& b) { return offset < b.old_offset; });
  if (after == blocks_.begin()) return std::nullopt;
  const Block& b = *(after - 1);
  const std::int64_t shifted = static_cast<std::int64_t>(old_offset) +
                               (std::int64_t{b.new_offset} - std::int64_t{b.old_offset});
  if (shifted < 0) return std::nullopt;
  return static_cast<std::uint64_t>(shifted);
}

OffsetMap MapOfEntries(std::span<const format::ControlEntry> entries, std::uint64_t old_size,
                       std::uint64_t new_size) {
  OffsetMap map;
  std::uint64_t old_pos = 0, new_pos = 0;
  for (const format::ControlEntry& e : entries) {
    if (e.add > old_size - old_pos || e.add > new_size - new_pos) break;
    map.Add(old_pos, new_pos, e.add);
    new_pos += e.add;
    if (e.copy > new_size - new_pos) break;
    new_pos += e.copy;
    const std::int64_t next = static_cast<std::int64_t>(old_pos + e.add) + e.seek;
    if (next < 0 || static_cast<std::uint64_t>(next) > old_size) break;
    old_pos = static_cast<std::uint64_t>(next);
  }
  map.Finish();
  return map;
}

std::vector<std::uint8_t> EncodeSide(std::span<const Segment> new_segments) {
  const std::size_t count = std::min(new_segments.size(), f::kMaxSegments);
  std::vector<std::uint8_t> out(f::kSideSegmentsOffset + count * f::kSegmentEntrySize);
  f::PutU16(&out[f::kSideTransformOffset], f::kTransformElfX86_64);
  f::PutU16(&out[f::kSideSegmentCountOffset], static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* e = &out[f::kSideSegmentsOffset + i * f::kSegmentEntrySize];
    f::PutU64(e + f::kSegmentOffsetOffset, new_segments[i].offset);
    f::PutU64(e + f::kSegmentAddressOffset, new_segments[i].address);
    f::PutU64(e + f::kSegmentSizeOffset, new_segments[i].file_size);
  }
  return out;
}

std::optional<std::vector<Segment>> DecodeSide(std::span<const std::uint8_t> side,
                                               std::uint64_t new_size) {
  if (side.size() < f::kMinSideSize) return std::nullopt;
  if (f::GetU16(&side[f::kSideTransformOffset]) != f::kTransformElfX86_64) return std::nullopt;
  const std::size_t count = f::GetU16(&side[f::kSideSegmentCountOffset]);
  if (count == 0 || count > f::kMaxSegments ||
      side.size() != f::kSideSegmentsOffset + count * f::kSegmentEntrySize)
    return std::nullopt;
  std::vector<Segment> segments;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &side[f::kSideSegmentsOffset + i * f::kSegmentEntrySize];
    Segment s;
    s.offset = f::GetU64(e + f::kSegmentOffsetOffset);
    s.address = f::GetU64(e + f::kSegmentAddressOffset);
    s.file_size = s.memory_size = f::GetU64(e + f::kSegmentSizeOffset);
    if (!Inside(s.offset, s.file_size, new_size) || s.address + s.file_size < s.address)
      return std::nullopt;
    segments.push_back(s);
  }
  return segments;
}

ProjectedSource::ProjectedSource(Source& old, ElfLayout old_layout, OffsetMap map,
                                 std::vector<Segment> new_segments)
    : old_(old),
      old_segments_(std::move(old_layout.segments)),
      map_(std::move(map)),
      new_segments_(std::move(new_segments)) {
  for (const CodeSection& section : old_layout.code) {
    Code code{section, std::vector<std::uint32_t>(section.size / kCheckpointBytes + 1)};
    std::size_t next_checkpoint = 0;
    std::uint64_t pos = 0;  // within the section
    while (pos < section.size) {
      const std::uint64_t window_end =
          std::min(section.size, pos + kWalkChunk + x86::kMaxInstructionSize);
      buffer_.resize(static_cast<std::size_t>(window_end - pos));
      old_.ReadAt(section.offset + pos, buffer_);
      const std::uint64_t window_start = pos, stop = std::min(section.size, pos + kWalkChunk);
      while (pos < stop) {
        for (; next_checkpoint * kCheckpointBytes <= pos; ++next_checkpoint)
          code.checkpoints[next_checkpoint] = static_cast<std::uint32_t>(pos);
        x86::Instruction insn;
        const std::span<const std::uint8_t> at =
            std::span<const std::uint8_t>(buffer_).subspan(static_cast<std::size_t>(pos - window_start));
        pos += x86::Decode(at, insn) ? insn.length : 1;
      }
    }
    for (; next_checkpoint < code.checkpoints.size(); ++next_checkpoint)
      code.checkpoints[next_checkpoint] = static_cast<std::uint32_t>(pos);
    code_.push_back(std::move(code));
  }
  buffer_.clear();
  buffer_.shrink_to_fit();
}

std::optional<std::uint64_t> ProjectedSource::OldOffsetOf(std::uint64_t address,
                                                          std::uint64_t& beyond) const {
  for (const Segment& s : old_segments_) {
    const std::uint64_t into = address - s.address;
    if (address < s.address || into >= s.memory_size) continue;
    if (into < s.file_size) {
      beyond = 0;
      return s.offset + into;
    }
    // Zero-filled data (.bss) has no file bytes: it is taken to move with the segment's last
    // file byte.
    if (s.file_size == 0) return std::nullopt;
    beyond = into - (s.file_size - 1);
    return s.offset + s.file_size - 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ProjectedSource::NewAddressOf(std::uint64_t new_offset) const {
  for (const Segment& s : new_segments_)
    if (new_offset >= s.offset && new_offset - s.offset < s.file_size)
      return s.address + (new_offset - s.offset);
  return std::nullopt;
}

std::optional<std::int32_t> ProjectedSource::NewDistance(const CodeSection& section,
                                                         std::uint64_t field, std::uint64_t end,
                                                         std::int32_t distance) const {
  // Addresses wrap modulo 2^64 like the processor's.
  const std::uint64_t end_address = section.address + (end - section.offset);
  const std::uint64_t target = end_address + static_cast<std::uint64_t>(std::int64_t{distance});
  std::uint64_t beyond = 0;
  const std::optional<std::uint64_t> target_offset = OldOffsetOf(target, beyond);
  if (!target_offset) return std::nullopt;
  const std::optional<std::uint64_t> new_target_offset = map_.NewOffset(*target_offset);
  const std::optional<std::uint64_t> new_field_offset = map_.NewOffset(field);
  if (!new_target_offset || !new_field_offset) return std::nullopt;
  const std::optional<std::uint64_t> new_target = NewAddressOf(*new_target_offset);
  const std::optional<std::uint64_t> new_field = NewAddressOf(*new_field_offset);
  if (!new_target || !new_field) return std::nullopt;
  const auto new_distance =
      static_cast<std::int64_t>(*new_target + beyond - (*new_field + (end - field)));
  if (new_distance < INT32_MIN || new_distance > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(new_distance);
}

void ProjectedSource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  old_.ReadAt(offset, out);
  const std::uint64_t end = offset + out.size();
  for (Code& code : code_) {
    const CodeSection& s = code.section;
    if (end <= s.offset || offset >= s.offset + s.size) continue;
    // Instructions that start up to 15 bytes before the read can reach into it.
    const std::uint64_t from =
        offset > s.offset + x86::kMaxInstructionSize ? offset - s.offset - x86::kMaxInstructionSize
                                                     : 0;
    const std::uint64_t stop = std::min(s.size, end - s.offset);
    std::uint64_t pos = code.checkpoints[static_cast<std::size_t>(from / kCheckpointBytes)];
    if (code.resume > pos && code.resume <= from) pos = code.resume;
    if (pos >= stop) continue;
    const std::uint64_t window_start = pos;
    const std::uint64_t window_end = std::min(s.size, stop + x86::kMaxInstructionSize);
    buffer_.resize(static_cast<std::size_t>(window_end - window_start));
    old_.ReadAt(s.offset + window_start, buffer_);
    const std::span<const std::uint8_t> window(buffer_);
    while (pos < stop) {
      if (pos + x86::kMaxInstructionSize <= stop) code.resume = pos;
      x86::Instruction insn;
      if (!x86::Decode(window.subspan(static_cast<std::size_t>(pos - window_start)), insn)) {
        ++pos;
        continue;
      }
      const std::uint64_t field = s.offset + pos + insn.relative_at;
      const std::uint64_t insn_end = s.offset + pos + insn.length;
      pos += insn.length;
      if (insn.relative_at == 0 || field + 4 <= offset || field >= end) continue;
      const std::size_t in_window = static_cast<std::size_t>(field - s.offset - window_start);
      const std::int32_t distance = f::GetI32(&buffer_[in_window]);
      const std::optional<std::int32_t> projected = NewDistance(s, field, insn_end, distance);
      if (!projected) continue;
      std::uint8_t bytes[4];
      f::PutI32(bytes, *projected);
      for (std::uint64_t i = 0; i < 4; ++i)
        if (field + i >= offset && field + i < end) out[static_cast<std::size_t>(field + i - offset)] = bytes[i];
    }
  }
}

}  // namespace delta::projection
