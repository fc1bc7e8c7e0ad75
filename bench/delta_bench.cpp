// Patch size, make time, apply speed and apply memory of delta::MakePatch / delta::ApplyPatch.
//   build-delta/bench/delta_bench                        pairs it makes itself
//   build-delta/bench/delta_bench OLD NEW [OLD NEW ...]  the given pairs
// Every apply goes through the file API in a process of its own (this program run again with
// `apply`), writing the new file into the temporary folder, so that its peak resident set is
// the applier's and nothing of the maker's. MB means 2^20 bytes.
// The comparison script (bench/delta_vs_bsdiff.sh) uses the single steps:
//   delta_bench make OLD NEW PATCH [LEVEL]   prints the patch size and the make time
//   delta_bench make-plain OLD NEW PATCH [LEVEL]   the same without the projected patch
//   delta_bench apply OLD PATCH OUT          prints seconds, MB/s, peak RSS before and after
//   delta_bench --make-data-pair OLD NEW     the 64 MiB data pair, the same on every run
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "delta/patch.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr double kMB = 1 << 20;

Bytes Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

void Write(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// The peak resident set of this process image (VmHWM). Not getrusage: its maxrss carries the
// parent's peak over fork and exec, which would charge the maker's memory to the applier.
double PeakRssMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// --- Pairs made here --------------------------------------------------------------------------

// Records like an exported table: ids counting up, words from a small vocabulary, amounts and
// dates. Pseudo-random, but about 3:1 compressible, like real data files.
Bytes Records(std::size_t size, std::mt19937_64& gen) {
  static const char* const kWords[] = {"north",  "south",  "mirror",  "update",  "viewer", "map",
                                       "river",  "street", "harbour", "station", "tower",  "park",
                                       "bridge", "market", "square",  "garden"};
  Bytes out;
  out.reserve(size + 128);
  char line[128];
  for (std::uint32_t id = 1; out.size() < size; ++id) {
    const int n = std::snprintf(
        line, sizeof line, "%08u;%s %s;%s;%u.%02u;2026-%02u-%02u;%u\n", id, kWords[gen() % 16],
        kWords[gen() % 16], kWords[gen() % 16], static_cast<unsigned>(gen() % 100000),
        static_cast<unsigned>(gen() % 100), static_cast<unsigned>(gen() % 12 + 1),
        static_cast<unsigned>(gen() % 28 + 1), static_cast<unsigned>(gen() % 1000));
    out.insert(out.end(), line, line + n);
  }
  out.resize(size);
  return out;
}

// `old` with `count` small edits at seeded places: bytes overwritten, inserted or deleted.
Bytes Edited(const Bytes& old, int count, std::mt19937_64& gen) {
  std::vector<std::size_t> at(static_cast<std::size_t>(count));
  for (auto& a : at) a = gen() % old.size();
  std::sort(at.begin(), at.end());
  Bytes out;
  out.reserve(old.size() + 4096);
  std::size_t from = 0;
  for (const std::size_t a : at) {
    if (a < from) continue;
    out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(from),
               old.begin() + static_cast<std::ptrdiff_t>(a));
    const std::size_t length = 1 + gen() % 16;
    const auto kind = gen() % 3;
    if (kind != 2)  // overwrite or insert
      for (std::size_t i = 0; i < length; ++i)
        out.push_back(static_cast<std::uint8_t>('0' + gen() % 10));
    from = kind == 1 ? a : std::min(old.size(), a + length);
  }
  out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(from), old.end());
  return out;
}

// Code-like bytes where every 16th word is an address into the file; the new version inserts a
// few hundred bytes near the front, so every later address moves by that much, as a rebuild does.
std::pair<Bytes, Bytes> ExecutableLike(std::size_t size, std::mt19937_64& gen) {
  std::vector<std::uint32_t> addresses(size / 64);
  for (auto& a : addresses) a = static_cast<std::uint32_t>(gen() % size);
  Bytes ops(size);
  for (auto& b : ops) b = static_cast<std::uint8_t>(gen() % 24);  // few distinct opcodes
  const auto build = [&](std::uint32_t shift) {
    Bytes out = ops;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const std::uint32_t a = addresses[i] + (addresses[i] > size / 10 ? shift : 0);
      for (int k = 0; k < 4; ++k)
        out[i * 64 + 12 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(a >> (8 * k));
    }
    return out;
  };
  Bytes old = build(0), now = build(384);
  now.insert(now.begin() + static_cast<std::ptrdiff_t>(size / 10), 384, 0x90);
  return {std::move(old), std::move(now)};
}

void MakeDataPair(const fs::path& old_path, const fs::path& new_path) {
  std::mt19937_64 gen(20261216);
  const Bytes old = Records(64 << 20, gen);
  Write(old_path, old);
  Write(new_path, Edited(old, 300, gen));
}

// --- Steps ------------------------------------------------------------------------------------

struct Made {
  std::size_t patch_size;
  double seconds;
};

