// autoupdater on Windows: any argument asks for one silent check (exit code 1: something new
// waits, 0: nothing). The window is not built for Windows yet; without arguments the program
// says so and points to the command-line front end.
#include <cstdio>
#include <optional>
#include <string>

#include "app/silent_check.h"
#include "platform/platform.h"
#include "update/settings.h"

int main(int argc, char** argv) {
  if (const std::optional<int> code = app::AnswerUsage(argc, argv)) return *code;
  if (argc < 2) {
    std::fprintf(stderr,
                 "autoupdater: the updater's window is not available on Windows yet.\n"
                 "Start it with any argument for a silent check, or use autoupdater-cli.\n");
    return 2;
  }
  const std::string exe = platform::ExecutablePath();
  update::EngineConfig config;
  config.app_dir = exe.substr(0, exe.rfind('/') + 1);
  config.exe_path = exe;
  try {
    config.server = update::ReadServerSettings(config.app_dir);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return app::SilentCheck(std::move(config)) & 0x7F;
}
