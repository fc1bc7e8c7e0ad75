// CompressBuffer / DecompressBuffer against zlib and bzip2 called directly on the same blocks,
// and GetFileHash against crc32() over the same bytes in memory.
//   build/bench/codecs_bench --benchmark_min_time=1
// Pairs share a name up to the last part: .../ours and .../library.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "corpus.h"
#include "update/update.h"

namespace {

constexpr std::size_t kBlockBytes = 1 << 20;

struct Corpus {
  const char* name;
  std::vector<codecs::Bytes> blocks;
};

const std::vector<Corpus>& Corpora() {
  static const std::vector<Corpus> corpora = [] {
    std::vector<Corpus> c;
    c.push_back({"library", bench::Blocks(bench::ReadFile(bench::LargeLibrary(), 8 << 20),
                                          kBlockBytes)});
    c.push_back({"pytext", bench::Blocks(bench::PythonText(4 << 20), kBlockBytes)});
    return c;
  }();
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

void Compress(benchmark::State& state, const Corpus& corpus, Level l, bool ours) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& block : corpus.blocks) {
      if (ours) {
        codecs::Bytes out;
        if (!codecs::CompressBuffer(block, l.level, out)) state.SkipWithError("compress failed");
        benchmark::DoNotOptimize(out.data());
      } else {
        benchmark::DoNotOptimize(LibraryCompress(l, block));
      }
      bytes += block.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void Decompress(benchmark::State& state, const Corpus& corpus, Level l, bool ours) {
  std::vector<codecs::Bytes> packed(corpus.blocks.size());
  for (std::size_t i = 0; i < packed.size(); ++i)
    if (!codecs::CompressBuffer(corpus.blocks[i], l.level, packed[i]))
      state.SkipWithError("compress failed");
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < packed.size(); ++i) {
      const std::size_t size = corpus.blocks[i].size();
      if (ours) {
        codecs::Bytes out;
        if (!codecs::DecompressBuffer(packed[i], l.level, static_cast<std::int32_t>(size), false,
                                      out))
          state.SkipWithError("decompress failed");
        benchmark::DoNotOptimize(out.data());
      } else {
        benchmark::DoNotOptimize(LibraryDecompress(l, packed[i], size));
      }
      bytes += size;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// GetFileHash on a file in the page cache against crc32() over the same bytes in memory.
void FileHash(benchmark::State& state, bool from_file) {
  static const std::string path = [] {
    const auto p = std::filesystem::temp_directory_path() / "autoupdater-bench-hash.bin";
    const codecs::Bytes data = bench::ReadFile(bench::LargeLibrary());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p.string();
  }();
  static const codecs::Bytes data = bench::ReadFile(path);
  update::GetFileHash(path);  // warm the page cache
  for (auto _ : state) {
    if (from_file) {
      benchmark::DoNotOptimize(update::GetFileHash(path));
    } else {
      benchmark::DoNotOptimize(crc32(crc32(0, nullptr, 0),
                                     reinterpret_cast<const Bytef*>(data.data()),
                                     static_cast<uInt>(data.size())));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}

const bool kRegistered = [] {
  for (const Corpus& corpus : Corpora()) {
    for (const Level& l : kLevels) {
      const std::string base = std::string(codecs::LevelName(l.level)) + "/" + corpus.name;
      for (bool ours : {true, false}) {
        const char* who = ours ? "/ours" : "/library";
        benchmark::RegisterBenchmark((base + "/compress" + who).c_str(), Compress, corpus, l, ours)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((base + "/decompress" + who).c_str(), Decompress, corpus, l,
                                     ours)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RegisterBenchmark("GetFileHash/page-cache/ours", FileHash, true);
  benchmark::RegisterBenchmark("GetFileHash/page-cache/library", FileHash, false);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
