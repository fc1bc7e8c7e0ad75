// support::MakePeProgram: a small PE32+ x86-64 image, made the same on every run, for the delta
// tests and fuzz seeds: the counterpart on Windows of MakeElfProgram, with the same generated
// functions in .text. What moves with the code is what a Windows linker writes: the exception
// directory (.pdata: begin, end and unwind data of each function), the import directory with its
// lookup and address tables (.idata), and 64-bit addresses of functions in .data that the base
// relocations (.reloc) name. Sections lie at 4 KiB steps of the image, so code that grows past a
// step moves every section after it, as a real rebuild does.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "tests/support/elf_fixture.h"

namespace support {

namespace pe_fixture {

constexpr std::uint64_t kImageBase = 0x140000000;
constexpr std::uint64_t kSectionAlignment = 0x1000;
constexpr std::uint64_t kFileAlignment = 0x200;
constexpr std::uint64_t kHeadersSize = 0x400;
constexpr std::uint32_t kPointers = 16;       // function addresses at the start of .data
constexpr std::uint32_t kImportedNames = 3;   // from one DLL
constexpr std::uint32_t kUnwindSize = 8;      // one unwind record per function, in .rdata

}  // namespace pe_fixture

inline std::vector<std::uint8_t> MakePeProgram(const ElfProgramShape& shape) {
  using namespace elf_fixture;
  using namespace pe_fixture;
  const std::uint64_t text_rva = kSectionAlignment;
  const Functions laid_out = LayOutFunctions(shape, text_rva);
  const std::vector<Function>& functions = laid_out.list;
  const std::vector<std::uint64_t>& by_origin = laid_out.by_origin;
  const std::uint64_t function_count = functions.size();
  const std::uint64_t text_size = laid_out.end - text_rva;

  // .rdata: the unwind records, then the jump table. .data: the pointers and the data bytes,
  // then zero-filled data. .idata: the descriptor (and a terminator), the lookup table, the
  // address table, the names. .pdata: a function entry each. .reloc: one block per 4 KiB page.
  struct Section {
    const char* name;
    std::uint64_t rva, virtual_size, raw_offset, raw_size;
    std::uint32_t characteristics;
  };
  const std::uint64_t rdata_size = kUnwindSize * function_count + kJumpTableAt + 4 * kJumpTableEntries;
  const std::uint64_t data_size = kDataSize;
  const std::uint64_t idata_size = 40 + 2 * 8 * (kImportedNames + 1) + 16 * kImportedNames + 16;
  const std::uint64_t pdata_size = 12 * function_count;
  const std::uint64_t reloc_size = 8 + 2 * kPointers;
  std::vector<Section> sections = {
      {".text", text_rva, text_size, 0, 0, 0x60000020},
      {".rdata", 0, rdata_size, 0, 0, 0x40000040},
      {".data", 0, data_size + kBssSize, 0, 0, 0xC0000040},
      {".idata", 0, idata_size, 0, 0, 0xC0000040},
      {".pdata", 0, pdata_size, 0, 0, 0x40000040},
      {".reloc", 0, reloc_size, 0, 0, 0x42000040},
  };
  std::uint64_t file_at = kHeadersSize;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    Section& s = sections[i];
    if (i > 0) s.rva = Align(sections[i - 1].rva + sections[i - 1].virtual_size, kSectionAlignment);
    s.raw_offset = file_at;
    const std::uint64_t stored = i == 2 ? data_size : s.virtual_size;
    s.raw_size = Align(stored, kFileAlignment);
    file_at += s.raw_size;
  }
  const Section& text = sections[0];
  const Section& rdata = sections[1];
  const Section& data = sections[2];
  const Section& idata = sections[3];
  const Section& pdata = sections[4];
  const Section& reloc = sections[5];
  const auto file_of = [](const Section& s, std::uint64_t rva) { return s.raw_offset + (rva - s.rva); };

