/*
 * Checks the codec entry points by level number: block sizes and names, round trips, the exact
 * zlib and bzip2 streams, and how failures and size mismatches are reported. Inputs are built in
 * memory, packed with CompressBuffer, then decoded either into a vector that the codec sizes or
 * into a span of fixed length. The vector call returns a bool and takes a flag for keeping partial
 * output, while the span call returns a count that the tests compare with the span's length. Most
 * decoding tests run over the zlib and bzip2 levels only, because PPM treats an expected size that
 * is too small as a failure.
 */
#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "codec_support.h"
#include "codecs/codecs.h"

namespace {

using codecs::Bytes;
using codecs_test::Random;
using codecs_test::Repeat;
using codecs_test::Size32;
using codecs_test::Text;

// Lists the levels whose decoders can hand back more than the expected size. The numbers are not
// contiguous, since the PPM levels 3, 4 and 6 lie between them, so a plain range loop would not
// do.
constexpr std::uint8_t kZlibAndBZip2Levels[] = {codecs::zlibFastest, codecs::zlibNormal,
                                                codecs::zlibMax,     codecs::bzipFastest,
                                                codecs::bzipNormal,  codecs::bzipMax};

// LevelName gives null for a number that is not a level, and building a string from null is
// undefined, so those numbers are printed instead.
std::string LevelTrace(std::uint8_t level) {
  const char* name = codecs::LevelName(level);
  return name ? name : "level " + std::to_string(level);
}

TEST(CodecLevels, BlockSizesAndNames) {
  struct Row {
    std::uint8_t level;
    const char* name;
    std::int32_t block_size;
  };
  const Row rows[] = {
      {0, "eclNone", 1048576},    {1, "zlibFastest", 524288}, {2, "zlibNormal", 1048576},
      {3, "ppmNormal", 1048576},  {4, "ppmMax", 1572864},     {5, "zlibMax", 1572864},
      {6, "ppmFastest", 524288},  {7, "bzipFastest", 524288}, {8, "bzipNormal", 1048576},
      {9, "bzipMax", 1572864},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(codecs::BlockSizeForLevel(row.level), row.block_size) << row.name;
    EXPECT_STREQ(codecs::LevelName(row.level), row.name);
  }
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  // Numbers past the last level still get the 1 MiB block size, but no name.
  for (int level = 10; level <= 255; ++level) {
    EXPECT_EQ(codecs::BlockSizeForLevel(static_cast<std::uint8_t>(level)), 1048576);
    EXPECT_EQ(codecs::LevelName(static_cast<std::uint8_t>(level)), nullptr);
  }
}

TEST(CodecRoundTrip, EveryLevelRestoresItsInput) {
  for (std::uint8_t level = 0; level < codecs::kLevelCount; ++level) {
    // The four inputs are the shortest one allowed, bytes that do not compress, one long run, and
    // a full block for the level, such as 1,572,864 bytes at zlibMax.
    const Bytes inputs[] = {Repeat('x', 1), Random(65'536), Repeat('a', 1'000'000),
                            Text(static_cast<std::size_t>(codecs::BlockSizeForLevel(level)))};
    for (const Bytes& in : inputs) {
      SCOPED_TRACE(LevelTrace(level) + ", " + std::to_string(in.size()) + " B");
      Bytes packed, plain;
      ASSERT_TRUE(codecs::CompressBuffer(in, level, packed));
      ASSERT_FALSE(packed.empty());
      ASSERT_TRUE(codecs::DecompressBuffer(packed, level, Size32(in), false, plain));
      EXPECT_EQ(plain, in);
    }
  }
}

// The stored payload must be the library's own stream, so that any zlib or bzip2 build reads it.
TEST(CodecPayload, IsExactlyTheLibrarysOwnStream) {
  const Bytes inputs[] = {Repeat('x', 1), Random(20'000, 3), Text(300'000)};
  // Pairs a codec level with the number the library itself takes for it.
  struct Row {
    std::uint8_t level;
    int parameter;
  };
  // These numbers are part of the stored format: another parameter would still decode, but the
  // packed bytes would differ.
  const Row zlib_rows[] = {{codecs::zlibFastest, 1}, {codecs::zlibNormal, 5},
                           {codecs::zlibMax, 9}};
  // For bzip2 the parameter is the block size in units of 100,000 bytes. At 2 the 300,000-byte
  // text needs more than one block, while at 6 and 9 it fits in one.
  const Row bzip_rows[] = {{codecs::bzipFastest, 2}, {codecs::bzipNormal, 6},
                           {codecs::bzipMax, 9}};
  for (const Bytes& in : inputs) {
    for (const Row& row : zlib_rows) {
      SCOPED_TRACE(LevelTrace(row.level) + ", " + std::to_string(in.size()) + " B");
      // compressBound is the library's worst case for this length, so compress2 cannot fail for
      // lack of room.
      Bytes expected(compressBound(static_cast<uLong>(in.size())));
      uLongf length = static_cast<uLongf>(expected.size());
      ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(expected.data()), &length,
                          reinterpret_cast<const Bytef*>(in.data()),
                          static_cast<uLong>(in.size()), row.parameter),
                Z_OK);
      expected.resize(length);
      Bytes packed;
      ASSERT_TRUE(codecs::CompressBuffer(in, row.level, packed));
      EXPECT_EQ(packed, expected);
    }
    for (const Row& row : bzip_rows) {
      SCOPED_TRACE(LevelTrace(row.level) + ", " + std::to_string(in.size()) + " B");
      // bzip2 asks for 1% more than the input plus 600 bytes; a 1-byte input gets 1 + 0 + 600 =
      // 601.
      Bytes expected(in.size() + in.size() / 100 + 600);
      unsigned length = static_cast<unsigned>(expected.size());
      ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(expected.data()), &length,
                                         reinterpret_cast<char*>(const_cast<std::byte*>(in.data())),
                                         static_cast<unsigned>(in.size()), row.parameter, 0, 0),
                BZ_OK);
      expected.resize(length);
      Bytes packed;
      ASSERT_TRUE(codecs::CompressBuffer(in, row.level, packed));
      EXPECT_EQ(packed, expected);
    }
  }
}

