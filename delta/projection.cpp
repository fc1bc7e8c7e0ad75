// The projection walks each executable section from its start with the x86 length decoder,
// stepping one byte on where it fails (jump tables and padding inside code), then the tables of
// addresses: symbol values, relocations, the unwind tables (.eh_frame_hdr, .eh_frame), and the
// jump tables that RIP-relative lea instructions point at.
// Rewriting a field needs every guess to succeed: the old target's file offset (through the old
// segments), the new places of the field and of the target (through the control entries' map),
// and their new addresses (through the new segments). If one fails, or the new value does not
// fit its field, the field stays as it is.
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
constexpr std::uint32_t kLoadSegment = 1;                 // PT_LOAD
constexpr std::uint32_t kFrameIndexSegment = 0x6474E550;  // PT_GNU_EH_FRAME
constexpr std::uint32_t kProgramBits = 1;                 // SHT_PROGBITS
constexpr std::uint32_t kSymbolTable = 2;                 // SHT_SYMTAB
constexpr std::uint32_t kRelocationTable = 4;             // SHT_RELA
constexpr std::uint32_t kDynamicSymbolTable = 11;         // SHT_DYNSYM
constexpr std::uint32_t kUnwindSection = 0x70000001;      // SHT_X86_64_UNWIND
constexpr std::uint64_t kExecutableFlag = 0x4;            // SHF_EXECINSTR
// Symbols and relocations are 24-byte entries.
constexpr std::uint64_t kEntrySize = 24;
constexpr std::uint16_t kFirstReservedSection = 0xFF00;    // SHN_LORESERVE: ABS, COMMON, ...
constexpr std::uint32_t kRelativeRelocation = 8;           // R_X86_64_RELATIVE
constexpr std::uint32_t kIndirectRelativeRelocation = 37;  // R_X86_64_IRELATIVE
// The one .eh_frame_hdr layout compilers write: version 1, frame pointer pc-relative sdata4,
// count udata4, table data-relative sdata4.
constexpr std::uint8_t kFrameIndexHeader[4] = {1, 0x1B, 0x03, 0x3B};
constexpr std::uint64_t kFrameIndexTableAt = 12;
// FDE initial locations are read only in this encoding (pc-relative sdata4), the one compilers
// use for x86-64.
constexpr std::uint8_t kPcRelativeSigned4 = 0x1B;
// Bytes of a CIE read to find its pointer encoding.
constexpr std::size_t kMaxCieBytes = 64;
// A frame record's header: length, CIE id or pointer, and (FDE) the initial location.
constexpr std::size_t kFrameHeaderSize = 12;
// Jump tables: lea targets looked at, entries read per table and in all, and the fewest entries
// that make a table (a lone distance into the code is as likely a string's bytes).
constexpr std::size_t kMaxJumpTableCandidates = 1 << 16;
constexpr std::uint64_t kMaxJumpTableEntries = 4096;
constexpr std::uint64_t kMaxJumpTableEntriesRead = 1 << 20;
constexpr std::uint64_t kMinJumpTableEntries = 2;

// PE32+: the DOS header's pointer to the PE header, the PE signature with the COFF header and
// the optional header's fields up to its directories, a section header, the directories used,
// and an import descriptor.
constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kPeOffsetField = 0x3C;
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::uint64_t kOptionalDirectoryCountAt = 108;
constexpr std::uint64_t kOptionalDirectoriesAt = 112;
constexpr std::size_t kPeHeadersSize = 4 + kCoffHeaderSize + kOptionalDirectoriesAt;
constexpr std::size_t kPeSectionSize = 40;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kSectionExecutable = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE
constexpr std::uint64_t kImportDirectory = 1;
constexpr std::uint64_t kExceptionDirectory = 3;
constexpr std::uint64_t kBaseRelocationDirectory = 5;
constexpr std::size_t kImportDescriptorSize = 20;
constexpr std::size_t kRuntimeFunctionSize = 12;
constexpr std::uint64_t kMaxThunks = 1 << 16;
constexpr std::uint16_t kAbsoluteAddress64 = 10;  // IMAGE_REL_BASED_DIR64

// A relative field's bytes, and the bits that record how far its instruction's end lies past its
// end (0 to 10 bytes: at most 15 bytes an instruction, and the field never its first byte).
constexpr std::uint64_t kFieldBytes = 4;
constexpr unsigned kFieldToEndBits = 4;
static_assert(ProjectedSource::kCheckpointBytes << kFieldToEndBits <= 0x10000,
              "a recorded field's offset in its block and its distance to the end fit 16 bits");

// Fields a code section's record makes room for before the first (128 KiB).
constexpr std::uint64_t kFieldsReservedAtOnce = 1 << 16;

// Code and frames read at a time.
constexpr std::uint64_t kWalkChunk = 64 * 1024;

// [offset, offset + size) lies inside a file of `file_size` bytes.
bool Inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// Walks a region of `file` from `pos` while pos < stop: `step` gets the bytes from pos (at
// least `lookahead` of them, or all up to the region's end) and returns the next position, or
// nullopt to end the walk. Returns where the walk stopped: at or past `stop`, or `size` when
// `step` ended it. `chunk` bytes are read at a time.
template <typename Step>
std::uint64_t Walk(Source& file, std::uint64_t region_offset, std::uint64_t size, std::uint64_t pos,
                   std::uint64_t stop, std::uint64_t lookahead, std::uint64_t chunk,
                   std::vector<std::uint8_t>& buffer, const Step& step) {
  std::uint64_t window_start = 0, window_end = 0;
  while (pos < stop) {
    if (pos < window_start || pos >= window_end ||
        (pos + lookahead > window_end && window_end < size)) {
      window_start = pos;
      window_end = std::min(size, pos + std::max(chunk, lookahead));
      buffer.resize(static_cast<std::size_t>(window_end - window_start));
      file.ReadAt(region_offset + window_start, buffer);
    }
    const std::optional<std::uint64_t> next = step(
        std::span<const std::uint8_t>(buffer).subspan(static_cast<std::size_t>(pos - window_start)),
        pos);
    if (!next) return size;
    pos = *next;
  }
  return pos;
}

