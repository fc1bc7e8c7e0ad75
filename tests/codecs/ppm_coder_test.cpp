// The PPM block codec: exact stored bytes, round trips through CompressBuffer/DecompressBuffer
// on real and synthetic data, the descriptor word, and damaged payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codec_support.h"
#include "codecs/codecs.h"
#include "platform/platform.h"
#include "ppm_coder.h"
#include "ppm_model.h"

namespace {

using codecs::Bytes;
using codecs_test::Random;
using codecs_test::Repeat;
using codecs_test::Size32;
using codecs_test::Text;

// A codec level with the model order and the heap size in megabytes that it stands for, so tests
// can call the PPM coder directly with the same settings as the level.
struct PpmLevel {
  std::uint8_t level;
  int order;
  int megabytes;
};
// The descriptor word of every stored block carries the same two numbers, so a change here without
// one in the codec makes the payload tests disagree.
constexpr PpmLevel kPpmLevels[] = {
    {codecs::ppmFastest, 2, 10}, {codecs::ppmNormal, 5, 25}, {codecs::ppmMax, 13, 100}};

Bytes FromString(const std::string& s) {
  Bytes b(s.size());
  std::transform(s.begin(), s.end(), b.begin(), [](char c) { return static_cast<std::byte>(c); });
  return b;
}

Bytes FromHex(std::initializer_list<int> bytes) {
  Bytes b;
  for (int v : bytes) b.push_back(static_cast<std::byte>(v));
  return b;
}

// Up to `limit` bytes of a file of this machine; empty when it is missing.
Bytes ReadUpTo(const std::filesystem::path& path, std::size_t limit) {
  // A file that cannot be opened gives an empty result rather than a failure, so callers have to
  // check for it.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<char> raw(limit);
  in.read(raw.data(), static_cast<std::streamsize>(limit));
  // Reaching the end early sets the stream's fail state, but gcount still tells how many bytes
  // arrived, and only those are kept.
  raw.resize(static_cast<std::size_t>(in.gcount()));
  Bytes out(raw.size());
  std::transform(raw.begin(), raw.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
  return out;
}

// `bytes` of this test program's own executable, repeated when it is shorter: machine code
// and tables as any build of ours has them, whatever else the machine holds.
Bytes OwnExecutable(std::size_t bytes) {
  const Bytes self = ReadUpTo(platform::ExecutablePath(), bytes);
  // Also keeps the loop below from running forever, as appending an empty file would never make
  // the result longer.
  if (self.empty()) return {};
  Bytes out;
  while (out.size() < bytes) out.insert(out.end(), self.begin(), self.end());
  // The last copy may overshoot, so the result is cut back to the exact size asked for.
  out.resize(bytes);
  return out;
}

// `bytes` of our own C++ sources, in a fixed order: text that is always there.
Bytes OwnSources(std::size_t bytes) {
  // The source path is compiled in, so the program needs the source tree in place at run time; a
  // missing folder makes the directory iterator throw.
  const std::filesystem::path root(AUTOUPDATER_SOURCE_DIR);
  std::vector<std::filesystem::path> files;
  for (const char* folder : {"codecs", "container", "update", "platform", "tools", "tests"})
    for (const auto& e : std::filesystem::recursive_directory_iterator(root / folder))
      if (e.path().extension() == ".cpp" || e.path().extension() == ".h") files.push_back(e.path());
  // Directory iteration has no defined order, so sorting is what makes the data the same from run
  // to run on the same tree.
  std::sort(files.begin(), files.end());
  Bytes out;
  for (const auto& f : files) {
    const Bytes part = ReadUpTo(f, bytes);
    out.insert(out.end(), part.begin(), part.end());
    if (out.size() >= bytes) break;
  }
  // The result is shorter than asked for when the sources do not add up to that many bytes;
  // nothing is repeated here.
  out.resize(std::min(out.size(), bytes));
  return out;
}

// Encodes with the codec's own capacity rule; the payload comes back trimmed.
Bytes Encode(const Bytes& in, int order, int megabytes, codecs::ppm::PpmRunInfo* info = nullptr) {
  // Leaves 5% plus 50 bytes for input that grows: 1 byte gets 51, and 1,000,000 bytes get
  // 1,050,050. When even that is too little, the encoder returns 0 and the result is empty, which
  // is why callers check for an empty payload first.
  Bytes out(in.size() + in.size() / 20 + 50);
  const std::int32_t n = codecs::ppm::PpmEncode(reinterpret_cast<const std::uint8_t*>(in.data()),
                                                Size32(in), reinterpret_cast<std::uint8_t*>(out.data()),
                                                Size32(out), order, megabytes, info);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Decodes into a heap buffer of exactly `capacity` bytes, so that a write past it is caught by
// the address sanitizer; returns the decoder's result and the bytes it reported.
struct Decoded {
  // The decoder's own return value: the number of bytes written, or 0 when it failed.
  std::int32_t result;
  // Stays empty unless the result is positive.
  Bytes bytes;
};
Decoded Decode(const Bytes& payload, std::int32_t capacity,
               codecs::ppm::PpmRunInfo* info = nullptr) {
  // Exact-size copies on the heap: the sanitizer sees any read or write past either end.
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[payload.size() + (payload.empty() ? 1 : 0)]);
  std::copy(payload.begin(), payload.end(), reinterpret_cast<std::byte*>(in.get()));
  // With a capacity of 0 one byte is still allocated, so the pointer is real, but the decoder is
  // told 0 and may not write to it.
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[static_cast<std::size_t>(capacity) + (capacity ? 0 : 1)]);
  const std::int32_t r = codecs::ppm::PpmDecode(in.get(), Size32(payload), out.get(), capacity, info);
  Decoded d{r, {}};
  // On failure the output buffer may be partly unwritten, so nothing is copied from it.
  if (r > 0) {
    d.bytes.resize(static_cast<std::size_t>(r));
    std::copy(out.get(), out.get() + r, reinterpret_cast<std::uint8_t*>(d.bytes.data()));
  }
  return d;
}

// ---- The stored format ----

TEST(PpmPayload, KnownInputsGiveExactlyTheStoredBytes) {
  // Each payload opens with the descriptor word, low byte first. "abc" at ppmNormal and ppmMax
  // differs only in that word: three bytes are too few for the higher order to matter. The zero
  // byte needs the counted string constructor, because a literal would end at it.
  const struct {
    std::string input;
    std::uint8_t level;
    Bytes payload;
  } cases[] = {
      {std::string(1, '\0'), codecs::ppmFastest,
       FromHex({0x91, 0x60, 0x00, 0x00, 0x28, 0x65, 0x2B, 0xC2, 0x00})},
      {"abc", codecs::ppmFastest,
       FromHex({0x91, 0x60, 0x00, 0x00, 0x79, 0x97, 0xF7, 0x3C, 0x80, 0xA4, 0x00})},
      {"abc", codecs::ppmNormal,
       FromHex({0x84, 0x61, 0x00, 0x00, 0xB4, 0x1C, 0x94, 0x81, 0x06, 0xE2, 0xC4, 0x00})},
      {"abc", codecs::ppmMax,
       FromHex({0x3C, 0x66, 0x00, 0x00, 0xB4, 0x1C, 0x94, 0x81, 0x06, 0xE2, 0xC4, 0x00})},
      {"abracadabra", codecs::ppmNormal,
       FromHex({0x84, 0x61, 0x00, 0x00, 0xB4, 0x1C, 0x9A, 0xFB, 0x0E, 0x53, 0x81, 0x47, 0x59, 0xAE,
                0x31, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.input << "\" at " << codecs::LevelName(c.level));
    const Bytes in = FromString(c.input);
    Bytes packed, plain;
    ASSERT_TRUE(codecs::CompressBuffer(in, c.level, packed));
    EXPECT_EQ(packed, c.payload);
    // Decodes the frozen bytes and not the fresh ones, so an encoder and decoder that changed
    // together would still be caught.
    ASSERT_TRUE(codecs::DecompressBuffer(c.payload, c.level, Size32(in), false, plain));
    EXPECT_EQ(plain, in);
  }
}

// Longer inputs reach what the short payloads above cannot: count halving, escape cells, the
// generation counter wrapping and the heap running out. Their checksums are frozen so that a
// change to the model that would leave stored blocks unreadable shows up here.
TEST(PpmPayload, LongerInputsKeepTheirFrozenPayloads) {
  // The size is kept beside the checksum so that a failure also shows whether the payload grew or
  // shrank. The last two rows use a heap of 1 MB to make it run out.
  const struct {
    const char* name;
    Bytes input;
    int order;
    int megabytes;
    std::int32_t packed_size;
    std::uint32_t packed_crc;
  } cases[] = {
      {"text, order 2", Text(60'000), 2, 10, 5286, 0x131C0CFBu},
      {"text, order 5", Text(60'000), 5, 25, 4654, 0x1C359313u},
      {"text, order 13", Text(60'000), 13, 100, 5005, 0x97A877BAu},
      {"random, order 2, 1 MB", Random(300'000), 2, 1, 305983, 0x17775711u},
      {"text, order 16, 1 MB", Text(400'000, 3), 16, 1, 33224, 0xD87F8472u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packed = Encode(c.input, c.order, c.megabytes);
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(Size32(packed), c.packed_size);
    EXPECT_EQ(codecs::ECLCrc32(0, packed), c.packed_crc);
  }
}

TEST(PpmPayload, DescriptorWordCarriesOrderAndMemory) {
  for (const auto& l : kPpmLevels) {
    // Besides the real levels, this tries the largest order with the smallest heap, and the
    // smallest order with 256 MB, which fills the memory field with ones.
    for (const auto& [order, megabytes] : {std::pair{l.order, l.megabytes}, {16, 1}, {2, 256}}) {
      SCOPED_TRACE(testing::Message() << "order " << order << ", " << megabytes << " MB");
      const Bytes packed = Encode(FromString("x"), order, megabytes);
      ASSERT_GE(packed.size(), 4u);
      const std::uint32_t word = std::to_integer<std::uint32_t>(packed[0]) |
                                 std::to_integer<std::uint32_t>(packed[1]) << 8 |
                                 std::to_integer<std::uint32_t>(packed[2]) << 16 |
                                 std::to_integer<std::uint32_t>(packed[3]) << 24;
      // Order less one takes bits 0 to 3, megabytes less one bits 4 to 11, and the variant, 6,
      // sits from bit 12. Order 5 with 25 MB gives 4 | 24 << 4 | 6 << 12 = 0x6184, stored as 84 61
      // 00 00.
      EXPECT_EQ(word, static_cast<std::uint32_t>((order - 1) | (megabytes - 1) << 4 | 6 << 12));
      EXPECT_EQ(Decode(packed, 1).bytes, FromString("x"));
    }
  }
}

TEST(PpmPayload, RejectedDescriptorWordsFail) {
  const Bytes good = Encode(FromString("descriptor"), 5, 25);
  // Most words are the valid 0x6184 with one field changed, so each points at one check. 0x6180
  // has 0 in its low four bits, which means order 1, below the smallest order accepted.
  const struct {
    const char* what;
    std::uint32_t word;
  } cases[] = {
      {"variant 5", 0x5184},        {"variant 7", 0x7184},          {"bit 16 set", 0x16184},
      {"bit 31 set", 0x80006184u},  {"order 1", 0x6180},            {"all ones", 0xFFFFFFFFu},
      {"all zeros", 0x00000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    // Overwrites the four descriptor bytes, low byte first, and leaves the coded data intact, so
    // that only the word can cause the rejection.
    for (int i = 0; i < 4; ++i) bad[i] = static_cast<std::byte>(c.word >> (8 * i));
    EXPECT_EQ(Decode(bad, 100).result, 0);
    Bytes out;
    EXPECT_FALSE(codecs::DecompressBuffer(bad, codecs::ppmNormal, 100, false, out));
  }
  // A payload shorter than the word itself has to be refused before the word is read.
  for (std::size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(testing::Message() << n << "-byte payload");
    EXPECT_EQ(Decode(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)), 100).result, 0);
  }
}

// ---- Round trips ----

TEST(PpmRoundTrip, RealFilesAtEveryLevel) {
  const struct {
    const char* name;
    Bytes data;
  } files[] = {
      {"our executable, 1 MiB", OwnExecutable(1 << 20)},
      {"our sources, 512 KiB", OwnSources(512 << 10)},
  };
  for (const auto& f : files) {
    ASSERT_FALSE(f.data.empty()) << f.name;
    for (const auto& l : kPpmLevels) {
      SCOPED_TRACE(testing::Message() << f.name << " at " << codecs::LevelName(l.level));
      Bytes packed, plain;
      ASSERT_TRUE(codecs::CompressBuffer(f.data, l.level, packed));
      // A loose limit on compression: a model that stopped learning could still round trip but
      // would fail here.
      EXPECT_LT(packed.size(), f.data.size() / 2);
      ASSERT_TRUE(codecs::DecompressBuffer(packed, l.level, Size32(f.data), false, plain));
      // Compares inside EXPECT_TRUE so that a mismatch does not print a megabyte of bytes.
      EXPECT_TRUE(plain == f.data);
    }
  }
}

TEST(PpmRoundTrip, FullSizeMaxBlock) {
  // 1536 KiB is 1,572,864 bytes, the block size of ppmMax, so this is the largest block that level
  // is meant to take.
  const Bytes data = OwnExecutable(1536 << 10);
  ASSERT_EQ(data.size(), std::size_t{1536} << 10);
  Bytes packed, plain;
  ASSERT_TRUE(codecs::CompressBuffer(data, codecs::ppmMax, packed));
  ASSERT_TRUE(codecs::DecompressBuffer(packed, codecs::ppmMax, Size32(data), false, plain));
  EXPECT_TRUE(plain == data);
}

TEST(PpmRoundTrip, SyntheticInputsAtEveryLevel) {
  // The third buffer ends up holding 40 copies of the ascending bytes, 10,240 in all, whatever its
  // name says.
  Bytes ascending(256), descending(256), all_twice;
  for (int i = 0; i < 256; ++i) {
    ascending[i] = static_cast<std::byte>(i);
    descending[i] = static_cast<std::byte>(255 - i);
  }
  for (int r = 0; r < 40; ++r) all_twice.insert(all_twice.end(), ascending.begin(), ascending.end());
  // Every third byte is 0xFF and the others are the index modulo 7, so it starts FF 01 02 FF 04 05
  // FF 00 01 and repeats after 21 bytes.
  Bytes alternating(100'000);
  for (std::size_t i = 0; i < alternating.size(); ++i)
    alternating[i] = static_cast<std::byte>(i % 3 == 0 ? 0xFF : i % 7);
  const struct {
    const char* name;
    Bytes data;
  } inputs[] = {
      {"one zero byte", Bytes(1, std::byte{0})},
      {"one 0xFF byte", Bytes(1, std::byte{0xFF})},
      {"one letter", FromString("a")},
      {"all byte values ascending", ascending},
      {"all byte values descending", descending},
      {"all byte values 40 times", all_twice},
      {"300 KB of one letter", Repeat('a', 300'000)},
      {"200 KB of zero bytes", Bytes(200'000, std::byte{0})},
      {"short cycles", alternating},
      {"text", Text(100'000)},
      {"random", Random(50'000)},
  };
  for (const auto& in : inputs) {
    for (const auto& l : kPpmLevels) {
      SCOPED_TRACE(testing::Message() << in.name << " at " << codecs::LevelName(l.level));
      Bytes packed, plain;
      ASSERT_TRUE(codecs::CompressBuffer(in.data, l.level, packed));
      ASSERT_TRUE(codecs::DecompressBuffer(packed, l.level, Size32(in.data), false, plain));
      EXPECT_TRUE(plain == in.data);
    }
  }
}

// When the heap is full the model starts again from nothing. The encoder and decoder must do so at
// the same symbol, or all later bytes decode wrongly.
TEST(PpmRoundTrip, SmallHeapRunsOutAndRestartsInStep) {
  const struct {
    const char* name;
    Bytes data;
    int order;
  } inputs[] = {
      {"random bytes, order 2", Random(1'000'000, 5), 2},
      {"text, order 16", Text(600'000, 11), 16},
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    // Separate records for the two directions, so that their counters can be compared afterwards.
    codecs::ppm::PpmRunInfo enc, dec;
    const Bytes packed = Encode(in.data, in.order, 1, &enc);
    ASSERT_FALSE(packed.empty());
    // Proves that the input really exhausted the 1 MB heap; without this the test could pass
    // without reaching a restart.
    EXPECT_GE(enc.restarts, 3u);
    const Decoded d = Decode(packed, Size32(in.data), &dec);
    EXPECT_EQ(d.result, Size32(in.data));
    EXPECT_TRUE(d.bytes == in.data);
    EXPECT_EQ(dec.restarts, enc.restarts);
  }
}

TEST(PpmRoundTrip, ExclusionGenerationWrapsInStep) {
  // Every symbol found after an escape starts a new exclusion generation; after 255 of them the
  // marks are cleared. Random letters and random bytes escape often enough to wrap
  // many times without the heap running out.
  Bytes letters = Random(150'000, 17);
  // Folds each random byte into the 26 letters, a small alphabet without any pattern to learn.
  for (auto& b : letters) b = static_cast<std::byte>('a' + std::to_integer<int>(b) % 26);
  const struct {
    const char* name;
    Bytes data;
    int order;
  } inputs[] = {
      {"random letters, order 2", letters, 2},
      {"random bytes, order 5", Random(100'000, 23), 5},
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    codecs::ppm::PpmRunInfo enc, dec;
    const Bytes packed = Encode(in.data, in.order, 25, &enc);
    ASSERT_FALSE(packed.empty());
    // No restart may happen here, so that a failure can only come from the exclusion marks and not
    // from the heap.
    EXPECT_EQ(enc.restarts, 0u);
    // Ten clears at 255 generations each mean some 2,550 symbols found after an escape, enough to
    // show that the wrap is no one-off.
    EXPECT_GE(enc.exclusion_clears, 10u);
    const Decoded d = Decode(packed, Size32(in.data), &dec);
    EXPECT_TRUE(d.bytes == in.data);
    EXPECT_EQ(dec.exclusion_clears, enc.exclusion_clears);
  }
}

TEST(PpmRoundTrip, NothingSurvivesFromOneCallToTheNext) {
  // The same input twice gives the same payload, and so do heaps that start out all zeros or
  // all ones: the model writes every field before reading it.
  const Bytes in = Text(200'000, 21);
  // Covers the smallest order, a middle one and the largest, all with a 1 MB heap.
  for (int order : {2, 6, 16}) {
    SCOPED_TRACE(testing::Message() << "order " << order);
    const Bytes first = Encode(in, order, 1);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(Encode(in, order, 1), first);
    // The third pattern mixes set and clear bits, for a stale field that happens to work when it
    // reads as all zeros or all ones.
    for (int fill : {0x00, 0xFF, 0xA5}) {
      codecs::ppm::PpmRunInfo info;
      info.heap_fill = fill;
      EXPECT_EQ(Encode(in, order, 1, &info), first) << "heap filled with " << fill;
      // The payload was made without a fill, so the decoder must rebuild the same model from a
      // differently prepared heap.
      EXPECT_EQ(Decode(first, Size32(in), &info).bytes, in) << "heap filled with " << fill;
    }
  }
}

// ---- Bounds and damage ----

TEST(PpmBounds, EncoderFailsCleanlyWhenTheOutputDoesNotFit) {
  // Random bytes do not compress, so the payload is long and every smaller capacity below truly
  // runs out.
  const Bytes in = Random(20'000, 9);
  const Bytes packed = Encode(in, 2, 10);
  ASSERT_FALSE(packed.empty());
  // An exact fit must succeed and one byte less must fail. 4 has room for the descriptor alone, 3
  // not even for that, and 0 for nothing.
  for (std::int32_t capacity : {Size32(packed), Size32(packed) - 1, 100, 5, 4, 3, 0}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[static_cast<std::size_t>(capacity) + 1]);
    // The buffer is one byte longer than the encoder is told. This byte must survive, which shows
    // an overrun even in builds without the address sanitizer.
    out[static_cast<std::size_t>(capacity)] = 0x5A;  // guard byte
    const std::int32_t n =
        codecs::ppm::PpmEncode(reinterpret_cast<const std::uint8_t*>(in.data()), Size32(in),
                               out.get(), capacity, 2, 10, nullptr);
    // The encoder never returns a partial count: it gives the full length, or 0.
    EXPECT_EQ(n, capacity == Size32(packed) ? capacity : 0);
    EXPECT_EQ(out[static_cast<std::size_t>(capacity)], 0x5A);
  }
}

TEST(PpmBounds, DecoderHoldsToCapacityAndStopsAtTheEndMarker) {
  const Bytes in = Text(30'000, 4);
  const Bytes packed = Encode(in, 5, 25);
  ASSERT_FALSE(packed.empty());
  EXPECT_EQ(Decode(packed, Size32(in)).bytes, in);
  EXPECT_EQ(Decode(packed, Size32(in) + 1000).bytes, in);  // a larger buffer changes nothing
  // One byte too few is a plain failure with no count of what was decoded, unlike the zlib and
  // bzip2 levels.
  EXPECT_EQ(Decode(packed, Size32(in) - 1).result, 0);
  EXPECT_EQ(Decode(packed, 0).result, 0);

  // The decoder stops at the end marker inside the stream and not at the payload's length, so
  // extra bytes behind it must change nothing.
  Bytes trailing = packed;  // bytes after the flush are never looked at
  for (int i = 0; i < 64; ++i) trailing.push_back(static_cast<std::byte>(i * 37));
  EXPECT_EQ(Decode(trailing, Size32(in)).bytes, in);

  Bytes out;  // through the codec door: PPM output never exceeds the expected size
  EXPECT_FALSE(codecs::DecompressBuffer(packed, codecs::ppmNormal, Size32(in) - 1, false, out));
}

// For each level 18 payloads are built: 5 cut short, 8 with one flipped bit, 4 of random bytes and
// 1 of all ones. The result may be any count from 0 to the capacity, as damaged data can still
// decode to something. What counts is that the call returns and stays inside its buffers.
TEST(PpmDamage, DamagedPayloadsNeverOverrunOrHang) {
  const Bytes in = Text(20'000, 8);
  const std::int32_t capacity = Size32(in);
  for (const auto& l : kPpmLevels) {
    SCOPED_TRACE(codecs::LevelName(l.level));
    const Bytes packed = Encode(in, l.order, l.megabytes);
    ASSERT_GT(packed.size(), 100u);
    std::vector<Bytes> damaged;
    // A cut at 4 leaves only the descriptor, 5 and 9 stop within or just past the first coded
    // bytes, and the last one drops the final byte alone.
    for (std::size_t cut : {std::size_t{4}, std::size_t{5}, std::size_t{9}, packed.size() / 2,
                            packed.size() - 1})
      damaged.emplace_back(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut));
    // Positions start at 4, past the descriptor, so the order and heap size stay valid and the
    // damage reaches the decoder itself.
    for (std::size_t at : {std::size_t{4}, std::size_t{7}, packed.size() / 3, packed.size() - 2}) {
      for (int bit : {0, 7}) {
        Bytes flipped = packed;
        flipped[at] ^= static_cast<std::byte>(1 << bit);
        damaged.push_back(std::move(flipped));
      }
    }
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      Bytes garbage = Random(2'000, seed);
      // Without the real first four bytes nearly all random payloads would be refused at the
      // descriptor and never get as far as the model.
      std::copy(packed.begin(), packed.begin() + 4, garbage.begin());  // a valid descriptor
      damaged.push_back(std::move(garbage));
    }
    // All ones drive the decoder with the largest code values it can read.
    Bytes ones(packed.size(), std::byte{0xFF});
    std::copy(packed.begin(), packed.begin() + 4, ones.begin());
    damaged.push_back(std::move(ones));

    for (std::size_t i = 0; i < damaged.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "damaged payload " << i);
      const Decoded d = Decode(damaged[i], capacity);
      EXPECT_GE(d.result, 0);
      EXPECT_LE(d.result, capacity);
      Bytes out;  // the door keeps the partial block only when asked to
      // When decoding fails with errors ignored, the result is either nothing or a block filled up
      // to the whole expected size; a length in between would break the caller's layout.
      if (!codecs::DecompressBuffer(damaged[i], l.level, capacity, true, out)) {
        EXPECT_TRUE(out.empty() || Size32(out) == capacity);
      }
    }
  }
}

}  // namespace
