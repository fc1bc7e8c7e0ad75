// The container cipher's throughput on 1 MiB buffers beside openssl's AES-128-CBC, measured in
// the same run. Goals: encryption at least 0.8 of openssl's CBC encryption (both sequential),
// decryption at least 0.5 of openssl's CBC decryption (both parallel over blocks).
//
//   build-dir/bench/cipher_bench [--benchmark_min_time=2]
//
// openssl is run as `openssl speed -mr -evp aes-128-cbc [-decrypt]`; its 16384-byte column is
// the figure compared against. Without openssl on the PATH only our figures are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "container/ECLCipher.h"

namespace {

constexpr std::size_t kBufferBytes = 1 << 20;

std::vector<std::byte> Buffer() {
  std::vector<std::byte> buffer(kBufferBytes);
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = static_cast<std::byte>((i * 2654435761u) >> 13);
  return buffer;
}

// One fresh object per buffer, as the container uses the cipher.
void BM_EncodeBuffer(benchmark::State& state) {
  auto buffer = Buffer();
  for (auto _ : state) {
    container::TCipher_Rijndael cipher("847QmhtR");
    cipher.EncodeBuffer(buffer.data(), buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_EncodeBuffer);

void BM_DecodeBuffer(benchmark::State& state) {
  auto buffer = Buffer();
  for (auto _ : state) {
    container::TCipher_Rijndael cipher("847QmhtR");
    cipher.DecodeBuffer(buffer.data(), buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_DecodeBuffer);

// Keeps the console output and remembers bytes per second by benchmark name.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
      // With repetitions the best run counts: slower ones measure the neighbours.
      double& best = rates[run.benchmark_name()];
      best = std::max(best, it->second.value);
    }
  }
  std::map<std::string, double> rates;
};

// Bytes per second of openssl's 16384-byte column, or nothing when openssl is not there.
std::optional<double> OpensslCbcRate(bool decrypt) {
  const std::string command = std::string("openssl speed -mr -seconds 3 -evp aes-128-cbc") +
                              (decrypt ? " -decrypt" : "") + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string output;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe.get())) output.append(chunk, n);

  // "+H:16:64:...:16384" names the columns, "+F:n:AES-128-CBC:r16:r64:..." holds the rates.
  std::vector<std::string> header, figures;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    if (!fields.empty() && fields[0] == "+H") header.assign(fields.begin() + 1, fields.end());
    if (fields.size() > 3 && fields[0] == "+F") figures.assign(fields.begin() + 3, fields.end());
  }
  for (std::size_t i = 0; i < header.size() && i < figures.size(); ++i)
    if (header[i] == "16384") return std::stod(figures[i]);
  return std::nullopt;
}

void PrintComparison(const char* what, std::optional<double> ours, std::optional<double> peer,
                     double goal) {
  std::printf("%-8s ours %8.1f MB/s", what, ours ? *ours / 1e6 : 0.0);
  if (!peer) {
    std::printf("   openssl: not available\n");
    return;
  }
  const double ratio = ours ? *ours / *peer : 0.0;
  std::printf("   openssl aes-128-cbc %8.1f MB/s   ratio %.2f   goal >= %.1f   %s\n",
              *peer / 1e6, ratio, goal, ratio >= goal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto rate = [&](const char* name) -> std::optional<double> {
    const auto it = reporter.rates.find(name);
    if (it == reporter.rates.end()) return std::nullopt;
    return it->second;
  };
  std::printf("\nopenssl speed (3 s per size, encrypt then decrypt)...\n");
  const auto openssl_encrypt = OpensslCbcRate(false);
  const auto openssl_decrypt = OpensslCbcRate(true);
  PrintComparison("encrypt", rate("BM_EncodeBuffer"), openssl_encrypt, 0.8);
  PrintComparison("decrypt", rate("BM_DecodeBuffer"), openssl_decrypt, 0.5);
  return 0;
}
