// The projected old file of x86-64 programs: the instruction decoder's lengths and fields, the
// ELF and PE readers on damaged tables, round trips over program pairs made here
// (support::MakeElfProgram, support::MakePeProgram), the side section and flag on hostile
// patches, and the projection's frozen rules.
#include "delta/projection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "delta/format.h"
#include "delta/header.h"
#include "delta/patch.h"
#include "delta/x86_decoder.h"
#include "tests/support/elf_fixture.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

namespace f = delta::format;
namespace p = delta::projection;
using Bytes = std::vector<std::uint8_t>;
using testing::HasSubstr;

// Program and PeProgram have the same signature, so a test can loop over both formats by function
// pointer, as MovedCodeCostsFarLessThanThePlainPatch does with &Program and &PeProgram. An empty
// shape, {}, gives the base program that most pairs start from.
Bytes Program(support::ElfProgramShape shape) { return support::MakeElfProgram(shape); }
Bytes PeProgram(support::ElfProgramShape shape) { return support::MakePeProgram(shape); }

// The new file through the file API, as the updater applies it.
Bytes ApplyFiles(const Bytes& old_bytes, const Bytes& patch) {
  // Both inputs have to exist as files, because this overload of ApplyPatch takes paths.
  support::TempFolder folder("delta-projection");
  const auto old_path = folder.Write("old", std::string(old_bytes.begin(), old_bytes.end()));
  const auto patch_path = folder.Write("patch", std::string(patch.begin(), patch.end()));
  Bytes out;
  // The result arrives in pieces. They are appended in the order of the calls, so comparing the
  // returned bytes with the new file also checks that the pieces come in order, with none dropped
  // or repeated.
  delta::ApplyPatch(old_path, patch_path, [&out](std::span<const std::uint8_t> piece) {
    out.insert(out.end(), piece.begin(), piece.end());
  });
  return out;
}

// Reads the 16-bit field straight from the patch bytes instead of going through DecodeHeader, so
// the expectations on it don't rest on the header decoder. The patch must be at least a header
// long.
std::uint16_t Flags(const Bytes& patch) { return f::GetU16(&patch[f::kFlagsOffset]); }

// --- Decoder ----------------------------------------------------------------------------------

