// support::MakeElfProgram: a small x86-64 ELF64 program image, made the same on every run, for
// the delta tests and fuzz seeds. Its .text holds functions of hand-assembled instructions that
// reach each other and the data through the fields a rebuild changes (call/jmp/jcc rel32,
// RIP-relative operands into .data and .bss), with instructions that have no such field between
// them and a few bytes of table data inside the code. Behind the code come the tables that hold
// addresses too: .eh_frame_hdr and .eh_frame (a CIE and an FDE per function), .dynsym (a
// symbol per function) and .rela.dyn (RELATIVE relocations). A second version with one more
// function in the middle, or one function rewritten, is what a point release looks like: everything
// after the change moves, and so do the targets of the fields that reach past it.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace support {

struct ElfProgramShape {
  int functions = 60;
  std::uint32_t seed = 1;
  // A function of its own body is inserted before this one (none when negative).
  int inserted_before = -1;
  // This function gets another body, of another length (none when negative).
  int rewritten = -1;
};

namespace elf_fixture {

using Bytes = std::vector<std::uint8_t>;

inline void Put(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Append(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint64_t Align(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// One instruction of a function body, and what its field points at.
enum class Kind {
  kCall,
  kJump,
  kBranch,
  kLeaData,
  kLoadBss,
  kCompareData,
  kVectorData,
  kMoveImmediate,
  kAddStack,
  kTable,
  kJumpTable  // lea of the jump table in .data; only the first function has one
};
struct Item {
  Kind kind;
  std::uint32_t value;  // function index, data/bss offset, immediate, or table length
};

inline std::size_t SizeOf(const Item& item) {
  switch (item.kind) {
    case Kind::kCall:
    case Kind::kJump:
    case Kind::kMoveImmediate:
      return 5;
    case Kind::kBranch:
    case Kind::kLoadBss:
      return 6;
    case Kind::kLeaData:
    case Kind::kCompareData:
    case Kind::kJumpTable:
      return 7;
    case Kind::kVectorData:
      return 8;
    case Kind::kAddStack:
      return 4;
    case Kind::kTable:
      return item.value;
  }
  return 0;
}

constexpr std::uint64_t kTextAddress = 0x400000;  // the first segment loads offset 0 here
// A jump table as position-independent code has them: 32-bit distances from the table's start
// to functions, in .data at this offset.
constexpr std::uint32_t kJumpTableAt = 512;
constexpr std::uint32_t kJumpTableEntries = 8;
constexpr std::uint64_t kDataAddress = 0x600000;  // the second loads its offset 0 here
constexpr std::uint32_t kDataSize = 1024;
constexpr std::uint32_t kBssSize = 2048;

inline std::vector<Item> Body(std::uint32_t seed, int functions) {
  std::mt19937 engine(seed);
  const auto gen = [&engine] { return static_cast<std::uint32_t>(engine()); };
  std::vector<Item> items;
  const int count = 3 + static_cast<int>(gen() % 8);
  for (int i = 0; i < count; ++i) {
    const auto kind = static_cast<Kind>(gen() % 10);
    std::uint32_t value = 0;
    switch (kind) {
      case Kind::kCall:
      case Kind::kJump:
      case Kind::kBranch:
        value = gen() % static_cast<std::uint32_t>(functions);
        break;
      case Kind::kLeaData:
      case Kind::kCompareData:
      case Kind::kVectorData:
        value = gen() % (kDataSize - 16);
        break;
      case Kind::kLoadBss:
        value = gen() % (kBssSize - 8);
        break;
      case Kind::kTable:
        value = 6 + gen() % 12;
        break;
      default:
        value = gen();
        break;
    }
    items.push_back({kind, value});
  }
  return items;
}

// The program's functions in file order; `origin` is the index other functions call them by
// (-1 for an inserted one). `place` is where the function starts: a file offset or an
// image-relative address, as the format lays its code out.
struct Function {
  std::vector<Item> body;
  int origin;
  std::uint64_t place = 0;
  std::uint64_t size = 0;
};
struct Functions {
  std::vector<Function> list;
  std::vector<std::uint64_t> by_origin;  // the place of each function by its origin
  std::uint64_t end = 0;                 // past the last function's padding
};

constexpr std::size_t kPrologue = 8, kEpilogue = 2;  // endbr64, push rbp, mov rbp,rsp / pop, ret

// The functions of `shape`, one after the other from `start`, each at a multiple of 16.
inline Functions LayOutFunctions(const ElfProgramShape& shape, std::uint64_t start) {
  Functions out;
  for (int i = 0; i < shape.functions; ++i) {
    if (i == shape.inserted_before)
      out.list.push_back({Body(shape.seed * 7919 + 100'000, shape.functions), -1});
    const std::uint32_t body_seed =
        shape.seed * 7919 + static_cast<std::uint32_t>(i) + (i == shape.rewritten ? 200'000 : 0);
    out.list.push_back({Body(body_seed, shape.functions), i});
    if (i == 0) out.list.back().body.insert(out.list.back().body.begin(), {Kind::kJumpTable, 0});
  }
  std::uint64_t at = start;
  out.by_origin.resize(static_cast<std::size_t>(shape.functions));
  for (Function& fn : out.list) {
    fn.place = at;
    if (fn.origin >= 0) out.by_origin[static_cast<std::size_t>(fn.origin)] = at;
    fn.size = kPrologue + kEpilogue;
    for (const Item& item : fn.body) fn.size += SizeOf(item);
    at = Align(at + fn.size, 16);
  }
  out.end = at;
  return out;
}

// Where a function's fields point: the address of place 0, of the data (zero-filled data
// follows its kDataSize bytes) and of the jump table. With `import_slots`, every third branch
// is instead an import's call of the same length through the address table entry
// import_slots + 8 * (n % import_count).
struct Targets {
  std::uint64_t code_base = 0;
  std::uint64_t data = 0;
  std::uint64_t jump_table = 0;
  std::uint64_t import_slots = 0;
  std::uint32_t import_count = 0;
};

// The machine code of `fn`, padded with int3 to its multiple of 16.
inline Bytes FunctionCode(const Function& fn, const std::vector<std::uint64_t>& by_origin,
                          const Targets& to) {
  Bytes code = {0xF3, 0x0F, 0x1E, 0xFA, 0x55, 0x48, 0x89, 0xE5};
  for (const Item& item : fn.body) {
    // The field's distance is counted from the end of its instruction.
    const auto relative = [&](std::uint64_t target, std::size_t tail) {
      const std::uint64_t end = to.code_base + fn.place + code.size() + 4 + tail;
      Append(code, target - end, 4);
    };
    const std::uint64_t function_address = to.code_base + by_origin[item.value % by_origin.size()];
    switch (item.kind) {
      case Kind::kCall:
        code.push_back(0xE8);
        relative(function_address, 0);
        break;
      case Kind::kJump:
        code.push_back(0xE9);
        relative(function_address, 0);
        break;
      case Kind::kBranch:
        if (to.import_count > 0 && item.value % 3 == 0) {
          // call [rip + the import's address table entry]
          code.insert(code.end(), {0xFF, 0x15});
          relative(to.import_slots + 8 * (item.value / 3 % to.import_count), 0);
          break;
        }
        code.insert(code.end(), {0x0F, static_cast<std::uint8_t>(0x80 + item.value % 16)});
        relative(function_address, 0);
        break;
      case Kind::kLeaData:
        code.insert(code.end(), {0x48, 0x8D, 0x05});
        relative(to.data + item.value, 0);
        break;
      case Kind::kLoadBss:
        code.insert(code.end(), {0x8B, 0x05});
        relative(to.data + kDataSize + item.value, 0);
        break;
      case Kind::kCompareData:
        code.insert(code.end(), {0x83, 0x3D});
        relative(to.data + item.value, 1);
        code.push_back(static_cast<std::uint8_t>(item.value));
        break;
      case Kind::kVectorData:
        code.insert(code.end(), {0xC5, 0xF8, 0x28, 0x05});
        relative(to.data + item.value, 0);
        break;
      case Kind::kMoveImmediate:
        code.push_back(0xB9);
        Append(code, item.value, 4);
        break;
      case Kind::kAddStack:
        code.insert(code.end(), {0x48, 0x83, 0xC4, 0x08});
        break;
      case Kind::kTable:
        for (std::uint32_t i = 0; i < item.value; ++i)
          code.push_back(static_cast<std::uint8_t>(0xE8 + i * 37));
        break;
      case Kind::kJumpTable:
        code.insert(code.end(), {0x48, 0x8D, 0x15});
        relative(to.jump_table, 0);
        break;
    }
  }
  code.insert(code.end(), {0x5D, 0xC3});
  code.resize(Align(code.size(), 16), 0xCC);
  return code;
}

}  // namespace elf_fixture

inline std::vector<std::uint8_t> MakeElfProgram(const ElfProgramShape& shape) {
  using namespace elf_fixture;
  const std::uint64_t text_offset = 0x100;
  const Functions laid_out = LayOutFunctions(shape, text_offset);
  const std::vector<Function>& functions = laid_out.list;
  const std::vector<std::uint64_t>& by_origin = laid_out.by_origin;
  const std::uint64_t text_end = laid_out.end;
  const std::uint64_t function_count = functions.size();
  constexpr std::uint64_t kCieSize = 24, kFdeSize = 28, kRelocations = 16;
  const std::uint64_t index_offset = Align(text_end, 8);
  const std::uint64_t index_size = 12 + 8 * function_count;
  const std::uint64_t frames_offset = Align(index_offset + index_size, 8);
  const std::uint64_t frames_size = kCieSize + kFdeSize * function_count + 4;
  const std::uint64_t symbols_offset = Align(frames_offset + frames_size, 8);
  const std::uint64_t symbols_size = 24 * (function_count + 3);
  const std::uint64_t relocations_offset = symbols_offset + symbols_size;
  const std::uint64_t first_segment_end = relocations_offset + 24 * kRelocations;
  const std::uint64_t data_offset = Align(first_segment_end, 64);
  const std::uint64_t data_end = data_offset + kDataSize;
  const std::uint64_t sections_offset = Align(data_end, 8);
  const std::uint64_t data_address = kDataAddress + data_offset;

  Bytes image(sections_offset + 7 * 64, 0);
  // ELF header: 64-bit, little-endian, shared object, x86-64.
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(ident), std::end(ident), image.begin());
  Put(image, 16, 3, 2);
  Put(image, 18, 62, 2);
  Put(image, 20, 1, 4);
  Put(image, 32, 64, 8);               // program headers
  Put(image, 40, sections_offset, 8);  // section headers
  Put(image, 52, 64, 2);
  Put(image, 54, 56, 2);
  Put(image, 56, 3, 2);
  Put(image, 58, 64, 2);
  Put(image, 60, 7, 2);
  // PT_LOAD r-x: headers, .text and the tables; PT_LOAD rw-: .data, then .bss; PT_GNU_EH_FRAME.
  const auto program = [&](int i, std::uint32_t type, std::uint32_t flags, std::uint64_t offset,
                           std::uint64_t address, std::uint64_t file_size,
                           std::uint64_t memory_size) {
    const std::size_t p = 64 + static_cast<std::size_t>(i) * 56;
    Put(image, p, type, 4);
    Put(image, p + 4, flags, 4);
    Put(image, p + 8, offset, 8);
    Put(image, p + 16, address, 8);
    Put(image, p + 24, address, 8);
    Put(image, p + 32, file_size, 8);
    Put(image, p + 40, memory_size, 8);
    Put(image, p + 48, 0x1000, 8);
  };
  program(0, 1, 5, 0, kTextAddress, first_segment_end, first_segment_end);
  program(1, 1, 6, data_offset, data_address, kDataSize, kDataSize + kBssSize);
  program(2, 0x6474E550, 4, index_offset, kTextAddress + index_offset, index_size, index_size);
  // Sections: null, .text (PROGBITS, alloc + exec), .data (PROGBITS, alloc + write),
  // .eh_frame_hdr and .eh_frame (PROGBITS, alloc), .dynsym (DYNSYM), .rela.dyn (RELA).
  const auto section = [&](int i, std::uint32_t type, std::uint64_t flags, std::uint64_t address,
                           std::uint64_t offset, std::uint64_t size, std::uint64_t entry_size) {
    const std::size_t s = sections_offset + static_cast<std::size_t>(i) * 64;
    Put(image, s + 4, type, 4);
    Put(image, s + 8, flags, 8);
    Put(image, s + 16, address, 8);
    Put(image, s + 24, offset, 8);
    Put(image, s + 32, size, 8);
    Put(image, s + 48, 8, 8);
    Put(image, s + 56, entry_size, 8);
  };
  section(1, 1, 0x6, kTextAddress + text_offset, text_offset, text_end - text_offset, 0);
  section(2, 1, 0x3, data_address, data_offset, kDataSize, 0);
  section(3, 1, 0x2, kTextAddress + index_offset, index_offset, index_size, 0);
  section(4, 1, 0x2, kTextAddress + frames_offset, frames_offset, frames_size, 0);
  section(5, 11, 0x2, kTextAddress + symbols_offset, symbols_offset, symbols_size, 24);
  section(6, 4, 0x2, kTextAddress + relocations_offset, relocations_offset, 24 * kRelocations, 24);

  // .eh_frame: one CIE ("zR", pointers pc-relative sdata4), then an FDE per function, then the
  // terminator; .eh_frame_hdr indexes the FDEs by initial location.
  const std::uint8_t cie[kCieSize] = {20,   0,    0,    0,    0,    0,    0,    0,
                                      1,    'z',  'R',  0,    1,    0x78, 0x10, 1,
                                      0x1B, 0x0C, 0x07, 0x08, 0x90, 0x01, 0,    0};
  std::copy(std::begin(cie), std::end(cie),
            image.begin() + static_cast<std::ptrdiff_t>(frames_offset));
  Put(image, index_offset, 0x3B031B01, 4);
  Put(image, index_offset + 4, frames_offset - (index_offset + 4), 4);
  Put(image, index_offset + 8, function_count, 4);
  for (std::uint64_t i = 0; i < function_count; ++i) {
    const Function& fn = functions[static_cast<std::size_t>(i)];
    const std::uint64_t fde = frames_offset + kCieSize + kFdeSize * i;
    const std::uint8_t rest[] = {0, 0x41, 0x0E, 0x10, 0x86, 0x02, 0x43, 0x0D, 0x06, 0, 0, 0};
    Put(image, fde, kFdeSize - 4, 4);
    Put(image, fde + 4, fde + 4 - frames_offset, 4);
    Put(image, fde + 8, fn.place - (fde + 8), 4);
    Put(image, fde + 12, fn.size, 4);
    std::copy(std::begin(rest), std::end(rest),
              image.begin() + static_cast<std::ptrdiff_t>(fde + 16));
    Put(image, index_offset + 12 + 8 * i, fn.place - index_offset, 4);
    Put(image, index_offset + 16 + 8 * i, fde - index_offset, 4);
  }
  // .dynsym: the null symbol, a function symbol each, one in .data, one undefined.
  for (std::uint64_t i = 0; i < function_count; ++i) {
    const std::uint64_t symbol = symbols_offset + 24 * (i + 1);
    Put(image, symbol + 4, 0x12, 1);
    Put(image, symbol + 6, 1, 2);
    Put(image, symbol + 8, kTextAddress + functions[static_cast<std::size_t>(i)].place, 8);
    Put(image, symbol + 16, functions[static_cast<std::size_t>(i)].size, 8);
  }
  Put(image, symbols_offset + 24 * (function_count + 1) + 6, 2, 2);
  Put(image, symbols_offset + 24 * (function_count + 1) + 8, data_address + 64, 8);
  Put(image, symbols_offset + 24 * (function_count + 2) + 4, 0x12, 1);
  // .rela.dyn: pointers in .data to functions.
  for (std::uint64_t i = 0; i < kRelocations; ++i) {
    const std::uint64_t relocation = relocations_offset + 24 * i;
    Put(image, relocation, data_address + 8 * i, 8);
    Put(image, relocation + 8, 8, 8);
    Put(image, relocation + 16,
        kTextAddress + functions[static_cast<std::size_t>((i * 7) % function_count)].place, 8);
  }

  std::mt19937 data_gen(shape.seed);
  for (std::uint64_t i = data_offset; i < data_end; ++i)
    image[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(data_gen()) % 7);
  for (std::uint32_t i = 0; i < kJumpTableEntries; ++i)
    Put(image, data_offset + kJumpTableAt + 4 * i,
        kTextAddress + by_origin[(i * 29) % by_origin.size()] - (data_address + kJumpTableAt), 4);

  const Targets targets{kTextAddress, data_address, data_address + kJumpTableAt};
  for (const Function& fn : functions) {
    const Bytes code = FunctionCode(fn, by_origin, targets);
    std::copy(code.begin(), code.end(), image.begin() + static_cast<std::ptrdiff_t>(fn.place));
  }
  return image;
}

}  // namespace support