// The next frame record after the one at `pos` in a frame table of `size` bytes, from its
// header bytes `at`; nullopt at the terminator, at a 64-bit record (not written for x86-64
// libraries), or when the record does not fit.
std::optional<std::uint64_t> NextFrame(std::span<const std::uint8_t> at, std::uint64_t pos,
                                       std::uint64_t size) {
  if (at.size() < 8) return std::nullopt;
  const std::uint32_t length = f::GetU32(at.data());
  if (length < 4 || length == UINT32_MAX) return std::nullopt;
  const std::uint64_t next = pos + 4 + length;
  if (next > size) return std::nullopt;
  return next;
}

// Places a checkpoint at each multiple of kCheckpointBytes up to `pos`, the position the walk
// reached, as the first start at or after it.
void PlaceCheckpoints(std::vector<std::uint32_t>& checkpoints, std::size_t& next,
                      std::uint64_t pos) {
  for (; next < checkpoints.size() && next * ProjectedSource::kCheckpointBytes <= pos; ++next)
    checkpoints[next] = static_cast<std::uint32_t>(pos);
}

// After the walk: the checkpoints past its end are the end.
void FillCheckpoints(std::vector<std::uint32_t>& checkpoints, std::size_t next, std::uint64_t end) {
  for (; next < checkpoints.size(); ++next) checkpoints[next] = static_cast<std::uint32_t>(end);
}

}  // namespace

std::optional<Layout> ReadElfLayout(Source& file) {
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

  Layout layout;
  layout.transform = f::kTransformElfX86_64;
  std::optional<std::uint64_t> frames_address;
  for (std::uint16_t i = 0; i < program_count; ++i) {
    std::uint8_t p[kProgramEntrySize];
    file.ReadAt(program_at + std::uint64_t{i} * kProgramEntrySize, p);
    if (f::GetU32(p) == kFrameIndexSegment && layout.tables.empty()) {
      const Table index{TableKind::kFrameIndex, f::GetU64(p + 8), f::GetU64(p + 16),
                        f::GetU64(p + 32)};
      std::uint8_t head[8];
      if (index.size < kFrameIndexTableAt || !Inside(index.offset, index.size, file_size) ||
          index.address + index.size < index.address)
        continue;
      file.ReadAt(index.offset, head);
      if (!std::equal(head, head + 4, kFrameIndexHeader)) continue;
      layout.tables.push_back(index);
      frames_address =
          index.address + 4 + static_cast<std::uint64_t>(std::int64_t{f::GetI32(head + 4)});
      continue;
    }
    if (f::GetU32(p) != kLoadSegment || layout.segments.size() >= f::kMaxSegments) continue;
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
      const std::uint32_t type = f::GetU32(s + 4);
      const std::uint64_t flags = f::GetU64(s + 8), entry_size = f::GetU64(s + 56);
      const std::uint64_t offset = f::GetU64(s + 24), address = f::GetU64(s + 16),
                          size = f::GetU64(s + 32);
      if (size == 0 || !Inside(offset, size, file_size) || address + size < address) continue;
      if (type == kProgramBits && (flags & kExecutableFlag) != 0) {
        if (layout.code.size() < kMaxCodeSections) layout.code.push_back({offset, address, size});
        continue;
      }
      std::optional<TableKind> kind;
      if ((type == kSymbolTable || type == kDynamicSymbolTable) && entry_size == kEntrySize)
        kind = TableKind::kSymbols;
      else if (type == kRelocationTable && entry_size == kEntrySize)
        kind = TableKind::kRelocations;
      else if ((type == kProgramBits || type == kUnwindSection) && address == frames_address)
        kind = TableKind::kFrames;
      if (kind && layout.tables.size() < kMaxTables)
        layout.tables.push_back({*kind, offset, address, size});
    }
  }
  return layout;
}

