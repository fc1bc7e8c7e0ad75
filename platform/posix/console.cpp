#include <signal.h>
#include <unistd.h>

#include "platform/platform.h"

namespace platform {
namespace {

std::atomic<bool>* interrupt_flag = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int) {
  if (interrupt_flag) *interrupt_flag = true;
}

}  // namespace

void CatchInterrupts(std::atomic<bool>* flag) noexcept {
  interrupt_flag = flag;
  // SA_RESETHAND: the second signal finds the default action again and ends the process, for
  // a program stuck where it never looks at the flag.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

const char* const kRestartScriptName = "Restart.sh";

std::optional<std::string> ScriptText(const std::string& utf8) { return utf8; }

bool StreamIsTerminal(int stream) noexcept {
  return ::isatty(stream == 1 ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace platform