TEST(X86Decoder, FindsLengthAndRelativeField) {
  // relative_at is where the 4-byte relative field starts inside the instruction. Zero is free to
  // mean none, since an opcode or prefix byte comes before any such field. A rel8 jump has no
  // 4-byte field and so counts as none too.
  struct Row {
    const char* name;
    Bytes code;
    int length;
    int relative_at;  // 0: none
  };
  // The processor counts a relative distance from the end of the instruction, not of the field, so
  // a trailing immediate must be in the length. C7 05 has its field at 2 and is 2 + 4 + 4 = 10
  // bytes long; prefix 66 shrinks the immediate to two bytes, 3 + 4 + 2 = 9, while prefix 48
  // leaves it at four, 3 + 4 + 4 = 11. For F6 and F7 the middle bits of the next byte decide: F6
  // 05 is a test with an immediate, F7 15 a not without one.
  const Row rows[] = {
      {"call rel32", {0xE8, 1, 2, 3, 4}, 5, 1},
      {"jmp rel32", {0xE9, 1, 2, 3, 4}, 5, 1},
      {"jne rel32", {0x0F, 0x85, 1, 2, 3, 4}, 6, 2},
      {"jmp rel8", {0xEB, 0x10}, 2, 0},
      {"lea rax, [rip+d]", {0x48, 0x8D, 0x05, 1, 2, 3, 4}, 7, 3},
      {"mov eax, [rip+d]", {0x8B, 0x05, 1, 2, 3, 4}, 6, 2},
      {"mov dword [rip+d], imm32", {0xC7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 2},
      {"mov word [rip+d], imm16", {0x66, 0xC7, 0x05, 1, 2, 3, 4, 5, 6}, 9, 3},
      {"mov qword [rip+d], imm32", {0x48, 0xC7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, 11, 3},
      {"test byte [rip+d], imm8", {0xF6, 0x05, 1, 2, 3, 4, 5}, 7, 2},
      {"not dword [rip+d]", {0xF7, 0x15, 1, 2, 3, 4}, 6, 2},
      {"cmp byte [rip+d], imm8", {0x80, 0x3D, 1, 2, 3, 4, 5}, 7, 2},
      {"fs: mov rax, [rip+d]", {0x64, 0x48, 0x8B, 0x05, 1, 2, 3, 4}, 8, 4},
      {"nop dword [rax+rax+0]", {0x0F, 0x1F, 0x44, 0x00, 0x00}, 5, 0},
      {"endbr64", {0xF3, 0x0F, 0x1E, 0xFA}, 4, 0},
      {"movabs rax, imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 0},
      {"mov eax, imm32", {0xB8, 1, 2, 3, 4}, 5, 0},
      {"mov eax, [abs64]", {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 9, 0},
      {"mov eax, [rsp+8]", {0x8B, 0x44, 0x24, 0x08}, 4, 0},
      {"mov eax, [abs32] through SIB", {0x8B, 0x04, 0x25, 1, 2, 3, 4}, 7, 0},
      {"mov rax, [rax+d32]", {0x48, 0x8B, 0x80, 1, 2, 3, 4}, 7, 0},
      {"mov eax, [eip+d]: address-size prefix", {0x67, 0x8B, 0x05, 1, 2, 3, 4}, 7, 0},
      {"movdqa xmm0, [rip+d]", {0x66, 0x0F, 0x6F, 0x05, 1, 2, 3, 4}, 8, 4},
      {"pshufd xmm0, [rip+d], imm8", {0x66, 0x0F, 0x70, 0x05, 1, 2, 3, 4, 5}, 9, 4},
      {"pshufb xmm0, [rip+d] (0F 38)", {0x66, 0x0F, 0x38, 0x00, 0x05, 1, 2, 3, 4}, 9, 5},
      {"palignr xmm0, [rip+d], imm8 (0F 3A)", {0x66, 0x0F, 0x3A, 0x0F, 0x05, 1, 2, 3, 4, 5}, 10, 5},
      {"vmovaps xmm0, [rip+d] (VEX2)", {0xC5, 0xF8, 0x28, 0x05, 1, 2, 3, 4}, 8, 4},
      {"vpalignr xmm0, xmm0, [rip+d], imm8 (VEX3)",
       {0xC4, 0xE3, 0x79, 0x0F, 0x05, 1, 2, 3, 4, 5},
       10,
       5},
      {"vmovaps zmm0, [rip+d] (EVEX)", {0x62, 0xF1, 0x7C, 0x48, 0x28, 0x05, 1, 2, 3, 4}, 10, 6},
      {"vzeroupper", {0xC5, 0xF8, 0x77}, 3, 0},
      {"enter", {0xC8, 1, 2, 3}, 4, 0},
      {"ret imm16", {0xC2, 8, 0}, 3, 0},
      {"syscall", {0x0F, 0x05}, 2, 0},
      {"imul eax, [rip+d], imm32", {0x69, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    delta::x86::Instruction insn;
    Bytes code = row.code;
    code.insert(code.end(), {0x90, 0x90, 0x90});  // what follows must not be taken in
    // Asserted rather than expected, because the length and field of a refused instruction mean
    // nothing. A refusal here ends the whole test, so the rows after it are not run.
    ASSERT_TRUE(delta::x86::Decode(code, insn));
    EXPECT_EQ(insn.length, row.length);
    EXPECT_EQ(insn.relative_at, row.relative_at);
  }
}

// The projection finds jump tables in the data through this mark, so a wrong true would have it
// rewrite plain data. Each false row breaks one condition: another opcode, a base register in
// place of RIP, the address-size prefix, and 8D as the second byte of a two-byte opcode.
TEST(X86Decoder, OnlyRipRelativeLeaTakesAnAddress) {
  const std::pair<Bytes, bool> rows[] = {
      {{0x48, 0x8D, 0x15, 1, 2, 3, 4}, true},    // lea rdx, [rip+d]: a jump table's address
      {{0x48, 0x8B, 0x15, 1, 2, 3, 4}, false},   // mov rdx, [rip+d]
      {{0x48, 0x8D, 0x80, 1, 2, 3, 4}, false},   // lea rax, [rax+d32]
      {{0x67, 0x8D, 0x05, 1, 2, 3, 4}, false},   // lea eax, [eip+d]
      {{0x0F, 0x8D, 1, 2, 3, 4}, false},         // jge rel32: 8D in the 0F map
  };
  for (const auto& [code, takes_address] : rows) {
    delta::x86::Instruction insn;
    ASSERT_TRUE(delta::x86::Decode(code, insn));
    // The rows have no names, so a failure prints the second and third code bytes in decimal: 48
    // 8D 15 shows as "141 21". The int{} keeps them from being printed as characters. Every row is
    // at least six bytes long, so both bytes exist.
    EXPECT_EQ(insn.takes_address, takes_address) << int{code[1]} << " " << int{code[2]};
  }
}

TEST(X86Decoder, RefusesWhatItDoesNotKnowOrCannotFinish) {
  // Two kinds of refusal are mixed here: code that runs out, and code over the architecture's
  // limit of 15 bytes an instruction. The last row has 11 prefixes and 11 further bytes, 22 in
  // all, with nothing cut off, so only the limit can refuse it.
  const Bytes rows[] = {
      {},
      {0x06},                    // push es: not in 64-bit mode
      {0xE8, 1, 2, 3},           // call cut short
      {0x48, 0x8D, 0x05, 1, 2},  // displacement cut short
      {0x0F},                    // escape alone
      {0xC4, 0xE3},              // VEX cut short
      Bytes(15, 0x66),           // prefixes only, past 15 bytes
      {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
       0x48, 0xC7, 0x05, 1,    2,    3,    4,    5,    6,    7,    8},  // longer than 15 bytes
  };
  for (const Bytes& code : rows) {
    delta::x86::Instruction insn;
    EXPECT_FALSE(delta::x86::Decode(code, insn)) << code.size() << " bytes";
  }
}

// --- ELF layout -------------------------------------------------------------------------------

TEST(ElfLayout, ReadsSegmentsAndCodeOfTheFixture) {
  const Bytes program = Program({});
  delta::MemorySource source(program);
  const std::optional<p::Layout> layout = p::ReadElfLayout(source);
  ASSERT_TRUE(layout);
  // Other tests rely on this order: segments[0] holds the code and segments[1] the data, and the
  // projection fixture moves them by index.
  ASSERT_EQ(layout->segments.size(), 2u);
  EXPECT_EQ(layout->segments[0].address, support::elf_fixture::kTextAddress);
  // The memory size counts the zero-filled part that has no bytes in the file, so it is larger
  // than the stored size of the same segment.
  EXPECT_EQ(layout->segments[1].memory_size,
            support::elf_fixture::kDataSize + support::elf_fixture::kBssSize);
  ASSERT_EQ(layout->code.size(), 1u);  // .data is not code
  EXPECT_EQ(layout->code[0].offset, 0x100u);
  // The order of the tables is part of what is checked.
  // FdesAfterGrownFramesPointFartherBackToTheirCie takes the frames as tables[1].
  ASSERT_EQ(layout->tables.size(), 4u);
  EXPECT_EQ(layout->tables[0].kind, p::TableKind::kFrameIndex);
  EXPECT_EQ(layout->tables[1].kind, p::TableKind::kFrames);
  EXPECT_EQ(layout->tables[2].kind, p::TableKind::kSymbols);
  EXPECT_EQ(layout->tables[3].kind, p::TableKind::kRelocations);
}

// One row damages one field of a fixture's headers or tables; what is left must be nothing, or
// only the parts that lie inside the file.
struct DamageRow {
  const char* name;
  // Gets the complete file and may shorten it as well as overwrite a field. Offsets into the file
  // are therefore taken inside the function, from the bytes it is given.
  std::function<void(Bytes&)> damage;
  bool read;         // still read as a program of the fixture's format
  // Compared only when read is true. The rows that expect no layout at all carry a 0 here that
  // nothing looks at.
  std::size_t code;  // executable sections left
};

std::vector<DamageRow> DamageRows() {
  using support::elf_fixture::Put;
  // Offset 40 of the ELF header holds the position of the section headers. Header 0 is the
  // reserved empty one, so adding 64, the size of one header, reaches header 1, the code section.
  // Inside it the address is at 16, the file offset at 24 and the size at 32, each eight bytes
  // wide.
  const auto section_field = [](Bytes& b, std::size_t field, std::uint64_t v) {
    const std::uint64_t sections = f::GetU64(&b[40]);
    Put(b, static_cast<std::size_t>(sections + 64 + field), v, 8);
  };
  // Damage to the ELF header's basics or the program headers loses the whole file; damage to the
  // section headers only loses the code, as segments come from the program headers. The wrapping
  // rows aim at sums that look small again: the code starts at 0x100, and 0x100 plus a size of
  // 2^64 - 0x51 comes out as 0xAF, well inside the file. Likewise a header table at 2^64 - 11 plus
  // one 56-byte entry ends at 45.
  return {
      {"cut inside the ELF header", [](Bytes& b) { b.resize(40); }, false, 0},
      {"32-bit class", [](Bytes& b) { b[4] = 1; }, false, 0},
      {"big-endian", [](Bytes& b) { b[5] = 2; }, false, 0},
      {"another machine", [](Bytes& b) { Put(b, 18, 3, 2); }, false, 0},
      {"program headers past the end", [](Bytes& b) { Put(b, 32, b.size() - 8, 8); }, false, 0},
      {"program header offset near 2^64", [](Bytes& b) { Put(b, 32, ~0ull - 10, 8); }, false, 0},
      {"absurd program header count", [](Bytes& b) { Put(b, 56, 0xFFFF, 2); }, false, 0},
      {"other program header size", [](Bytes& b) { Put(b, 54, 32, 2); }, false, 0},
      {"section headers past the end", [](Bytes& b) { Put(b, 40, b.size() + 1, 8); }, true, 0},
      {"absurd section count", [](Bytes& b) { Put(b, 60, 0xFFFF, 2); }, true, 0},
      {"other section header size", [](Bytes& b) { Put(b, 58, 40, 2); }, true, 0},
      {"code section past the end", [&](Bytes& b) { section_field(b, 24, b.size() - 10); }, true,
       0},
      {"code section size wraps around", [&](Bytes& b) { section_field(b, 32, ~0ull - 0x50); },
       true, 0},
      {"code section address wraps around", [&](Bytes& b) { section_field(b, 16, ~0ull - 4); },
       true, 0},
      {"segment past the end", [](Bytes& b) { Put(b, 64 + 32, b.size() * 2, 8); }, true, 1},
      {"last byte cut off", [](Bytes& b) { b.pop_back(); }, true, 0},
  };
}

TEST(ElfLayout, DamagedTablesLeaveOutWhatDoesNotFit) {
  for (const DamageRow& row : DamageRows()) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so that damage from one row doesn't add to the next.
    Bytes program = Program({});
    row.damage(program);
    delta::MemorySource source(program);
    const std::optional<p::Layout> layout = p::ReadElfLayout(source);
    // An assertion, since the code count can be compared only when there is a layout, and a row
    // that disagrees here has nothing further to say.
    ASSERT_EQ(layout.has_value(), row.read);
    if (layout) {
      EXPECT_EQ(layout->code.size(), row.code);
    }
  }
}

// --- PE layout --------------------------------------------------------------------------------

TEST(PeLayout, ReadsSectionsCodeTablesAndPointersOfTheFixture) {
  const Bytes program = PeProgram({});
  delta::MemorySource source(program);
  // The ELF reader must turn a PE image down, not read it badly, because the two readers are what
  // tells the formats apart.
  EXPECT_FALSE(p::ReadElfLayout(source));
  const std::optional<p::Layout> layout = p::ReadPeLayout(source);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->transform, f::kTransformPeX86_64);
  EXPECT_EQ(layout->image_base, support::pe_fixture::kImageBase);
  // One segment for each section of the image. Tests and damage rows use the indexes: 0 is .text,
  // 2 is .data and 5 holds the base relocations.
  ASSERT_EQ(layout->segments.size(), 6u);
  EXPECT_EQ(layout->segments[0].address, 0x1000u);  // image-relative
  EXPECT_EQ(layout->segments[0].offset, support::pe_fixture::kHeadersSize);
  // .data: its stored bytes, then the zero-filled part.
  EXPECT_EQ(layout->segments[2].file_size, support::elf_fixture::kDataSize);
  EXPECT_EQ(layout->segments[2].memory_size,
            support::elf_fixture::kDataSize + support::elf_fixture::kBssSize);
  ASSERT_EQ(layout->code.size(), 1u);
  ASSERT_EQ(layout->tables.size(), 4u);
  EXPECT_EQ(layout->tables[0].kind, p::TableKind::kRuntimeFunctions);
  EXPECT_EQ(layout->tables[1].kind, p::TableKind::kImports);
  EXPECT_EQ(layout->tables[2].kind, p::TableKind::kThunks);
  // Thunks are eight bytes each and the list ends with a zero entry, which the table's size
  // includes. That is the reason for the + 1.
  EXPECT_EQ(layout->tables[2].size, 8u * (support::pe_fixture::kImportedNames + 1));
  EXPECT_EQ(layout->tables[3].kind, p::TableKind::kThunks);
  // Each element is the file offset of an eight-byte absolute address named by the base
  // relocations, not the address itself. The fixture puts them side by side from the start of
  // .data, so neighbours are 8 apart.
  ASSERT_EQ(layout->pointers.size(), support::pe_fixture::kPointers);
  EXPECT_EQ(layout->pointers[1] - layout->pointers[0], 8u);
  EXPECT_EQ(layout->pointers[0], layout->segments[2].offset);
}

std::vector<DamageRow> PeDamageRows() {
  using support::elf_fixture::Put;
  // The PE signature is at 0x40 and takes 4 bytes, the file header after it 20, so the optional
  // header starts at 0x40 + 24 = 0x58. It is 240 bytes long here, which puts the first section
  // header at 0x148.
  constexpr std::size_t kOptional = 0x40 + 24, kSections = kOptional + 240;
  // The directory entries start 112 bytes into the optional header, eight bytes each: the
  // image-relative address, then the size. Index 1, the imports, is thus at 120 and index 3, the
  // exception table, at 136.
  const auto directory = [](Bytes& b, int index, std::uint64_t rva, std::uint64_t size) {
    Put(b, kOptional + 112 + 8 * static_cast<std::size_t>(index), rva, 4);
    Put(b, kOptional + 116 + 8 * static_cast<std::size_t>(index), size, 4);
  };
  // Unlike in the ELF rows, an absurd section count loses the whole file, because in PE the
  // segments themselves come from the section headers. Damage to a directory or to the table
  // behind it leaves the code at 1: those tables only add to the layout, and a bad one is left
  // out.
  return {
      {"cut inside the DOS header", [](Bytes& b) { b.resize(40); }, false, 0},
      {"no MZ", [](Bytes& b) { b[0] = 'N'; }, false, 0},
      {"PE header past the end", [](Bytes& b) { Put(b, 0x3C, b.size() - 4, 4); }, false, 0},
      {"PE header offset near 2^32", [](Bytes& b) { Put(b, 0x3C, 0xFFFFFFF0u, 4); }, false, 0},
      {"another machine", [](Bytes& b) { Put(b, 0x44, 0x14C, 2); }, false, 0},
      {"32-bit optional header", [](Bytes& b) { Put(b, kOptional, 0x10B, 2); }, false, 0},
      {"absurd section count", [](Bytes& b) { Put(b, 0x46, 0xFFFF, 2); }, false, 0},
      {"optional header too short", [](Bytes& b) { Put(b, 0x54, 8, 2); }, false, 0},
      {"code past the end", [](Bytes& b) { Put(b, kSections + 20, b.size() - 16, 4); }, true, 0},
      {"code size beyond the file", [](Bytes& b) { Put(b, kSections + 16, 0xFFFFFFF0u, 4); Put(b, kSections + 8, 0xFFFFFFF0u, 4); },
       true, 0},
      {"directory count absurd", [](Bytes& b) { Put(b, kOptional + 108, 0xFFFFFFFFu, 4); }, true, 1},
      {"exception directory outside every section",
       [&](Bytes& b) { directory(b, 3, 0x7FFFFFF0u, 0x100); }, true, 1},
      {"import directory size wraps", [&](Bytes& b) { directory(b, 1, 0x1000, 0xFFFFFFFFu); }, true, 1},
      {"relocation block size absurd",
       [](Bytes& b) {
         // The reader is run on the still undamaged bytes to find the relocations. A block starts
         // with its page's address in four bytes, then its own size in four, so + 4 hits the size
         // by which a reader steps to the next block.
         delta::MemorySource source(b);
         const std::uint64_t reloc = p::ReadPeLayout(source)->segments[5].offset;
         Put(b, static_cast<std::size_t>(reloc + 4), 0xFFFFFFF0u, 4);
       },
       true, 1},
      {"thunk table without its end",
       [](Bytes& b) {
         delta::MemorySource source(b);
         // Read in full before the first write, because the loop below changes the very bytes the
         // reader would look at.
         const p::Layout layout = *p::ReadPeLayout(source);
         // Setting the lowest bit of each byte from the table to the end of the file leaves no
         // eight zero bytes in a row. The search for the terminator must therefore stop at a
         // border and not at a zero entry.
         for (const p::Table& t : layout.tables)
           if (t.kind == p::TableKind::kThunks)
             for (std::uint64_t i = t.offset; i < b.size(); ++i) b[i] |= 1;
       },
       true, 1},
      {"last byte cut off", [](Bytes& b) { b.pop_back(); }, true, 1},
  };
}

TEST(PeLayout, DamagedTablesLeaveOutWhatDoesNotFit) {
  for (const DamageRow& row : PeDamageRows()) {
    SCOPED_TRACE(row.name);
    Bytes program = PeProgram({});
    row.damage(program);
    delta::MemorySource source(program);
    const std::optional<p::Layout> layout = p::ReadPeLayout(source);
    ASSERT_EQ(layout.has_value(), row.read);
    if (!layout) continue;
    EXPECT_EQ(layout->code.size(), row.code);
    // Whatever tables survive must lie inside the damaged file. The size is compared with what is
    // left after the offset instead of adding the two, since a sum of bad values could wrap and
    // pass.
    for (const p::Table& t : layout->tables)
      EXPECT_TRUE(t.offset <= program.size() && t.size <= program.size() - t.offset);
    // A pointer covers eight bytes from its offset. The 8ull makes the sum 64 bits wide, so an
    // offset near 2^32 can't wrap to a small one.
    for (const std::uint32_t pointer : layout->pointers) EXPECT_LE(pointer + 8ull, program.size());
  }
}

// --- Round trips ------------------------------------------------------------------------------

struct PairRow {
  const char* name;
  Bytes old_bytes, new_bytes;
  bool projected;  // the maker keeps the projected patch
};

// Each pair's patch restores the new file, in memory and through the file API, and is never
// larger than the plain patch.
void ExpectPairsRestore(const std::vector<PairRow>& rows) {
  for (const PairRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Made with the default options, so the maker itself decides whether to project. Rows with
    // projected set to false expect it to fall back to the plain form.
    const Bytes patch = delta::MakePatch(row.old_bytes, row.new_bytes);
    // Compares the entire flags field, so an extra bit set beside the known one would fail a
    // projected row.
    EXPECT_EQ(Flags(patch) == f::kFlagProjectedOld, row.projected);
    EXPECT_EQ(delta::ApplyPatch(row.old_bytes, patch), row.new_bytes);
    EXPECT_EQ(ApplyFiles(row.old_bytes, patch), row.new_bytes);
    // With project_code off the maker must leave the flag clear even for a pair it could project.
    // The result is the yardstick for the size check below.
    const Bytes plain = delta::MakePatch(row.old_bytes, row.new_bytes, {.project_code = false});
    EXPECT_EQ(Flags(plain), 0);
    EXPECT_LE(patch.size(), plain.size());
  }
}

TEST(ProjectedPatch, EveryProgramPairRestoresTheNewFile) {
  const Bytes base = Program({});
  // Only the first byte of the magic differs from the base. The file is still full of the same
  // code, so nothing but the format check can keep the maker from projecting it.
  Bytes not_elf = base;
  not_elf[0] = 0;
  ExpectPairsRestore({
      {"function inserted", base, Program({.inserted_before = 20}), true},
      {"function inserted near the end", base, Program({.inserted_before = 55}), true},
      {"function rewritten", base, Program({.rewritten = 30}), true},
      {"inserted and rewritten", base, Program({.inserted_before = 10, .rewritten = 40}), true},
      {"larger program, several releases apart", Program({.functions = 400}),
       Program({.functions = 400, .inserted_before = 150, .rewritten = 300}), true},
      {"identical", base, base, false},
      {"new file is not ELF", base, not_elf, false},
      {"old file is not ELF", not_elf, Program({.inserted_before = 20}), false},
      {"new file empty", base, {}, false},
  });
}

TEST(ProjectedPatch, EveryPeProgramPairRestoresTheNewFile) {
  // The last row pairs a PE file with an ELF one: each is readable alone, but the two sides must
  // be of the same format to be projected.
  const Bytes base = PeProgram({});
  ExpectPairsRestore({
      {"function inserted", base, PeProgram({.inserted_before = 20}), true},
      {"function rewritten", base, PeProgram({.rewritten = 30}), true},
      // Enough new code to move every section after .text to the next 4 KiB step.
      {"sections moved", PeProgram({.functions = 400}),
       PeProgram({.functions = 400, .inserted_before = 150, .rewritten = 300}), true},
      {"identical", base, base, false},
      {"new file is ELF", base, Program({.inserted_before = 20}), false},
  });
}

TEST(ProjectedPatch, MovedCodeCostsFarLessThanThePlainPatch) {
  // The format's name is there only for the trace. The maker is called through its pointer, so
  // both formats get the same shapes and the same bound.
  for (const auto& [format, make] : {std::pair{"ELF", &Program}, std::pair{"PE", &PeProgram}}) {
    const Bytes old_bytes = make({.functions = 400});
    const Bytes new_bytes = make({.functions = 400, .inserted_before = 100});
    // The two patches come from the same pair and differ only in this option, so the difference in
    // size is due to the projection alone.
    const Bytes plain = delta::MakePatch(old_bytes, new_bytes, {.project_code = false});
    const Bytes projected = delta::MakePatch(old_bytes, new_bytes);
    SCOPED_TRACE(testing::Message() << format << ": plain " << plain.size()
                                    << " B, projected " << projected.size() << " B");
    // Every field past the new function has a new value in the plain patch; projected, the new
    // function's bytes are nearly all that is left.
    EXPECT_LT(projected.size() * 2, plain.size());
  }
}

TEST(ProjectedPatch, DamagedOldProgramsStillRoundTrip) {
  for (const auto& [make, rows] : {std::pair{&Program, DamageRows()},
                                   std::pair{&PeProgram, PeDamageRows()}}) {
    const Bytes new_bytes = make({.inserted_before = 20});
    // Made from the undamaged program, then applied further down to each damaged one. Its flag is
    // asserted because a plain patch would never take the applier through the readers and the
    // projection.
    const Bytes patch_for_good = delta::MakePatch(make({}), new_bytes);
    ASSERT_EQ(Flags(patch_for_good), f::kFlagProjectedOld);
    for (const DamageRow& row : rows) {
      SCOPED_TRACE(row.name);
      Bytes old_bytes = make({});
      row.damage(old_bytes);
      // Maker and applier both read the damaged old file and must come to the same projection.
      // Whether the maker chose to project is left open here; only the restored bytes count.
      const Bytes patch = delta::MakePatch(old_bytes, new_bytes);
      EXPECT_EQ(delta::ApplyPatch(old_bytes, patch), new_bytes);
      // The patch made for the undamaged file, applied to this one: a wrong result or a
      // refusal, never a crash (the caller's fingerprint check catches the wrong result).
      try {
        (void)delta::ApplyPatch(old_bytes, patch_for_good);
      } catch (const delta::PatchError&) {
      }
    }
  }
}

// --- The projection itself ---------------------------------------------------------------------

struct Projection {
  // The members are initialised in the order they are declared: the source reads old_bytes and the
  // layout is read from the source. Changing the order would read from members not yet built.
  Bytes old_bytes = Program({.functions = 200});
  delta::MemorySource source{old_bytes};
  p::Layout layout = *p::ReadElfLayout(source);
  // As if 0x40 bytes were inserted at old offset 0x1000 and the data moved by 0x80.
  p::OffsetMap Map() const {
    // Add takes the old offset, the new offset and the length of a run that both files share. Old
    // offset 0x1200 lies in the second run and maps to 0x1240. The runs are added in rising order
    // and Finish is called before the map is handed on.
    p::OffsetMap map;
    map.Add(0, 0, 0x1000);
    map.Add(0x1000, 0x1040, old_bytes.size() - 0x1000);
    map.Finish();
    return map;
  }
  std::vector<p::Segment> NewSegments() const {
    // The data moves by 0x40 in the file but by 0x80 in memory. With two different numbers, a
    // field worked out from file offsets instead of addresses gets a wrong value and is noticed.
    // The first segment grows by 0x40 so that its shifted end still lies inside it.
    std::vector<p::Segment> segments = layout.segments;
    segments[0].file_size += 0x40;
    segments[1].offset += 0x40;
    segments[1].address += 0x80;
    return segments;
  }
  // The projection changes fields in place and keeps the length of the old file, so the output has
  // the size of old_bytes. A new ProjectedSource reads it all in one call, which gives the other
  // tests a result that no earlier read can have influenced.
  Bytes Whole() {
    p::ProjectedSource projected(source, layout, Map(), NewSegments());
    Bytes out(old_bytes.size());
    projected.ReadAt(0, out);
    return out;
  }
};

TEST(Projection, PiecesOfAnySizeGiveTheWholeRead) {
  Projection fixture;
  const Bytes whole = fixture.Whole();
  // Guards against an empty test: if the projection changed nothing, pieces of any size would
  // agree trivially.
  ASSERT_NE(whole, fixture.old_bytes);
  // Sizes 1 and 3 cut through four-byte fields, so a field must come out right even when two or
  // more reads share it. Sizes 4095 and 4097 make the borders between reads drift against 4 KiB
  // steps.
  for (const std::size_t piece : {1u, 3u, 4u, 5u, 4095u, 4097u, 10'000u}) {
    SCOPED_TRACE(piece);
    p::ProjectedSource projected(fixture.source, fixture.layout, fixture.Map(),
                                 fixture.NewSegments());
    Bytes pieces(whole.size());
    // The same source serves all the pieces in turn, and the last piece is cut to what is left of
    // the file.
    for (std::size_t at = 0; at < pieces.size(); at += piece)
      projected.ReadAt(at, std::span(pieces).subspan(at, std::min(piece, pieces.size() - at)));
    EXPECT_EQ(pieces, whole);
  }
}

TEST(Projection, FieldsGetTheDistanceTheNewLayoutGives) {
  // A call before the insertion to a function after it grows by 0x40; a RIP-relative load after
  // the insertion into the data grows by 0x80 - 0x40.
  Projection fixture;
  const Bytes whole = fixture.Whole();
  std::size_t calls_grown = 0, data_grown = 0;
  const p::CodeSection& text = fixture.layout.code[0];
  // Steps by single bytes and goes by opcode values alone, without decoding. Some matches may be
  // chance bytes inside other instructions, so the test counts the fields that changed as expected
  // and asks for more than a handful, not an exact number.
  for (std::size_t at = text.offset; at + 5 <= text.offset + text.size; ++at) {
    const std::int32_t before = f::GetI32(&fixture.old_bytes[at + 1]);
    const std::int32_t after = f::GetI32(&whole[at + 1]);
    // A call is five bytes, so its target is at + 5 + before. Both ends lie in one segment, where
    // distances in the file equal distances in memory. A call at 0x200 with distance 0x1000
    // reaches 0x1205, which moves to 0x1245, so the distance becomes 0x1040.
    if (fixture.old_bytes[at] == 0xE8 && at + 5 < 0x1000 && at + 5 + before >= 0x1000 &&
        after == before + 0x40)
      ++calls_grown;
    // This form is six bytes with the distance at 2. The load itself moves 0x40 and the data 0x80,
    // which leaves 0x40 to add.
    if (at + 6 <= text.offset + text.size && at > 0x1040 && fixture.old_bytes[at] == 0x8B &&
        fixture.old_bytes[at + 1] == 0x05 &&
        f::GetI32(&whole[at + 2]) == f::GetI32(&fixture.old_bytes[at + 2]) + 0x40)
      ++data_grown;
  }
  EXPECT_GT(calls_grown, 5u);
  EXPECT_GT(data_grown, 5u);
}

TEST(Projection, TablesGetTheAddressesTheNewLayoutGives) {
  // The tables lie past the insertion: they move by 0x40 like the code after it, the data by
  // 0x80.
  Projection fixture;
  const Bytes whole = fixture.Whole();
  const Bytes& old_bytes = fixture.old_bytes;
  const std::uint64_t text = support::elf_fixture::kTextAddress;
  for (const p::Table& t : fixture.layout.tables) {
    SCOPED_TRACE(static_cast<int>(t.kind));
    // Both counts are checked at the end of the round. Otherwise a fixture whose entries all lay
    // on one side of the insertion would leave half of the rule untested.
    std::size_t moved = 0, kept = 0;
    if (t.kind == p::TableKind::kSymbols) {
      // Symbols take 24 bytes each and the first is the reserved empty one, so the walk starts at
      // the second. The section index is at 6 and the value at 8; only symbols of section 1, the
      // code, are looked at.
      for (std::uint64_t at = t.offset + 24; at + 24 <= t.offset + t.size; at += 24) {
        const std::uint64_t value = f::GetU64(&old_bytes[at + 8]);
        if (f::GetU16(&old_bytes[at + 6]) != 1) continue;
        // value - text is also a file offset, as the first segment maps the file from its start.
        // It can therefore be compared with the insertion at 0x1000: text + 0x1200 becomes text +
        // 0x1240, text + 0x800 stays.
        const std::uint64_t expected = value - text >= 0x1000 ? value + 0x40 : value;
        EXPECT_EQ(f::GetU64(&whole[at + 8]), expected);
        ++(expected != value ? moved : kept);
      }
    } else if (t.kind == p::TableKind::kRelocations) {
      for (std::uint64_t at = t.offset; at + 24 <= t.offset + t.size; at += 24) {
        // A relocation has two addresses. The first names the place in .data to be filled and
        // moves by 0x80 in each entry; the addend at 16 names a function and moves only if that
        // lies past the insertion.
        EXPECT_EQ(f::GetU64(&whole[at]), f::GetU64(&old_bytes[at]) + 0x80);
        const std::uint64_t addend = f::GetU64(&old_bytes[at + 16]);
        const std::uint64_t expected = addend - text >= 0x1000 ? addend + 0x40 : addend;
        EXPECT_EQ(f::GetU64(&whole[at + 16]), expected);
        ++(expected != addend ? moved : kept);
      }
    } else if (t.kind == p::TableKind::kFrameIndex) {
      // Initial locations relative to the index, which moved: those before the insertion
      // come 0x40 nearer.
      for (std::uint64_t at = t.offset + 12; at + 8 <= t.offset + t.size; at += 8) {
        const std::int32_t v = f::GetI32(&old_bytes[at]);
        const bool before = static_cast<std::int64_t>(t.offset) + v < 0x1000;
        EXPECT_EQ(f::GetI32(&whole[at]), before ? v - 0x40 : v);
        ++(before ? moved : kept);
      }
    } else {
      // Each FDE's initial location, relative to itself: those of functions before the
      // insertion come 0x40 nearer.
      for (std::uint64_t at = t.offset + 24; at + 28 <= t.offset + t.size; at += 28) {
        const std::int32_t v = f::GetI32(&old_bytes[at + 8]);
        const bool before = static_cast<std::int64_t>(at + 8) + v < 0x1000;
        EXPECT_EQ(f::GetI32(&whole[at + 8]), before ? v - 0x40 : v);
        ++(before ? moved : kept);
      }
    }
    EXPECT_GT(moved, 0u);
    // Relocations are exempt because only their addends are counted, and the fixture need not have
    // one that names a function before the insertion.
    if (t.kind != p::TableKind::kRelocations) {
      EXPECT_GT(kept, 0u);
    }
  }
  // The jump table in .data, found through the lea that takes its address: it moved by 0x80,
  // the functions after the insertion by 0x40.
  const std::uint64_t table = fixture.layout.segments[1].offset + support::elf_fixture::kJumpTableAt;
  std::size_t entries_before = 0, entries_after = 0;
  for (std::uint64_t at = table; at < table + 4 * support::elf_fixture::kJumpTableEntries; at += 4) {
    // An entry is a signed distance from the table to a function. The table moves on by 0x80, so a
    // distance of -0x3000 becomes -0x3080 for a function that stays and -0x3040 for one that moves
    // 0x40 itself.
    const std::int32_t v = f::GetI32(&old_bytes[at]);
    const bool before = static_cast<std::int64_t>(at - fixture.layout.segments[1].offset +
                                                  fixture.layout.segments[1].address) +
                            v - static_cast<std::int64_t>(text) <
                        0x1000;
    EXPECT_EQ(f::GetI32(&whole[at]), before ? v - 0x80 : v - 0x40) << "entry at " << at;
    ++(before ? entries_before : entries_after);
  }
  EXPECT_GT(entries_before, 0u);
  EXPECT_GT(entries_after, 0u);
}

TEST(Projection, FdesAfterGrownFramesPointFartherBackToTheirCie) {
  // 0x20 bytes inserted in the middle of .eh_frame: the FDEs after them are that much farther
  // from the CIE at the start.
  Projection fixture;
  const p::Table frames = fixture.layout.tables[1];
  ASSERT_EQ(frames.kind, p::TableKind::kFrames);
  // The middle need not fall on a border between FDEs. What counts is where the pointer field
  // itself lies, so the expectation below compares at + 4 with it and not the start of the FDE.
  const std::uint64_t middle = frames.offset + frames.size / 2;
  p::OffsetMap map;
  map.Add(0, 0, middle);
  map.Add(middle, middle + 0x20, fixture.old_bytes.size() - middle);
  map.Finish();
  std::vector<p::Segment> segments = fixture.layout.segments;
  segments[0].file_size += 0x20;
  segments[1].offset += 0x20;
  // Here the address moves by the same 0x20 as the offset, so this segment adds no shift of its
  // own and the frames are the only thing under test.
  segments[1].address += 0x20;
  p::ProjectedSource projected(fixture.source, fixture.layout, std::move(map), segments);
  Bytes whole(fixture.old_bytes.size());
  projected.ReadAt(0, whole);
  std::size_t farther = 0;
  for (std::uint64_t at = frames.offset + 24; at + 28 <= frames.offset + frames.size; at += 28) {
    // The pointer is the distance from its own field back to the CIE and is unsigned. The first
    // FDE starts at 24 and its field at 28, so it holds 28; the next holds 56. Bytes inserted
    // between the CIE and the field make it larger.
    const std::uint32_t pointer = f::GetU32(&fixture.old_bytes[at + 4]);
    EXPECT_EQ(f::GetU32(&whole[at + 4]), at + 4 >= middle ? pointer + 0x20 : pointer);
    farther += at + 4 >= middle;
  }
  EXPECT_GT(farther, 0u);
}

// A PE image whose code grows by 0x40 bytes 4 KiB into .text, so that every later section moves
// 0x40 bytes on in the file and one 4 KiB step on in the image.
struct PeProjection {
  // The code must reach well past 4 KiB for the insertion to fall inside it, hence the larger
  // program. As in Projection, the order of the members matters.
  Bytes old_bytes = PeProgram({.functions = 400});
  delta::MemorySource source{old_bytes};
  p::Layout layout = *p::ReadPeLayout(source);
  // A file offset. The headers come before .text in the file, so the insertion is 0x1000 from the
  // start of the section and not from the start of the file.
  std::uint64_t Inserted() const { return layout.segments[0].offset + 0x1000; }
  p::OffsetMap Map() const {
    p::OffsetMap map;
    map.Add(0, 0, Inserted());
    map.Add(Inserted(), Inserted() + 0x40, old_bytes.size() - Inserted());
    map.Finish();
    return map;
  }
  std::vector<p::Segment> NewSegments() const {
    std::vector<p::Segment> segments = layout.segments;
    segments[0].file_size += 0x40;
    // Starts at 1, since .text keeps its place and only grows. The file shift and the image shift
    // differ, so using one for the other shows up in the tables.
    for (std::size_t i = 1; i < segments.size(); ++i) {
      segments[i].offset += 0x40;
      segments[i].address += 0x1000;
    }
    return segments;
  }
  Bytes Whole() {
    p::ProjectedSource projected(source, layout, Map(), NewSegments());
    Bytes out(old_bytes.size());
    projected.ReadAt(0, out);
    return out;
  }
};

TEST(Projection, PeTablesAndPointersGetTheAddressesTheNewLayoutGives) {
  PeProjection fixture;
  const Bytes whole = fixture.Whole();
  const Bytes& old_bytes = fixture.old_bytes;
  const std::uint64_t text = fixture.layout.segments[0].address;
  // A code address past the insertion moves 0x40 on; anything in a later section 0x1000.
  const auto moved = [&](std::uint64_t rva) -> std::uint64_t {
    // Must come first: addresses in later sections are also 0x1000 or more past the start of .text
    // and would otherwise get 0x40. With .text at 0x1000, 0x1800 stays, 0x2100 becomes 0x2140, and
    // anything from the second section on gets a full 0x1000.
    if (rva >= fixture.layout.segments[1].address) return rva + 0x1000;
    return rva - text >= 0x1000 ? rva + 0x40 : rva;
  };
  std::size_t functions_before = 0, functions_after = 0;
  for (const p::Table& t : fixture.layout.tables) {
    SCOPED_TRACE(static_cast<int>(t.kind));
    if (t.kind == p::TableKind::kRuntimeFunctions) {
      // An entry is 12 bytes: the function's begin, its end and its unwind data. The first two are
      // code addresses and depend on the insertion; the unwind data lies in a later section and
      // moves by 0x1000 in each entry.
      for (std::uint64_t at = t.offset; at + 12 <= t.offset + t.size; at += 12) {
        const std::uint64_t begin = f::GetU32(&old_bytes[at]);
        EXPECT_EQ(f::GetU32(&whole[at]), moved(begin));
        EXPECT_EQ(f::GetU32(&whole[at + 4]), moved(f::GetU32(&old_bytes[at + 4])));
        EXPECT_EQ(f::GetU32(&whole[at + 8]), f::GetU32(&old_bytes[at + 8]) + 0x1000);
        ++(moved(begin) == begin ? functions_before : functions_after);
      }
    } else if (t.kind == p::TableKind::kImports) {
      // In an import descriptor, 0, 12 and 16 hold the addresses of the lookup table, the
      // library's name and the address table. The field at 4 is a time stamp, no address, and must
      // come through unchanged.
      for (const std::uint64_t field : {0, 12, 16})
        EXPECT_EQ(f::GetU32(&whole[t.offset + field]), f::GetU32(&old_bytes[t.offset + field]) + 0x1000);
      EXPECT_EQ(f::GetU32(&whole[t.offset + 4]), f::GetU32(&old_bytes[t.offset + 4]));
    } else {
      // The strict comparison stops before the last eight bytes. They hold the zero that ends the
      // list; if it were shifted like an address, the list would no longer end there.
      for (std::uint64_t at = t.offset; at + 8 < t.offset + t.size; at += 8)
        EXPECT_EQ(f::GetU64(&whole[at]), f::GetU64(&old_bytes[at]) + 0x1000);
      EXPECT_EQ(f::GetU64(&whole[t.offset + t.size - 8]), 0u) << "the terminator stays zero";
    }
  }
  EXPECT_GT(functions_before, 0u);
  EXPECT_GT(functions_after, 0u);
  // The addresses in .data that the base relocations name: image base + the function's RVA.
  std::size_t pointers_moved = 0;
  for (const std::uint32_t at : fixture.layout.pointers) {
    const std::uint64_t value = f::GetU64(&old_bytes[at]);
    // The stored value is absolute, while the rule for moving works on image-relative addresses,
    // so the base is taken off first and put back afterwards. The base itself is the same in both
    // layouts.
    const std::uint64_t rva = value - support::pe_fixture::kImageBase;
    EXPECT_EQ(f::GetU64(&whole[at]), support::pe_fixture::kImageBase + moved(rva));
    pointers_moved += moved(rva) != rva;
  }
  EXPECT_GT(pointers_moved, 0u);
  // The data bytes after the pointers are no addresses and stay as they are.
  const std::uint64_t data = fixture.layout.segments[2].offset;
  const std::uint64_t past = data + 8 * support::pe_fixture::kPointers;
  EXPECT_TRUE(std::equal(whole.begin() + static_cast<std::ptrdiff_t>(past),
                         whole.begin() + static_cast<std::ptrdiff_t>(data + 512),
                         old_bytes.begin() + static_cast<std::ptrdiff_t>(past)));
}

// Reads in the order an applier makes them: mostly on from the last one, some a little way back,
// some elsewhere, of 1 to 5,000 bytes; each compared with the same bytes of the whole read.
template <typename Fixture>
void ExpectReadsGiveTheWholeRead(Fixture& fixture, std::size_t max_recorded_fields) {
  const Bytes whole = fixture.Whole();
  // One source serves all 2000 reads, so whatever it keeps from one read is still there for the
  // next. The budget is passed in here, while Whole() leaves it at the default.
  p::ProjectedSource projected(fixture.source, fixture.layout, fixture.Map(),
                               fixture.NewSegments(), max_recorded_fields);
  // The seed is fixed and mt19937 gives the same numbers everywhere, so a failure comes back at
  // the same read number.
  std::mt19937 gen(7);
  std::size_t at = 0;
  for (int read = 0; read < 2000; ++read) {
    // A run of forward reads ends at the end of the file. Jumping elsewhere keeps at below the
    // size, so the read below has at least one byte.
    if (at >= whole.size()) at = gen() % whole.size();
    const std::size_t size = std::min<std::size_t>(1 + gen() % 5000, whole.size() - at);
    Bytes piece(size);
    projected.ReadAt(at, piece);
    ASSERT_TRUE(std::equal(piece.begin(), piece.end(),
                           whole.begin() + static_cast<std::ptrdiff_t>(at)))
        << "read " << read << " at " << at << ", " << size << " bytes";
    // Half the time the next read goes on where this one ended. A quarter of the time it starts up
    // to 39 bytes before this one's start, and for the last quarter anywhere.
    switch (gen() % 4) {
      case 0:
      case 1:
        at += size;
        break;
      case 2:
        // The offset is unsigned, so the step back is held to at most the offset itself. Without
        // that, a step back near the start would wrap to a huge position.
        at -= std::min<std::size_t>(at, gen() % 40);
        break;
      default:
        at = gen() % whole.size();
    }
  }
}

// The code's fields are recorded while it is walked, up to a budget; reads past the recorded
// blocks decode the code again from a checkpoint. Both give the same bytes, wherever the budget
// ends and in whatever order the reads come.
TEST(Projection, RecordedAndDecodedFieldsGiveTheSameBytes) {
  Projection elf;
  PeProjection pe;
  // The code must span more than two checkpoints. In a shorter program the reads would hardly ever
  // have to start again from a later checkpoint, and the test would prove little.
  ASSERT_GT(elf.layout.code[0].size, 2 * p::ProjectedSource::kCheckpointBytes);
  ASSERT_GT(pe.layout.code[0].size, 2 * p::ProjectedSource::kCheckpointBytes);
  // A budget of 0 records nothing, so each read has to decode. Budgets of 1 and 100 are meant to
  // run out on the way, which makes single reads cross from recorded to decoded code; the last is
  // the class's own limit.
  for (const std::size_t budget : {std::size_t{0}, std::size_t{1}, std::size_t{100},
                                   p::ProjectedSource::kMaxRecordedFields}) {
    SCOPED_TRACE(testing::Message() << "at most " << budget << " fields recorded");
    ExpectReadsGiveTheWholeRead(elf, budget);
    ExpectReadsGiveTheWholeRead(pe, budget);
  }
}

// The projection of a patch is part of its format: a change to what it decodes or how it maps,
// in the code or in the tables, gives other bytes and breaks every stored patch, so it needs
// another transform number.
TEST(Projection, RulesOfTransformOneAreFrozen) {
  // The sum covers the fixture too. A change to the ELF program maker, to the map or to the
  // segments of Projection also gives another number, without any change to the rules, so find out
  // which it was before touching the constant.
  Projection fixture;
  EXPECT_EQ(delta::Crc32(0, fixture.Whole()), 258728812u);
}

TEST(Projection, RulesOfTransformTwoAreFrozen) {
  // The same check for PE images. This number likewise hangs on the PE program maker and on the
  // shifts in PeProjection.
  PeProjection fixture;
  EXPECT_EQ(delta::Crc32(0, fixture.Whole()), 537281356u);
}

// --- Hostile patches --------------------------------------------------------------------------

struct Good {
  // Each member is made from the ones above it: the patch from both files, the header from the
  // patch. The order must stay.
  Bytes old_bytes = Program({});
  Bytes new_bytes = Program({.inserted_before = 20});
  Bytes patch = delta::MakePatch(old_bytes, new_bytes);
  delta::Header header = delta::DecodeHeader(patch, patch.size());
  // The side section is the last part of the patch, so its start is counted back from the end.
  // Damage rows use the offset of the good patch, which holds for a copy as long as the bytes in
  // front keep their length.
  std::size_t side_at() const { return patch.size() - header.side_size; }
};

// Without new checksums a damaged patch would be refused for its sums and would not reach the
// check a row is about. The header's sum comes second because it covers the header bytes in front
// of it, which must be final by then.
void FixChecksums(Bytes& patch) {
  f::PutU32(&patch[f::kBodyCrcOffset], delta::Crc32(0, std::span(patch).subspan(f::kHeaderSize)));
  f::PutU32(&patch[f::kHeaderCrcOffset],
            delta::Crc32(0, std::span(patch).first(f::kHeaderCrcOffset)));
}

TEST(ProjectedPatchDamage, FlagsAndSideSectionRaiseTheirFault) {
  const Good good;
  ASSERT_EQ(good.header.flags, f::kFlagProjectedOld);
  // The ELF fixture has two segments, so the section is its fixed part and two entries. Rows below
  // build on this: cutting two entries leaves just the fixed part, and a count of 3 is one more
  // than is there.
  ASSERT_EQ(good.header.side_size, f::kSideSegmentsOffset + 2 * f::kSegmentEntrySize);
  struct Row {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* fault;
  };
  // The fault texts are parts of the messages. 0x81 is the known flag, 1, with another bit added,
  // and is reported in decimal as 129. Rows that change the length do so at the end of the patch,
  // where the side section is.
  const Row rows[] = {
      {"unknown flag", [](Bytes& b) { f::PutU16(&b[f::kFlagsOffset], 2); }, "flags 2"},
      {"unknown flag beside the known one", [](Bytes& b) { f::PutU16(&b[f::kFlagsOffset], 0x81); },
       "flags 129"},
      {"flag cleared: the side section is bytes too many",
       [](Bytes& b) { f::PutU16(&b[f::kFlagsOffset], 0); }, "but its header gives its parts"},
      {"side section cut short", [](Bytes& b) { b.resize(b.size() - 2 * f::kSegmentEntrySize); },
       "side section of"},
      {"side section too long", [](Bytes& b) { b.resize(b.size() + f::kMaxSideSize); },
       "side section of"},
      {"unknown transform",
       [&](Bytes& b) { f::PutU16(&b[good.side_at() + f::kSideTransformOffset], 9); },
       "Unsupported patch: transform 9"},
      {"no segments",
       [&](Bytes& b) { f::PutU16(&b[good.side_at() + f::kSideSegmentCountOffset], 0); },
       "side section is malformed"},
      {"more segments than the section holds",
       [&](Bytes& b) { f::PutU16(&b[good.side_at() + f::kSideSegmentCountOffset], 3); },
       "side section is malformed"},
      {"absurd segment count",
       [&](Bytes& b) { f::PutU16(&b[good.side_at() + f::kSideSegmentCountOffset], 0xFFFF); },
       "side section is malformed"},
      {"segment past the new file",
       [&](Bytes& b) {
         // One byte more than the new file has, the smallest size that must be refused.
         f::PutU64(&b[good.side_at() + f::kSideSegmentsOffset + f::kSegmentSizeOffset],
                   good.new_bytes.size() + 1);
       },
       "side section is malformed"},
      {"segment offset near 2^64",
       [&](Bytes& b) {
         // This is 2^64 - 3, so adding a size of three or more wraps to a small number that a
         // plain comparison of the sum with the file size would accept.
         f::PutU64(&b[good.side_at() + f::kSideSegmentsOffset + f::kSegmentOffsetOffset],
                   ~0ull - 2);
       },
       "side section is malformed"},
      {"segment address wraps around",
       [&](Bytes& b) {
         // The same wrap, in memory instead of in the file: the address alone is a valid number,
         // only its sum with the segment's size is not.
         f::PutU64(&b[good.side_at() + f::kSideSegmentsOffset + f::kSegmentAddressOffset],
                   ~0ull - 2);
       },
       "side section is malformed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes patch = good.patch;
    row.damage(patch);
    FixChecksums(patch);
    try {
      delta::ApplyPatch(good.old_bytes, patch);
      ADD_FAILURE() << "no PatchError";
    } catch (const delta::PatchError& e) {
      // The message is compared as well, so a patch refused for some other reason fails its row.
      EXPECT_THAT(e.what(), HasSubstr(row.fault));
    }
    // The file API is tried with the same patch, as both ways of applying must refuse it and give
    // the same fault.
    try {
      ApplyFiles(good.old_bytes, patch);
      ADD_FAILURE() << "no PatchError from the file API";
    } catch (const delta::PatchError& e) {
      EXPECT_THAT(e.what(), HasSubstr(row.fault));
    }
  }
}

TEST(ProjectedPatchDamage, SegmentsThatMapNothingGiveAnotherFileNotACrash) {
  // A side section that passes its checks but lies: the projection guesses wrong, and the
  // result differs from the new file (the caller's fingerprint check refuses it).
  const Good good;
  Bytes patch = good.patch;
  // The address of the first segment. It is far from the end of the address range, so it passes
  // the check that stops a wrapping one, but distances between code and data now come out wrong.
  f::PutU64(&patch[good.side_at() + f::kSideSegmentsOffset + f::kSegmentAddressOffset], 0x12345678);
  FixChecksums(patch);
  // ApplyPatch has to return here. A PatchError would fail the test just as the right bytes would.
  EXPECT_NE(delta::ApplyPatch(good.old_bytes, patch), good.new_bytes);
}

TEST(ProjectedPatchDamage, TooManyEntriesForTheMapAreRefusedAtTheHeader) {
  delta::Header h;
  h.flags = f::kFlagProjectedOld;
  // Only a header is built and no body: DecodeHeader takes the header bytes and the patch's total
  // size, so the limit can be tested without making a patch that large.
  h.old_size = h.new_size = 1 << 20;
  h.control_count = f::kMaxProjectedEntries + 1;
  // Kept in step with the count, here and again below, so that the two headers differ in nothing
  // but the number of entries.
  h.control_plain = 3 * h.control_count;
  h.control_packed = 10;
  const delta::HeaderBytes header = delta::EncodeHeader(h);
  // The size a patch with these parts would have: the header, the 10 packed control bytes set
  // above and the smallest side section. The sizes agree, which leaves the entry count as the only
  // ground for refusal.
  const std::uint64_t size = f::kHeaderSize + 10 + f::kMinSideSize;
  EXPECT_THAT([&] { delta::DecodeHeader(header, size); },
              testing::ThrowsMessage<delta::PatchError>(HasSubstr("projected patch with more")));
  // The limit itself is still allowed. Together with the case above, one entry more, this fixes
  // the border exactly.
  h.control_count = f::kMaxProjectedEntries;
  h.control_plain = 3 * h.control_count;
  EXPECT_NO_THROW(delta::DecodeHeader(delta::EncodeHeader(h), size));
}

}  // namespace
