/*
 * Pins the block checksum and the hex digest text to known values and to rules that must hold for
 * them. The checksum takes a start value and returns the next one, so the result of one call can
 * be passed as the start of another, which is how a block is summed in pieces.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "codecs/codecs.h"

namespace {

std::uint32_t Crc(std::uint32_t start, std::string_view text) {
  return codecs::ECLCrc32(start, text.data(), static_cast<std::int32_t>(text.size()));
}

TEST(BlockChecksum, PublishedValues) {
  EXPECT_EQ(Crc(0, "123456789"), 0x2DFD2D88u);
  EXPECT_EQ(Crc(0, "abc"), 0xCA6598D0u);
}

TEST(BlockChecksum, EmptyNullOrNegativeLengthGivesStartBack) {
  EXPECT_EQ(codecs::ECLCrc32(0, nullptr, 10), 0u);
  EXPECT_EQ(codecs::ECLCrc32(0x1234u, "abc", 0), 0x1234u);
  EXPECT_EQ(codecs::ECLCrc32(0x1234u, "abc", -5), 0x1234u);
}

// Holds only while the register is neither preset nor inverted: from a start of 0, zero bytes
// leave it at 0.
TEST(BlockChecksum, ZeroBytesGiveZeroWhateverTheLength) {
  for (std::size_t n : {1u, 7u, 4096u, 100'000u}) {
    const std::vector<std::byte> zeros(n);
    EXPECT_EQ(codecs::ECLCrc32(0, zeros), 0u) << n << " zero bytes";
  }
}

TEST(BlockChecksum, TwoChainedCallsEqualOne) {
  const std::string_view text = "The quick brown fox jumps over the lazy dog, twice over.";
  const std::uint32_t whole = Crc(0, text);
  // The cut runs from 0 to the full length inclusive, so an empty first or second piece must also
  // leave the sum unchanged.
  for (std::size_t cut = 0; cut <= text.size(); ++cut)
    EXPECT_EQ(Crc(Crc(0, text.substr(0, cut)), text.substr(cut)), whole) << "cut at " << cut;
}

// Digests are compared as text with what manifests and mirror paths hold, so the digits, their
// case and their order are part of the format.
TEST(DigestText, TwoLowercaseDigitsPerByteInOrder) {
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string hex;
  } cases[] = {{{}, ""}, {{0x00}, "00"}, {{0x0f, 0xa0, 0xff, 0x5c, 0x09}, "0fa0ff5c09"}};
  for (const auto& c : cases) EXPECT_EQ(codecs::LowerHex(c.bytes), c.hex);

  std::vector<std::uint8_t> every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
  const std::string hex = codecs::LowerHex(every);
  ASSERT_EQ(hex.size(), 512u);
  // Parsing each pair back gives the byte's index, which covers all 256 values without a second
  // table.
  for (std::size_t i = 0; i < every.size(); ++i)
    EXPECT_EQ(std::stoul(hex.substr(2 * i, 2), nullptr, 16), i) << hex.substr(2 * i, 2);
}

}  // namespace
