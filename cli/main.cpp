// autoupdater-cli: checks for and installs updates of a managed program without a window, from
// the same settings file and with the same rules as the updater's window.
//
// Exit codes: 0 nothing waits or the run installed everything, 1 updates wait (check) or the
// run failed or was cancelled (or an error, its text on stderr), 2 a usage error, 3 no mirror
// could be reached or served a manifest (a maintenance page, a body that is not XML).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/platform.h"
#include "tools/common/common.h"

namespace {

// Ctrl-C, or a service manager stopping us, cancels the run at its next progress event so that
// no file is left half written. A second request ends the process at once, for a transfer that
// sends nothing to have an event on.
std::atomic<bool> interrupted{false};

// The folder of this executable: a copy placed beside the managed program needs no --app-dir.
std::string OwnFolder() {
  const std::string exe = platform::ExecutablePath();
  const std::size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash + 1);
}

// Absolute and ending in "/", as the engine joins names onto it and confines targets below it.
std::string AppDirOf(const std::string& folder) {
  // The path as UTF-8 both ways: a narrow path is in the ANSI code page on Windows.
  const std::u8string absolute =
      std::filesystem::absolute(std::filesystem::path(std::u8string(folder.begin(), folder.end())))
          .lexically_normal()
          .generic_u8string();
  std::string dir(absolute.begin(), absolute.end());
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Checks for and installs updates of a managed program without a window, from the "
      "updater's settings file (Settings/Settings.ini in the program's folder)."};
  app.name("autoupdater-cli");
  app.require_subcommand(1, 1);
  app.footer(
      "Exit codes: 0 nothing waits, or everything was installed; 1 updates wait (check), or the "
      "run ended with errors or was cancelled, or an error (its text on stderr); 2 usage error; "
      "3 no mirror could be reached or none served a manifest (the reason on stderr).");

  cli::Options options;
  std::string app_dir, project;
  const auto add_command = [&](const char* name, const char* description) {
    CLI::App* command = app.add_subcommand(name, description);
    command
        ->add_option("--app-dir", app_dir,
                     "The managed program's folder, where the updater and its "
                     "Settings/Settings.ini live (default: the folder of autoupdater-cli)")
        ->check(CLI::Validator(
            [](const std::string& folder) {
              return platform::DirectoryExists(folder) ? std::string()
                                                       : "Directory does not exist: " + folder;
            },
            "DIR", "ExistingDirectory"));
    command->add_option("--project", project,
                        "Project (version) name (default: the one the updater remembers, PName)");
    command->add_flag("--json", options.json, "Print one JSON object");
    return command;
  };
  CLI::App* check_cmd = add_command(
      "check", "List the files an update would install, and the news; exit 1 when any wait");
  CLI::App* status_cmd =
      add_command("status", "List like check, but exit 0 whether or not anything waits");
  CLI::App* install_cmd = add_command(
      "install", "Install the ticked files as the updater's Update button would; Ctrl-C cancels");

  // In UTF-8 on every system: a folder's name may hold any character.
  const std::vector<std::string> arguments = platform::CommandLineArguments(argc, argv);
  // A script that asked for JSON reads JSON even when the arguments around it are wrong.
  const bool json_asked = std::find(arguments.begin() + (arguments.empty() ? 0 : 1),
                                    arguments.end(), "--json") != arguments.end();
  try {
    // CLI11 takes a vector of arguments last first, without the program's name.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    if (!reversed.empty()) reversed.pop_back();
    app.parse(std::move(reversed));
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e) == 0 ? cli::kExitOk : cli::kExitUsage;  // --help is a success
    if (code != cli::kExitOk && json_asked) cli::PrintJsonError(code, e.what());
    return code;
  }
  for (CLI::App* command : {check_cmd, status_cmd, install_cmd})
    if (command->parsed() && command->get_option("--project")->count() > 0)
      options.project = project;
  options.command = install_cmd->parsed()  ? cli::Command::kInstall
                    : status_cmd->parsed() ? cli::Command::kStatus
                                           : cli::Command::kCheck;
  options.progress_bar = !options.json && platform::StreamIsTerminal(1);

  try {
    options.app_dir = AppDirOf(app_dir.empty() ? OwnFolder() : app_dir);
    platform::CatchInterrupts(&interrupted);
    return cli::Run(options, interrupted);
  } catch (const tools::UsageError& e) {
    std::fprintf(stderr, "autoupdater-cli: %s\nRun with --help for more information.\n", e.what());
    if (options.json) cli::PrintJsonError(cli::kExitUsage, e.what());
    return cli::kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", tools::TerminalText(e.what()).c_str());
    if (options.json) cli::PrintJsonError(cli::kExitFailed, e.what());
    return cli::kExitFailed;
  }
}
