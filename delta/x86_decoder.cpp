// The decoder walks prefixes, an optional REX, the opcode (one-byte map, 0F, 0F 38, 0F 3A, or a
// VEX/EVEX-encoded one), ModRM with SIB and displacement, then the immediate. Operand-size and
// address-size prefixes change the sizes they change in 64-bit mode; segment, lock and
// repeat prefixes only take their byte. Opcodes that 64-bit mode does not have are refused.
#include "delta/x86_decoder.h"

#include <array>

namespace delta::x86 {
namespace {

enum class Immediate : std::uint8_t {
  kNone,
  kByte,
  kWord,
  kWordByte,  // enter: 16 + 8 bits
  kFull,      // 16 bits with the operand-size prefix, else 32
  kWide,      // mov r, imm: 64 bits with REX.W, else as kFull
  kOffset,    // mov al/eax, moffs: 64 bits, 32 with the address-size prefix
  kGroup3,    // test r/m, imm (ModRM reg 0 or 1) has an immediate, the rest of its group not
  kRelative,  // call/jmp rel32
};

struct Form {
  bool known = true;
  bool modrm = false;
  Immediate immediate = Immediate::kNone;
};

constexpr Form kUnknown{false, false, Immediate::kNone};

constexpr Form OneByteForm(std::uint8_t op) noexcept {
  if (op < 0x40) {
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
      case 3:
        return {true, true, Immediate::kNone};
      case 4:
        return {true, false, Immediate::kByte};
      case 5:
        return {true, false, Immediate::kFull};
      default:
        return kUnknown;  // push/pop of segments and BCD adjusts: not in 64-bit mode
    }
  }
  if (op < 0x60) return {};  // push/pop r (0x40-0x4F never get here: they are REX)
  if (op >= 0x70 && op <= 0x7F) return {true, false, Immediate::kByte};
  if (op >= 0x84 && op <= 0x8F) return {true, true, Immediate::kNone};
  if (op >= 0x90 && op <= 0x99) return {};
  if (op >= 0x9B && op <= 0x9F) return {};
  if (op >= 0xA0 && op <= 0xA3) return {true, false, Immediate::kOffset};
  if (op >= 0xA4 && op <= 0xAF)
    return {true, false,
            op == 0xA8   ? Immediate::kByte
            : op == 0xA9 ? Immediate::kFull
                         : Immediate::kNone};
  if (op >= 0xB0 && op <= 0xB7) return {true, false, Immediate::kByte};
  if (op >= 0xB8 && op <= 0xBF) return {true, false, Immediate::kWide};
  if (op >= 0xD0 && op <= 0xD3) return {true, true, Immediate::kNone};
  if (op >= 0xD8 && op <= 0xDF) return {true, true, Immediate::kNone};  // x87
  if (op >= 0xE0 && op <= 0xE7) return {true, false, Immediate::kByte};
  if (op >= 0xEC && op <= 0xEF) return {};
  if (op >= 0xF8 && op <= 0xFD) return {};
  switch (op) {
    case 0x63:
      return {true, true, Immediate::kNone};
    case 0x68:
      return {true, false, Immediate::kFull};
    case 0x69:
      return {true, true, Immediate::kFull};
    case 0x6A:
      return {true, false, Immediate::kByte};
    case 0x6B:
      return {true, true, Immediate::kByte};
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F:
      return {};
    case 0x80:
    case 0x83:
      return {true, true, Immediate::kByte};
    case 0x81:
      return {true, true, Immediate::kFull};
    case 0xC0:
    case 0xC1:
    case 0xC6:
      return {true, true, Immediate::kByte};
    case 0xC7:
      return {true, true, Immediate::kFull};
    case 0xC2:
    case 0xCA:
      return {true, false, Immediate::kWord};
    case 0xC3:
    case 0xC9:
    case 0xCB:
    case 0xCC:
    case 0xCF:
      return {};
    case 0xC8:
      return {true, false, Immediate::kWordByte};
    case 0xCD:
      return {true, false, Immediate::kByte};
    case 0xD7:
      return {};
    case 0xE8:
    case 0xE9:
      return {true, false, Immediate::kRelative};
    case 0xEB:
      return {true, false, Immediate::kByte};
    case 0xF1:
    case 0xF4:
    case 0xF5:
      return {};
    case 0xF6:
    case 0xF7:
      return {true, true, Immediate::kGroup3};
    case 0xFE:
    case 0xFF:
      return {true, true, Immediate::kNone};
    default:
      return kUnknown;
  }
}

// The 0F map. jcc rel32 (0F 80-8F) is handled by the caller.
constexpr Form TwoByteForm(std::uint8_t op) noexcept {
  switch (op) {
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0B:
    case 0x0E:
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x33:
    case 0x34:
    case 0x35:
    case 0x37:
    case 0x77:
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA8:
    case 0xA9:
    case 0xAA:
      return {};
    case 0x04:
    case 0x0A:
    case 0x0C:
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x36:
    case 0x39:
    case 0x3B:
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x3F:
    case 0xFF:
      return kUnknown;
    case 0x0F:  // 3DNow!: the operation byte follows like an immediate
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
    case 0xA4:
    case 0xAC:
    case 0xBA:
    case 0xC2:
    case 0xC4:
    case 0xC5:
    case 0xC6:
      return {true, true, Immediate::kByte};
    default:
      if (op >= 0xC8 && op <= 0xCF) return {};  // bswap
      return {true, true, Immediate::kNone};
  }
}

// The maps as tables: the decoder runs over every byte of an old file's code twice.
template <Form (*kForm)(std::uint8_t)>
constexpr std::array<Form, 256> Tabulate() {
  std::array<Form, 256> table{};
  for (int op = 0; op < 256; ++op) table[op] = kForm(static_cast<std::uint8_t>(op));
  return table;
}
constexpr std::array<Form, 256> kOneByteForms = Tabulate<OneByteForm>();
constexpr std::array<Form, 256> kTwoByteForms = Tabulate<TwoByteForm>();

// VEX/EVEX-encoded opcodes always take ModRM but vzeroupper/vzeroall (map 1, 77); map 3 and a
// few map 1 opcodes take an 8-bit immediate.
Form VectorForm(unsigned map, std::uint8_t op) noexcept {
  if (map == 1) {
    if (op == 0x77) return {};
    const bool byte =
        (op >= 0x70 && op <= 0x73) || op == 0xC2 || op == 0xC4 || op == 0xC5 || op == 0xC6;
    return {true, true, byte ? Immediate::kByte : Immediate::kNone};
  }
  if (map == 2 || map == 5 || map == 6) return {true, true, Immediate::kNone};
  if (map == 3) return {true, true, Immediate::kByte};
  return kUnknown;
}

}  // namespace

