// delta/projection.h: the projected old file of a patch made for x86-64 programs (ELF64 and
// PE32+).
//
// When code grows, every call, jump and RIP-relative operand whose target lies past the growth
// changes its 32-bit distance, and a plain patch pays for each of them. The projection rewrites
// those fields of the OLD file to the distance they would have in the new file, guessing the
// new places from the patch's own control entries (which old bytes feed which new bytes) and
// the new file's segment table (in the patch's side section). Maker and applier compute the
// same projection from the same inputs, so the patch is made and applied against it. A wrong
// guess only costs patch bytes: the result is checked against its fingerprint as always.
//
// Everything here reads untrusted bytes: the old file's tables are checked against its size,
// and whatever is not understood is left as it is. The rules are frozen per transform version
// (docs/patch-format.md).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "delta/format.h"
#include "delta/source.h"

namespace delta::projection {

// File bytes [offset, offset + file_size) that are loaded at `address`; `memory_size` (at
// least file_size) counts the zero-filled part after them.
struct Segment {
  std::uint64_t offset = 0;
  std::uint64_t address = 0;
  std::uint64_t file_size = 0;
  std::uint64_t memory_size = 0;
};

// Executable sections (SHF_EXECINSTR, SHT_PROGBITS), as file ranges and addresses.
struct CodeSection {
  std::uint64_t offset = 0;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

// Tables of addresses outside the code.
enum class TableKind : std::uint8_t {
  kSymbols,      // SHT_DYNSYM, SHT_SYMTAB: st_value of defined symbols
  kRelocations,  // SHT_RELA: r_offset, and r_addend of RELATIVE and IRELATIVE entries
  kFrameIndex,   // PT_GNU_EH_FRAME (.eh_frame_hdr): the frame pointer and the search table
  kFrames,       // .eh_frame: each FDE's initial location
  // PE32+, where every address in a table is image-relative (an RVA):
  kRuntimeFunctions,  // the exception directory (.pdata): begin, end and unwind data of each
  kImports,           // the import directory: each DLL's name and its two thunk tables
  kThunks,            // an import lookup or address table: each name's hint/name entry
};

struct Table {
  TableKind kind;
  std::uint64_t offset = 0;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

// What the projection needs to know of an x86-64 program. Addresses are load addresses for
// ELF, image-relative addresses (RVAs) for PE.
struct Layout {
  std::uint16_t transform = format::kTransformElfX86_64;
  std::vector<Segment> segments;  // ELF: PT_LOAD; PE: sections; at most format::kMaxSegments
  std::vector<CodeSection> code;  // in table order, at most kMaxCodeSections
  std::vector<Table> tables;      // ELF: frame index first, then sections in table order
  // PE: the preferred load address, and the file offsets (ascending) of the 64-bit absolute
  // addresses that its base relocations name (at most kMaxPointers).
  std::uint64_t image_base = 0;
  std::vector<std::uint32_t> pointers;
};

inline constexpr std::size_t kMaxCodeSections = 64;
inline constexpr std::size_t kMaxTables = 64;
inline constexpr std::size_t kMaxPointers = std::size_t{1} << 20;

// Reads the layout of `file`. nullopt when it is not an ELF64 little-endian x86-64 file or its
// program header table does not lie inside it; a segment, section or table that does not lie
// inside the file is left out, and so are all sections when their table does not. Reads the
// header tables one entry at a time (never more entries than the header gives) and the first
// 8 bytes of the frame index. Throws only what `file` throws.
std::optional<Layout> ReadElfLayout(Source& file);
// The same for a PE32+ x86-64 image: nullopt when it is not one or its section table does not
// lie inside it. Sections, directories and relocation blocks that do not lie inside the file
// are left out; the import directory is read up to kMaxTables tables, the base relocations up
// to kMaxPointers addresses.
std::optional<Layout> ReadPeLayout(Source& file);
// The layout the transform reads: ReadElfLayout for kTransformElfX86_64, ReadPeLayout for
// kTransformPeX86_64, nullopt for any other.
std::optional<Layout> ReadLayout(Source& file, std::uint16_t transform);

// Which old bytes become which new bytes: the add parts of a patch's control entries.
class OffsetMap {
 public:
  // Records that old bytes [old_offset, old_offset + size) become new bytes from new_offset.
  void Add(std::uint64_t old_offset, std::uint64_t new_offset, std::uint64_t size);
  // Sorts the blocks by old offset and cuts overlaps (the block met first in that order keeps
  // the bytes); call once, after the last Add.
  void Finish();
  // The new offset of old byte `old_offset`: from the block holding it, or, between blocks,
  // with the shift of the last block before it. nullopt before the first block.
  std::optional<std::uint64_t> NewOffset(std::uint64_t old_offset) const;
  // The same for offsets asked mostly in ascending order: `hint` (the caller's, 0 at first)
  // holds the block found last, which is tried before the others.
  std::optional<std::uint64_t> NewOffset(std::uint64_t old_offset, std::size_t& hint) const;
  // The blocks kept by Finish.
  std::size_t size() const noexcept { return starts_.size(); }