std::optional<Layout> ReadPeLayout(Source& file) {
  const std::uint64_t file_size = file.Size();
  if (file_size < kDosHeaderSize) return std::nullopt;
  std::uint8_t dos[kDosHeaderSize];
  file.ReadAt(0, dos);
  if (dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const std::uint64_t pe_at = f::GetU32(dos + kPeOffsetField);
  std::uint8_t h[kPeHeadersSize];
  if (!Inside(pe_at, kPeHeadersSize, file_size)) return std::nullopt;
  file.ReadAt(pe_at, h);
  const std::uint8_t* coff = h + 4;
  const std::uint8_t* optional = coff + kCoffHeaderSize;
  if (h[0] != 'P' || h[1] != 'E' || h[2] != 0 || h[3] != 0 ||
      f::GetU16(coff) != kMachineAmd64 || f::GetU16(optional) != kPe32PlusMagic)
    return std::nullopt;
  const std::uint16_t section_count = f::GetU16(coff + 2);
  const std::uint64_t optional_size = f::GetU16(coff + 16);
  const std::uint64_t section_at = pe_at + 4 + kCoffHeaderSize + optional_size;
  if (optional_size < kOptionalDirectoriesAt ||
      !Inside(section_at, std::uint64_t{section_count} * kPeSectionSize, file_size))
    return std::nullopt;

  Layout layout;
  layout.transform = f::kTransformPeX86_64;
  layout.image_base = f::GetU64(optional + 24);
  for (std::uint16_t i = 0; i < section_count && layout.segments.size() < f::kMaxSegments; ++i) {
    std::uint8_t s[kPeSectionSize];
    file.ReadAt(section_at + std::uint64_t{i} * kPeSectionSize, s);
    const std::uint64_t virtual_size = f::GetU32(s + 8), address = f::GetU32(s + 12);
    const std::uint64_t raw_size = f::GetU32(s + 16), offset = f::GetU32(s + 20);
    const std::uint32_t characteristics = f::GetU32(s + 36);
    // Bytes past the section's virtual size are the file's padding, not loaded.
    const std::uint64_t loaded = virtual_size == 0 ? raw_size : std::min(raw_size, virtual_size);
    if (loaded == 0 || offset == 0 || !Inside(offset, loaded, file_size)) continue;
    layout.segments.push_back({offset, address, loaded, std::max(virtual_size, loaded)});
    if ((characteristics & kSectionExecutable) != 0 && layout.code.size() < kMaxCodeSections)
      layout.code.push_back({offset, address, loaded});
  }

  // A directory: its file offset, through the sections, when it lies whole inside one.
  const auto place = [&](std::uint64_t rva, std::uint64_t size) -> std::optional<std::uint64_t> {
    for (const Segment& s : layout.segments)
      if (rva >= s.address && rva - s.address < s.file_size && size <= s.file_size - (rva - s.address))
        return s.offset + (rva - s.address);
    return std::nullopt;
  };
  const std::uint64_t directory_count =
      std::min<std::uint64_t>(f::GetU32(optional + kOptionalDirectoryCountAt),
                              (optional_size - kOptionalDirectoriesAt) / 8);
  const auto directory = [&](std::uint64_t index) -> std::optional<Table> {
    if (index >= directory_count) return std::nullopt;
    std::uint8_t d[8];
    file.ReadAt(pe_at + 4 + kCoffHeaderSize + kOptionalDirectoriesAt + index * 8, d);
    const std::uint64_t rva = f::GetU32(d), size = f::GetU32(d + 4);
    const std::optional<std::uint64_t> offset = place(rva, size);
    if (size == 0 || !offset) return std::nullopt;
    return Table{TableKind::kRuntimeFunctions, *offset, rva, size};
  };

  if (std::optional<Table> exceptions = directory(kExceptionDirectory))
    layout.tables.push_back(*exceptions);
  if (std::optional<Table> imports = directory(kImportDirectory)) {
    imports->kind = TableKind::kImports;
    layout.tables.push_back(*imports);
    // Each DLL's two thunk tables, up to their terminating zero entry.
    const std::uint64_t count = imports->size / kImportDescriptorSize;
    for (std::uint64_t i = 0; i < count && layout.tables.size() < kMaxTables; ++i) {
      std::uint8_t d[kImportDescriptorSize];
      file.ReadAt(imports->offset + i * kImportDescriptorSize, d);
      if (std::all_of(d, d + kImportDescriptorSize, [](std::uint8_t b) { return b == 0; })) break;
      for (const std::uint64_t rva : {std::uint64_t{f::GetU32(d)}, std::uint64_t{f::GetU32(d + 16)}}) {
        const std::optional<std::uint64_t> offset = place(rva, 8);
        if (rva == 0 || !offset || layout.tables.size() >= kMaxTables) continue;
        std::uint64_t entries = 0;
        std::uint8_t thunk[8];
        do {
          file.ReadAt(*offset + entries * 8, thunk);
          ++entries;
        } while (f::GetU64(thunk) != 0 && entries < kMaxThunks &&
                 place(rva + entries * 8, 8) == *offset + entries * 8);
        layout.tables.push_back({TableKind::kThunks, *offset, rva, entries * 8});
      }
    }
  }
  if (std::optional<Table> relocations = directory(kBaseRelocationDirectory)) {
    // Blocks of a page's address and size, then 16-bit entries: type in the top four bits,
    // offset into the page below. Only 64-bit absolute addresses (type 10) are of use here.
    std::uint64_t at = 0;
    std::vector<std::uint8_t> block;
    while (at + 8 <= relocations->size && layout.pointers.size() < kMaxPointers) {
      std::uint8_t head[8];
      file.ReadAt(relocations->offset + at, head);
      const std::uint64_t page = f::GetU32(head), size = f::GetU32(head + 4);
      if (size < 8 || size > relocations->size - at) break;
      block.resize(static_cast<std::size_t>(size - 8));
      file.ReadAt(relocations->offset + at + 8, block);
      for (std::size_t e = 0; e + 2 <= block.size() && layout.pointers.size() < kMaxPointers;
           e += 2) {
        const std::uint16_t entry = f::GetU16(&block[e]);
        if ((entry >> 12) != kAbsoluteAddress64) continue;
        if (const std::optional<std::uint64_t> offset = place(page + (entry & 0x0FFFu), 8))
          layout.pointers.push_back(static_cast<std::uint32_t>(*offset));
      }
      at += size;
    }
    std::sort(layout.pointers.begin(), layout.pointers.end());
    layout.pointers.erase(std::unique(layout.pointers.begin(), layout.pointers.end()),
                          layout.pointers.end());
  }
  return layout;
}

std::optional<Layout> ReadLayout(Source& file, std::uint16_t transform) {
  if (transform == f::kTransformElfX86_64) return ReadElfLayout(file);
  if (transform == f::kTransformPeX86_64) return ReadPeLayout(file);
  return std::nullopt;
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
  blocks_ = {};
  starts_.clear();
  shifts_.clear();
  starts_.reserve(kept.size());
  shifts_.reserve(kept.size());
  for (const Block& b : kept) {
    starts_.push_back(b.old_offset);
    // Both offsets are below 2^31, so the difference fits.
    shifts_.push_back(static_cast<std::int32_t>(std::int64_t{b.new_offset} - b.old_offset));
  }
}

std::optional<std::uint64_t> OffsetMap::NewOffset(std::uint64_t old_offset,
                                                  std::size_t& hint) const {
  if (hint < starts_.size() && starts_[hint] <= old_offset &&
      (hint + 1 == starts_.size() || old_offset < starts_[hint + 1]))
    return Shifted(old_offset, hint);
  if (starts_.empty() || old_offset < starts_[0]) return std::nullopt;
  hint = LastStartingAtOrBefore(old_offset);
  return Shifted(old_offset, hint);
}

std::optional<std::uint64_t> OffsetMap::NewOffset(std::uint64_t old_offset) const {
  if (starts_.empty() || old_offset < starts_[0]) return std::nullopt;
  return Shifted(old_offset, LastStartingAtOrBefore(old_offset));
}

std::size_t OffsetMap::LastStartingAtOrBefore(std::uint64_t old_offset) const {
  // Halving without a branch to mispredict: the searches go all over the map.
  const std::uint32_t* first = starts_.data();
  for (std::size_t n = starts_.size(); n > 1;) {
    const std::size_t half = n / 2;
    first = first[half] <= old_offset ? first + half : first;
    n -= half;
  }
  return static_cast<std::size_t>(first - starts_.data());
}

std::optional<std::uint64_t> OffsetMap::Shifted(std::uint64_t old_offset,
                                                std::size_t block) const {
  const std::int64_t shifted = static_cast<std::int64_t>(old_offset) + shifts_[block];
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

std::vector<std::uint8_t> EncodeSide(std::uint16_t transform, std::span<const Segment> new_segments) {
  const std::size_t count = std::min(new_segments.size(), f::kMaxSegments);
  std::vector<std::uint8_t> out(f::kSideSegmentsOffset + count * f::kSegmentEntrySize);
  f::PutU16(&out[f::kSideTransformOffset], transform);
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
                                               std::uint64_t new_size, std::uint16_t transform) {
  if (side.size() < f::kMinSideSize) return std::nullopt;
  if (f::GetU16(&side[f::kSideTransformOffset]) != transform) return std::nullopt;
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

ProjectedSource::ProjectedSource(Source& old, Layout old_layout, OffsetMap map,
                                 std::vector<Segment> new_segments,
                                 std::size_t max_recorded_fields)
    : old_(old),
      old_segments_(std::move(old_layout.segments)),
      image_base_(old_layout.image_base),
      pointers_(std::move(old_layout.pointers)),
      map_(std::move(map)),
      new_segments_(std::move(new_segments)) {
  // Compiled code has a RIP-relative lea in about every 60 bytes: room for them at once spares
  // the copies of growing (and the pages they touch).
  std::vector<std::uint64_t> lea_targets;
  std::uint64_t code_bytes = 0;
  for (const CodeSection& section : old_layout.code) code_bytes += section.size;
  lea_targets.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(kMaxJumpTableCandidates, code_bytes / 32)));
  std::size_t fields_left = max_recorded_fields;
  for (const CodeSection& section : old_layout.code) {
    Code code{section, std::vector<std::uint32_t>(section.size / kCheckpointBytes + 1), {}, {}};
    std::size_t next = 0;
    bool recording = true;
    // Compiled code has about one field per 20 bytes; room for them at once (up to a library's
    // worth) spares the copies of growing. What a section does not fill is given back after it.
    code.fields.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>({fields_left, section.size / 16, kFieldsReservedAtOnce})));
    const std::uint64_t end = Walk(
        old_, section.offset, section.size, 0, section.size, x86::kMaxInstructionSize, kWalkChunk,
        buffer_,
        [&](std::span<const std::uint8_t> at, std::uint64_t pos) -> std::optional<std::uint64_t> {
          PlaceCheckpoints(code.checkpoints, next, pos);
          x86::Instruction insn;
          if (!x86::Decode(at, insn)) return pos + 1;
          if (insn.takes_address && lea_targets.size() < kMaxJumpTableCandidates)
            lea_targets.push_back(
                section.address + pos + insn.length +
                static_cast<std::uint64_t>(std::int64_t{f::GetI32(&at[insn.relative_at])}));
          if (insn.relative_at != 0 && recording)
            recording = RecordField(code, pos + insn.relative_at,
                                    insn.length - insn.relative_at, fields_left);
          return pos + insn.length;
        });
    FillCheckpoints(code.checkpoints, next, end);
    if (code.fields.size() < code.fields.capacity() / 2) code.fields.shrink_to_fit();
    if (recording)
      code.block_fields.resize((section.size + kCheckpointBytes - 1) / kCheckpointBytes + 1,
                               static_cast<std::uint32_t>(code.fields.size()));
    fields_left -= code.fields.size();
    code_.push_back(std::move(code));
  }
  for (const Table& table : old_layout.tables) {
    Data data{table, {}};
    if (table.kind == TableKind::kFrames) {
      data.checkpoints.resize(static_cast<std::size_t>(table.size / kCheckpointBytes + 1));
      std::size_t next = 0;
      const std::uint64_t end =
          Walk(old_, table.offset, table.size, 0, table.size, kFrameHeaderSize, kWalkChunk, buffer_,
               [&](std::span<const std::uint8_t> at, std::uint64_t pos) {
                 PlaceCheckpoints(data.checkpoints, next, pos);
                 return NextFrame(at, pos, table.size);
               });
      FillCheckpoints(data.checkpoints, next, end);
    }
    data_.push_back(std::move(data));
  }
  FindJumpTables(std::move(lea_targets));
}