TEST(CodecFailure, EmptyInputAndNonLevelsFailWithNothingHandedBack) {
  const Bytes one = Repeat('x', 1);
  for (int level = 0; level <= 255; ++level) {
    SCOPED_TRACE(LevelTrace(static_cast<std::uint8_t>(level)));
    // The buffer starts with three bytes of junk, so a call that fails without clearing it is
    // noticed.
    Bytes out = Repeat('?', 3);
    EXPECT_FALSE(codecs::CompressBuffer({}, static_cast<std::uint8_t>(level), out));
    EXPECT_TRUE(out.empty());
    if (level >= codecs::kLevelCount) {
      out = Repeat('?', 3);
      EXPECT_FALSE(codecs::CompressBuffer(one, static_cast<std::uint8_t>(level), out));
      EXPECT_TRUE(out.empty());
      // Errors are ignored here, yet an unknown level still leaves the buffer empty: there is no
      // decoder whose partial output could be kept.
      EXPECT_FALSE(codecs::DecompressBuffer(one, static_cast<std::uint8_t>(level), 1, true, out));
      EXPECT_TRUE(out.empty());
    }
  }
}

// The payload is valid, so only the expected size can cause the failure. Ignoring errors does not
// help, as a size of 0 or -1 gives no block to fill.
TEST(CodecFailure, ExpectedSizeBelowOneFailsAtEveryLevel) {
  for (std::uint8_t level = 0; level < codecs::kLevelCount; ++level) {
    SCOPED_TRACE(LevelTrace(level));
    Bytes packed, out;
    const Bytes in = Text(1000);
    ASSERT_TRUE(codecs::CompressBuffer(in, level, packed));
    EXPECT_FALSE(codecs::DecompressBuffer(packed, level, 0, true, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(codecs::DecompressBuffer(packed, level, -1, true, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(CodecDecompress, PlainLevelReturnsThePayloadWhateverTheExpectedSize) {
  const Bytes payload = Text(500);
  // An expected size of 1 is the smallest that passes, because values below it fail at this level
  // too.
  for (std::int32_t expected : {1, 499, 500, 501, 1'000'000}) {
    Bytes out;
    ASSERT_TRUE(codecs::DecompressBuffer(payload, codecs::eclNone, expected, false, out));
    EXPECT_EQ(out, payload) << "expected size " << expected;
  }
}

// The reader, not the codec, rejects a block that decodes to another size than its header says.
// The codec hands back what it decoded, but stops at most one growth step (the payload length
// raised to a multiple of 256) past the expected size, so that the reader sees the difference
// without the codec inflating a bomb first.
TEST(CodecDecompress, ZlibAndBZip2OutputStopsOneStepPastTheExpectedSize) {
  const Bytes in = Text(200'000);
  for (std::uint8_t level : kZlibAndBZip2Levels) {
    SCOPED_TRACE(LevelTrace(level));
    Bytes packed, out;
    ASSERT_TRUE(codecs::CompressBuffer(in, level, packed));
    // Rounds the payload length up to a multiple of 256: 1,000 bytes give (1000 + 255) / 256 * 256
    // = 1024.
    const std::size_t step = (packed.size() + 255) / 256 * 256;
    // At 199,999 the stream holds just one byte more than expected, so the result must be the full
    // 200,000 bytes.
    for (std::int32_t expected : {1, 1000, 199'999}) {
      SCOPED_TRACE(testing::Message() << "expected size " << expected);
      ASSERT_TRUE(codecs::DecompressBuffer(packed, level, expected, false, out));
      EXPECT_GT(out.size(), static_cast<std::size_t>(expected));
      EXPECT_LE(out.size(), static_cast<std::size_t>(expected) + step);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin())) << "a prefix of the data";
    }
    // An expected size that is too large is no error: the result keeps its true 200,000 bytes and
    // is not padded to 400,000.
    for (std::int32_t expected : {200'000, 400'000}) {
      ASSERT_TRUE(codecs::DecompressBuffer(packed, level, expected, false, out)) << expected;
      EXPECT_EQ(out, in) << "expected size " << expected;
    }
  }
}

// Decoding into a caller's buffer: the exact size fits, a smaller buffer is told apart by the
// count (size + 1 where the codec can tell, never more), a cut or foreign payload fails, and a
// bomb stops at once.
TEST(CodecDecompressInto, CountsTellExactShortAndLongBlocksApart) {
  const Bytes in = Text(100'000);
  for (std::uint8_t level = 0; level < codecs::kLevelCount; ++level) {
    SCOPED_TRACE(LevelTrace(level));
    Bytes packed;
    ASSERT_TRUE(codecs::CompressBuffer(in, level, packed));
    Bytes out(in.size(), std::byte{'?'});
    EXPECT_EQ(codecs::DecompressInto(packed, level, out), Size32(in));
    EXPECT_EQ(out, in);

    // One byte short, so 99,999 is the one count that must not come back: a caller would take it
    // for a complete block.
    Bytes small(in.size() - 1);
    const std::int64_t n = codecs::DecompressInto(packed, level, small);
    EXPECT_NE(n, static_cast<std::int64_t>(small.size())) << "a short buffer must not look full";
    EXPECT_LE(n, static_cast<std::int64_t>(in.size()));
    // The PPM decoder fails when its output does not fit and cannot report a count of size + 1, so
    // those levels get only the two looser checks above.
    if (level != codecs::ppmFastest && level != codecs::ppmNormal && level != codecs::ppmMax) {
      EXPECT_EQ(n, static_cast<std::int64_t>(in.size()));
    }

    Bytes large(in.size() + 10);
    EXPECT_EQ(codecs::DecompressInto(packed, level, large), Size32(in));
  }
  for (std::uint8_t level : kZlibAndBZip2Levels) {
    Bytes packed, out(in.size());
    ASSERT_TRUE(codecs::CompressBuffer(in, level, packed));
    // Half a stream has no end mark or trailer, so the decoder runs out of input before it can
    // report success.
    const std::span<const std::byte> cut(packed.data(), packed.size() / 2);
    EXPECT_EQ(codecs::DecompressInto(cut, level, out), -1) << LevelTrace(level);
    // A cut stream that already gave more than the block: both calls call it too long (the
    // reader's size error), whichever of them the copy uses.
    Bytes via_buffer, one(1);
    // With an expected size of 1 the decoder may pass the limit before it reaches the cut. A bzip2
    // block gives no output until all of it has been read, so either outcome is accepted there,
    // provided that both calls agree.
    const bool ok = codecs::DecompressBuffer(cut, level, 1, false, via_buffer);
    EXPECT_EQ(codecs::DecompressInto(cut, level, one), ok ? 2 : -1) << LevelTrace(level);
    // In this list only the zlib levels are at or below zlibMax. Half of a zlib stream already
    // yields more than one byte, so the outcome is fixed at exactly 2.
    if (level <= codecs::zlibMax) {
      EXPECT_TRUE(ok && via_buffer.size() == 2) << LevelTrace(level);
    }
  }
  // The buffer holds 1 MiB and both payloads stand for 256 MiB, yet the count is 1,048,577: it
  // says that there is more, not how much.
  Bytes out(1 << 20);
  EXPECT_EQ(codecs::DecompressInto(codecs_test::ZlibBomb(256), codecs::zlibFastest, out),
            (1 << 20) + 1);
  EXPECT_EQ(codecs::DecompressInto(codecs_test::BZip2Bomb(64), codecs::bzipFastest, out),
            (1 << 20) + 1);
  EXPECT_EQ(codecs::DecompressInto(Random(1000), codecs::zlibNormal, out), -1);
  EXPECT_EQ(codecs::DecompressInto(Random(1000), codecs::bzipNormal, out), -1);
  EXPECT_EQ(codecs::DecompressInto(Random(1000), 10, out), -1);
}

// Payloads of a few hundred KB (zlib) and a few KB (bzip2) that stand for 256 MiB of zeros:
// decoding stops just past the expected size, with errors ignored or not.
TEST(CodecDecompress, BombStopsJustPastTheExpectedSize) {
  // The fixtures are sound streams of the size they claim.
  Bytes out;
  // Decoding to the very end makes the library check the hand-built trailer. Without this, the
  // bomb tests below could pass on a broken stream, since they stop long before its end.
  ASSERT_TRUE(
      codecs::DecompressBuffer(codecs_test::ZlibBomb(3), codecs::zlibNormal, 3 << 20, false, out));
  EXPECT_EQ(out, Bytes(3 << 20));
  // The stream was built with block parameter 1 and is read at bzipMax. That works because a bzip2
  // header carries its own block size, so for decoding the level only picks the library.
  ASSERT_TRUE(
      codecs::DecompressBuffer(codecs_test::BZip2Bomb(2), codecs::bzipMax, 8 << 20, false, out));
  EXPECT_EQ(out, Bytes(8 << 20));

  const struct {
    std::uint8_t level;
    Bytes payload;
  } bombs[] = {{codecs::zlibFastest, codecs_test::ZlibBomb(256)},
               {codecs::bzipFastest, codecs_test::BZip2Bomb(64)}};
  for (const auto& bomb : bombs) {
    // The slack depends on the payload's length and not on what it decodes to, so it stays tiny
    // next to 256 MiB.
    const std::size_t step = (bomb.payload.size() + 255) / 256 * 256;
    for (std::int32_t expected : {1, 1 << 20})
      for (bool ignore_errors : {false, true}) {
        SCOPED_TRACE(testing::Message() << LevelTrace(bomb.level) << ", " << bomb.payload.size()
                                        << " B of payload, expected size " << expected
                                        << (ignore_errors ? ", errors ignored" : ""));
        ASSERT_TRUE(
            codecs::DecompressBuffer(bomb.payload, bomb.level, expected, ignore_errors, out));
        EXPECT_GT(out.size(), static_cast<std::size_t>(expected));
        EXPECT_LE(out.size(), static_cast<std::size_t>(expected) + step);
      }
  }
}

// Every byte a truncated stream gave before it stopped is kept, zeros fill the rest, and the
// call still reports failure.
TEST(CodecDecompress, CutShortPayloadFailsAndIgnoreErrorsKeepsThePartialBlock) {
  const Bytes in = Text(300'000);
  for (std::uint8_t level : kZlibAndBZip2Levels) {
    Bytes packed;
    ASSERT_TRUE(codecs::CompressBuffer(in, level, packed));
    // The cuts cover an empty payload, a part of the header, the middle, and a stream that lacks
    // only its last byte.
    for (std::size_t keep : {std::size_t{0}, std::size_t{1}, packed.size() / 2, packed.size() - 1}) {
      SCOPED_TRACE(LevelTrace(level) + ", keeping " + std::to_string(keep) + " of " +
                   std::to_string(packed.size()) + " B");
      const std::span<const std::byte> cut(packed.data(), keep);
      Bytes out = Repeat('?', 3);
      EXPECT_FALSE(codecs::DecompressBuffer(cut, level, Size32(in), false, out));
      EXPECT_TRUE(out.empty());

      EXPECT_FALSE(codecs::DecompressBuffer(cut, level, Size32(in), true, out));
      // Must stop the test on failure, because the comparison below reads in.size() bytes from
      // out.
      ASSERT_GE(out.size(), in.size());
      // Counts the leading bytes that were really decoded. Text has no zero bytes, so the zero
      // fill can never match the input and the first difference marks exactly where the decoder
      // stopped.
      const auto first_difference =
          std::mismatch(in.begin(), in.end(), out.begin()).first - in.begin();
      EXPECT_TRUE(std::all_of(out.begin() + first_difference, out.end(),
                              [](std::byte b) { return b == std::byte{0}; }));
      // Only the last byte of the trailer is gone here, so nearly all the data was readable. The
      // bzip2 levels are left out because they may give nothing before a block is complete.
      if (level < codecs::bzipFastest && keep == packed.size() - 1) {
        EXPECT_GT(first_difference, 0) << "zlib streams deliver their output as they go";
      }
    }
  }
}

TEST(CodecDecompress, ZlibPayloadAskingForADictionaryFails) {
  const Bytes in = Text(5000);
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 5), Z_OK);
  const char dictionary[] = "mirror manifest container";
  // The dictionary has to be set before the first deflate call, which writes the header flag that
  // makes inflate ask for it. The size leaves out the terminating zero.
  ASSERT_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary),
                                 sizeof dictionary - 1),
            Z_OK);
  // Sized with deflateBound so that one deflate call with Z_FINISH can write the whole stream and
  // return Z_STREAM_END.
  Bytes packed(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  packed.resize(z.total_out);
  deflateEnd(&z);

  Bytes out;
  EXPECT_FALSE(codecs::DecompressBuffer(packed, codecs::zlibNormal, Size32(in), false, out));
  EXPECT_TRUE(out.empty());
}

TEST(CodecDecompress, GarbageFailsAtZlibAndBZip2Levels) {
  for (std::uint8_t level : kZlibAndBZip2Levels) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      Bytes out;
      // Lengths run from 38 bytes at seed 1 to 741 at seed 20, and fixed seeds make a failure
      // repeatable.
      const Bytes garbage = Random(1 + seed * 37, seed);
      EXPECT_FALSE(codecs::DecompressBuffer(garbage, level, 4096, false, out))
          << LevelTrace(level) << " seed " << seed;
      EXPECT_TRUE(out.empty());
    }
  }
}

}  // namespace
