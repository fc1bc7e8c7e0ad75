// Packing and unpacking a large real file through TECLFileStream against the bare codec calls
// (CompressBuffer / DecompressBuffer) on the same blocks, at each zlib and bzip2 level; and an
// encrypted container against an unencrypted one at zlibNormal.
//
//   build-dir/bench/container_bench [--benchmark_repetitions=3]
//
// "X/ours" is the container, "X/codec" the bare codec in memory on the same blocks, so the
// ratio shows what the container adds: the block checksum, the block headers and chain, and
// the file I/O (reading the input file, writing the output file, the flush to disk when the
// container file is closed). Goal: at most 5 % (ratio >= 0.95). "Encryption.../ours" is
// encrypted, ".../plain" the same container without a password. Wall-clock time counts, since
// file I/O is part of what is measured; with repetitions the best run of each side counts.
// A table of the pairs follows the usual benchmark output. The container runs on one thread
// here, as the codec does; threads_bench compares thread counts.
//
// The input is the largest shared library of at most 32 MiB in /usr/lib/x86_64-linux-gnu;
// the files are written under the temporary directory (TMPDIR or /tmp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "container/ECLStreams.h"
#include "corpus.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "bench password";

fs::path LargestLibraryUpTo32MiB() {
  fs::path best;
  std::uintmax_t best_size = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/x86_64-linux-gnu", ec)) {
    const auto name = e.path().filename().string();
    if (!e.is_regular_file(ec) || name.find(".so") == std::string::npos) continue;
    const auto size = e.file_size(ec);
    if (size <= 32u << 20 && size > best_size) {
      best = e.path();
      best_size = size;
    }
  }
  return best;
}

struct Workspace {
  Workspace() {
    input = LargestLibraryUpTo32MiB();
    data = bench::ReadFile(input);
    dir = folder.Dir();
    std::fprintf(stderr, "input: %s (%zu bytes), files in %s\n", input.c_str(), data.size(),
                 dir.c_str());
  }
  std::string File(const std::string& name) const { return (dir / name).string(); }

  fs::path input;
  codecs::Bytes data;
  support::TempFolder folder{"container-bench"};
  fs::path dir;
};

Workspace& Work() {
  static Workspace work;
  return work;
}

std::vector<std::span<const std::byte>> Blocks(const codecs::Bytes& data, std::uint8_t level) {
  const auto block = static_cast<std::size_t>(codecs::BlockSizeForLevel(level));
  std::vector<std::span<const std::byte>> blocks;
  for (std::size_t at = 0; at < data.size(); at += block)
    blocks.emplace_back(data.data() + at, std::min(block, data.size() - at));
  return blocks;
}

void PackContainer(const std::string& output, std::uint8_t level, const char* password) {
  container::TECLFileStream stream(output, container::fmCreate, password,
                                   static_cast<codecs::TECLCompressionLevel>(level), 0);
  stream.SetThreads(1);  // against the bare codec, which runs on one core
  stream.LoadFromFile(Work().input.string());
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(Work().data.size()));
}

void PackOurs(benchmark::State& state, std::uint8_t level, const char* password) {
  const std::string output = Work().File("pack.ecl");
  for (auto _ : state) {
    // A fresh file each time: emptying one with unwritten pages makes ext4 write them out.
    state.PauseTiming();
    fs::remove(output);
    state.ResumeTiming();
    PackContainer(output, level, password);
  }
  SetBytes(state);
}

void PackCodec(benchmark::State& state, std::uint8_t level) {
  const auto blocks = Blocks(Work().data, level);
  codecs::Bytes packed;
  for (auto _ : state)
    for (const auto& block : blocks) {
      if (!codecs::CompressBuffer(block, level, packed)) state.SkipWithError("compress failed");
      benchmark::DoNotOptimize(packed.data());
    }
  SetBytes(state);
}

