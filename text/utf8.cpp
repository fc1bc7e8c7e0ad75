#include <cstddef>

#include "text/text.h"

namespace text {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// The length of the well-formed sequence `bytes` starts with, 0 when it starts with none. The
// narrower ranges of the second byte after E0, ED, F0 and F4 shut out overlong forms,
// surrogates and code points above U+10FFFF.
std::size_t SequenceLength(std::string_view bytes) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length || byte(1) < second_low || byte(1) > second_high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!IsContinuation(byte(i))) return 0;
  return length;
}

// The code point at `at`, moving `at` past it; a byte that starts no well-formed sequence
// reads as U+FFFD and moves `at` by one.
char32_t NextCodePoint(std::string_view bytes, std::size_t& at) noexcept {
  const std::size_t length = SequenceLength(bytes.substr(at));
  if (length == 0) {
    ++at;
    return kReplacementCharacter;
  }
  constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code_point = static_cast<unsigned char>(bytes[at]) & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i)
    code_point = (code_point << 6) | (static_cast<unsigned char>(bytes[at + i]) & 0x3Fu);
  at += length;
  return code_point;
}

}  // namespace

std::string_view WithoutByteOrderMark(std::string_view bytes) noexcept {
  if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    bytes.remove_prefix(kByteOrderMark.size());
  return bytes;
}

std::string RepairUtf8(std::string_view bytes) {
  std::string repaired;
  repaired.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Well-formed text is copied a stretch at a time.
    const std::size_t stretch = at;
    while (at < bytes.size()) {
      const std::size_t length = SequenceLength(bytes.substr(at));
      if (length == 0) break;
      at += length;
    }
    repaired.append(bytes.substr(stretch, at - stretch));
    if (at < bytes.size()) {
      repaired.append(kReplacementUtf8);
      ++at;
    }
  }
  return repaired;
}

bool EqualNoCase(std::string_view a, std::string_view b) noexcept {
  std::size_t in_a = 0, in_b = 0;
  while (in_a < a.size() && in_b < b.size())
    if (FoldCase(NextCodePoint(a, in_a)) != FoldCase(NextCodePoint(b, in_b))) return false;
  return in_a == a.size() && in_b == b.size();
}

}  // namespace text
