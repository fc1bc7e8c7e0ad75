// Bulk copies on worker threads: whatever the thread count, the same stored bytes, the same
// output, the same progress from the calling thread, the same first error, and no more than
// threads + 1 blocks in flight.
#include <gtest/gtest.h>

#include <thread>

#include "container/ECLStreams.h"
#include "container/errors.h"
#include "container/format.h"
#include "tests/container/stream_fixtures.h"

namespace container {
namespace {

using namespace testing_support;

// Small blocks keep eight of them cheap at every level, PPM included.
constexpr std::int32_t kBlock = 20'000;

// 145000 bytes, text then noise: eight blocks, the last one of 5000 bytes.
const Bytes& Plain() {
  static const Bytes data = [] {
    Bytes out = TextData(100'000, 3);
    const Bytes noise = RandomData(45'000, 9);
    out.insert(out.end(), noise.begin(), noise.end());
    return out;
  }();
  return data;
}

// A stream over bytes in memory that remembers how far anyone has read into it, and can be
// told to fail reading from some offset on.
class TracingStream final : public TStream {
 public:
  explicit TracingStream(Bytes data) : mem_(std::move(data)) {}
  std::int32_t Read(void* Buffer, std::int32_t Count) override {
    const std::int64_t pos = mem_.Position();
    if (pos + Count > fail_from_) throw platform::EReadError(platform::kReadErrorText);
    const std::int32_t n = mem_.Read(Buffer, Count);
    furthest_ = std::max(furthest_, pos + n);
    return n;
  }
  std::int32_t Write(const void* Buffer, std::int32_t Count) override {
    return mem_.Write(Buffer, Count);
  }
  std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override {
    return mem_.Seek(Offset, Origin);
  }
  void SetSize(std::int64_t NewSize) override { mem_.SetSize(NewSize); }

  const Bytes& Data() const { return mem_.Data(); }
  std::int64_t Furthest() const { return furthest_; }
  void FailFrom(std::int64_t offset) { fail_from_ = offset; }
  void ForgetReads() { furthest_ = 0; }

 private:
  TMemoryStream mem_;
  std::int64_t furthest_ = 0;
  std::int64_t fail_from_ = INT64_MAX;
};

struct Outcome {
  Bytes bytes;        // the container, or what was unpacked
  std::string error;  // "(no error)" or the text
  std::vector<double> progress;
  bool all_on_caller = true;
  std::int64_t other_position = 0;
};

// Records every progress event of `c` in `run`, and whether it came from this thread.
void RecordProgress(TECLStream& c, Outcome& run) {
  c.SetOnProgress([&run, caller = std::this_thread::get_id()](TECLBaseStream*, double percent) {
    run.progress.push_back(percent);
    run.all_on_caller = run.all_on_caller && std::this_thread::get_id() == caller;
  });
}

// Packs Plain() with LoadFromStream into a new container with BlockSize kBlock.
Outcome Pack(std::uint8_t level, std::string_view password, std::int32_t custom,
             std::int32_t threads, std::int64_t fail_reading_from = INT64_MAX) {
  TMemoryStream mem;
  { TECLStream create(&mem, true, password, static_cast<TECLCompressionLevel>(level), custom); }
  format::PutI32(&mem.Data()[format::kBlockSizeOffset], kBlock);
  TECLStream c(&mem, false, password, codecs::eclNone, 0);
  c.SetThreads(threads);
  Outcome run;
  RecordProgress(c, run);
  TracingStream source(Plain());
  source.FailFrom(fail_reading_from);
  run.error = ErrorText([&] { c.LoadFromStream(source); });
  run.bytes = mem.Data();
  run.other_position = source.Position();
  return run;
}

// Unpacks `container` with SaveToStream.
Outcome Unpack(const Bytes& container, std::string_view password, std::int32_t threads,
               bool ignore_errors) {
  TMemoryStream mem(container);
  TECLStream c(&mem, false, password, codecs::eclNone, 0);
  c.SetThreads(threads);
  Outcome run;
  RecordProgress(c, run);
  c.Seek(123, soFromBeginning);
  TMemoryStream out;
  run.error = ErrorText([&] { c.SaveToStream(out, ignore_errors); });
  run.bytes = out.Data();
  run.other_position = c.Position();
  return run;
}

void ExpectSame(const Outcome& sequential, const Outcome& parallel) {
  EXPECT_EQ(parallel.error, sequential.error);
  EXPECT_TRUE(parallel.bytes == sequential.bytes) << "the bytes differ";
  EXPECT_EQ(parallel.progress, sequential.progress);
  EXPECT_EQ(parallel.other_position, sequential.other_position);
  EXPECT_TRUE(parallel.all_on_caller);
}

TEST(ContainerParallel, EveryLevelPacksAndUnpacksTheSameBytesWithAnyThreadCount) {
  for (std::uint8_t level = 1; level < codecs::kLevelCount; ++level) {
    if (!LevelWorks(level)) continue;
    for (const auto& [password, custom] :
         {std::pair<const char*, std::int32_t>{"", 0}, {"pw", 7}}) {
      SCOPED_TRACE(testing::Message() << codecs::LevelName(level) << ", password '" << password
                                      << "', custom header " << custom);
      const Outcome one = Pack(level, password, custom, 1);
      ASSERT_EQ(one.error, "(no error)");
      const Outcome unpacked = Unpack(one.bytes, password, 1, false);
      ASSERT_EQ(unpacked.error, "(no error)");
      EXPECT_TRUE(unpacked.bytes == Plain());
      // More threads than blocks only at a zlib level: eight PPM models at once are 800 MB.
      const std::int32_t many = level == codecs::zlibFastest ? 16 : 3;
      for (std::int32_t threads : {2, many}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        ExpectSame(one, Pack(level, password, custom, threads));
        ExpectSame(unpacked, Unpack(one.bytes, password, threads, false));
      }
    }
  }
}

TEST(ContainerParallel, FirstFailingBlockStopsTheCopyWhereTheSequentialCopyStops) {
  const Bytes good = Pack(codecs::zlibFastest, "", 0, 1).bytes;
  const std::size_t block3 = BlockHeaderOffset(good, 3);
  const std::size_t block6 = BlockHeaderOffset(good, 6);
  Bytes bad_data = good;  // block 3's stream damaged
  bad_data[block3 + 16 + 40] ^= std::byte{0x5A};
  bad_data[block3 + 16 + 41] ^= std::byte{0xA5};
  Bytes bad_crc = good;  // blocks 3 and 6 with wrong checksums: the first one counts
  format::PutU32(&bad_crc[block3 + format::kBlockCrc32Offset], 1);
  format::PutU32(&bad_crc[block6 + format::kBlockCrc32Offset], 2);
  Bytes cut = good;  // block 6's stored bytes cut off by the end of the file
  cut.resize(block6 + 20);
  const struct {
    const char* name;
    const Bytes& bytes;
  } cases[] = {{"damaged stream", bad_data}, {"checksums", bad_crc}, {"cut short", cut}};
  for (const auto& c : cases)
    for (bool ignore_errors : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (ignore_errors ? ", errors ignored" : ""));
      const Outcome sequential = Unpack(c.bytes, "", 1, ignore_errors);
      if (!ignore_errors || &c.bytes == &cut) {
        EXPECT_NE(sequential.error, "(no error)");
      }
      for (std::int32_t threads : {2, 4})
        ExpectSame(sequential, Unpack(c.bytes, "", threads, ignore_errors));
    }

  // Packing: the source fails in the middle of block 4.
  const Outcome sequential = Pack(codecs::zlibFastest, "pw", 0, 1, 4 * kBlock + 100);
  EXPECT_EQ(sequential.error, platform::kReadErrorText);
  for (std::int32_t threads : {2, 4})
    ExpectSame(sequential, Pack(codecs::zlibFastest, "pw", 0, threads, 4 * kBlock + 100));
}

// One thread decodes each block straight into the buffer it writes; what comes out, the events
// and the first error are those of reading the container block by block through Read.
TEST(ContainerParallel, OneThreadCopiesWhatReadingBlockByBlockGives) {
  const Bytes good = Pack(codecs::zlibNormal, "pw", 3, 1).bytes;
  Bytes bad_crc = good;
  format::PutU32(&bad_crc[BlockHeaderOffset(good, 5) + format::kBlockCrc32Offset], 1);
  Bytes bad_data = good;
  bad_data[BlockHeaderOffset(good, 2) + 16 + 30] ^= std::byte{0x21};
  Bytes cut = good;
  cut.resize(BlockHeaderOffset(good, 7) + 20);
  for (const Bytes* bytes : std::initializer_list<const Bytes*>{&good, &bad_crc, &bad_data, &cut}) {
    TMemoryStream mem(*bytes);
    TECLStream reader(&mem, false, "pw", codecs::eclNone, 0);
    Outcome by_reading;
    by_reading.error = ErrorText([&] {
      Bytes chunk(kBlock);
      for (std::int64_t pos = 0; pos < reader.Size(); pos += kBlock) {
        const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(kBlock, reader.Size() - pos));
        reader.ReadBuffer(chunk.data(), n);
        by_reading.bytes.insert(by_reading.bytes.end(), chunk.begin(), chunk.begin() + n);
      }
    });
    const Outcome one = Unpack(*bytes, "pw", 1, false);
    EXPECT_EQ(one.error == "(no error)", bytes == &good) << one.error;
    EXPECT_EQ(one.error, by_reading.error);
    EXPECT_TRUE(one.bytes == by_reading.bytes) << "the bytes differ";
  }
  const Outcome one = Unpack(good, "pw", 1, false);
  std::vector<double> expected{0};
  for (std::int64_t pos = kBlock; pos < static_cast<std::int64_t>(Plain().size()); pos += kBlock)
    expected.push_back(static_cast<double>(pos) * 100.0 / static_cast<double>(Plain().size()));
  expected.insert(expected.end(), {100, 100});
  EXPECT_EQ(one.progress, expected);
  EXPECT_EQ(one.other_position, 123);
}

// The calling thread reads ahead of the blocks it has written by at most threads + 1 blocks.
TEST(ContainerParallel, NoMoreThanThreadsPlusOneBlocksInFlight) {
  const Bytes plain = TextData(40 * kBlock, 4);
  for (std::int32_t threads : {1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    TMemoryStream mem;
    { TECLStream create(&mem, true, "", codecs::zlibFastest, 0); }
    format::PutI32(&mem.Data()[format::kBlockSizeOffset], kBlock);
    TECLStream packer(&mem, false, "", codecs::eclNone, 0);
    packer.SetThreads(threads);
    TracingStream source(plain);
    std::int64_t written = -1;
    packer.SetOnProgress([&](TECLBaseStream*, double) {
      EXPECT_LE(source.Furthest(), (written + 1 + threads + 1) * kBlock);
      ++written;
    });
    packer.LoadFromStream(source);

    TracingStream stored(mem.Data());
    TECLStream unpacker(&stored, false, "", codecs::eclNone, 0);
    unpacker.SetThreads(threads);
    stored.ForgetReads();  // opening has read every block header
    const auto& positions = unpacker.Headers().Positions;
    written = -1;
    unpacker.SetOnProgress([&](TECLBaseStream*, double) {
      const std::size_t limit = static_cast<std::size_t>(written + 1 + threads + 1);
      if (limit < positions.size()) {
        EXPECT_LE(stored.Furthest(), positions[limit]);
      }
      ++written;
    });
    TMemoryStream out;
    unpacker.SaveToStream(out);
    EXPECT_TRUE(out.Data() == plain);
  }
}

TEST(ContainerParallel, ThreadCountDefaultsToTheCoresAsMemoryAllows) {
  const auto cores = static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  for (std::uint8_t level = 0; level < codecs::kLevelCount; ++level) {
    const std::int32_t n = DefaultThreadCount(static_cast<TECLCompressionLevel>(level));
    EXPECT_GE(n, 1);
    EXPECT_LE(n, cores);
  }
  TMemoryStream mem;
  TECLBaseStream s(&mem);
  EXPECT_EQ(s.Threads(), 0);
  s.SetThreads(-5);
  EXPECT_EQ(s.Threads(), 0);
}

}  // namespace
}  // namespace container