bool ProjectedSource::InCode(std::uint64_t address) const {
  for (const Code& code : code_)
    if (address >= code.section.address && address - code.section.address < code.section.size)
      return true;
  return false;
}

void ProjectedSource::FindJumpTables(std::vector<std::uint64_t> addresses) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::uint64_t read = 0;
  constexpr std::uint64_t kWindowBytes = 64 * 1024;
  std::uint64_t window_start = 0;
  buffer_.clear();
  for (const std::uint64_t address : addresses) {
    if (read >= kMaxJumpTableEntriesRead) break;
    // The table's bytes: in the file part of the first old segment holding the address, and
    // not in the code.
    const Segment* segment = nullptr;
    for (const Segment& s : old_segments_)
      if (address >= s.address && address - s.address < s.memory_size) {
        segment = &s;
        break;
      }
    if (segment == nullptr || address - segment->address >= segment->file_size || InCode(address))
      continue;
    const std::uint64_t offset = segment->offset + (address - segment->address);
    const std::uint64_t entries = std::min(
        {kMaxJumpTableEntries, (segment->offset + segment->file_size - offset) / 4,
         kMaxJumpTableEntriesRead - read});
    if (entries < kMinJumpTableEntries) continue;
    // Most lea targets are data, not tables, and fail at the first entry; the targets come in
    // address order, so the old file is read a window at a time, not a read per target.
    std::uint64_t count = 0;
    bool table_goes_on = true;
    while (table_goes_on && count < entries) {
      const std::uint64_t at = offset + count * 4;
      if (at < window_start || at + 4 > window_start + buffer_.size()) {
        window_start = at;
        buffer_.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>(kWindowBytes, segment->offset + segment->file_size - at)));
        old_.ReadAt(window_start, buffer_);
      }
      table_goes_on = InCode(address + static_cast<std::uint64_t>(std::int64_t{
                                           f::GetI32(&buffer_[static_cast<std::size_t>(at - window_start)])}));
      count += table_goes_on;
    }
    read += std::min(entries, count + 1);
    if (count >= kMinJumpTableEntries) jump_tables_.push_back({offset, address, count});
  }
  std::sort(jump_tables_.begin(), jump_tables_.end(),
            [](const JumpTable& a, const JumpTable& b) {
              return a.offset != b.offset ? a.offset < b.offset : a.address < b.address;
            });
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