void UnpackOurs(benchmark::State& state, std::uint8_t level, const char* password) {
  const std::string packed = Work().File("unpack.ecl");
  const std::string output = Work().File("unpack.out");
  PackContainer(packed, level, password);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(output);
    state.ResumeTiming();
    container::TECLFileStream stream(packed, container::fmOpenRead, password, codecs::eclNone, 0);
    stream.SetThreads(1);
    stream.SaveToFile(output);
  }
  SetBytes(state);
}

void UnpackCodec(benchmark::State& state, std::uint8_t level) {
  std::vector<codecs::Bytes> packed;
  std::vector<std::int32_t> sizes;
  for (const auto& block : Blocks(Work().data, level)) {
    packed.emplace_back();
    if (!codecs::CompressBuffer(block, level, packed.back())) state.SkipWithError("compress failed");
    sizes.push_back(static_cast<std::int32_t>(block.size()));
  }
  codecs::Bytes plain;
  for (auto _ : state)
    for (std::size_t i = 0; i < packed.size(); ++i) {
      if (!codecs::DecompressBuffer(packed[i], level, sizes[i], false, plain))
        state.SkipWithError("decompress failed");
      benchmark::DoNotOptimize(plain.data());
    }
  SetBytes(state);
}

void RegisterAll() {
  const codecs::TECLCompressionLevel levels[] = {
      codecs::zlibFastest, codecs::zlibNormal,  codecs::zlibMax,
      codecs::bzipFastest, codecs::bzipNormal, codecs::bzipMax};
  for (const auto level : levels) {
    const std::string name = codecs::LevelName(level);
    benchmark::RegisterBenchmark(("Pack/" + name + "/ours").c_str(), PackOurs, level, "")
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("Pack/" + name + "/codec").c_str(), PackCodec, level)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("Unpack/" + name + "/ours").c_str(), UnpackOurs, level, "")
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("Unpack/" + name + "/codec").c_str(), UnpackCodec, level)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::RegisterBenchmark("EncryptionPack/zlibNormal/ours", PackOurs, codecs::zlibNormal,
                               kPassword)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("EncryptionPack/zlibNormal/plain", PackOurs, codecs::zlibNormal, "")
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("EncryptionUnpack/zlibNormal/ours", UnpackOurs,
                               codecs::zlibNormal, kPassword)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("EncryptionUnpack/zlibNormal/plain", UnpackOurs,
                               codecs::zlibNormal, "")
      ->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Keeps the console output and remembers the best bytes per second of each pair member.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end() || run.run_type != Run::RT_Iteration || run.error_occurred)
        continue;
      // "Pack/zlibFastest/ours/real_time" -> "Pack/zlibFastest/ours"
      std::string name = run.benchmark_name();
      if (const auto cut = name.find("/real_time"); cut != std::string::npos) name.resize(cut);
      double& best = rates[name];
      best = std::max(best, it->second.value);
    }
  }
  std::map<std::string, double> rates;
};

void PrintPairs(const std::map<std::string, double>& rates) {
  std::printf("\n%-42s %10s %10s %7s %9s\n", "pair", "ours MB/s", "peer MB/s", "ratio",
              "overhead");
  for (const auto& [name, ours] : rates) {
    if (!name.ends_with("/ours")) continue;
    const std::string base = name.substr(0, name.size() - 5);
    for (const char* peer : {"/codec", "/plain"}) {
      const auto it = rates.find(base + peer);
      if (it == rates.end()) continue;
      const double ratio = ours / it->second;
      std::printf("%-42s %10.1f %10.1f %7.3f %8.1f%%%s\n", (base + ": ours vs " + (peer + 1)).c_str(),
                  ours / 1e6, it->second / 1e6, ratio, (1.0 - ratio) * 100.0,
                  std::string(peer) == "/codec" ? (ratio >= 0.95 ? "  met" : "  MISSED") : "");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Work();
  RegisterAll();
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintPairs(reporter.rates);
  return 0;
}
