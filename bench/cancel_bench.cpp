// How long Cancel takes to end the engine's work on its worker thread, in each phase of a run
// where the work is long: a HEAD that a mirror never answers, a large download, unpacking a
// large container, hashing a large file. Each case starts the work, waits 300 ms, cancels and
// times until the worker is idle again. Goal: under 100 ms in every phase.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "container/ECLStreams.h"
#include "corpus.h"
#include "library_server.h"
#include "tests/support/silent_port.h"
#include "tests/support/null_sink.h"
#include "tests/support/temp_folder.h"
#include "update/update.h"
#include "update/worker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Removed when the program ends.
const fs::path& WorkFolder() {
  static const support::TempFolder folder("cancel-bench");
  static const fs::path path = folder.Dir();
  return path;
}

// Runs `work` on a worker, cancels it after 300 ms and reports the milliseconds until the
// worker was idle again.
void Measure(benchmark::State& state, const update::Worker::Job& work) {
  support::NullSink view;
  update::EngineConfig config;
  config.app_dir = WorkFolder().string() + "/";
  config.limits.stall_timeout = std::chrono::seconds(600);
  double worst_ms = 0;
  for (auto _ : state) {
    update::Engine engine(view, config);
    update::Worker worker(engine, {});
    worker.Post(work);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!worker.Busy()) state.SkipWithError("the work ended before Cancel");
    const auto start = Clock::now();
    worker.Cancel();
    worker.WaitIdle(std::chrono::minutes(10));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    worst_ms = std::max(worst_ms, ms);
    state.SetIterationTime(ms / 1000);
  }
  state.counters["worst_ms"] = worst_ms;
}

void BM_CancelStalledHead(benchmark::State& state) {
  support::SilentPort silent;
  const std::string target = (WorkFolder() / "head.tmp").string();
  Measure(state, [&](update::Engine& engine) {
    std::string text;
    engine.DownloadFile(silent.Url("/file"), target, text);
  });
}
BENCHMARK(BM_CancelStalledHead)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CancelDownload(benchmark::State& state) {
  bench::Server server;  // 4 GiB at /4096m
  const std::string target = (WorkFolder() / "big.tmp").string();
  Measure(state, [&](update::Engine& engine) {
    std::string text;
    engine.DownloadFile(server.Url(4096), target, text);
  });
}
BENCHMARK(BM_CancelDownload)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// A container of 512 MiB of library bytes at zlibNormal: seconds of unpacking.
const std::string& LargeContainer() {
  static const std::string path = [] {
    const std::string file = (WorkFolder() / "large.ecl").string();
    const codecs::Bytes sample = bench::ReadFile(bench::LargeLibrary(), 4u << 20);
    container::TECLFileStream packed(file, container::fmCreate, "secret", codecs::zlibNormal, 0);
    for (std::size_t written = 0; written < (std::size_t{512} << 20); written += sample.size())
      packed.WriteBuffer(sample.data(), static_cast<std::int32_t>(sample.size()));
    return file;
  }();
  return path;
}

void BM_CancelUnpack(benchmark::State& state) {
  const std::string& source = LargeContainer();
  const std::string copy = (WorkFolder() / "unpack.ecl").string();
  Measure(state, [&](update::Engine& engine) {
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    update::UnpackFile(copy, "secret", [&engine] { return engine.StopRequested(); });
  });
}
BENCHMARK(BM_CancelUnpack)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CancelHash(benchmark::State& state) {
  const std::string file = (WorkFolder() / "hash.dat").string();
  {
    const codecs::Bytes sample = bench::ReadFile(bench::LargeLibrary(), 4u << 20);
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 512; ++i)
      out.write(reinterpret_cast<const char*>(sample.data()),
                static_cast<std::streamsize>(sample.size()));
  }
  Measure(state, [&](update::Engine& engine) {
    // Several passes, so that the work outlasts the 300 ms before Cancel from the page cache.
    for (int pass = 0; pass < 20; ++pass)
      update::GetFileHash(file, [&engine] { return engine.StopRequested(); });
  });
}
BENCHMARK(BM_CancelHash)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(WorkFolder(), ignored);
  return 0;
}
