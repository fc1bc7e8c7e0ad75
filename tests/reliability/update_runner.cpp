// One updater run in a process of its own, for the reliability tests: the window's start-up and
// one press of Update over an application folder, with the servers its settings file names.
// A test can kill it at any moment or limit what it may write, then look at the folder.
//
//   reliability_runner APP_DIR [--max-file-bytes N] [--check-only]
//                              [--stall-s N] [--text-timeout-s N] [--mirror-wait-ms N]
//
// Prints "found=0|1", "pane=<text pane, lines joined by | >", "error=<exception text>",
// "elapsed_ms=N" and "rss_growth_kb=N" (peak resident size above the size at the start).
// Exit code: 0 all updates installed, 1 nothing to install, 2 the run finished with errors,
// 3 the run was cancelled, 4 an exception ended it, 5 the check found files (--check-only),
// 64 wrong arguments.
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "reliability/reliability_support.h"

namespace {

// A field of /proc/self/status in kB (VmRSS, VmHWM); 0 when it cannot be read.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string app_dir = argv[1];
  update::TransferLimits limits = reliability::RunLimits();
  std::chrono::milliseconds mirror_wait{3000};
  bool check_only = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--check-only") {
      check_only = true;
    } else if (arg == "--max-file-bytes" && has_value) {
      // A full disk: writes past this size fail (EFBIG) instead of ending the process.
      ::signal(SIGXFSZ, SIG_IGN);
      const rlim_t bytes = std::strtoull(argv[++i], nullptr, 10);
      const rlimit limit{bytes, bytes};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 64;
    } else if (arg == "--stall-s" && has_value) {
      limits.stall_timeout = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (arg == "--text-timeout-s" && has_value) {
      limits.text_timeout = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (arg == "--mirror-wait-ms" && has_value) {
      mirror_wait = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else {
      return 64;
    }
  }

  const long rss_at_start_kb = StatusKb("VmRSS");
  const auto started = std::chrono::steady_clock::now();
  update::testing_support::RecordingSink view;
  auto engine = reliability::WindowEngine(view, app_dir, limits, mirror_wait);
  const reliability::RunOutcome outcome = reliability::RunLikeTheWindow(*engine, view, !check_only);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  std::string pane = outcome.pane;
  for (char& c : pane)
    if (c == '\n') c = '|';
  std::cout << "found=" << outcome.found << "\npane=" << pane << "\nerror=" << outcome.error
            << "\nelapsed_ms="
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
            << "\nrss_growth_kb=" << StatusKb("VmHWM") - rss_at_start_kb << std::endl;

  if (!outcome.error.empty()) return 4;
  if (!outcome.found) return 1;
  if (check_only) return 5;
  const std::string last = outcome.LastLine();
  if (last == update::Text(update::TextId::kAllInstalled, false)) return 0;
  if (last == update::Text(update::TextId::kUpdateCanceled, false)) return 3;
  return 2;
}
