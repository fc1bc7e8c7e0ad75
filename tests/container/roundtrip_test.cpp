// Write -> read round trips at every level, and the exact bytes of a new container.
#include <gtest/gtest.h>

#include "container/ECLCipher.h"
#include "container/ECLStreams.h"
#include "container/format.h"
#include "tests/container/stream_fixtures.h"

namespace container {
namespace {

using namespace testing_support;

// Writes data into containers, reads it back through a separate stream, and compares raw container
// bytes with fixed values. Each parameterised case creates a container, patches its block size,
// then opens it twice more over the same TMemoryStream, once to write and once to read. The
// streams are separate objects, so what the reader reports has to come from the stored bytes. The
// fixed tests below cover a level's natural block size, file-backed streams and the header layout.
struct RoundTripCase {
  std::uint8_t level;
  const char* password;
  std::int32_t custom_header;
};

// Said in the test's name instead of the struct's bytes, padding and all, which change
// from build to build.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << codecs::LevelName(c.level) << (c.password[0] ? ", password" : ", no password")
      << ", custom header " << c.custom_header;
}

std::vector<RoundTripCase> AllRoundTripCases() {
  std::vector<RoundTripCase> cases;
  for (std::uint8_t level = 1; level < codecs::kLevelCount; ++level)
    for (const char* password : {"", "s3cret"})
      for (std::int32_t custom : {0, 10}) cases.push_back({level, password, custom});
  return cases;
}

// Checksum of the 100-byte control pattern, frozen here.
constexpr std::uint32_t kControlPatternCrc = 0xBF513AE5;

class ContainerRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Three blocks of 40000 bytes (the last one partial) at every level, with and without a
// password and a custom header area; read back in one piece, in odd-sized pieces and in bulk.
TEST_P(ContainerRoundTrip, RestoresItsData) {
  const RoundTripCase tc = GetParam();
  if (!LevelWorks(tc.level)) GTEST_SKIP() << "codec for level " << int{tc.level} << " missing";
  const Bytes data = TextData(100'000, 3);
  TMemoryStream mem;
  {
    // Creating the stream already puts the 128-byte header into mem, and the scope ends the
    // stream's life before that header is patched underneath it.
    TECLStream created(&mem, true, tc.password, static_cast<TECLCompressionLevel>(tc.level),
                       tc.custom_header);
  }
  // The block size has to change while the container has no blocks, since the writer below splits
  // by the stored value: 100000 bytes give 40000, 40000 and 20000.
  format::PutI32(&mem.Data()[format::kBlockSizeOffset], 40'000);
  {
    // The eclNone and custom size 0 passed on reopening do not alter an existing container; the
    // checks below expect the stored values.
    TECLStream writer(&mem, false, tc.password, codecs::eclNone, 0);
    ASSERT_EQ(writer.Write(data.data(), static_cast<std::int32_t>(data.size())),
              static_cast<std::int32_t>(data.size()));
  }
  TECLStream reader(&mem, false, tc.password, codecs::eclNone, 0);
  EXPECT_EQ(reader.CompressionLevel(), tc.level);
  EXPECT_EQ(reader.Encrypted(), tc.password[0] != '\0');
  EXPECT_EQ(reader.CustomHeaderSize(), tc.custom_header);
  ASSERT_EQ(reader.NumBlocks(), 3);
  EXPECT_EQ(reader.Headers().Positions[0], 128u + static_cast<std::uint32_t>(tc.custom_header));
  EXPECT_EQ(reader.Size(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(ReadAll(reader), data);

  reader.SetPosition(0);
  Bytes pieces;
  std::byte buf[7777];
  // With full reads of 7777 bytes, the sixth covers 38885 to 46661 and crosses the first block
  // boundary, and the thirteenth returns the last 6676.
  for (std::int32_t n; (n = reader.Read(buf, sizeof buf)) > 0;)
    pieces.insert(pieces.end(), buf, buf + n);
  EXPECT_EQ(pieces, data);

  TMemoryStream out;
  // The position is at the end by now, so expecting the full data shows that SaveToStream does not
  // begin at the current position.
  reader.SaveToStream(out);
  EXPECT_EQ(out.Data(), data);
}

INSTANTIATE_TEST_SUITE_P(AllLevels, ContainerRoundTrip, testing::ValuesIn(AllRoundTripCases()),
                         [](const testing::TestParamInfo<RoundTripCase>& row) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores, so all three fields go into the name without spaces.
                           return std::string(codecs::LevelName(row.param.level)) +
                                  (row.param.password[0] ? "_Password" : "_NoPassword") +
                                  "_Custom" + std::to_string(row.param.custom_header);
                         });

// The level's own block size, with data one byte longer than a block.
TEST(ContainerRoundTripFixed, NaturalBlockSizeSplitsAtTheBoundary) {
  const Bytes data = TextData(524'288 + 1, 5);
  TMemoryStream mem(MakeContainer(codecs::zlibFastest, data));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  EXPECT_EQ(c.BlockSize(), 524'288);
  ASSERT_EQ(c.NumBlocks(), 2);
  EXPECT_EQ(c.Headers().Items[0].trueSize, 524'288u);
  EXPECT_EQ(c.Headers().Items[1].trueSize, 1u);
  EXPECT_EQ(ReadAll(c), data);
}

TEST(ContainerRoundTripFixed, FileStreamCreatesAndReopens) {
  TempDir dir;
  const std::string path = dir.File("data.ecl");
  const Bytes data = TextData(70'000, 9);
  {
    TECLFileStream f(path, platform::fmCreate, "pw", codecs::bzipFastest, 0);
    ASSERT_EQ(f.Write(data.data(), static_cast<std::int32_t>(data.size())),
              static_cast<std::int32_t>(data.size()));
  }
  TECLFileStream f(path, platform::fmOpenRead, "pw", codecs::eclNone, 0);
  EXPECT_TRUE(f.ReadOnly());
  EXPECT_EQ(f.CompressionLevel(), codecs::bzipFastest);
  EXPECT_TRUE(f.Encrypted());
  // PackedSize counts the entire file, headers included, not just the packed data.
  EXPECT_EQ(f.PackedSize(), static_cast<std::int64_t>(ReadFile(path).size()));
  EXPECT_GT(f.CompressionRate(), 50.0);
  f.SaveToFile(dir.File("plain.bin"));
  EXPECT_EQ(ReadFile(dir.File("plain.bin")), data);
  EXPECT_TRUE(IsEncryptedContainer(path));
}

TEST(ContainerHeaderBytes, NewContainerIsExactly128KnownBytes) {
  const Bytes bytes = MakeContainer(codecs::zlibNormal, {}, {}, 0);
  Bytes expected(128, std::byte{0});
  // Numbers are stored low byte first: 00 00 10 00 reads as 0x00100000, or 1048576, and 33 33 83
  // 40 is the single-precision float nearest 4.1. The 100 bytes after these 28 stay zero when
  // there is no password.
  const std::uint8_t head[] = {'A', 'A', 'C', 'S', 0x00, 0x00, 0x10, 0x00,  // BlockSize 1 MiB
                               0, 0, 0, 0,                                // Crc32
                               0, 0, 0, 0,                                // NumBlocks
                               0x33, 0x33, 0x83, 0x40,                    // version 4.1
                               2, 0, 0,                                   // level, CrcMode, EncMethod
                               0, 0, 0, 0,                                // CustomHeaderSize
                               0};                                        // reserved
  for (std::size_t i = 0; i < sizeof head; ++i) expected[i] = std::byte{head[i]};
  EXPECT_EQ(bytes, expected);
}

TEST(ContainerHeaderBytes, BlockSizeFollowsTheLevel) {
  // Indexed by level, so entry 0 is only a placeholder and a new level needs its own entry here.
  const std::int32_t sizes[] = {0, 524288, 1048576, 1048576, 1572864,
                                1572864, 524288, 524288, 1048576, 1572864};
  for (std::uint8_t level = 1; level < codecs::kLevelCount; ++level) {
    const Bytes bytes = MakeContainer(level, {});
    ASSERT_EQ(bytes.size(), 128u);
    EXPECT_EQ(format::GetI32(&bytes[format::kBlockSizeOffset]), sizes[level]) << int{level};
    EXPECT_EQ(std::to_integer<int>(bytes[format::kLevelOffset]), level);
  }
}

// The control pattern and its checksum are part of the stored format: a change here makes
// every encrypted container unreadable.
TEST(ContainerHeaderBytes, EncryptedHeaderCarriesThePatternChecksumAndCipherText) {
  const Bytes bytes = MakeContainer(codecs::zlibFastest, {}, "847QmhtR", 10);
  // Still 128 bytes despite a custom size of 10: the size is only recorded in the header, and the
  // area takes up room once a block is written after it.
  ASSERT_EQ(bytes.size(), 128u);
  EXPECT_EQ(std::to_integer<int>(bytes[format::kEncMethodOffset]), 1);
  EXPECT_EQ(format::GetI32(&bytes[format::kCustomHeaderSizeOffset]), 10);
  // The field holds the checksum of the plain pattern, not of the encrypted bytes. The next check
  // recomputes it, so a changed pattern is noticed as well.
  EXPECT_EQ(U32At(bytes, format::kCrc32Offset), kControlPatternCrc);
  EXPECT_EQ(codecs::ECLCrc32(0, format::kControlPattern.data(), 100), kControlPatternCrc);

  std::array<std::byte, 100> plain{};
  TCipher_Rijndael cipher("847QmhtR");
  cipher.DecodeBuffer(bytes.data() + format::kControlBlockOffset, plain.data(), plain.size());
  EXPECT_EQ(std::memcmp(plain.data(), format::kControlPattern.data(), 100), 0);
}

TEST(ContainerHeaderBytes, FirstBlockFollowsTheCustomHeaderArea) {
  const Bytes data = TextData(1000);
  const Bytes bytes = MakeContainer(codecs::zlibFastest, data, {}, 10);
  EXPECT_EQ(format::GetI32(&bytes[format::kNumBlocksOffset]), 1);
  // 138 is the 128-byte header plus the custom area of 10. The packed size is read back rather
  // than fixed, because it depends on the codec's output.
  const std::uint32_t packed = U32At(bytes, 138 + format::kPackedSizeOffset);
  EXPECT_EQ(U32At(bytes, 138 + format::kTrueSizeOffset), 1000u);
  EXPECT_EQ(U32At(bytes, 138 + format::kBlockCrc32Offset), codecs::ECLCrc32(0, data));
  // The link is filled in even for the last block: it points just past the 16-byte block header
  // and the packed data, where the file ends.
  EXPECT_EQ(U32At(bytes, 138 + format::kNextHeaderOffset), 138u + 16u + packed);
  EXPECT_EQ(bytes.size(), 138u + 16u + packed);
  // The custom area is never written by the container.
  for (std::size_t i = 128; i < 138; ++i) EXPECT_EQ(bytes[i], std::byte{0});
}

TEST(ContainerHeaderBytes, NoneLevelStoresThePlainBytesAlone) {
  const Bytes data = ToBytes("plain bytes, no header");
  // The 500 bytes already there must vanish: creating drops the old content, so only the 22 bytes
  // of data remain.
  TMemoryStream mem(RandomData(500));
  {
    TECLStream c(&mem, true, "ignored", codecs::eclNone, 0);
    EXPECT_EQ(c.CompressionLevel(), codecs::eclNone);
    EXPECT_EQ(c.Write(data.data(), static_cast<std::int32_t>(data.size())),
              static_cast<std::int32_t>(data.size()));
  }
  EXPECT_EQ(mem.Data(), data);
  TECLStream reopened(&mem, false, {}, codecs::eclNone, 0);
  EXPECT_EQ(ReadAll(reopened), data);
}

}  // namespace
}  // namespace container
