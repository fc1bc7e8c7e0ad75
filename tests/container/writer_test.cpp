// Writing containers: block splitting, in-place rewrites with gaps, relinking on growth,
// SetSize both ways, bulk loads and copies. After every call the data stream alone must read
// back as the expected plain data.
#include <gtest/gtest.h>

#include "container/ECLStreams.h"
#include "container/errors.h"
#include "container/format.h"
#include "tests/container/stream_fixtures.h"

namespace container {
namespace {

using namespace testing_support;

// Edits containers held in memory and compares the result with plain bytes worked out beside them.
// Most tests start from an empty container with a small block size, keep one stream open on it,
// and call Reopened, which reads a copy of the raw bytes through a second stream. A change that
// exists only in the live stream's own state therefore makes the comparison fail. Other checks
// look at block positions and sizes through Headers, at progress reports, at plain storage and at
// error texts.
Bytes Reopened(const TMemoryStream& mem, std::string_view password = {}) {
  TMemoryStream copy(mem.Data());
  TECLStream c(&copy, false, password, codecs::eclNone, 0);
  return ReadAll(c);
}

std::int32_t Size32(const Bytes& b) { return static_cast<std::int32_t>(b.size()); }

TEST(ContainerWriterBlocks, OneByteMakesOneSmallBlock) {
  TMemoryStream mem;
  TECLStream c(&mem, true, {}, codecs::zlibFastest, 0);
  const std::byte one{42};
  EXPECT_EQ(c.Write(&one, 1), 1);
  EXPECT_EQ(c.BlockSize(), 524'288);
  ASSERT_EQ(c.NumBlocks(), 1);
  EXPECT_EQ(c.Headers().Items[0].trueSize, 1u);
  EXPECT_EQ(Reopened(mem), Bytes{one});
}

TEST(ContainerWriterBlocks, ExactBlockThenOneMoreByte) {
  TMemoryStream mem(EmptyContainerWithBlockSize(codecs::zlibNormal, 1000));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  const Bytes data = TextData(1001);
  // Filling a block to its last byte must not open an empty second one; only byte 1001 does that.
  EXPECT_EQ(c.Write(data.data(), 1000), 1000);
  ASSERT_EQ(c.NumBlocks(), 1);
  EXPECT_EQ(c.Headers().Items[0].trueSize, 1000u);
  EXPECT_EQ(c.Write(data.data() + 1000, 1), 1);
  ASSERT_EQ(c.NumBlocks(), 2);
  EXPECT_EQ(c.Headers().Items[1].trueSize, 1u);
  EXPECT_EQ(format::GetI32(&mem.Data()[format::kNumBlocksOffset]), 2);
  EXPECT_EQ(Reopened(mem), data);
  EXPECT_EQ(c.Write(data.data(), 0), 0);
}

TEST(ContainerWriterBlocks, WritingPastTheEndFillsTheGapWithZeros) {
  TMemoryStream mem(EmptyContainerWithBlockSize(codecs::bzipFastest, 1000));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  const Bytes head = TextData(700);
  c.Write(head.data(), Size32(head));
  // The data ends at 700, so the Write has to supply 1800 zero bytes before its own four. The 2504
  // bytes then fall into blocks of 1000, 1000 and 504.
  c.Seek(2500, soFromBeginning);
  EXPECT_EQ(c.Write("tail", 4), 4);
  Bytes expected = head;
  expected.resize(2500, std::byte{0});
  const Bytes tail = ToBytes("tail");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(c.Size(), 2504);
  EXPECT_EQ(c.NumBlocks(), 3);
  EXPECT_EQ(ReadAll(c), expected);
  EXPECT_EQ(Reopened(mem), expected);
}

TEST(ContainerWriterRewrite, WorseCompressingBytesRelinkFromThatBlockOn) {
  const Bytes data = TextData(120'000);
  TMemoryStream mem(EmptyContainerWithBlockSize(codecs::zlibFastest, 40'000));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  c.Write(data.data(), Size32(data));
  // A copy by value, unlike the reference taken after the rewrite; a reference here could show the
  // new values and make the comparisons meaningless.
  const auto before = c.Headers();

  const Bytes noise = RandomData(5000);
  // Bytes 50000 to 54999 lie inside block 1, which spans 40000 to 79999. Noise packs worse than
  // the text it replaces, so block 1 grows and block 2 has to move up.
  c.Seek(50'000, soFromBeginning);
  c.Write(noise.data(), Size32(noise));
  Bytes expected = data;
  std::copy(noise.begin(), noise.end(), expected.begin() + 50'000);

  const auto& after = c.Headers();
  EXPECT_EQ(after.Positions[0], before.Positions[0]);
  EXPECT_EQ(after.Items[0].packedSize, before.Items[0].packedSize);
  EXPECT_EQ(after.Positions[1], before.Positions[1]);
  EXPECT_GT(after.Items[1].packedSize, before.Items[1].packedSize);
  // Contiguous from block 1 on.
  EXPECT_EQ(after.Positions[2], after.Positions[1] + 16 + after.Items[1].packedSize);
  EXPECT_EQ(mem.Data().size(), after.Positions[2] + 16 + after.Items[2].packedSize);
  EXPECT_EQ(Reopened(mem), expected);
}

TEST(ContainerWriterRewrite, BetterCompressingBytesLeaveAGapTheChainSkips) {
  const Bytes data = RandomData(120'000);
  TMemoryStream mem(EmptyContainerWithBlockSize(codecs::zlibFastest, 40'000));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  c.Write(data.data(), Size32(data));
  const auto before = c.Headers();
  const std::size_t file_size = mem.Data().size();

  const Bytes zeros(30'000, std::byte{0});
  // The zeros cover 45000 to 74999, all within block 1. It packs smaller but stays where it is,
  // and block 2 does not move.
  c.Seek(45'000, soFromBeginning);
  c.Write(zeros.data(), Size32(zeros));
  Bytes expected = data;
  std::fill(expected.begin() + 45'000, expected.begin() + 75'000, std::byte{0});

  const auto& after = c.Headers();
  EXPECT_LT(after.Items[1].packedSize, before.Items[1].packedSize);
  EXPECT_EQ(after.Positions[2], before.Positions[2]);
  // The link keeps the old place of block 2, so a reader has to follow nextHeaderNo; adding 16 and
  // packedSize to the position of block 1 would land in the gap.
  EXPECT_EQ(after.Items[1].nextHeaderNo, before.Positions[2]);
  EXPECT_LT(after.Positions[1] + 16 + after.Items[1].packedSize, after.Positions[2]);
  EXPECT_EQ(mem.Data().size(), file_size);
  EXPECT_EQ(Reopened(mem), expected);
}

TEST(ContainerWriterSetSize, ShrinkToABlockMultipleKeepsTheFileLength) {
  const Bytes data = TextData(120'000);
  TMemoryStream mem(EmptyContainerWithBlockSize(codecs::zlibFastest, 40'000));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  c.Write(data.data(), Size32(data));
  const std::size_t file_size = mem.Data().size();
  const std::uint32_t dropped_at = c.Headers().Positions[2];

  // 80000 is exactly two blocks, so none has to be cut: the count drops from 3 to 2 and the file
  // keeps its length.
  c.SetSize(80'000);
  EXPECT_EQ(c.NumBlocks(), 2);
  EXPECT_EQ(c.Size(), 80'000);
  EXPECT_EQ(mem.Data().size(), file_size);
  EXPECT_EQ(Reopened(mem), Bytes(data.begin(), data.begin() + 80'000));

  // The next block goes where the dropped one was.
  c.Seek(0, soFromEnd);
  c.Write("x", 1);
  EXPECT_EQ(c.Headers().Positions[2], dropped_at);
}

TEST(ContainerWriterSetSize, ShrinkInsideABlockEndsTheFileAfterIt) {
  const Bytes data = TextData(120'000);
  TMemoryStream mem(EmptyContainerWithBlockSize(codecs::zlibFastest, 40'000));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  c.Write(data.data(), Size32(data));
  // Puts the position at 120000, beyond the new end, so that the check for 50001 shows SetSize
  // pulling it back.
  c.Seek(0, soFromEnd);

  // Taking one full block of 40000 from 50001 leaves 10001 bytes in block 1. Unlike a cut at a
  // block boundary, this one also shortens the file.
  c.SetSize(50'001);
  ASSERT_EQ(c.NumBlocks(), 2);
  EXPECT_EQ(c.Position(), 50'001);
  EXPECT_EQ(c.Headers().Items[1].trueSize, 10'001u);
  EXPECT_EQ(mem.Data().size(), c.Headers().Positions[1] + 16 + c.Headers().Items[1].packedSize);
  EXPECT_EQ(Reopened(mem), Bytes(data.begin(), data.begin() + 50'001));
}

TEST(ContainerWriterSetSize, GrowingAddsZeroBytes) {
  const Bytes data = TextData(30'000);
  TMemoryStream mem(EmptyContainerWithBlockSize(codecs::zlibFastest, 40'000));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  c.Write(data.data(), Size32(data));
  ProgressLog log;
  c.SetOnProgress(log.Handler());
  // Block 0 is topped up from 30000 to 40000, then come blocks of 40000 and 15000 zero bytes. No
  // progress is reported for this, although a handler is set.
  c.SetSize(95'000);
  EXPECT_TRUE(log.values.empty());
  Bytes expected = data;
  expected.resize(95'000, std::byte{0});
  EXPECT_EQ(c.NumBlocks(), 3);
  EXPECT_EQ(c.Size(), 95'000);
  EXPECT_EQ(Reopened(mem), expected);
}

// A random mix of writes and size changes against a plain byte model; the data stream must
// hold a complete container after every single call.
TEST(ContainerWriterModel, RandomEditsMatchAPlainModel) {
  for (const char* password : {"", "pw"}) {
    SCOPED_TRACE(password);
    TMemoryStream mem(EmptyContainerWithBlockSize(codecs::zlibNormal, 1000, password));
    TECLStream c(&mem, false, password, codecs::eclNone, 0);
    Bytes model;
    // The fixed seed repeats the same edits on each run, so a failing step can be reproduced.
    std::mt19937 gen(11);
    for (int step = 0; step < 120; ++step) {
      const int op = static_cast<int>(gen() % 10);
      if (op < 7) {
        // The start may lie up to 1499 bytes past the end, which exercises the zero gap. A length
        // of up to 2500 can touch four blocks of 1000: from 999 it runs to 3498.
        const std::size_t pos = gen() % (model.size() + 1500);
        const std::size_t len = 1 + gen() % 2500;
        const auto seed = static_cast<std::uint32_t>(gen());
        const Bytes piece = (gen() % 2) ? RandomData(len, seed) : TextData(len, seed);
        c.Seek(static_cast<std::int64_t>(pos), soFromBeginning);
        ASSERT_EQ(c.Write(piece.data(), Size32(piece)), Size32(piece));
        // The model has to grow with zeros before the copy, both to match the gap in the container
        // and to keep the copy within bounds.
        if (model.size() < pos + len) model.resize(pos + len, std::byte{0});
        std::copy(piece.begin(), piece.end(), model.begin() + static_cast<std::ptrdiff_t>(pos));
      } else {
        const std::size_t size = gen() % (model.size() + 3000);
        c.SetSize(static_cast<std::int64_t>(size));
        model.resize(size, std::byte{0});
      }
      ASSERT_EQ(Reopened(mem, password), model) << "step " << step;
    }
    EXPECT_EQ(ReadAll(c), model);
  }
}

TEST(ContainerWriterBulk, LoadFromStreamReplacesEverything) {
  TMemoryStream mem(EmptyContainerWithBlockSize(codecs::bzipFastest, 4000));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  const Bytes big = TextData(20'000, 1);
  c.Write(big.data(), Size32(big));
  c.Seek(123, soFromBeginning);

  TMemoryStream source(TextData(9'000, 2));
  // The load reads the source from its start in spite of this position, and afterwards both
  // streams stand where they stood before.
  source.SetPosition(77);
  ProgressLog log;
  c.SetOnProgress(log.Handler());
  c.LoadFromStream(source);
  EXPECT_EQ(c.Size(), 9'000);
  EXPECT_EQ(c.Position(), 123);
  EXPECT_EQ(source.Position(), 77);
  EXPECT_EQ(Reopened(mem), TextData(9'000, 2));
  EXPECT_TRUE(c.Modified());
  ASSERT_FALSE(log.values.empty());
  EXPECT_EQ(log.values.front(), 0.0);
  EXPECT_EQ(log.values.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(log.values.begin(), log.values.end()));
}

TEST(ContainerWriterBulk, CopyFromAppendsAtThePosition) {
  TMemoryStream mem(EmptyContainerWithBlockSize(codecs::zlibFastest, 3000));
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  TMemoryStream source(TextData(10'000, 4));
  source.SetPosition(9'000);
  EXPECT_EQ(c.CopyFrom(source, 0), 10'000);  // 0: the whole source from its start
  // A count other than 0 copies from the source's current position, here bytes 2000 to 2499, and c
  // continues at 10000, where the first copy left it.
  source.SetPosition(2'000);
  EXPECT_EQ(c.CopyFrom(source, 500), 500);
  Bytes expected = TextData(10'000, 4);
  expected.insert(expected.end(), expected.begin() + 2'000, expected.begin() + 2'500);
  EXPECT_EQ(Reopened(mem), expected);
}

// Plain data may itself be a container; a plain stream must keep storing it byte for byte.
TEST(ContainerWriterBlocks, PlainStreamStoresContainerBytesVerbatim) {
  const Bytes inner = MakeContainer(codecs::zlibFastest, TextData(3000));
  TMemoryStream mem;
  TECLStream c(&mem, true, {}, codecs::eclNone, 0);
  c.Write(inner.data(), Size32(inner));
  c.Write("tail", 4);
  // By now the stored bytes begin with a container header, yet growing by 2 must still append two
  // plain zero bytes.
  c.SetSize(c.Size() + 2);
  Bytes expected = inner;
  // The explicit length 6 is needed because a string built from the literal alone would stop at
  // the first zero byte.
  for (char ch : std::string("tail\0\0", 6)) expected.push_back(static_cast<std::byte>(ch));
  EXPECT_EQ(mem.Data(), expected);
  EXPECT_EQ(c.CompressionLevel(), codecs::eclNone);
}

TEST(ContainerWriterErrors, UnknownLevelCannotCompress) {
  TMemoryStream mem(MakeContainer(codecs::zlibFastest, {}));
  mem.Data()[format::kLevelOffset] = std::byte{10};
  // Opening stands outside the try because it is expected to succeed with the unknown level; only
  // the Write has to fail.
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  try {
    c.Write("abc", 3);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), errors::kPrepareCompression);
  }
}

// The two constructors report a null stream with different texts, so each is checked by its
// message and not just by the exception type.
TEST(ContainerWriterErrors, NullStreamsAreRefused) {
  try {
    TECLStream c(nullptr, false, {}, codecs::eclNone, 0);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), errors::kStreamCreateNil);
  }
  try {
    TECLBaseStream s(nullptr);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), errors::kBaseStreamCreateNil);
  }
}

}  // namespace
}  // namespace container
