// Packing and unpacking a 64 MB real file through TECLFileStream on one thread against all
// cores, side by side, with the peak memory of each run.
//
//   build-dir/bench/threads_bench [--repetitions N] [--threads N] [--input FILE]
//
// The input is made of the largest shared libraries in /usr/lib/x86_64-linux-gnu, concatenated
// up to 64 MiB (or FILE as it is). Every pack and every unpack runs in a process of its own, so
// its peak resident set is its own; the one-thread and the all-cores runs take turns, and the
// best wall-clock time of each over the repetitions counts. Each unpacked file is compared with
// the input, and the all-cores container with the one-thread container byte for byte. Files go
// under the temporary directory (TMPDIR or /tmp). Prints a Markdown table.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "container/ECLStreams.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "bench password";
constexpr std::uintmax_t kInputBytes = 64u << 20;

// Concatenates the largest shared libraries until `bytes`, cut there.
void MakeInput(const fs::path& path) {
  std::vector<std::pair<std::uintmax_t, fs::path>> libraries;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/x86_64-linux-gnu", ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file(ec) && !e.is_symlink(ec) && name.find(".so") != std::string::npos)
      libraries.emplace_back(e.file_size(ec), e.path());
  }
  std::sort(libraries.rbegin(), libraries.rend());
  std::ofstream out(path, std::ios::binary);
  std::uintmax_t written = 0;
  std::vector<char> buffer;
  for (const auto& [size, library] : libraries) {
    if (written >= kInputBytes) break;
    std::ifstream in(library, std::ios::binary);
    buffer.assign(std::istreambuf_iterator<char>(in), {});
    const auto n = static_cast<std::streamsize>(
        std::min<std::uintmax_t>(buffer.size(), kInputBytes - written));
    out.write(buffer.data(), n);
    written += static_cast<std::uintmax_t>(n);
  }
}

bool SameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb),
                    {});
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs `work` in a child process; its wall-clock time and peak resident set.
template <typename Work>
Run InChild(Work work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "threads_bench: %s\n", e.what());
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "threads_bench: a run failed\n");
    std::exit(1);
  }
  return {seconds, usage.ru_maxrss};
}

Run Best(const Run& a, const Run& b) {
  return {std::min(a.seconds, b.seconds), std::max(a.peak_kib, b.peak_kib)};
}

struct Side {
  Run pack{1e9, 0};
  Run unpack{1e9, 0};
};

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 2;
  std::int32_t threads = container::DefaultThreadCount(codecs::zlibNormal);
  fs::path input;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--repetitions") {
      repetitions = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--threads") {
      threads = std::max(2, std::atoi(argv[i + 1]));
    } else if (flag == "--input") {
      input = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: threads_bench [--repetitions N] [--threads N] [--input FILE]\n");
      return 2;
    }
  }
  if ((argc - 1) % 2 != 0) {
    std::fprintf(stderr, "usage: threads_bench [--repetitions N] [--threads N] [--input FILE]\n");
    return 2;
  }
  const support::TempFolder work_folder("threads-bench");
  const fs::path work = work_folder.Dir();
  if (input.empty()) {
    input = work / "input.bin";
    MakeInput(input);
  }
  const double megabytes = static_cast<double>(fs::file_size(input)) / 1e6;
  std::printf("input: %s, %.1f MB; %d threads against 1, best of %d\n\n", input.c_str(),
              megabytes, threads, repetitions);
  std::printf("| level | pack 1 / %d threads MB/s | speed-up | unpack 1 / %d threads MB/s | "
              "speed-up | peak MB pack 1 / %d | peak MB unpack 1 / %d |\n",
              threads, threads, threads, threads);
  std::printf("|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);

  const codecs::TECLCompressionLevel levels[] = {codecs::zlibNormal, codecs::bzipNormal,
                                                 codecs::ppmNormal, codecs::ppmMax};
  for (const codecs::TECLCompressionLevel level : levels) {
    Side one, many;
    for (int rep = 0; rep < repetitions; ++rep) {
      for (const std::int32_t count : {1, threads}) {
        Side& side = count == 1 ? one : many;
        const fs::path packed = work / ("packed-" + std::to_string(count) + ".ecl");
        const fs::path unpacked = work / ("unpacked-" + std::to_string(count) + ".bin");
        fs::remove(packed);
        fs::remove(unpacked);
        side.pack = Best(side.pack, InChild([&] {
                           container::TECLFileStream stream(
                               packed.string(), container::fmCreate, kPassword, level, 0);
                           stream.SetThreads(count);
                           stream.LoadFromFile(input.string());
                         }));
        side.unpack = Best(side.unpack, InChild([&] {
                             container::TECLFileStream stream(
                                 packed.string(), container::fmOpenRead, kPassword,
                                 codecs::eclNone, 0);
                             stream.SetThreads(count);
                             stream.SaveToFile(unpacked.string());
                           }));
        if (!SameFiles(unpacked, input)) {
          std::fprintf(stderr, "threads_bench: %s unpacked with %d threads differs\n",
                       codecs::LevelName(level), count);
          return 1;
        }
      }
      if (!SameFiles(work / "packed-1.ecl", work / ("packed-" + std::to_string(threads) + ".ecl"))) {
        std::fprintf(stderr, "threads_bench: %s containers differ\n", codecs::LevelName(level));
        return 1;
      }
    }
    const auto rate = [&](const Run& r) { return megabytes / r.seconds; };
    std::printf("| %s | %.1f / %.1f | %.2f | %.1f / %.1f | %.2f | %ld / %ld | %ld / %ld |\n",
                codecs::LevelName(level), rate(one.pack), rate(many.pack),
                one.pack.seconds / many.pack.seconds, rate(one.unpack), rate(many.unpack),
                one.unpack.seconds / many.unpack.seconds, one.pack.peak_kib / 1024,
                many.pack.peak_kib / 1024, one.unpack.peak_kib / 1024, many.unpack.peak_kib / 1024);
    std::fflush(stdout);
  }
  return 0;
}