std::optional<std::uint64_t> ProjectedSource::NewAddress(std::uint64_t old_address) const {
  std::uint64_t beyond = 0;
  const std::optional<std::uint64_t> offset = OldOffsetOf(old_address, beyond);
  if (!offset) return std::nullopt;
  const std::optional<std::uint64_t> new_offset = map_.NewOffset(*offset);
  if (!new_offset) return std::nullopt;
  const std::optional<std::uint64_t> address = NewAddressOf(*new_offset);
  if (!address) return std::nullopt;
  return *address + beyond;
}

std::optional<std::uint32_t> ProjectedSource::NewImageRelative(std::uint64_t old_rva) const {
  const std::optional<std::uint64_t> v = NewAddress(old_rva);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int32_t> ProjectedSource::NewDistance(std::uint64_t target, std::uint64_t anchor,
                                                         std::uint64_t past_anchor) {
  const std::optional<std::uint64_t> new_target = NewAddress(target);
  // A read's fields come in ascending order, mostly many to a block of the map.
  const std::optional<std::uint64_t> new_anchor_offset = map_.NewOffset(anchor, anchor_block_);
  if (!new_target || !new_anchor_offset) return std::nullopt;
  const std::optional<std::uint64_t> new_anchor = NewAddressOf(*new_anchor_offset);
  if (!new_anchor) return std::nullopt;
  // Addresses wrap modulo 2^64 like the processor's.
  const auto distance = static_cast<std::int64_t>(*new_target - (*new_anchor + past_anchor));
  if (distance < INT32_MIN || distance > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(distance);
}

namespace {

// Writes the bytes of a field at file offset `field` that fall inside the read at `offset`.
void Place(std::span<std::uint8_t> out, std::uint64_t offset, std::uint64_t field,
           std::span<const std::uint8_t> bytes) {
  for (std::uint64_t i = 0; i < bytes.size(); ++i)
    if (field + i >= offset && field + i - offset < out.size())
      out[static_cast<std::size_t>(field + i - offset)] = bytes[static_cast<std::size_t>(i)];
}

void PlaceI32(std::span<std::uint8_t> out, std::uint64_t offset, std::uint64_t field,
              std::int32_t value) {
  std::uint8_t bytes[4];
  f::PutI32(bytes, value);
  Place(out, offset, field, bytes);
}

void PlaceU32(std::span<std::uint8_t> out, std::uint64_t offset, std::uint64_t field,
              std::uint32_t value) {
  std::uint8_t bytes[4];
  f::PutU32(bytes, value);
  Place(out, offset, field, bytes);
}

void PlaceU64(std::span<std::uint8_t> out, std::uint64_t offset, std::uint64_t field,
              std::uint64_t value) {
  std::uint8_t bytes[8];
  f::PutU64(bytes, value);
  Place(out, offset, field, bytes);
}

// Steps over a LEB128 number (signed or not: only its length matters here).
bool SkipLeb(std::span<const std::uint8_t> bytes, std::size_t& at) {
  while (at < bytes.size())
    if ((bytes[at++] & 0x80) == 0) return true;
  return false;
}

}  // namespace

bool ProjectedSource::RecordField(Code& code, std::uint64_t field, std::uint64_t to_end,
                                  std::size_t fields_left) {
  const auto block = static_cast<std::size_t>(field / kCheckpointBytes);
  if (code.block_fields.size() <= block)
    code.block_fields.resize(block + 1, static_cast<std::uint32_t>(code.fields.size()));
  if (code.fields.size() >= fields_left) {
    // Out of room: the blocks before this one stay recorded, whole.
    code.fields.resize(code.block_fields[block]);
    code.fields.shrink_to_fit();
    return false;
  }
  code.fields.push_back(static_cast<std::uint16_t>(field % kCheckpointBytes << kFieldToEndBits |
                                                   (to_end - kFieldBytes)));
  return true;
}

void ProjectedSource::ProjectRecordedFields(const Code& code, std::uint64_t from,
                                            std::uint64_t stop, std::uint64_t offset,
                                            std::span<std::uint8_t> out) {
  const CodeSection& s = code.section;
  auto block = static_cast<std::size_t>(from / kCheckpointBytes);
  const std::size_t last =
      code.block_fields[static_cast<std::size_t>((stop - 1) / kCheckpointBytes) + 1];
  std::size_t i = static_cast<std::size_t>(
      std::lower_bound(code.fields.begin() + code.block_fields[block],
                       code.fields.begin() + code.block_fields[block + 1],
                       static_cast<std::uint16_t>(from % kCheckpointBytes << kFieldToEndBits)) -
      code.fields.begin());
  // The old bytes of the fields, read up to kWalkChunk at a time.
  std::uint64_t bytes_at = 0, bytes_end = 0;
  for (; i < last; ++i) {
    while (i >= code.block_fields[block + 1]) ++block;
    const std::uint64_t at = block * kCheckpointBytes + (code.fields[i] >> kFieldToEndBits);
    if (at >= stop) break;
    if (at + kFieldBytes > bytes_end) {
      // A recorded field lies whole inside its section.
      bytes_at = at;
      bytes_end = std::min({s.size, stop + kFieldBytes - 1, at + kWalkChunk});
      buffer_.resize(static_cast<std::size_t>(bytes_end - bytes_at));
      old_.ReadAt(s.offset + bytes_at, buffer_);
    }
    const std::uint64_t to_end = (code.fields[i] & ((1u << kFieldToEndBits) - 1)) + kFieldBytes;
    const std::int32_t distance = f::GetI32(&buffer_[static_cast<std::size_t>(at - bytes_at)]);
    const std::uint64_t field = s.offset + at;
    const std::optional<std::int32_t> projected =
        NewDistance(s.address + at + to_end + static_cast<std::uint64_t>(std::int64_t{distance}),
                    field, to_end);
    if (projected) PlaceI32(out, offset, field, *projected);
  }
}

void ProjectedSource::ProjectCode(Code& code, std::uint64_t offset, std::span<std::uint8_t> out) {
  const CodeSection& s = code.section;
  const std::uint64_t end = offset + out.size();
  if (end <= s.offset || offset >= s.offset + s.size) return;
  // Fields that start up to 3 bytes before the read reach into it.
  const std::uint64_t first_field =
      offset > s.offset + kFieldBytes - 1 ? offset - s.offset - (kFieldBytes - 1) : 0;
  const std::uint64_t fields_stop = std::min(s.size, end - s.offset);
  if ((fields_stop - 1) / kCheckpointBytes + 1 < code.block_fields.size()) {
    ProjectRecordedFields(code, first_field, fields_stop, offset, out);
    return;
  }
  // Instructions that start up to 15 bytes before the read can reach into it.
  const std::uint64_t from = offset > s.offset + x86::kMaxInstructionSize
                                 ? offset - s.offset - x86::kMaxInstructionSize
                                 : 0;
  const std::uint64_t stop = std::min(s.size, end - s.offset);
  std::uint64_t pos = code.checkpoints[static_cast<std::size_t>(from / kCheckpointBytes)];
  if (code.resume > pos && code.resume <= from) pos = code.resume;
  if (pos >= stop) return;
  Walk(old_, s.offset, s.size, pos, stop, x86::kMaxInstructionSize,
       std::min(stop - pos + x86::kMaxInstructionSize, kWalkChunk), buffer_,
       [&](std::span<const std::uint8_t> at, std::uint64_t here) -> std::optional<std::uint64_t> {
         if (here + x86::kMaxInstructionSize <= stop) code.resume = here;
         x86::Instruction insn;
         if (!x86::Decode(at, insn)) return here + 1;
         const std::uint64_t field = s.offset + here + insn.relative_at;
         if (insn.relative_at != 0 && field + 4 > offset && field < end) {
           const std::int32_t distance = f::GetI32(&at[insn.relative_at]);
           const std::uint64_t end_address = s.address + here + insn.length;
           const std::optional<std::int32_t> projected =
               NewDistance(end_address + static_cast<std::uint64_t>(std::int64_t{distance}), field,
                           insn.length - insn.relative_at);
           if (projected) PlaceI32(out, offset, field, *projected);
         }
         return here + insn.length;
       });
}

void ProjectedSource::ProjectEntries(const Table& t, std::uint64_t offset,
                                     std::span<std::uint8_t> out) {
  const std::uint64_t end = offset + out.size();
  if (end <= t.offset || offset >= t.offset + t.size) return;
  if (t.kind == TableKind::kFrameIndex) {
    buffer_.resize(static_cast<std::size_t>(kFrameIndexTableAt));
    old_.ReadAt(t.offset, buffer_);
    // The frame pointer: pc-relative to its own address.
    const std::uint64_t pointer = t.offset + 4;
    if (pointer + 4 > offset && pointer < end) {
      const std::uint64_t target =
          t.address + 4 + static_cast<std::uint64_t>(std::int64_t{f::GetI32(&buffer_[4])});
      if (const std::optional<std::int32_t> v = NewDistance(target, pointer, 0))
        PlaceI32(out, offset, pointer, *v);
    }
    // The search table: (initial location, FDE address) pairs relative to the index's start.
    const std::uint64_t count =
        std::min<std::uint64_t>(f::GetU32(&buffer_[8]), (t.size - kFrameIndexTableAt) / 8);
    const std::uint64_t first_field = t.offset + kFrameIndexTableAt;
    const std::uint64_t from = offset > first_field + 4 ? (offset - first_field - 4) / 4 : 0;
    const std::uint64_t to =
        std::min(count * 2, end > first_field ? (end - first_field + 3) / 4 : 0);
    if (from >= to) return;
    buffer_.resize(static_cast<std::size_t>((to - from) * 4));
    old_.ReadAt(first_field + from * 4, buffer_);
    for (std::uint64_t i = from; i < to; ++i) {
      const std::uint64_t field = first_field + i * 4;
      const std::uint64_t target =
          t.address + static_cast<std::uint64_t>(std::int64_t{
                          f::GetI32(&buffer_[static_cast<std::size_t>((i - from) * 4)])});
      if (const std::optional<std::int32_t> v = NewDistance(target, t.offset, 0))
        PlaceI32(out, offset, field, *v);
    }
    return;
  }
  if (t.kind == TableKind::kRuntimeFunctions || t.kind == TableKind::kImports ||
      t.kind == TableKind::kThunks) {
    ProjectImageRelative(t, offset, out);
    return;
  }
  // Symbols and relocations: 24-byte entries.
  const std::uint64_t count = t.size / kEntrySize;
  const std::uint64_t from = offset > t.offset ? (offset - t.offset) / kEntrySize : 0;
  const std::uint64_t to = std::min(count, (end - t.offset + kEntrySize - 1) / kEntrySize);
  if (from >= to) return;
  buffer_.resize(static_cast<std::size_t>((to - from) * kEntrySize));
  old_.ReadAt(t.offset + from * kEntrySize, buffer_);
  for (std::uint64_t i = from; i < to; ++i) {
    const std::uint8_t* e = &buffer_[static_cast<std::size_t>((i - from) * kEntrySize)];
    const std::uint64_t at = t.offset + i * kEntrySize;
    if (t.kind == TableKind::kSymbols) {
      const std::uint16_t section = f::GetU16(e + 6);
      const std::uint64_t value = f::GetU64(e + 8);
      if (section == 0 || section >= kFirstReservedSection || value == 0) continue;
      if (const std::optional<std::uint64_t> v = NewAddress(value))
        PlaceU64(out, offset, at + 8, *v);
    } else {
      if (const std::optional<std::uint64_t> v = NewAddress(f::GetU64(e)))
        PlaceU64(out, offset, at, *v);
      const std::uint32_t type = f::GetU32(e + 8);
      if (type != kRelativeRelocation && type != kIndirectRelativeRelocation) continue;
      if (const std::optional<std::uint64_t> v = NewAddress(f::GetU64(e + 16)))
        PlaceU64(out, offset, at + 16, *v);
    }
  }
}

std::optional<std::uint8_t> ProjectedSource::FramePointerEncoding(const Table& frames,
                                                                  std::uint64_t cie) {
  if (cie == cached_cie_) return cached_encoding_;
  std::uint8_t bytes[kMaxCieBytes] = {};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxCieBytes, frames.size - cie));
  old_.ReadAt(frames.offset + cie, std::span(bytes, n));
  cached_cie_ = cie;
  cached_encoding_ = std::nullopt;
  // length, CIE id 0, version 1 or 3, augmentation string starting with 'z'
  const std::span<const std::uint8_t> b(bytes, n);
  if (n < 10 || f::GetU32(bytes + 4) != 0 || (b[8] != 1 && b[8] != 3)) return std::nullopt;
  std::size_t at = 9;
  const std::size_t augmentation = at;
  while (at < n && b[at] != 0) ++at;
  if (at >= n || b[augmentation] != 'z') return std::nullopt;
  const std::size_t augmentation_end = at++;
  if (!SkipLeb(b, at) || !SkipLeb(b, at)) return std::nullopt;  // code and data alignment
  if (b[8] == 1) {
    ++at;  // return address register: a byte in version 1
  } else if (!SkipLeb(b, at)) {
    return std::nullopt;
  }
  if (!SkipLeb(b, at)) return std::nullopt;  // augmentation data length
  for (std::size_t c = augmentation + 1; c < augmentation_end; ++c) {
    if (at >= n) return std::nullopt;
    switch (b[c]) {
      case 'R':
        cached_encoding_ = b[at];
        return cached_encoding_;
      case 'L':
        ++at;
        break;
      case 'S':
      case 'B':
        break;
      case 'P': {
        static constexpr std::uint8_t kSizes[16] = {8, 0, 2, 4, 8, 0, 0, 0, 0, 0, 2, 4, 8};
        const std::uint8_t size = kSizes[b[at] & 0x0F];
        if (size == 0) return std::nullopt;
        at += 1 + size;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

void ProjectedSource::ProjectFrames(const Data& data, std::uint64_t offset,
                                    std::span<std::uint8_t> out) {
  const Table& t = data.table;
  const std::uint64_t end = offset + out.size();
  if (end <= t.offset || offset >= t.offset + t.size) return;
  // A record's initial location lies 8 to 12 bytes past its start.
  const std::uint64_t from =
      offset > t.offset + kFrameHeaderSize ? offset - t.offset - kFrameHeaderSize : 0;
  const std::uint64_t stop = std::min(t.size, end - t.offset);
  const std::uint64_t pos = data.checkpoints[static_cast<std::size_t>(from / kCheckpointBytes)];
  if (pos >= stop) return;
  Walk(old_, t.offset, t.size, pos, stop, kFrameHeaderSize,
       std::min(stop - pos + kFrameHeaderSize, kWalkChunk), buffer_,
       [&](std::span<const std::uint8_t> at, std::uint64_t here) -> std::optional<std::uint64_t> {
         const std::optional<std::uint64_t> next = NextFrame(at, here, t.size);
         if (!next) return std::nullopt;
         const std::uint32_t cie_pointer = f::GetU32(&at[4]);
         const bool fde = cie_pointer != 0 && cie_pointer <= here + 4;
         // The CIE pointer is the distance back from itself to its CIE: it changes when
         // records before the FDE grow or shrink.
         const std::uint64_t pointer_field = t.offset + here + 4;
         if (fde && pointer_field + 4 > offset && pointer_field < end) {
           const std::optional<std::int32_t> v =
               NewDistance(t.address + here + 4 - cie_pointer, pointer_field, 0);
           if (v && *v < 0) PlaceI32(out, offset, pointer_field, -*v);
         }
         const std::uint64_t field = t.offset + here + 8;
         if (fde && *next - here >= kFrameHeaderSize &&
             field + 4 > offset && field < end &&
             FramePointerEncoding(t, here + 4 - cie_pointer) == kPcRelativeSigned4) {
           const std::uint64_t target =
               t.address + here + 8 + static_cast<std::uint64_t>(std::int64_t{f::GetI32(&at[8])});
           if (const std::optional<std::int32_t> v = NewDistance(target, field, 0))
             PlaceI32(out, offset, field, *v);
         }
         return next;
       });
}

void ProjectedSource::ProjectJumpTables(std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint64_t end = offset + out.size();
  const std::uint64_t reach = kMaxJumpTableEntries * 4;
  auto table = std::lower_bound(
      jump_tables_.begin(), jump_tables_.end(), offset > reach ? offset - reach : 0,
      [](const JumpTable& t, std::uint64_t at) { return t.offset < at; });
  for (; table != jump_tables_.end() && table->offset < end; ++table) {
    const JumpTable& t = *table;
    if (t.offset + t.count * 4 <= offset) continue;
    const std::uint64_t first = offset > t.offset ? (offset - t.offset) / 4 : 0;
    const std::uint64_t last = std::min(t.count, (end - t.offset + 3) / 4);
    buffer_.resize(static_cast<std::size_t>((last - first) * 4));
    old_.ReadAt(t.offset + first * 4, buffer_);
    for (std::uint64_t i = first; i < last; ++i) {
      const std::int32_t v = f::GetI32(&buffer_[static_cast<std::size_t>((i - first) * 4)]);
      const std::uint64_t target = t.address + static_cast<std::uint64_t>(std::int64_t{v});
      if (const std::optional<std::int32_t> projected = NewDistance(target, t.offset, 0))
        PlaceI32(out, offset, t.offset + i * 4, *projected);
    }
  }
}

void ProjectedSource::ProjectImageRelative(const Table& t, std::uint64_t offset,
                                           std::span<std::uint8_t> out) {
  const std::uint64_t end = offset + out.size();
  // Runtime functions: three RVAs. Import descriptors: the lookup table's, the name's and the
  // address table's RVAs (the time stamp and forwarder chain between them are no addresses).
  // Thunks: 64 bits, an RVA of a hint/name entry unless the top bit says "by ordinal".
  const std::uint64_t size = t.kind == TableKind::kRuntimeFunctions ? kRuntimeFunctionSize
                             : t.kind == TableKind::kImports        ? kImportDescriptorSize
                                                                    : 8;
  const std::uint64_t count = t.size / size;
  const std::uint64_t from = offset > t.offset ? (offset - t.offset) / size : 0;
  const std::uint64_t to = std::min(count, (end - t.offset + size - 1) / size);
  if (from >= to) return;
  buffer_.resize(static_cast<std::size_t>((to - from) * size));
  old_.ReadAt(t.offset + from * size, buffer_);
  for (std::uint64_t i = from; i < to; ++i) {
    const std::uint8_t* e = &buffer_[static_cast<std::size_t>((i - from) * size)];
    const std::uint64_t at = t.offset + i * size;
    if (t.kind == TableKind::kThunks) {
      const std::uint64_t value = f::GetU64(e);
      if (value == 0 || value > UINT32_MAX) continue;
      if (const std::optional<std::uint32_t> v = NewImageRelative(value))
        PlaceU64(out, offset, at, *v);
      continue;
    }
    static constexpr std::uint64_t kFunctionFields[] = {0, 4, 8};
    static constexpr std::uint64_t kDescriptorFields[] = {0, 12, 16};
    for (const std::uint64_t field :
         t.kind == TableKind::kRuntimeFunctions ? kFunctionFields : kDescriptorFields) {
      const std::uint32_t value = f::GetU32(e + field);
      if (value == 0) continue;
      if (const std::optional<std::uint32_t> v = NewImageRelative(value))
        PlaceU32(out, offset, at + field, *v);
    }
  }
}

void ProjectedSource::ProjectPointers(std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint64_t end = offset + out.size();
  auto first = std::lower_bound(pointers_.begin(), pointers_.end(), offset > 7 ? offset - 7 : 0,
                                [](std::uint32_t p, std::uint64_t at) { return p < at; });
  auto last = std::lower_bound(first, pointers_.end(), end,
                               [](std::uint32_t p, std::uint64_t at) { return p < at; });
  if (first == last) return;
  // The old values, in one read from the first pointer to the end of the last.
  const std::uint64_t span_start = *first;
  const std::uint64_t span_end = std::min<std::uint64_t>(old_.Size(), std::uint64_t{*(last - 1)} + 8);
  if (span_end <= span_start) return;
  buffer_.resize(static_cast<std::size_t>(span_end - span_start));
  old_.ReadAt(span_start, buffer_);
  for (auto p = first; p != last; ++p) {
    if (std::uint64_t{*p} + 8 > span_end) continue;
    const std::uint64_t value = f::GetU64(&buffer_[static_cast<std::size_t>(*p - span_start)]);
    if (value < image_base_ || value - image_base_ > UINT32_MAX) continue;
    if (const std::optional<std::uint32_t> v = NewImageRelative(value - image_base_))
      PlaceU64(out, offset, *p, image_base_ + *v);
  }
}

void ProjectedSource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  old_.ReadAt(offset, out);
  for (Code& code : code_) ProjectCode(code, offset, out);
  for (const Data& data : data_) {
    if (data.table.kind == TableKind::kFrames)
      ProjectFrames(data, offset, out);
    else
      ProjectEntries(data.table, offset, out);
  }
  ProjectJumpTables(offset, out);
  ProjectPointers(offset, out);
}

}  // namespace delta::projection
