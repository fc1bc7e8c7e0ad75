// delta/x86_decoder.h: the length of one x86-64 instruction and where its 32-bit relative field
// lies, if it has one. Only as much of the instruction set is known as it takes to step from
// one instruction to the next in compiled code and to find the fields whose value is a distance
// from the instruction's end: the rel32 of call, jmp and jcc, and the disp32 of a RIP-relative
// memory operand. Anything else is "not understood"; the caller steps one byte on.
//
// The rules are frozen with the projection's version (docs/patch-format.md): a change in what
// is decoded changes the projected old file, so it needs a new transform version.
#pragma once

#include <cstdint>
#include <span>

namespace delta::x86 {

inline constexpr std::size_t kMaxInstructionSize = 15;

struct Instruction {
  std::uint8_t length = 0;
  // Offset of the 32-bit relative field within the instruction; 0 when there is none (a field
  // never starts at the instruction's first byte).
  std::uint8_t relative_at = 0;
  // The instruction is lea with a RIP-relative operand: it takes the address of its target
  // (a jump table's, among others) rather than reading from it.
  bool takes_address = false;
};

// Decodes the instruction at the start of `code` (64-bit mode). Returns false when the bytes are
// not an instruction this decoder knows, or when it would reach past the end of `code`.
[[nodiscard]] bool Decode(std::span<const std::uint8_t> code, Instruction& out) noexcept;

}  // namespace delta::x86
