// Crafted and damaged headers: each row changes one field of a good three-block container.
// Whatever the field says, opening and reading end in a listed error, the platform's read
// error or a sound result; the reader never loops, never grows the data stream and never
// allocates more than the stream or BlockSize allows.
#include <gtest/gtest.h>

#include "container/ECLStreams.h"
#include "container/errors.h"
#include "container/format.h"
#include "tests/container/stream_fixtures.h"

namespace container {
namespace {

using namespace testing_support;

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

struct DamageCase {
  const char* name;
  std::size_t offset;     // into the file; kNoField leaves the bytes alone
  std::uint32_t value;    // written as 32 bits, or as one byte when `one_byte`
  bool one_byte;
  const char* password;
  std::string expected;   // error text, or "size N" for a stream that reads N bytes
};

Bytes GoodFixture() {
  TMemoryStream mem(EmptyContainerWithBlockSize(codecs::zlibFastest, 40'000));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  const Bytes data = TextData(120'000, 8);
  c.Write(data.data(), static_cast<std::int32_t>(data.size()));
  return mem.Data();
}

// Opens, then copies everything out; the outcome as a short text.
std::string Outcome(TMemoryStream& mem, const char* password) {
  try {
    TECLStream c(&mem, false, password, codecs::eclNone, 0);
    TMemoryStream out;
    c.SaveToStream(out);
    const Bytes data = TextData(120'000, 8);
    if (out.Data().size() > data.size() ||
        !std::equal(out.Data().begin(), out.Data().end(), data.begin()))
      return "wrong data";
    return "size " + std::to_string(out.Data().size());
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(ContainerCraftedHeader, EveryFieldFailsSafely) {
  const Bytes good = GoodFixture();
  const std::size_t b0 = BlockHeaderOffset(good, 0);
  const std::size_t b1 = BlockHeaderOffset(good, 1);
  const std::size_t b2 = BlockHeaderOffset(good, 2);
  const std::uint32_t b2_packed = U32At(good, b2 + format::kPackedSizeOffset);
  const std::string invalid_size = errors::kLoadBlockInvalidSize;
  const DamageCase cases[] = {
      {"sound fixture", kNoField, 0, false, "", "size 120000"},
      {"BlockSize 0", format::kBlockSizeOffset, 0, false, "", invalid_size},
      {"BlockSize negative", format::kBlockSizeOffset, 0xFFFFFFFF, false, "", invalid_size},
      {"BlockSize 2 GiB", format::kBlockSizeOffset, 0x7FFFFFFF, false, "", invalid_size},
      {"custom header negative", format::kCustomHeaderSizeOffset, 0xFFFFFF00, false, "",
       invalid_size},
      {"custom header past the end", format::kCustomHeaderSizeOffset, 0x7FFFFFF0, false, "",
       "size 0"},
      {"NumBlocks huge", format::kNumBlocksOffset, 0x7FFFFFFF, false, "", "size 120000"},
      {"NumBlocks negative", format::kNumBlocksOffset, 0x80000000, false, "", "size 0"},
      {"link to itself", b0 + format::kNextHeaderOffset, static_cast<std::uint32_t>(b0), false,
       "", invalid_size},
      {"link backwards", b1 + format::kNextHeaderOffset, static_cast<std::uint32_t>(b0), false,
       "", invalid_size},
      {"link into its own data", b0 + format::kNextHeaderOffset,
       static_cast<std::uint32_t>(b0 + 20), false, "", invalid_size},
      {"link far past the end", b0 + format::kNextHeaderOffset, 0xFFFFFFF0, false, "",
       "size 40000"},
      {"packedSize huge", b1 + format::kPackedSizeOffset, 0xFFFFFFFF, false, "", invalid_size},
      {"last packedSize huge", b2 + format::kPackedSizeOffset, 0xFFFFFF00, false, "",
       invalid_size},
      {"last packedSize past the end", b2 + format::kPackedSizeOffset, b2_packed + 1, false, "",
       invalid_size},
      {"packedSize zero", b1 + format::kPackedSizeOffset, 0, false, "",
       platform::kReadErrorText},
      {"trueSize huge", b1 + format::kTrueSizeOffset, 0xFFFFFFFF, false, "", invalid_size},
      {"trueSize above BlockSize", b1 + format::kTrueSizeOffset, 40'001, false, "",
       invalid_size},
      {"trueSize below BlockSize", b1 + format::kTrueSizeOffset, 100, false, "", invalid_size},
      {"unknown level", format::kLevelOffset, 200, true, "", errors::kLoadBlockDecompression},
      {"EncMethod set, no password", format::kEncMethodOffset, 1, true, "",
       errors::kNoPassword},
      {"EncMethod set, a password", format::kEncMethodOffset, 7, true, "pw",
       errors::kInvalidPassword},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes bytes = good;
    if (tc.offset != kNoField) {
      if (tc.one_byte)
        bytes[tc.offset] = static_cast<std::byte>(tc.value);
      else
        format::PutU32(&bytes[tc.offset], tc.value);
    }
    TMemoryStream mem(bytes);
    EXPECT_EQ(Outcome(mem, tc.password), tc.expected);
    EXPECT_LE(mem.Data().size(), good.size());  // never grown
  }
}

// A stored last block whose data runs past the end, with a consistent link: opening works,
// reading stops before it, the bulk copy reports the platform's read error.
TEST(ContainerCraftedHeader, StoredBytesPastTheEndAreAReadError) {
  Bytes bytes = GoodFixture();
  const std::size_t b2 = BlockHeaderOffset(bytes, 2);
  format::PutU32(&bytes[b2 + format::kPackedSizeOffset],
                 U32At(bytes, b2 + format::kPackedSizeOffset) + 0x10000000);
  format::PutU32(&bytes[b2 + format::kNextHeaderOffset],
                 U32At(bytes, b2 + format::kNextHeaderOffset) + 0x10000000);
  TMemoryStream mem(bytes);
  EXPECT_EQ(Outcome(mem, ""), platform::kReadErrorText);
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  Bytes buf(120'000);
  EXPECT_EQ(c.Read(buf.data(), 120'000), 80'000);
}

// A loop of two blocks with a huge count must end at once rather than walk two billion links.
TEST(ContainerCraftedHeader, LoopingChainWithHugeCountEndsInAnError) {
  Bytes bytes = GoodFixture();
  const std::size_t b0 = BlockHeaderOffset(bytes, 0);
  const std::size_t b1 = BlockHeaderOffset(bytes, 1);
  format::PutI32(&bytes[format::kNumBlocksOffset], 0x7FFFFFFF);
  format::PutU32(&bytes[b1 + format::kNextHeaderOffset], static_cast<std::uint32_t>(b0));
  TMemoryStream mem(bytes);
  EXPECT_EQ(Outcome(mem, ""), errors::kLoadBlockInvalidSize);
  EXPECT_EQ(mem.Data(), bytes);
}

}  // namespace
}  // namespace container