  Bytes image(file_at, 0);
  image[0] = 'M';
  image[1] = 'Z';
  Put(image, 0x3C, 0x40, 4);
  const std::size_t pe = 0x40;
  Put(image, pe, 0x00004550, 4);  // "PE\0\0"
  const std::size_t coff = pe + 4;
  Put(image, coff, 0x8664, 2);
  Put(image, coff + 2, sections.size(), 2);
  Put(image, coff + 16, 240, 2);  // the optional header with 16 directories
  Put(image, coff + 18, 0x22, 2);  // executable, large addresses
  const std::size_t opt = coff + 20;
  Put(image, opt, 0x20B, 2);
  Put(image, opt + 4, text_size, 4);
  Put(image, opt + 16, by_origin[0], 4);  // entry point
  Put(image, opt + 20, text_rva, 4);
  Put(image, opt + 24, kImageBase, 8);
  Put(image, opt + 32, kSectionAlignment, 4);
  Put(image, opt + 36, kFileAlignment, 4);
  Put(image, opt + 40, 6, 2);
  Put(image, opt + 48, 6, 2);
  Put(image, opt + 56, Align(reloc.rva + reloc.virtual_size, kSectionAlignment), 4);
  Put(image, opt + 60, kHeadersSize, 4);
  Put(image, opt + 68, 3, 2);  // console
  Put(image, opt + 108, 16, 4);
  const auto directory = [&](int index, std::uint64_t rva, std::uint64_t size) {
    Put(image, opt + 112 + 8 * static_cast<std::size_t>(index), rva, 4);
    Put(image, opt + 116 + 8 * static_cast<std::size_t>(index), size, 4);
  };
  directory(1, idata.rva, 40);
  directory(3, pdata.rva, pdata_size);
  directory(5, reloc.rva, reloc_size);
  directory(12, idata.rva + 40 + 8 * (kImportedNames + 1), 8 * (kImportedNames + 1));
  const std::size_t table = opt + 240;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    const std::size_t h = table + 40 * i;
    for (std::size_t c = 0; s.name[c] != 0; ++c) image[h + c] = static_cast<std::uint8_t>(s.name[c]);
    Put(image, h + 8, s.virtual_size, 4);
    Put(image, h + 12, s.rva, 4);
    Put(image, h + 16, s.raw_size, 4);
    Put(image, h + 20, s.raw_offset, 4);
    Put(image, h + 36, s.characteristics, 4);
  }

  // .rdata: unwind records (version 1, a push rbp), the jump table.
  const std::uint64_t jump_table_rva = rdata.rva + kUnwindSize * function_count + kJumpTableAt;
  for (std::uint64_t i = 0; i < function_count; ++i)
    Put(image, file_of(rdata, rdata.rva + kUnwindSize * i), 0x50010401, 4);
  for (std::uint32_t i = 0; i < kJumpTableEntries; ++i)
    Put(image, file_of(rdata, jump_table_rva + 4 * i),
        by_origin[(i * 29) % by_origin.size()] - jump_table_rva, 4);
  // .data: the addresses of functions (relocated), then bytes.
  std::mt19937 data_gen(shape.seed);
  for (std::uint64_t i = 0; i < data_size; ++i)
    image[file_of(data, data.rva + i)] =
        static_cast<std::uint8_t>(static_cast<std::uint32_t>(data_gen()) % 7);
  for (std::uint32_t i = 0; i < kPointers; ++i)
    Put(image, file_of(data, data.rva + 8 * i),
        kImageBase + functions[(i * 7) % function_count].place, 8);
  // .reloc: one block for the page of .data that holds the pointers.
  Put(image, file_of(reloc, reloc.rva), data.rva, 4);
  Put(image, file_of(reloc, reloc.rva + 4), reloc_size, 4);
  for (std::uint32_t i = 0; i < kPointers; ++i)
    Put(image, file_of(reloc, reloc.rva + 8 + 2 * i), 0xA000 | (8 * i), 2);
  // .idata: a descriptor and its terminator, the lookup and address tables, the hint/name
  // entries, the DLL's name.
  const std::uint64_t lookup = idata.rva + 40;
  const std::uint64_t addresses = lookup + 8 * (kImportedNames + 1);
  const std::uint64_t names = addresses + 8 * (kImportedNames + 1);
  const std::uint64_t dll = names + 16 * kImportedNames;
  Put(image, file_of(idata, idata.rva), lookup, 4);
  Put(image, file_of(idata, idata.rva + 12), dll, 4);
  Put(image, file_of(idata, idata.rva + 16), addresses, 4);
  for (std::uint32_t i = 0; i < kImportedNames; ++i) {
    Put(image, file_of(idata, lookup + 8 * i), names + 16 * i, 8);
    Put(image, file_of(idata, addresses + 8 * i), names + 16 * i, 8);
    const char name[] = {'F', 'u', 'n', static_cast<char>('A' + i), 0};
    for (std::size_t c = 0; c < sizeof name; ++c)
      image[file_of(idata, names + 16 * i + 2 + c)] = static_cast<std::uint8_t>(name[c]);
  }
  const char dll_name[] = "KERNEL32.dll";
  for (std::size_t c = 0; c < sizeof dll_name; ++c)
    image[file_of(idata, dll + c)] = static_cast<std::uint8_t>(dll_name[c]);
  // .pdata: begin, end, unwind record of each function.
  for (std::uint64_t i = 0; i < function_count; ++i) {
    const Function& fn = functions[static_cast<std::size_t>(i)];
    const std::uint64_t entry = file_of(pdata, pdata.rva + 12 * i);
    Put(image, entry, fn.place, 4);
    Put(image, entry + 4, fn.place + fn.size, 4);
    Put(image, entry + 8, rdata.rva + kUnwindSize * i, 4);
  }

  // .text: the functions; every third branch calls an import through the address table.
  const Targets targets{0, data.rva, jump_table_rva, addresses, kImportedNames};
  for (const Function& fn : functions) {
    const Bytes code = FunctionCode(fn, by_origin, targets);
    std::copy(code.begin(), code.end(),
              image.begin() + static_cast<std::ptrdiff_t>(file_of(text, fn.place)));
  }
  return image;
}

}  // namespace support
