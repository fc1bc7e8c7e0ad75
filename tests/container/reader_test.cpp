// Reading containers: plain and foreign streams, seeking, the chain repair, block errors,
// passwords, IgnoreErrors, progress, reloading after outside writes, the encrypted test.
#include <gtest/gtest.h>

#include "container/ECLStreams.h"
#include "container/errors.h"
#include "container/format.h"
#include "tests/container/stream_fixtures.h"

namespace container {
namespace {

using namespace testing_support;

// 120000 bytes of text in three 40000-byte zlibFastest blocks.
Bytes ThreeBlockContainer(std::string_view password = {}, const Bytes& data = TextData(120'000)) {
  // The block size is put into the header of an empty container before the stream opens it, so
  // Write splits the data by it: 120000 / 40000 gives three blocks. Data of another length would
  // give another count.
  TMemoryStream mem(EmptyContainerWithBlockSize(codecs::zlibFastest, 40'000, password));
  TECLStream c(&mem, false, password, codecs::eclNone, 0);
  EXPECT_EQ(c.Write(data.data(), static_cast<std::int32_t>(data.size())),
            static_cast<std::int32_t>(data.size()));
  // The bytes are copied while c is still open, so Write must already have stored the blocks and
  // the header by the time it returns.
  return mem.Data();
}

TEST(ContainerReaderPlain, StreamsWithoutAContainerHeaderReadBackUnchanged) {
  // One byte short of the 128-byte header, so the signature alone must not make it a container.
  Bytes aacs_short = RandomData(127);
  std::memcpy(aacs_short.data(), "AACS", 4);
  Bytes ehfs = RandomData(300);
  std::memcpy(ehfs.data(), "EHFS", 4);
  // IsEncryptedContainer answers true for such a signature and flag, while TECLStream treats the
  // same bytes as plain data.
  ehfs[8] = std::byte{1};
  // A complete container apart from the case of its signature, which shows that the comparison is
  // case-sensitive.
  Bytes lower = MakeContainer(codecs::zlibFastest, TextData(5000));
  std::memcpy(lower.data(), "aacs", 4);
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {{"empty", {}},          {"three bytes", ToBytes("abc")},
               {"AACS, 127 bytes", aacs_short}, {"random", RandomData(5000)},
               {"EHFS", ehfs},         {"lower-case signature", lower}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TMemoryStream mem(tc.bytes);
    // A password is passed for every case and must make no difference to data that is not a
    // container.
    TECLStream c(&mem, false, "pw", codecs::eclNone, 0);
    EXPECT_EQ(c.CompressionLevel(), codecs::eclNone);
    EXPECT_FALSE(c.Encrypted());
    EXPECT_EQ(c.CompressionRate(), 0.0);
    EXPECT_EQ(c.Size(), static_cast<std::int64_t>(tc.bytes.size()));
    EXPECT_EQ(ReadAll(c), tc.bytes);
    EXPECT_EQ(mem.Data(), tc.bytes);
  }
}

TEST(ContainerReaderPlain, HeaderWithLevelNoneReadsTheRawBytes) {
  Bytes bytes = MakeContainer(codecs::zlibFastest, TextData(3000));
  // With the level byte at 0 the header is not interpreted any further: ReadAll returns the whole
  // stream, the header and the packed block included.
  bytes[format::kLevelOffset] = std::byte{0};
  TMemoryStream mem(bytes);
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  EXPECT_EQ(c.CompressionLevel(), codecs::eclNone);
  EXPECT_EQ(ReadAll(c), bytes);
}

TEST(ContainerReaderPlain, HeaderAloneIsAnEmptyContainer) {
  TMemoryStream mem(MakeContainer(codecs::bzipNormal, {}));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  EXPECT_EQ(c.CompressionLevel(), codecs::bzipNormal);
  EXPECT_EQ(c.Size(), 0);
  EXPECT_EQ(c.NumBlocks(), 0);
  std::byte b[4];
  // Reading an empty container gives a count of 0, not an exception.
  EXPECT_EQ(c.Read(b, 4), 0);
}

TEST(ContainerReaderSeek, PositionsFollowTheOrigins) {
  TMemoryStream mem(ThreeBlockContainer());
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  // The rows run on one stream and build on each other, so their order matters. Seeking past the
  // end is allowed and gives 120005; from there -20 leads to 119985, and -200000 would go below
  // zero and stops at 0.
  const struct {
    std::int64_t offset;
    std::uint16_t origin;
    std::int64_t expected;
  } cases[] = {{-10, soFromBeginning, 0},   {0, soFromEnd, 120'000}, {5, soFromEnd, 120'005},
               {-20, soFromCurrent, 119'985}, {-200'000, soFromCurrent, 0},
               {80'000, soFromBeginning, 80'000}};
  for (const auto& tc : cases) EXPECT_EQ(c.Seek(tc.offset, tc.origin), tc.expected);
}

TEST(ContainerReaderSeek, ReadsStopAtTheEnd) {
  const Bytes data = TextData(120'000);
  TMemoryStream mem(ThreeBlockContainer({}, data));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  ProgressLog log;
  c.SetOnProgress(log.Handler());

  c.Seek(-100, soFromEnd);
  Bytes buf(1000);
  // The position is 119900, so of the 1000 bytes asked for only the last 100 exist. Read returns
  // the short count and stops at 120000.
  EXPECT_EQ(c.Read(buf.data(), 1000), 100);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, data.end() - 100));
  EXPECT_EQ(c.Position(), 120'000);

  c.Seek(5, soFromEnd);
  log.values.clear();
  EXPECT_EQ(c.Read(buf.data(), 10), 0);
  // A read that starts beyond the end still reports progress, once, with 0.
  EXPECT_EQ(log.values, std::vector<double>{0.0});

  // Across a block boundary.
  c.Seek(39'990, soFromBeginning);
  // Ten bytes come from the end of block 0 and ten from the start of block 1, so a single Read has
  // to load two blocks.
  EXPECT_EQ(c.Read(buf.data(), 20), 20);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 20, data.begin() + 39'990));
}

TEST(ContainerReaderChain, HeaderCountingMissingBlocksIsCutBack) {
  const Bytes good = ThreeBlockContainer();
  // Three blocks are stored. The first row counts 5 with nothing after the third; the second
  // counts 4 and leaves 10 bytes where a 16-byte header would have to be.
  const struct {
    const char* name;
    std::int32_t num_blocks;
    std::size_t trailing_bytes;
  } cases[] = {{"two missing blocks", 5, 0}, {"partial header left", 4, 10}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes bytes = good;
    format::PutI32(&bytes[format::kNumBlocksOffset], tc.num_blocks);
    bytes.resize(bytes.size() + tc.trailing_bytes, std::byte{0x5A});
    TMemoryStream mem(bytes);
    TECLStream c(&mem, false, {}, codecs::eclNone, 0);
    EXPECT_EQ(c.NumBlocks(), 3);
    EXPECT_EQ(c.Size(), 120'000);
    EXPECT_EQ(mem.Data(), good);  // cut at the first missing header, NumBlocks rewritten
  }
}

TEST(ContainerReaderChain, LastBlockCutShortReadsTheBlocksBefore) {
  const Bytes data = TextData(120'000);
  Bytes bytes = ThreeBlockContainer({}, data);
  // The five bytes are missing from block 2's stored data, while its header is whole. Opening
  // therefore keeps the block, and Size still counts its 40000 bytes.
  bytes.erase(bytes.end() - 5, bytes.end());
  TMemoryStream mem(bytes);
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  EXPECT_EQ(c.Size(), 120'000);
  Bytes buf(120'000);
  // Read delivers the two sound blocks, 2 * 40000 bytes, and reports the loss by its short count.
  // SaveToStream, which has to deliver everything, throws for the same damage.
  EXPECT_EQ(c.Read(buf.data(), 120'000), 80'000);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 80'000, data.begin()));
  TMemoryStream out;
  EXPECT_EQ(ErrorText([&] { c.SaveToStream(out); }), "Stream read error");
  EXPECT_EQ(c.Position(), 80'000);  // the position the reads reached
}

// One row damages one field of a good container that opening cannot check; the error shows
// when the block is read. (A trueSize that breaks the block table is refused at opening:
// damage_test.cpp.)
TEST(ContainerReaderDamage, EachBlockFaultHasItsText) {
  const Bytes good = ThreeBlockContainer();
  const std::size_t block1 = BlockHeaderOffset(good, 1);
  const std::size_t block2 = BlockHeaderOffset(good, 2);
  // The trueSize row uses block 2 because the last block may be shorter than the others without
  // breaking the table; the fault then shows when the decoded 40000 bytes do not match 39999.
  const struct {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
    const char* text;
  } cases[] = {
      {"checksum", block1 + format::kBlockCrc32Offset, 0x12345678, errors::kLoadBlockCrc},
      {"last trueSize one less", block2 + format::kTrueSizeOffset, 39'999,
       errors::kLoadBlockInvalidSize},
      {"zlib stream header", block1 + 16, 0xFFFFFFFF, errors::kLoadBlockDecompression},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes bytes = good;
    // In the third row this overwrites the first four stored bytes, right behind the 16-byte block
    // header. A zlib stream cannot start with 0xFF, as the low four bits name the method and must
    // be 8 for deflate.
    format::PutU32(&bytes[tc.offset], tc.value);
    TMemoryStream mem(bytes);
    TECLStream c(&mem, false, {}, codecs::eclNone, 0);
    Bytes buf(1000);
    EXPECT_EQ(c.Read(buf.data(), 1000), 1000);  // block 0 is sound
    TMemoryStream out;
    // The read above needed just block 0, so the damage in a later block comes to light here.
    EXPECT_EQ(ErrorText([&] { c.SaveToStream(out); }), tc.text);
    // The stream stays usable after a failed block.
    c.Seek(0, soFromBeginning);
    EXPECT_EQ(c.Read(buf.data(), 1000), 1000);
  }
}

TEST(ContainerReaderPassword, MissingOrWrongPasswordStopsTheOpening) {
  const Bytes bytes = ThreeBlockContainer("right");
  const struct {
    const char* password;
    const char* text;
  } cases[] = {{"", errors::kNoPassword}, {"wrong", errors::kInvalidPassword},
               {"Right", errors::kInvalidPassword}};
  // Each case opens a fresh copy, and the failed constructor must leave those bytes as they were.
  // "Right" differs from the real password in one letter's case.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.password);
    TMemoryStream mem(bytes);
    EXPECT_EQ(ErrorText([&] { TECLStream c(&mem, false, tc.password, codecs::eclNone, 0); }),
              tc.text);
    EXPECT_EQ(mem.Data(), bytes);
  }
  TMemoryStream mem(bytes);
  TECLStream c(&mem, false, "right", codecs::eclNone, 0);
  EXPECT_EQ(ReadAll(c), TextData(120'000));
}

TEST(ContainerReaderPassword, BlocksAreStoredEncrypted) {
  const Bytes data = TextData(120'000);
  const Bytes plain_container = ThreeBlockContainer({}, data);
  const Bytes encrypted = ThreeBlockContainer("pw", data);
  // Encryption adds no bytes, so both containers have the same layout and the offset of block 0
  // found in one holds for the other.
  ASSERT_EQ(plain_container.size(), encrypted.size());
  // The 16 header bytes compared below include the checksum field, so the checksum does not depend
  // on the password. The second comparison covers the first 32 stored bytes, from b0 + 16 to b0 +
  // 48.
  const std::size_t b0 = BlockHeaderOffset(encrypted, 0);
  // Same block headers, different stored bytes.
  EXPECT_TRUE(std::equal(encrypted.begin() + static_cast<std::ptrdiff_t>(b0),
                         encrypted.begin() + static_cast<std::ptrdiff_t>(b0 + 16),
                         plain_container.begin() + static_cast<std::ptrdiff_t>(b0)));
  EXPECT_FALSE(std::equal(encrypted.begin() + static_cast<std::ptrdiff_t>(b0 + 16),
                          encrypted.begin() + static_cast<std::ptrdiff_t>(b0 + 48),
                          plain_container.begin() + static_cast<std::ptrdiff_t>(b0 + 16)));
}

TEST(ContainerReaderIgnoreErrors, UndecodableBlockBecomesItsPrefixAndZeros) {
  // Random data hardly compresses, so half of a block's stored bytes decode to about half of its
  // data. That is what makes the prefix below predictable; text would not give such a fixed ratio.
  const Bytes data = RandomData(120'000);
  Bytes bytes = ThreeBlockContainer({}, data);
  // Block 1 keeps its link but claims only half of its stored bytes: a cut zlib stream.
  const std::size_t block1 = BlockHeaderOffset(bytes, 1);
  const std::uint32_t packed = U32At(bytes, block1 + format::kPackedSizeOffset);
  format::PutU32(&bytes[block1 + format::kPackedSizeOffset], packed / 2);

  TMemoryStream mem(bytes);
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  TMemoryStream strict;
  EXPECT_EQ(ErrorText([&] { c.SaveToStream(strict); }), errors::kLoadBlockDecompression);

  TMemoryStream out;
  c.SaveToStream(out, true);
  const Bytes& got = out.Data();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 40'000, data.begin()));
  EXPECT_TRUE(std::equal(got.begin() + 80'000, got.end(), data.begin() + 80'000));
  // Counts how far block 1 was recovered. About 20000 of its 40000 bytes should be right, which
  // puts the first mismatch near 60000, and the bounds of 50000 and 70000 leave room on both
  // sides.
  std::size_t prefix = 40'000;
  while (prefix < 80'000 && got[prefix] == data[prefix]) ++prefix;
  EXPECT_GT(prefix, 50'000u);
  EXPECT_LT(prefix, 70'000u);
  // The 16 bytes from the first mismatch on are left out of the check; from there to the end of
  // the block everything must be zero.
  EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(prefix) + 16,
                          got.begin() + 80'000, [](std::byte b) { return b == std::byte{0}; }));
}

// Blocks that decode, but to the wrong size or checksum (the way damage shows in a PPM block,
// which has no check of its own), are damage too: with errors ignored each still fills exactly
// its place, so the blocks around it come out intact.
TEST(ContainerReaderIgnoreErrors, SizeAndChecksumFaultsStillFillTheirPlace) {
  const Bytes data = TextData(120'000, 5);
  // Does the work of ThreeBlockContainer for a level chosen by the row, since each fault is tried
  // with a different codec.
  const auto three_blocks = [&](std::uint8_t level) {
    TMemoryStream mem(EmptyContainerWithBlockSize(level, 40'000));
    TECLStream c(&mem, false, {}, codecs::eclNone, 0);
    c.Write(data.data(), static_cast<std::int32_t>(data.size()));
    return mem.Data();
  };
  enum class Field { kStoredByte, kChecksum, kLastTrueSize };
  const struct {
    const char* name;
    std::uint8_t level;
    Field field;
    std::size_t size_out;
  } cases[] = {
      {"PPM block with a changed byte", codecs::ppmFastest, Field::kStoredByte, 120'000},
      {"checksum field", codecs::bzipFastest, Field::kChecksum, 120'000},
      {"last block one byte shorter", codecs::zlibFastest, Field::kLastTrueSize, 119'999},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (!LevelWorks(tc.level)) continue;
    Bytes bytes = three_blocks(tc.level);
    const std::size_t block1 = BlockHeaderOffset(bytes, 1);
    switch (tc.field) {
      case Field::kStoredByte:
        // Flips bits a third of the way into block 1's stored bytes, past the 16-byte header, so
        // the header fields stay correct and the decoder meets the damage midway.
        bytes[block1 + 16 + U32At(bytes, block1 + format::kPackedSizeOffset) / 3] ^=
            std::byte{0x55};
        break;
      case Field::kChecksum:
        format::PutU32(&bytes[block1 + format::kBlockCrc32Offset], 0x12345678);
        break;
      case Field::kLastTrueSize:
        format::PutU32(&bytes[BlockHeaderOffset(bytes, 2) + format::kTrueSizeOffset], 39'999);
        break;
    }
    TMemoryStream mem(bytes);
    TECLStream c(&mem, false, {}, codecs::eclNone, 0);
    TMemoryStream strict;
    // Searching with rfind from position 0 tests whether the text starts with the prefix. Any
    // LoadBlock error will do, because the row decides whether size, checksum or decoding fails.
    EXPECT_EQ(ErrorText([&] { c.SaveToStream(strict); }).rfind("TECLStream.LoadBlock - ", 0), 0u);

    TMemoryStream out;
    c.SaveToStream(out, true);
    const Bytes& got = out.Data();
    ASSERT_EQ(got.size(), tc.size_out);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 40'000, data.begin()));
    // In the row with the shorter last block, got ends at 119999, so this compares 39999 bytes
    // there and 40000 in the others.
    EXPECT_TRUE(std::equal(got.begin() + 80'000, got.end(), data.begin() + 80'000));
    if (tc.field == Field::kStoredByte) {
      // The decoder runs on after the changed byte and produces wrong bytes, which are still
      // written so that block 2 starts at 80000.
      EXPECT_FALSE(std::equal(got.begin() + 40'000, got.begin() + 80'000, data.begin() + 40'000));
    } else {
      // Here block 1's own data was never damaged, so it comes out right even where its checksum
      // field is wrong.
      EXPECT_TRUE(std::equal(got.begin() + 40'000, got.begin() + 80'000, data.begin() + 40'000));
    }
  }
}

TEST(ContainerReaderProgress, ThreeBlockSaveReportsEachBlockOnce) {
  TempDir dir;
  const std::string path = dir.File("three.ecl");
  WriteFile(path, ThreeBlockContainer());
  TECLFileStream f(path, platform::fmOpenRead, {}, codecs::eclNone, 0);
  ProgressLog log;
  f.SetOnProgress(log.Handler());
  f.SaveToFile(dir.File("out.bin"));
  ASSERT_EQ(log.values.size(), 5u);
  // One event at the start, one after each block and a closing one, which is why 100 comes twice.
  const double expected[] = {0, 100.0 / 3, 200.0 / 3, 100, 100};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(log.values[i], expected[i], 1e-9) << i;
  // The events come from the container stream inside the file stream, so a handler must not expect
  // the TECLFileStream as sender.
  for (auto* sender : log.senders) EXPECT_EQ(sender, &f.Container());
  EXPECT_EQ(ReadFile(dir.File("out.bin")), TextData(120'000));
}

TEST(ContainerReaderReload, OutsideWritesThroughTheDataStreamAreSeen) {
  TMemoryStream mem(MakeContainer(codecs::zlibFastest, TextData(5000, 1), {}, 8));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  // The custom header area belongs to the application.
  TECLBaseStream* data_stream = c.CompressedDataStream();
  // The custom area lies between the 128-byte header and block 0. It is 8 bytes long here, exactly
  // what is written; a longer write would run into the first block header.
  data_stream->SetPosition(128);
  data_stream->WriteBuffer("APPDATA!", 8);
  EXPECT_EQ(ReadAll(c), TextData(5000, 1));

  // A whole new container written underneath is picked up by the next call.
  const Bytes other = MakeContainer(codecs::bzipFastest, TextData(7000, 2));
  // Emptying the stream first keeps any tail of the old container from remaining behind the new
  // one.
  data_stream->SetSize(0);
  data_stream->SetPosition(0);
  data_stream->WriteBuffer(other.data(), static_cast<std::int32_t>(other.size()));
  // Nothing tells c about the change. Size has to notice it and load the new header and blocks by
  // itself, giving 7000 in place of 5000.
  EXPECT_EQ(c.Size(), 7000);
  EXPECT_EQ(ReadAll(c), TextData(7000, 2));
  EXPECT_EQ(c.CompressionLevel(), codecs::bzipFastest);
}

TEST(ContainerEncryptedTest, LooksOnlyAtSignatureAndFlagByte) {
  TempDir dir;
  // Builds a zeroed buffer with a signature and one byte set to 1. A flag_at beyond the size sets
  // no byte, which is how the row with 200 in a 128-byte buffer gets EncMethod 0.
  auto with = [](std::string_view sig, std::size_t size, std::size_t flag_at) {
    Bytes b(size, std::byte{0});
    std::memcpy(b.data(), sig.data(), std::min<std::size_t>(4, size));
    if (flag_at < size) b[flag_at] = std::byte{1};
    return b;
  };
  // The flag sits at byte 22 for AACS and at byte 8 for EHFS. Both signatures need at least 128
  // bytes, so the 127-byte rows are false although their flag is set.
  const struct {
    const char* name;
    Bytes bytes;
    bool expected;
  } cases[] = {
      {"3 bytes", ToBytes("AAC"), false},
      {"AACS 127 bytes", with("AACS", 127, 22), false},
      {"AACS 128 bytes, EncMethod 1", with("AACS", 128, 22), true},
      {"AACS 128 bytes, EncMethod 0", with("AACS", 128, 200), false},
      {"aacs 128 bytes, EncMethod 1", with("aacs", 128, 22), false},
      {"EHFS 128 bytes, byte 8 set", with("EHFS", 128, 8), true},
      {"EHFS 128 bytes, byte 22 set", with("EHFS", 128, 22), false},
      {"EHFS 127 bytes, byte 8 set", with("EHFS", 127, 8), false},
      {"encrypted container", ThreeBlockContainer("pw"), true},
      {"plain container", ThreeBlockContainer(), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = dir.File("probe");
    WriteFile(path, tc.bytes);
    EXPECT_EQ(IsEncryptedContainer(path), tc.expected);
  }
  // A file that does not exist counts as not encrypted and must not throw.
  EXPECT_FALSE(IsEncryptedContainer(dir.File("missing")));
}

}  // namespace
}  // namespace container