Made MakeOne(const fs::path& old_path, const fs::path& new_path, const fs::path& patch_path,
             int level, bool project_code = true) {
  const Bytes old = Read(old_path), now = Read(new_path);
  const auto start = Clock::now();
  const Bytes patch = delta::MakePatch(old, now, {.level = level, .project_code = project_code});
  const double seconds = Seconds(start);
  Write(patch_path, patch);
  return {patch.size(), seconds};
}

// One apply through the file API into `out_path`; prints "seconds MBps rss_start_MB rss_peak_MB".
int ApplyOne(const fs::path& old_path, const fs::path& patch_path, const fs::path& out_path) {
  const double rss_start = PeakRssMB();
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (!out) return 1;
  std::uint64_t bytes = 0;
  const auto start = Clock::now();
  delta::ApplyPatch(old_path, patch_path, [&](std::span<const std::uint8_t> piece) {
    std::fwrite(piece.data(), 1, piece.size(), out);
    bytes += piece.size();
  });
  std::fclose(out);
  const double seconds = Seconds(start);
  std::printf("%.4f %.1f %.1f %.1f\n", seconds, static_cast<double>(bytes) / kMB / seconds,
              rss_start, PeakRssMB());
  return 0;
}

struct Applied {
  double seconds = 0, mbps = 0, rss_start = 0, rss_peak = 0;
};

// Runs `apply` in a child process (this program again) and reads its line.
Applied ApplyInChild(const fs::path& old_path, const fs::path& patch_path,
                     const fs::path& out_path) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl("/proc/self/exe", "delta_bench", "apply", old_path.c_str(), patch_path.c_str(),
            out_path.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  char text[256] = {};
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(fds[0], text + got, sizeof text - 1 - got)) > 0;)
    got += static_cast<std::size_t>(n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Applied a;
  if (std::sscanf(text, "%lf %lf %lf %lf", &a.seconds, &a.mbps, &a.rss_start, &a.rss_peak) != 4) {
    std::fprintf(stderr, "apply failed\n");
    std::exit(1);
  }
  return a;
}

void Report(const std::string& name, const fs::path& old_path, const fs::path& new_path,
            const fs::path& work) {
  const fs::path patch = work / (name + ".patch"), out = work / (name + ".out");
  const Made made = MakeOne(old_path, new_path, patch, delta::MakeOptions{}.level);
  Applied best;
  for (int rep = 0; rep < 3; ++rep) {
    const Applied a = ApplyInChild(old_path, patch, out);
    if (rep == 0 || a.seconds < best.seconds) best = a;
  }
  const bool same = Read(out) == Read(new_path);
  const double new_size = static_cast<double>(fs::file_size(new_path));
  std::printf("%-14s %9.2f %9.2f %11zu %8.1fx %8.2f %9.1f %8.1f %8.1f  %s\n", name.c_str(),
              static_cast<double>(fs::file_size(old_path)) / kMB, new_size / kMB, made.patch_size,
              new_size / static_cast<double>(made.patch_size), made.seconds, best.mbps,
              best.rss_peak, best.rss_peak - best.rss_start, same ? "ok" : "DIFFERENT OUTPUT");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--make-data-pair") {
    MakeDataPair(args[1], args[2]);
    return 0;
  }
  if ((args.size() == 4 || args.size() == 5) && (args[0] == "make" || args[0] == "make-plain")) {
    const Made m = MakeOne(args[1], args[2], args[3],
                           args.size() == 5 ? std::stoi(args[4]) : delta::MakeOptions{}.level,
                           args[0] == "make");
    std::printf("%zu %.3f\n", m.patch_size, m.seconds);
    return 0;
  }
  if (args.size() == 4 && args[0] == "apply") return ApplyOne(args[1], args[2], args[3]);
  if (args.size() % 2 != 0) {
    std::fprintf(stderr,
                 "usage: delta_bench [OLD NEW ...] | make[-plain] OLD NEW PATCH [LEVEL] | "
                 "apply OLD PATCH OUT | --make-data-pair OLD NEW\n");
    return 2;
  }

  const support::TempFolder work_folder("delta-bench");
  const fs::path work = work_folder.Dir();
  std::printf("%-14s %9s %9s %11s %9s %8s %9s %8s %8s\n", "pair", "old MB", "new MB", "patch B",
              "new/patch", "make s", "apply MB/s", "RSS MB", "+RSS MB");
  if (args.empty()) {
    std::mt19937_64 gen(1);
    const Bytes records = Records(16 << 20, gen);
    Write(work / "records-old", records);
    Write(work / "records-new", Edited(records, 300, gen));
    Report("records-16M", work / "records-old", work / "records-new", work);
    const auto [old, now] = ExecutableLike(4 << 20, gen);
    Write(work / "exe-old", old);
    Write(work / "exe-new", now);
    Report("exe-like-4M", work / "exe-old", work / "exe-new", work);
  }
  for (std::size_t i = 0; i + 1 < args.size(); i += 2)
    Report(fs::path(args[i + 1]).filename().string(), args[i], args[i + 1], work);
  return 0;
}
