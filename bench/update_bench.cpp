// The updater's transfer and unpacking against the programs a user would otherwise run:
// DownloadFile of a large file from a local server (with a view that counts every progress
// event) against `curl -o` of the same URL, and UnpackFile of an encrypted zlibNormal container
// against `autoupdater-pack unpack`. Both sides of a pair take turns in one run.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "container/ECLStreams.h"
#include "corpus.h"
#include "library_server.h"
#include "tests/support/null_sink.h"
#include "tests/support/temp_folder.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;

// Removed when the program ends.
const fs::path& WorkFolder() {
  // `path` is taken from `folder`, so `folder` has to be constructed first. Both live until the
  // program exits, and all benchmarks here share them.
  static const support::TempFolder folder("update-bench");
  static const fs::path path = folder.Dir();
  return path;
}

// Started on first use and shared by both download benchmarks. A run filtered to BM_Unpack never
// starts it.
bench::Server& TheServer() {
  static bench::Server server;
  return server;
}

// Each iteration downloads the same URL with the engine and then with curl, and the fastest time
// of each side counts. With 256 MiB in 0.5 s against 0.4 s for curl, the counters are 512 and 640
// MB/s and the ratio is 0.8, so a ratio above 1 means the engine was faster.
void BM_Download(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  const std::string url = TheServer().Url(mib);
  const std::string ours = (WorkFolder() / "ours.tmp").string();
  const std::string theirs = (WorkFolder() / "curl.tmp").string();
  support::NullSink view;
  update::EngineConfig config;
  config.app_dir = WorkFolder().string() + "/";
  update::Engine engine(view, config);
  // Larger than a real run could take, so the first iteration always replaces it.
  double ours_s = 1e9, curl_s = 1e9;
  for (auto _ : state) {
    std::string text;
    auto start = std::chrono::steady_clock::now();
    if (engine.DownloadFile(url, ours, text).bytes <= 0) state.SkipWithError("download failed");
    ours_s = std::min(ours_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    // The time on this side includes starting a shell and the curl process. The quotes keep paths
    // with spaces in one piece.
    if (std::system(("curl -s -o '" + theirs + "' '" + url + "'").c_str()) != 0)
      state.SkipWithError("curl failed");
    curl_s = std::min(curl_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double mb = static_cast<double>(mib);
  state.counters["ours_MBps"] = mb / ours_s;
  state.counters["curl_MBps"] = mb / curl_s;
  state.counters["ratio"] = curl_s / ours_s;
  // The view is created once, outside the loop, and is not reset here between iterations.
  state.counters["pumps"] = static_cast<double>(view.progress_points);
  fs::remove(ours);
  fs::remove(theirs);
}
// Real time is used because the server's and curl's work happens outside this thread, where its
// CPU time would not show it.
BENCHMARK(BM_Download)->Arg(256)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory that one download adds, measured in a child process so that earlier
// work does not hide it.
void BM_DownloadPeakMemory(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  // Fetched before the fork, so the server is already running in the parent when the child
  // connects to it.
  const std::string url = TheServer().Url(mib);
  const std::string target = (WorkFolder() / "peak.tmp").string();
  long grown_kb = 0;
  for (auto _ : state) {
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0) state.SkipWithError("pipe");
    const pid_t child = ::fork();
    // The child leaves through _exit, so it does not run the destructors of the shared server and
    // work folder, which still belong to the parent.
    if (child == 0) {
      rusage before{}, after{};
      ::getrusage(RUSAGE_SELF, &before);
      std::string text;
      update::FetchUrl(url, target, text, update::TransferLimits{}, {});
      ::getrusage(RUSAGE_SELF, &after);
      // ru_maxrss is a high-water mark in KiB on Linux, so subtracting the first reading removes
      // what the child had at its start. A rise from 30000 to 34096 gives 4096, reported as 4 MiB.
      const long grown = after.ru_maxrss - before.ru_maxrss;
      (void)!::write(pipe_fd[1], &grown, sizeof grown);
      ::_exit(0);
    }
    (void)!::read(pipe_fd[0], &grown_kb, sizeof grown_kb);
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);
    ::waitpid(child, nullptr, 0);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(grown_kb) / 1024.0;
  fs::remove(target);
}
// Two sizes show whether memory grows with the length of the file.
BENCHMARK(BM_DownloadPeakMemory)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Unpack(benchmark::State& state) {
  const std::string password = "847QmhtR";
  const fs::path plain_path = WorkFolder() / "plain.bin";
  const fs::path packed_path = WorkFolder() / "packed.ecl";
  const std::size_t total = std::size_t{64} << 20;
  {
    // Repeats the library until 64 MiB are written and cuts the last copy: a 10 MiB library gives
    // six whole copies and 4 MiB of a seventh. The enclosing braces close the stream, so that all
    // bytes are in the file before it is packed.
    const codecs::Bytes sample = bench::ReadFile(bench::LargeLibrary());
    std::ofstream plain(plain_path, std::ios::binary);
    for (std::size_t written = 0; written < total;) {
      const std::size_t n = std::min(sample.size(), total - written);
      plain.write(reinterpret_cast<const char*>(sample.data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  {
    container::TECLFileStream packed(packed_path.string(), container::fmCreate, password,
                                     codecs::zlibNormal, 0);
    packed.LoadFromFile(plain_path.string());
  }
  const fs::path password_file = WorkFolder() / "password";
  // The temporary stream closes at the end of this statement, so the password is on disk before
  // the tool reads it. No newline is added.
  std::ofstream(password_file) << password;
  double ours_s = 1e9, tool_s = 1e9;
  for (auto _ : state) {
    const fs::path ours = WorkFolder() / "ours.bin";
    // UnpackFile is given a single path and no separate output, so each iteration hands it a new
    // copy and packed.ecl stays intact for the tool. The copy is made before the clock starts and
    // does not count in ours_s.
    fs::copy_file(packed_path, ours, fs::copy_options::overwrite_existing);
    auto start = std::chrono::steady_clock::now();
    update::UnpackFile(ours.string(), password);
    ours_s = std::min(ours_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    const std::string command = std::string(AUTOUPDATER_PACK_TOOL) + " unpack --password-file '" +
                                password_file.string() + "' '" + packed_path.string() + "' '" +
                                (WorkFolder() / "tool.bin").string() + "'";
    if (std::system(command.c_str()) != 0) state.SkipWithError("autoupdater-pack failed");
    tool_s = std::min(tool_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // 64.0 is `total` in MiB; the two must change together.
  state.counters["ours_MBps"] = 64.0 / ours_s;
  state.counters["tool_MBps"] = 64.0 / tool_s;
  state.counters["ratio"] = tool_s / ours_s;
}
BENCHMARK(BM_Unpack)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing, so the exit status stays 0.
  fs::remove_all(WorkFolder(), ec);
  return 0;
}
