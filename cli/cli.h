// cli/cli.h: autoupdater-cli, the update engine driven from a terminal or a script instead of
// the window. It reads the window's settings file and checks and installs exactly what the
// window would, so servers and fleets without a desktop stay up to date.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

enum class Command { kCheck, kStatus, kInstall };

// Exit codes, the same for every command.
inline constexpr int kExitOk = 0;           // nothing waits, or the update run installed all
inline constexpr int kExitWaiting = 1;      // check: updates or unseen news wait
inline constexpr int kExitFailed = 1;       // the run ended with errors, was cancelled, or threw
inline constexpr int kExitUsage = 2;        // bad arguments, no project, or an unknown project
inline constexpr int kExitUnreachable = 3;  // no mirror served a manifest, or only non-XML

struct Options {
  Command command = Command::kCheck;
  // The managed program's folder (the window updater's AppDir), absolute, ending in "/".
  std::string app_dir;
  // The project (version) to check; nullopt: the one the window remembers ("PName").
  std::optional<std::string> project;
  bool json = false;
  // stdout is a terminal: the run's progress is one line redrawn in place.
  bool progress_bar = false;
};

// Runs one command against the folder's settings and mirrors, prints the outcome on stdout (one
// JSON object with `json`) and reasons on stderr, and returns the exit code. `interrupted` is set
// by a signal handler; the engine is cancelled at its next progress event once it reads true.
// Throws tools::UsageError for a project that is not named or not in the manifest, and what the
// engine throws (a damaged manifest, a folder other users may change, a settings file that
// cannot be written).
int Run(const Options& options, const std::atomic<bool>& interrupted);

// Prints the one JSON object of a command that ended with `exit_code` (1 to 3) before it had
// anything else to print: {"result":"error","exit_code":N,"meaning":...,"error":`error`}.
void PrintJsonError(int exit_code, std::string_view error);

}  // namespace cli
