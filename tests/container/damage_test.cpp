// Crafted and damaged headers: each row changes one field of a good three-block container.
// Whatever the field says, opening and reading end in a listed error, the platform's read
// error or a sound result; the reader never loops, never grows the data stream and never
// allocates more than the stream or BlockSize allows.
#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>

#include "container/ECLStreams.h"
#include "container/errors.h"
#include "container/format.h"
#include "tests/codecs/codec_support.h"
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
      {"packedSize zero", b1 + format::kPackedSizeOffset, 0, false, "", invalid_size},
      {"trueSize zero", b1 + format::kTrueSizeOffset, 0, false, "", invalid_size},
      {"last trueSize zero", b2 + format::kTrueSizeOffset, 0, false, "", invalid_size},
      {"last trueSize above BlockSize", b2 + format::kTrueSizeOffset, 40'001, false, "",
       invalid_size},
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

// The table is checked once, when it is read: a trueSize above BlockSize (here 100000 plain
// bytes in one block of a container whose BlockSize says 2) never reaches SetSize or Write,
// which work out block indexes from BlockSize and would otherwise write past the table.
TEST(ContainerBlockTable, CraftedTableNeverReachesSetSizeOrWrite) {
  const Bytes sound = MakeContainer(codecs::zlibFastest, TextData(100'000));
  Bytes crafted = sound;
  format::PutI32(&crafted[format::kBlockSizeOffset], 2);
  const std::string invalid_size = errors::kLoadBlockInvalidSize;

  TMemoryStream mem(crafted);
  EXPECT_EQ(ErrorText([&] { TECLStream c(&mem, false, {}, codecs::eclNone, 0); }), invalid_size);
  EXPECT_EQ(mem.Data(), crafted);

  // The same header arriving through an outside write into an open container: every call
  // that reads the table again refuses it, and the refused table is not used meanwhile.
  TMemoryStream outside(sound);
  TECLStream c(&outside, false, {}, codecs::eclNone, 0);
  c.CompressedDataStream()->SetPosition(0);
  c.CompressedDataStream()->WriteBuffer(crafted.data(), 128);
  EXPECT_EQ(ErrorText([&] { c.SetSize(5001); }), invalid_size);
  EXPECT_EQ(ErrorText([&] { c.Write("x", 1); }), invalid_size);
  EXPECT_EQ(ErrorText([&] { c.SetSize(5001); }), invalid_size);
  EXPECT_EQ(c.NumBlocks(), 0);
  EXPECT_EQ(c.LoadBlock(0), std::nullopt);
  EXPECT_EQ(outside.Data(), crafted);
}

// A last block whose link points near 4 GiB opens (the chain is cut back to it), but a block
// appended after it cannot be linked in 32 bits: the write is refused before anything is
// written, instead of wrapping around onto the container header.
TEST(ContainerBlockTable, LinkFarPastTheEndCannotBeWrittenAfter) {
  Bytes bytes = GoodFixture();
  format::PutU32(&bytes[BlockHeaderOffset(bytes, 0) + format::kNextHeaderOffset], 0xFFFFFFF0);
  TMemoryStream mem(bytes);
  TECLStream c(&mem, false, {}, codecs::eclNone, 0);
  ASSERT_EQ(c.NumBlocks(), 1);
  const Bytes before = mem.Data();
  c.Seek(0, soFromEnd);
  EXPECT_EQ(ErrorText([&] { c.Write("x", 1); }), platform::kWriteErrorText);
  EXPECT_EQ(mem.Data(), before);
  EXPECT_EQ(c.Position(), 40'000);
  EXPECT_EQ(c.Size(), 40'000);
  const Bytes data = TextData(120'000, 8);
  EXPECT_EQ(ReadAll(c), Bytes(data.begin(), data.begin() + 40'000));
}

// --- Decompression bombs ---------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Lets the address space of this (child) process grow by `headroom_bytes` at most. Skipped under
// AddressSanitizer, which reserves terabytes of address space for itself; there the tests
// still see the error text, and the codec tests check that decoding stops early.
void LimitMemoryGrowth(std::size_t headroom_bytes) {
#ifdef __linux__
  if (kAddressSanitizer) return;
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const auto limit = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroom_bytes;
  const rlimit rl{limit, limit};
  ::setrlimit(RLIMIT_AS, &rl);
#else
  // The limit is set through /proc and setrlimit, which only Linux has; elsewhere, as under
  // AddressSanitizer, the tests see the error text only.
  (void)headroom_bytes;
#endif
}

// A container whose one block claims 1 plain byte and stores `payload`.
Bytes OneBlockClaimingOneByte(std::uint8_t level, const Bytes& payload) {
  Bytes bytes = MakeContainer(level, ToBytes("x"));
  const std::size_t b0 = BlockHeaderOffset(bytes, 0);
  bytes.resize(b0 + format::kBlockHeaderSize);
  format::PutU32(&bytes[b0 + format::kPackedSizeOffset],
                 static_cast<std::uint32_t>(payload.size()));
  format::PutU32(&bytes[b0 + format::kNextHeaderOffset],
                 static_cast<std::uint32_t>(bytes.size() + payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// Unpacks `bytes` in a child process allowed 64 MiB more memory; the child prints the error
// text, or "size N" for the bytes written, and exits 0.
void UnpackUnderMemoryLimit(const Bytes& bytes, bool ignore_errors) {
  LimitMemoryGrowth(std::size_t{64} << 20);
  TMemoryStream mem(bytes);
  TMemoryStream out;
  std::string outcome;
  try {
    TECLStream c(&mem, false, {}, codecs::eclNone, 0);
    c.SaveToStream(out, ignore_errors);
    outcome = "size " + std::to_string(out.Data().size());
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  std::fprintf(stderr, "%s\n", outcome.c_str());
  std::fflush(stderr);
  std::_Exit(0);
}

// 512 MiB of zeros behind a block that claims 1 byte: a few KB of bzip2, 512 KB of zlib. The
// reader refuses the size after decoding a step past it, strict or with errors ignored
// (then the block is cut to its one byte), well inside 64 MiB.
TEST(ContainerBomb, RefusedWithoutDecodingItAll) {
  const struct {
    const char* name;
    std::uint8_t level;
    Bytes payload;
  } bombs[] = {{"zlib", codecs::zlibFastest, codecs_test::ZlibBomb(512)},
               {"bzip2", codecs::bzipMax, codecs_test::BZip2Bomb(128)}};
  for (const auto& bomb : bombs) {
    SCOPED_TRACE(testing::Message() << bomb.name << ", " << bomb.payload.size() << " B");
    const Bytes bytes = OneBlockClaimingOneByte(bomb.level, bomb.payload);
    EXPECT_EXIT(UnpackUnderMemoryLimit(bytes, false), testing::ExitedWithCode(0),
                "^TECLStream.LoadBlock - decompression error, invalid size.\n$");
    EXPECT_EXIT(UnpackUnderMemoryLimit(bytes, true), testing::ExitedWithCode(0), "^size 1\n$");
  }
}

}  // namespace
}  // namespace container