 private:
  struct Block {
    std::uint32_t old_offset, new_offset, size;
  };
  // The index of the last block starting at or before `old_offset`, which is at or past the
  // first block's start; and `old_offset` moved as that block moves it.
  std::size_t LastStartingAtOrBefore(std::uint64_t old_offset) const;
  std::optional<std::uint64_t> Shifted(std::uint64_t old_offset, std::size_t block) const;

  std::vector<Block> blocks_;  // until Finish
  // After Finish, each block kept as its old offset (ascending: searched for every field of a
  // read) and what it adds to an old offset.
  std::vector<std::uint32_t> starts_;
  std::vector<std::int32_t> shifts_;
};

// The map of a patch's control entries, walked as the applier walks them. Entries that leave
// the old or the new file are not recorded (the applier refuses them anyway).
OffsetMap MapOfEntries(std::span<const format::ControlEntry> entries, std::uint64_t old_size,
                       std::uint64_t new_size);

// The side section: the transform and the new file's segment table; encoded, and decoded with
// every count and range checked against the new file's size. Decode returns nullopt when the
// section is malformed or names another transform than `transform`.
std::vector<std::uint8_t> EncodeSide(std::uint16_t transform, std::span<const Segment> new_segments);
std::optional<std::vector<Segment>> DecodeSide(std::span<const std::uint8_t> side,
                                               std::uint64_t new_size, std::uint16_t transform);

// The old file with its relative fields rewritten, read by position like the file itself.
// Memory: one checkpoint per kCheckpointBytes of code and frames, the code's relative fields
// (2 bytes each, at most max_recorded_fields of them, and 4 bytes per kCheckpointBytes of the
// code they cover), the map, the jump tables found (at most 65,536), and a buffer of 64 KiB or of
// the largest read's part of one table. Reads in any pieces give the same bytes as one whole
// read. A read of code whose fields were recorded decodes nothing; past them, it decodes from
// the nearest checkpoint before it, or from where the previous read stopped.
class ProjectedSource : public Source {
 public:
  static constexpr std::uint64_t kCheckpointBytes = 4096;
  // Relative fields recorded while walking the code (4 MiB): some 40 MB of compiled code.
  static constexpr std::size_t kMaxRecordedFields = std::size_t{1} << 21;

  // Walks the old file's code once to place the checkpoints and record the relative fields of
  // its first kCheckpointBytes blocks, up to `max_recorded_fields` fields in all. `old` must
  // outlive this.
  ProjectedSource(Source& old, Layout old_layout, OffsetMap map,
                  std::vector<Segment> new_segments,
                  std::size_t max_recorded_fields = kMaxRecordedFields);

