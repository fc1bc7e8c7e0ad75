#include <gtest/gtest.h>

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

TEST(BlockChecksum, ZeroBytesGiveZeroWhateverTheLength) {
  for (std::size_t n : {1u, 7u, 4096u, 100'000u}) {
    const std::vector<std::byte> zeros(n);
    EXPECT_EQ(codecs::ECLCrc32(0, zeros), 0u) << n << " zero bytes";
  }
}

TEST(BlockChecksum, TwoChainedCallsEqualOne) {
  const std::string_view text = "The quick brown fox jumps over the lazy dog, twice over.";
  const std::uint32_t whole = Crc(0, text);
  for (std::size_t cut = 0; cut <= text.size(); ++cut)
    EXPECT_EQ(Crc(Crc(0, text.substr(0, cut)), text.substr(cut)), whole) << "cut at " << cut;
}

}  // namespace
