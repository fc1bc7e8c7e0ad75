// The PPM levels through CompressBuffer / DecompressBuffer on 1 MiB blocks of real data.
//   build/bench/ppm_bench --benchmark_filter=ppmNormal
//   build/bench/ppm_bench --dump-blocks DIR   (writes the blocks as DIR/<corpus>-<n>.bin)
//   build/bench/ppm_bench --one-block LEVEL FILE   (packs and unpacks one file: the peak memory
//                                                  of that process is what one block costs)
// bench/ppm_vs_7zz.sh runs this and 7-Zip's PPMd on the same blocks and prints the ratios.
// Counters: packed = payload bytes per pass over the corpus, ratio = packed / plain.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "corpus.h"

namespace {

// Blocks() drops a short tail, so each block is exactly this long. The ratio counter in Compress
// relies on that when it multiplies the block count by this size.
constexpr std::size_t kBlockBytes = 1 << 20;

using bench::Corpus;

// The files are read and cut on the first call only, and later calls return the same blocks. A
// corpus whose files can't be found comes back with no blocks.
const std::vector<Corpus>& Corpora() {
  static const std::vector<Corpus> corpora =
      bench::LibraryAndText(4 << 20, 4 << 20, kBlockBytes);
  return corpora;
}

constexpr std::uint8_t kLevels[] = {codecs::ppmFastest, codecs::ppmNormal, codecs::ppmMax};

// `packed` restarts with each pass and `bytes` runs on. After 3 iterations over 4 blocks, `bytes`
// is 12 MiB while `packed` is the output of the last 4 blocks; if that is 1 MiB, the ratio is
// 0.25.
void Compress(benchmark::State& state, const Corpus& corpus, std::uint8_t level) {
  std::size_t bytes = 0, packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (const auto& block : corpus.blocks) {
      codecs::Bytes out;
      if (!codecs::CompressBuffer(block, level, out)) state.SkipWithError("compress failed");
      packed += out.size();
      bytes += block.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["packed"] = static_cast<double>(packed);
  state.counters["ratio"] =
      static_cast<double>(packed) / static_cast<double>(corpus.blocks.size() * kBlockBytes);
}

// The blocks are packed before the timed loop, so only unpacking is measured. The comparison with
// the original block runs inside the loop and is part of the reported time.
void Decompress(benchmark::State& state, const Corpus& corpus, std::uint8_t level) {
  std::vector<codecs::Bytes> packed(corpus.blocks.size());
  for (std::size_t i = 0; i < packed.size(); ++i)
    if (!codecs::CompressBuffer(corpus.blocks[i], level, packed[i]))
      state.SkipWithError("compress failed");
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < packed.size(); ++i) {
      const auto size = static_cast<std::int32_t>(corpus.blocks[i].size());
      codecs::Bytes out;
      if (!codecs::DecompressBuffer(packed[i], level, size, false, out) ||
          out != corpus.blocks[i])
        state.SkipWithError("decompress failed");
      bytes += out.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

int DumpBlocks(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const Corpus& corpus : Corpora()) {
    for (std::size_t i = 0; i < corpus.blocks.size(); ++i) {
      const auto path = dir / (std::string(corpus.name) + "-" + std::to_string(i) + ".bin");
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(corpus.blocks[i].data()),
                 static_cast<std::streamsize>(corpus.blocks[i].size()));
      std::printf("%s\n", path.c_str());
    }
  }
  return 0;
}

// Treats the whole file as one block, whatever its length. Returns 0 after printing the packed
// size, 1 if packing, unpacking or the comparison fails, and 2 if no level in kLevels has exactly
// this name.
int OneBlock(const char* level_name, const char* file) {
  const codecs::Bytes block = bench::ReadFile(file);
  for (std::uint8_t level : kLevels) {
    if (std::strcmp(codecs::LevelName(level), level_name) != 0) continue;
    codecs::Bytes packed, plain;
    if (!codecs::CompressBuffer(block, level, packed) ||
        !codecs::DecompressBuffer(packed, level, static_cast<std::int32_t>(block.size()), false,
                                  plain) ||
        plain != block)
      return 1;
    std::printf("%zu\n", packed.size());
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--dump-blocks") == 0) return DumpBlocks(argv[2]);
  // Runs before anything calls Corpora(), so the library and the Python text are not loaded and
  // don't add to the peak memory of the process.
  if (argc == 4 && std::strcmp(argv[1], "--one-block") == 0) return OneBlock(argv[2], argv[3]);
  for (const Corpus& corpus : Corpora()) {
    // An empty corpus would make the ratio 0 / 0.
    if (corpus.blocks.empty()) continue;
    for (std::uint8_t level : kLevels) {
      const std::string base = std::string(codecs::LevelName(level)) + "/" + corpus.name;
      // Names have the form level/corpus/direction, ending for example in /library/compress, which
      // is what --benchmark_filter matches. Registration has to come before
      // RunSpecifiedBenchmarks.
      benchmark::RegisterBenchmark((base + "/compress").c_str(), Compress, corpus, level)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((base + "/decompress").c_str(), Decompress, corpus, level)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
