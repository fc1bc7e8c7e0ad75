// autoupdater-levels: shows what each compression level does to a file, block by block as a
// container would store it, so a publisher can choose a level for a release.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/codecs.h"

namespace {

// Totals for one level over the blocks measured; main prints them only when ok is still true.
struct Result {
  std::uint8_t level = 0;
  std::size_t packed_bytes = 0;
  double compress_seconds = 0;
  double decompress_seconds = 0;
  // Cleared by the first block that fails to compress, to decode or to match its input, which also
  // ends the loop in Measure.
  bool ok = true;
  bool packed = true;  // false: the level could not compress at all
};

// Sends each block through compression and back, adding up packed sizes and the two times
// separately, and stops at the first failure.
Result Measure(const codecs::Bytes& data, std::uint8_t level) {
  using Clock = std::chrono::steady_clock;
  Result r;
  r.level = level;
  const std::size_t block = static_cast<std::size_t>(codecs::BlockSizeForLevel(level));
  codecs::Bytes packed, plain;
  for (std::size_t at = 0; at < data.size() && r.ok; at += block) {
    // The last piece may be shorter: 2500 bytes in blocks of 1000 give 1000, 1000 and 500.
    const std::span<const std::byte> piece(data.data() + at, std::min(block, data.size() - at));
    const auto t0 = Clock::now();
    // Sets both flags, while a later decoding failure clears only ok; main tells the two cases
    // apart by packed.
    r.ok = r.packed = codecs::CompressBuffer(piece, level, packed);
    const auto t1 = Clock::now();
    // Skipped when compression failed, as packed then holds nothing to decode.
    r.ok = r.ok && codecs::DecompressBuffer(packed, level, static_cast<std::int32_t>(piece.size()),
                                            false, plain);
    const auto t2 = Clock::now();
    // Done after t2, so that comparing does not count as decoding time. The size test comes first
    // because std::equal would otherwise read past the end of a shorter piece.
    r.ok = r.ok && plain.size() == piece.size() &&
           std::equal(plain.begin(), plain.end(), piece.begin());
    r.packed_bytes += packed.size();
    r.compress_seconds += std::chrono::duration<double>(t1 - t0).count();
    r.decompress_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Compresses a file at every container level, block by block, checks that each "
               "block decodes back, and prints size, ratio and speed per level."};
  std::string path;
  std::vector<int> levels;
  app.add_option("FILE", path, "File to measure")->required()->check(CLI::ExistingFile);
  // The range also keeps the later cast to std::uint8_t lossless.
  app.add_option("--level", levels, "Only these levels (0 to 9); default: all")
      ->check(CLI::Range(0, 9));
  CLI11_PARSE(app, argc, argv);

  std::ifstream in(path, std::ios::binary);
  const std::vector<char> raw{std::istreambuf_iterator<char>(in), {}};
  // The iterators read the stream buffer directly and leave the stream's state alone, so what
  // shows here is a failed open.
  if (!in && !in.eof()) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  // An empty file has no ratio: the percentage below divides by the input size.
  if (raw.empty()) {
    std::cerr << path << " is empty\n";
    return 1;
  }
  codecs::Bytes data(raw.size());
  std::memcpy(data.data(), raw.data(), raw.size());
  if (levels.empty())
    for (int l = 0; l < codecs::kLevelCount; ++l) levels.push_back(l);

  std::printf("%s: %zu bytes\n\n", path.c_str(), data.size());
  std::printf("%-3s %-12s %10s %12s %8s %12s %12s\n", "#", "level", "block", "size", "ratio",
              "pack MB/s", "unpack MB/s");
  int failures = 0;
  for (int level : levels) {
    const Result r = Measure(data, static_cast<std::uint8_t>(level));
    const double mb = static_cast<double>(data.size()) / (1024.0 * 1024.0);
    if (!r.ok) {
      std::printf("%-3d %-12s %10d %12s\n", level, codecs::LevelName(r.level),
                  codecs::BlockSizeForLevel(r.level),
                  r.packed ? "DECODE FAILED" : "compression failed");
      // A level that cannot compress this file is reported; a block that does not come back
      // as it went in is an error.
      if (r.packed) ++failures;
      continue;
    }
    // The ratio is packed size over input size, so 250 bytes from 1000 print as 25.0% and lower is
    // better. Both speeds count plain bytes: 10 MB in 0.5 seconds is 20.0.
    std::printf("%-3d %-12s %10d %12zu %7.1f%% %12.1f %12.1f\n", level,
                codecs::LevelName(r.level), codecs::BlockSizeForLevel(r.level), r.packed_bytes,
                100.0 * static_cast<double>(r.packed_bytes) / static_cast<double>(data.size()),
                mb / r.compress_seconds, mb / r.decompress_seconds);
  }
  return failures == 0 ? 0 : 1;
}
