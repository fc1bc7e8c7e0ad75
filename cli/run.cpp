#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_presenter.h"
#include "platform/platform.h"
#include "tools/common/common.h"
#include "update/update.h"
#include "update/wording.h"

namespace cli {
namespace {

enum class Result { kUpdates, kNothing, kInstalled, kErrors, kCanceled, kUnreachable };

const char* ResultName(Result result) {
  switch (result) {
    case Result::kUpdates:
      return "updates";
    case Result::kNothing:
      return "nothing";
    case Result::kInstalled:
      return "installed";
    case Result::kErrors:
      return "errors";
    case Result::kCanceled:
      return "canceled";
    case Result::kUnreachable:
      return "unreachable";
  }
  return "";
}

// What one command found and did, printed once at the end.
struct Report {
  std::string project;
  std::string mirror;
  bool reached = false;
  std::vector<CliPresenter::File> files;
  std::optional<std::string> news;  // lines separated by "\n"
  std::vector<std::string> lines;   // how the run ended
  bool ran = false;
  Result result = Result::kNothing;
  std::string error;  // why the command failed, when it did ("" prints no "error" field)
};

// The manifest keeps news lines apart with tabs.
std::string NewsLines(const std::string& news) {
  std::string out = news;
  std::replace(out.begin(), out.end(), '\t', '\n');
  return out;
}

// One JSON object on one line; text from the mirror that is not UTF-8 is mended on the way.
void PrintObject(const tools::JsonDocument& object) {
  const std::string out = tools::JsonText(object, -1) + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

void PrintJson(const Report& report) {
  tools::JsonDocument out;
  out["project"] = report.project;
  out["mirror"] = report.mirror;
  out["reached"] = report.reached;
  out["files"] = tools::JsonDocument::array();
  for (const CliPresenter::File& file : report.files) {
    // The size is what the run fetches: a patch's when the file comes as one.
    out["files"].push_back({{"name", file.row.caption},
                            {"size", file.row.full_size},
                            {"patch", file.row.patch},
                            {"description", file.row.description},
                            {"ticked", file.row.checked},
                            {"status", file.status},
                            {"problem", file.failure.detail}});
  }
  out["news"] = report.news ? tools::JsonDocument(*report.news) : tools::JsonDocument();
  if (report.ran) out["messages"] = report.lines;
  out["result"] = ResultName(report.result);
  if (!report.error.empty()) out["error"] = report.error;
  PrintObject(out);
}

// A file as a person finds it: its folder below the application folder and its name.
std::string ShownName(const update::FileRow& file) {
  return file.folder.empty() ? file.caption : file.folder + "/" + file.caption;
}

// What the run fetches for a file, marked when it comes as a patch.
std::string SizeText(const update::FileRow& file) {
  return update::HumanSize(file.full_size, false) + (file.patch ? " as patch" : "");
}

void PrintText(const Report& report) {
  std::printf("Project %s at %s\n", tools::TerminalText(report.project).c_str(),
              tools::TerminalText(report.mirror).c_str());
  std::size_t name_width = 0, size_width = 0, status_width = 0;
  for (const CliPresenter::File& shown : report.files) {
    name_width = std::max(name_width, tools::TerminalText(ShownName(shown.row)).size());
    size_width = std::max(size_width, SizeText(shown.row).size());
    status_width = std::max(status_width, tools::TerminalText(shown.status).size());
  }
  std::int64_t ticked_bytes = 0;
  int ticked = 0;
  for (const CliPresenter::File& shown : report.files) {
    const update::FileRow& file = shown.row;
    std::string line = file.checked ? "  [x] " : "  [ ] ";
    std::string name = tools::TerminalText(ShownName(file));
    name.resize(std::max(name.size(), name_width), ' ');
    std::string size = SizeText(file);
    size.insert(0, size_width - size.size(), ' ');
    line += name + "  " + size;
    if (report.ran) {
      // A row the run never reached: unticked, or after a cancel or an error that ended it.
      std::string status = shown.status.empty() ? "-" : tools::TerminalText(shown.status);
      status.resize(std::max(status.size(), std::max<std::size_t>(status_width, 1)), ' ');
      line += "  " + status;
    }
    if (!file.description.empty()) line += "  " + tools::TerminalText(file.description);
    std::printf("%s\n", line.c_str());
    if (!shown.failure.detail.empty())
      std::printf("      %s\n", tools::TerminalText(shown.failure.detail).c_str());
    if (file.checked) {
      ++ticked;
      ticked_bytes = static_cast<std::int64_t>(static_cast<std::uint64_t>(ticked_bytes) +
                                               static_cast<std::uint64_t>(file.full_size));
    }
  }
  if (report.news) {
    std::printf("News:\n");
    std::string news = *report.news;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = news.find('\n', start);
      std::printf("  %s\n", tools::TerminalText(news.substr(start, end - start)).c_str());
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  if (report.ran) {
    for (const std::string& line : report.lines)
      std::printf("%s\n", tools::TerminalText(line).c_str());
  } else if (report.files.empty()) {
    std::printf("No files to update.\n");
  } else {
    std::printf("%d of %zu files ticked for installing (%s).\n", ticked, report.files.size(),
                update::HumanSize(ticked_bytes, false).c_str());
  }
  std::fflush(stdout);
}

void Print(const Options& options, const Report& report) {
  if (options.json)
    PrintJson(report);
  else
    PrintText(report);
}

}  // namespace

void PrintJsonError(int exit_code, std::string_view error) {
  const char* meaning = exit_code == kExitUsage         ? "usage error"
                        : exit_code == kExitUnreachable ? "no mirror could be reached"
                                                        : "failed";
  tools::JsonDocument out;
  out["result"] = "error";
  out["exit_code"] = exit_code;
  out["meaning"] = meaning;
  out["error"] = std::string(error);
  PrintObject(out);
}

int Run(const Options& options, const std::atomic<bool>& interrupted) {
  update::EngineConfig config;
  config.app_dir = options.app_dir;
  // Our own path, never the window updater's: its file in the folder is then replaced like any
  // other file instead of waiting for a restart script that only the window would start.
  config.exe_path = platform::ExecutablePath();
  config.server = update::ReadServerSettings(config.app_dir);

  CliPresenter presenter(options.json           ? CliPresenter::Progress::kNone
                         : options.progress_bar ? CliPresenter::Progress::kBar
                                                : CliPresenter::Progress::kLines);
  update::Engine engine(presenter, std::move(config));
  engine.SetSettings(std::make_unique<update::Settings>(options.app_dir));
  // Ctrl-C also ends a transfer that has no progress event to notice it on (a server that
  // never answers the HEAD): the engine is cancelled as a click would.
  std::jthread watch([&engine, &interrupted](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (interrupted) return engine.Cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // A run killed while it replaced files is finished before anything is looked at.
  engine.FinishInterruptedCommit();
  const std::string remembered = engine.settings().ReadString("PName", "");
  Report report;
  report.project = options.project.value_or(remembered);
  if (report.project.empty())
    throw tools::UsageError(
        "no project to check: give --project NAME, or pick a version in the updater's window "
        "once so that it is remembered");
  // No mirror race: a single check fails over to the next mirror by itself, and the race would
  // fetch the manifest once more and leave its probes running when we exit.
  engine.SetSelectedVersion(report.project);

  using Outcome = update::CheckEnded::Outcome;
  try {
    engine.CheckUpdate();
  } catch (const update::ManifestError&) {
    // No mirror sent a manifest, only bodies that are not XML (a maintenance page, a body cut
    // short): for a script that is a mirror it could not use, like an HTML page or a refused
    // connection, not a failure of this machine.
  }
  if (!presenter.check()) throw std::runtime_error("the update check did not run");
  const update::CheckEnded& check = *presenter.check();
  report.mirror = check.mirror;
  const bool unreachable = check.outcome == Outcome::kUnreachable ||
                           (check.outcome == Outcome::kFailed &&
                            check.failure.code == update::Failure::Code::kDamagedManifest);
  report.reached = !unreachable;
  if (interrupted || check.outcome == Outcome::kCancelled) {
    // Cancelled during the check: nothing was listed, so a listing would say "no files".
    report.result = Result::kCanceled;
    if (options.json)
      PrintJson(report);
    else
      std::printf("%s\n", update::Text(update::TextId::kUpdateCanceled, false));
    return kExitFailed;
  }
  if (unreachable) {
    report.error = "no mirror could be reached: " + check.failure.detail;
    std::fprintf(stderr, "autoupdater-cli: %s\n", tools::TerminalText(report.error).c_str());
    report.result = Result::kUnreachable;
    if (options.json) PrintJson(report);
    return kExitUnreachable;
  }
  if (check.outcome == Outcome::kNoVersion) {
    // The engine, like the window, forgets a version the manifest no longer has; a name given
    // for this one call (a typo, say) must not make it forget the remembered one.
    if (options.project) engine.settings().WriteString("PName", remembered);
    std::string offered;
    for (const std::string& name : presenter.projects())
      offered += (offered.empty() ? "" : ", ") + name;
    throw tools::UsageError("project " + tools::TerminalText(report.project) +
                            " is not in the manifest; it has: " +
                            tools::TerminalText(offered.empty() ? "(none)" : offered));
  }
  report.files = presenter.files();
  if (check.news) report.news = NewsLines(*check.news);
  const bool waiting = check.outcome == Outcome::kUpdates || check.outcome == Outcome::kNews;

  if (options.command != Command::kInstall) {
    report.result = waiting ? Result::kUpdates : Result::kNothing;
    Print(options, report);
    return options.command == Command::kCheck && waiting ? kExitWaiting : kExitOk;
  }

  if (!check.install_pending) {
    report.result = Result::kNothing;
    Print(options, report);
    return kExitOk;
  }
  if (!options.json)
    std::printf("Installing %s of project %s from %s\n",
                update::HumanSize(check.ticked_bytes, false).c_str(),
                tools::TerminalText(report.project).c_str(),
                tools::TerminalText(report.mirror).c_str());
  std::fflush(stdout);
  engine.RunUpdate();
  if (!presenter.run()) throw std::runtime_error("the update run did not run");
  const update::RunEnded& ran = *presenter.run();
  report.ran = true;
  report.files = presenter.files();
  report.lines = update::RunEndedLines(ran, false);
  using RunOutcome = update::RunEnded::Outcome;
  report.result = ran.outcome == RunOutcome::kInstalled   ? Result::kInstalled
                  : ran.outcome == RunOutcome::kCancelled ? Result::kCanceled
                                                          : Result::kErrors;
  Print(options, report);
  if (ran.restart_pending)
    std::fprintf(stderr,
                 "autoupdater-cli: its own new copy is put in place once this run has ended\n");
  return report.result == Result::kInstalled ? kExitOk : kExitFailed;
}

}  // namespace cli
