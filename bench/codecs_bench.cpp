// CompressBuffer / DecompressBuffer against zlib and bzip2 called directly on the same blocks,
// and GetFileHash against crc32() over the same bytes in memory.
//   build/bench/codecs_bench --benchmark_min_time=1
// Each benchmark times both sides on the same data in turns and reports ours_MBps,
// library_MBps and ratio (ours / library throughput).
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "corpus.h"
#include "tests/support/temp_folder.h"
#include "update/update.h"

namespace {

constexpr std::size_t kBlockBytes = 1 << 20;

using bench::Corpus;

const std::vector<Corpus>& Corpora() {
  static const std::vector<Corpus> corpora =
      bench::LibraryAndText(8 << 20, 4 << 20, kBlockBytes);
  return corpora;
}

struct Level {
  std::uint8_t level;
  bool zlib;
  int parameter;
};
constexpr Level kLevels[] = {{codecs::zlibFastest, true, 1}, {codecs::zlibNormal, true, 5},
                             {codecs::zlibMax, true, 9},     {codecs::bzipFastest, false, 2},
                             {codecs::bzipNormal, false, 6}, {codecs::bzipMax, false, 9}};

// The library on its own: one output buffer per block, allocated the way any caller would,
// sized by the library's bound so it never has to grow.
std::size_t LibraryCompress(const Level& l, const codecs::Bytes& in) {
  const std::size_t bound = l.zlib ? compressBound(static_cast<uLong>(in.size()))
                                   : in.size() + in.size() / 100 + 600;
  std::unique_ptr<char[]> out(new char[bound]);
  if (l.zlib) {
    uLongf n = static_cast<uLongf>(bound);
    compress2(reinterpret_cast<Bytef*>(out.get()), &n, reinterpret_cast<const Bytef*>(in.data()),
              static_cast<uLong>(in.size()), l.parameter);
    return n;
  }
  unsigned n = static_cast<unsigned>(bound);
  BZ2_bzBuffToBuffCompress(out.get(), &n, const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                           static_cast<unsigned>(in.size()), l.parameter, 0, 0);
  return n;
}

std::size_t LibraryDecompress(const Level& l, const codecs::Bytes& packed, std::size_t size) {
  std::unique_ptr<char[]> out(new char[size]);
  if (l.zlib) {
    uLongf n = static_cast<uLongf>(size);
    uncompress(reinterpret_cast<Bytef*>(out.get()), &n,
               reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size()));
    return n;
  }
  unsigned n = static_cast<unsigned>(size);
  BZ2_bzBuffToBuffDecompress(out.get(), &n,
                             const_cast<char*>(reinterpret_cast<const char*>(packed.data())),
                             static_cast<unsigned>(packed.size()), 0, 0);
  return n;
}

// Ours and the library take turns on every block, so load from elsewhere on the machine falls
// on both sides alike; the counters give each side's throughput and their ratio.
class PairTimer {
 public:
  template <typename F>
  void Ours(F&& f) { ours_ += Time(f); }
  template <typename F>
  void Library(F&& f) { library_ += Time(f); }
  void Report(benchmark::State& state, std::size_t bytes_per_side) const {
    const double mb = static_cast<double>(bytes_per_side) / (1 << 20);
    state.counters["ours_MBps"] = mb / ours_;
    state.counters["library_MBps"] = mb / library_;
    state.counters["ratio"] = library_ / ours_;
  }

 private:
  template <typename F>
  static double Time(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double ours_ = 0, library_ = 0;
};

void Compress(benchmark::State& state, const Corpus& corpus, Level l) {
  PairTimer timer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& block : corpus.blocks) {
      timer.Ours([&] {
        codecs::Bytes out;
        if (!codecs::CompressBuffer(block, l.level, out)) state.SkipWithError("compress failed");
        benchmark::DoNotOptimize(out.data());
      });
      timer.Library([&] { benchmark::DoNotOptimize(LibraryCompress(l, block)); });
      bytes += block.size();
    }
  }
  timer.Report(state, bytes);
}

void Decompress(benchmark::State& state, const Corpus& corpus, Level l) {
  std::vector<codecs::Bytes> packed(corpus.blocks.size());
  for (std::size_t i = 0; i < packed.size(); ++i)
    if (!codecs::CompressBuffer(corpus.blocks[i], l.level, packed[i]))
      state.SkipWithError("compress failed");
  PairTimer timer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < packed.size(); ++i) {
      const std::size_t size = corpus.blocks[i].size();
      timer.Ours([&] {
        codecs::Bytes out;
        if (!codecs::DecompressBuffer(packed[i], l.level, static_cast<std::int32_t>(size), false,
                                      out))
          state.SkipWithError("decompress failed");
        benchmark::DoNotOptimize(out.data());
      });
      timer.Library([&] { benchmark::DoNotOptimize(LibraryDecompress(l, packed[i], size)); });
      bytes += size;
    }
  }
  timer.Report(state, bytes);
}

// GetFileHash on a file in the page cache against crc32() over the same bytes in memory.
void FileHash(benchmark::State& state) {
  static const std::string path = [] {
    static const support::TempFolder folder("codecs-bench");
    const auto p = folder.Path("hash.bin");
    const codecs::Bytes data = bench::ReadFile(bench::LargeLibrary());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p;
  }();
  static const codecs::Bytes data = bench::ReadFile(path);
  update::GetFileHash(path);  // warm the page cache
  PairTimer timer;
  for (auto _ : state) {
    timer.Ours([&] { benchmark::DoNotOptimize(update::GetFileHash(path)); });
    timer.Library([&] {
      benchmark::DoNotOptimize(crc32(crc32(0, nullptr, 0),
                                     reinterpret_cast<const Bytef*>(data.data()),
                                     static_cast<uInt>(data.size())));
    });
  }
  timer.Report(state, static_cast<std::size_t>(state.iterations()) * data.size());
}

const bool kRegistered = [] {
  for (const Corpus& corpus : Corpora()) {
    for (const Level& l : kLevels) {
      const std::string base = std::string(codecs::LevelName(l.level)) + "/" + corpus.name;
      benchmark::RegisterBenchmark((base + "/compress").c_str(), Compress, corpus, l)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((base + "/decompress").c_str(), Decompress, corpus, l)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("GetFileHash/page-cache", FileHash);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