  std::uint64_t Size() const override { return old_.Size(); }
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  struct Code {
    CodeSection section;
    // Offset within the section of the first instruction that starts at or after each multiple
    // of kCheckpointBytes.
    std::vector<std::uint32_t> checkpoints;
    // The relative fields of the section's first blocks of kCheckpointBytes, in order, each as
    // its offset within its block (top 12 bits) and the bytes from it to its instruction's end
    // less 4 (low 4 bits); and the index of each recorded block's first field, and after them
    // the number of fields (empty when no block is recorded).
    std::vector<std::uint16_t> fields;
    std::vector<std::uint32_t> block_fields;
    // An instruction start at most 15 bytes before where the last read's walk stopped, so that
    // reads one after the other (the applier's usual order) go on from there instead of from a
    // checkpoint.
    std::uint64_t resume = 0;
  };

  // A table, and for frames the offset within it of the first record that starts at or after
  // each multiple of kCheckpointBytes (records are found only by walking from the first).
  struct Data {
    Table table;
    std::vector<std::uint32_t> checkpoints;
  };

  // A jump table as position-independent code has them: `count` signed 32-bit distances from
  // the table's start to places in the code, found where a RIP-relative lea points outside the
  // code.
  struct JumpTable {
    std::uint64_t offset = 0;
    std::uint64_t address = 0;
    std::uint64_t count = 0;
  };

  void FindJumpTables(std::vector<std::uint64_t> addresses);
  bool InCode(std::uint64_t address) const;
  void ProjectCode(Code& code, std::uint64_t offset, std::span<std::uint8_t> out);
  // Records a relative field at `field` within the section, `to_end` bytes before its
  // instruction's end; false, with the field's block left out, when `fields_left` are recorded.
  static bool RecordField(Code& code, std::uint64_t field, std::uint64_t to_end,
                          std::size_t fields_left);
  // The fields recorded from `from` to `stop` within the section, projected into the read.
  void ProjectRecordedFields(const Code& code, std::uint64_t from, std::uint64_t stop,
                             std::uint64_t offset, std::span<std::uint8_t> out);
  void ProjectJumpTables(std::uint64_t offset, std::span<std::uint8_t> out);
  void ProjectPointers(std::uint64_t offset, std::span<std::uint8_t> out);
  void ProjectImageRelative(const Table& table, std::uint64_t offset, std::span<std::uint8_t> out);
  void ProjectEntries(const Table& table, std::uint64_t offset, std::span<std::uint8_t> out);
  void ProjectFrames(const Data& data, std::uint64_t offset, std::span<std::uint8_t> out);
  std::optional<std::uint8_t> FramePointerEncoding(const Table& frames, std::uint64_t cie);

  // New values of a signed 32-bit distance from (address of `anchor` + `past_anchor`) to
  // `target`, and of a 64-bit address; nullopt when a step of the mapping fails.
  std::optional<std::int32_t> NewDistance(std::uint64_t target, std::uint64_t anchor,
                                          std::uint64_t past_anchor);
  std::optional<std::uint64_t> NewAddress(std::uint64_t old_address) const;
  // The new value of an image-relative field that must fit 32 bits.
  std::optional<std::uint32_t> NewImageRelative(std::uint64_t old_rva) const;
  std::optional<std::uint64_t> OldOffsetOf(std::uint64_t address, std::uint64_t& beyond) const;
  std::optional<std::uint64_t> NewAddressOf(std::uint64_t new_offset) const;

  Source& old_;
  std::vector<Segment> old_segments_;
  std::vector<Code> code_;
  std::vector<Data> data_;
  std::vector<JumpTable> jump_tables_;  // by offset
  std::uint64_t image_base_ = 0;
  std::vector<std::uint32_t> pointers_;
  std::uint64_t cached_cie_ = UINT64_MAX;
  std::optional<std::uint8_t> cached_encoding_;
  OffsetMap map_;
  std::size_t anchor_block_ = 0;  // the map's block of the last field rewritten
  std::vector<Segment> new_segments_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace delta::projection