bool Decode(std::span<const std::uint8_t> code, Instruction& out) noexcept {
  const std::size_t limit = code.size() < kMaxInstructionSize ? code.size() : kMaxInstructionSize;
  std::size_t at = 0;
  bool operand_size = false, address_size = false;
  for (;; ++at) {
    if (at >= limit) return false;
    const std::uint8_t b = code[at];
    if (b == 0x66)
      operand_size = true;
    else if (b == 0x67)
      address_size = true;
    else if (b != 0xF0 && b != 0xF2 && b != 0xF3 && b != 0x2E && b != 0x36 && b != 0x3E &&
             b != 0x26 && b != 0x64 && b != 0x65)
      break;
  }
  bool rex_w = false;
  if ((code[at] & 0xF0) == 0x40) {
    rex_w = (code[at] & 0x08) != 0;
    if (++at >= limit) return false;
  }

  Form form;
  bool relative = false;  // the immediate is a rel32 branch field
  const std::uint8_t op = code[at++];
  const bool one_byte_map = op != 0x0F && op != 0xC4 && op != 0xC5 && op != 0x62;
  if (op == 0x0F) {
    if (at >= limit) return false;
    const std::uint8_t op2 = code[at++];
    if (op2 == 0x38) {
      if (at >= limit) return false;
      ++at;
      form = {true, true, Immediate::kNone};
    } else if (op2 == 0x3A) {
      if (at >= limit) return false;
      ++at;
      form = {true, true, Immediate::kByte};
    } else if (op2 >= 0x80 && op2 <= 0x8F) {
      form = {true, false, Immediate::kRelative};
    } else {
      form = kTwoByteForms[op2];
    }
  } else if (op == 0xC5 || op == 0xC4 || op == 0x62) {
    // In 64-bit mode these bytes always start VEX (2 or 3 bytes) or EVEX (4 bytes) prefixes.
    const std::size_t prefix_rest = op == 0xC5 ? 1 : op == 0xC4 ? 2 : 3;
    if (at + prefix_rest >= limit) return false;
    const unsigned map = op == 0xC5 ? 1u : (code[at] & (op == 0xC4 ? 0x1Fu : 0x07u));
    at += prefix_rest;
    form = VectorForm(map, code[at++]);
  } else {
    form = kOneByteForms[op];
  }
  if (!form.known) return false;
  if (form.immediate == Immediate::kRelative) relative = !operand_size;

  std::uint8_t displacement_at = 0;
  std::uint8_t modrm_reg = 0;
  if (form.modrm) {
    if (at >= limit) return false;
    const std::uint8_t modrm = code[at++];
    const unsigned mod = modrm >> 6, rm = modrm & 7;
    modrm_reg = (modrm >> 3) & 7;
    std::size_t displacement = 0;
    if (mod != 3) {
      if (rm == 4) {
        if (at >= limit) return false;
        const std::uint8_t sib = code[at++];
        if (mod == 0 && (sib & 7) == 5) displacement = 4;  // absolute or index-only: not relative
      }
      if (mod == 1) displacement = 1;
      if (mod == 2) displacement = 4;
      if (mod == 0 && rm == 5) {
        displacement = 4;
        // With the address-size prefix it is EIP-relative: rare, and not worth a guess.
        if (!address_size) displacement_at = static_cast<std::uint8_t>(at);
      }
    }
    at += displacement;
  }

  std::size_t immediate = 0;
  switch (form.immediate) {
    case Immediate::kNone:
      break;
    case Immediate::kByte:
      immediate = 1;
      break;
    case Immediate::kWord:
      immediate = 2;
      break;
    case Immediate::kWordByte:
      immediate = 3;
      break;
    case Immediate::kFull:
      immediate = operand_size ? 2 : 4;
      break;
    case Immediate::kWide:
      immediate = rex_w ? 8 : operand_size ? 2 : 4;
      break;
    case Immediate::kOffset:
      immediate = address_size ? 4 : 8;
      break;
    case Immediate::kGroup3:
      if (modrm_reg < 2) immediate = op == 0xF6 ? 1 : operand_size ? 2 : 4;
      break;
    case Immediate::kRelative:
      immediate = operand_size ? 2 : 4;
      break;
  }
  const std::size_t relative_field = relative ? at : displacement_at;
  at += immediate;
  if (at > limit) return false;
  out.length = static_cast<std::uint8_t>(at);
  out.relative_at = static_cast<std::uint8_t>(relative_field);
  out.takes_address = one_byte_map && op == 0x8D && displacement_at != 0;
  return true;
}

}  // namespace delta::x86
