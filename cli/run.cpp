#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "cli/terminal_view.h"
#include "platform/platform.h"
#include "tools/common/common.h"
#include "update/update.h"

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
  std::vector<update::FileRow> files;  // status: the run's last text for the row
  std::optional<std::string> news;     // lines separated by "\n"
  std::vector<std::string> lines;      // what the engine appended during a run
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

void PrintJson(const Report& report) {
  std::string out = "{\"project\":" + tools::JsonString(report.project);
  out += ",\"mirror\":" + tools::JsonString(report.mirror);
  out += ",\"reached\":";
  out += report.reached ? "true" : "false";
  out += ",\"files\":[";
  for (std::size_t i = 0; i < report.files.size(); ++i) {
    const update::FileRow& file = report.files[i];
    if (i > 0) out += ',';
    out += "{\"name\":" + tools::JsonString(file.caption);
    out += ",\"size\":" + std::to_string(file.size);
    // The size is what the run fetches: a patch's when the file comes as one.
    out += ",\"patch\":";
    out += file.patch ? "true" : "false";
    out += ",\"description\":" + tools::JsonString(file.description);
    out += ",\"ticked\":";
    out += file.checked ? "true" : "false";
    out += ",\"status\":" + tools::JsonString(file.status);
    out += ",\"problem\":" + tools::JsonString(file.problem) + "}";
  }
  out += "],\"news\":";
  out += report.news ? tools::JsonString(*report.news) : std::string("null");
  if (report.ran) {
    out += ",\"messages\":[";
    for (std::size_t i = 0; i < report.lines.size(); ++i) {
      if (i > 0) out += ',';
      out += tools::JsonString(report.lines[i]);
    }
    out += ']';
  }
  out += ",\"result\":" + tools::JsonString(ResultName(report.result));
  if (!report.error.empty()) out += ",\"error\":" + tools::JsonString(report.error);
  out += "}\n";
  std::fputs(out.c_str(), stdout);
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
  for (const update::FileRow& file : report.files) {
    name_width = std::max(name_width, tools::TerminalText(ShownName(file)).size());
    size_width = std::max(size_width, SizeText(file).size());
    status_width = std::max(status_width, tools::TerminalText(file.status).size());
  }
  std::int64_t ticked_bytes = 0;
  int ticked = 0;
  for (const update::FileRow& file : report.files) {
    std::string line = file.checked ? "  [x] " : "  [ ] ";
    std::string name = tools::TerminalText(ShownName(file));
    name.resize(std::max(name.size(), name_width), ' ');
    std::string size = SizeText(file);
    size.insert(0, size_width - size.size(), ' ');
    line += name + "  " + size;
    if (report.ran) {
      // A row the run never reached: unticked, or after a cancel or an error that ended it.
      std::string status = file.status.empty() ? "-" : tools::TerminalText(file.status);
      status.resize(std::max(status.size(), std::max<std::size_t>(status_width, 1)), ' ');
      line += "  " + status;
    }
    if (!file.description.empty()) line += "  " + tools::TerminalText(file.description);
    std::printf("%s\n", line.c_str());
    if (!file.problem.empty()) std::printf("      %s\n", tools::TerminalText(file.problem).c_str());
    if (file.checked) {
      ++ticked;
      ticked_bytes += file.full_size;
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
  const std::string out = "{\"result\":\"error\",\"exit_code\":" + std::to_string(exit_code) +
                          ",\"meaning\":" + tools::JsonString(meaning) +
                          ",\"error\":" + tools::JsonString(error) + "}\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

int Run(const Options& options, const std::atomic<bool>& interrupted) {
  update::EngineConfig config;
  config.app_dir = options.app_dir;
  // Our own path, never the window updater's: its file in the folder is then replaced like any
  // other file instead of waiting for a restart script that only the window would start.
  config.exe_path = platform::ExecutablePath();
  config.server = update::ReadServerSettings(config.app_dir);

  const TerminalView::Progress progress = options.json           ? TerminalView::Progress::kNone
                                          : options.progress_bar ? TerminalView::Progress::kBar
                                                                 : TerminalView::Progress::kLines;
  TerminalView view(progress, interrupted);
  update::Engine engine(view, std::move(config));
  engine.SetSettings(std::make_unique<update::Settings>(options.app_dir));
  view.SetCancel([&engine] { engine.Cancel(); });
  // Ctrl-C also ends a transfer that has no progress event to notice it on (a server that
  // never answers the HEAD): the engine's stop flag is asked there too.
  std::jthread watch([&engine, &interrupted](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (interrupted) return engine.RequestCancel();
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

  bool waiting = false;
  try {
    waiting = engine.CheckUpdate();
  } catch (const update::ManifestError&) {
    // No mirror sent a manifest, only bodies that are not XML (a maintenance page, a body cut
    // short): for a script that is a mirror it could not use, like an HTML page or a refused
    // connection, not a failure of this machine. The last mirror's reason is kept.
  }
  report.mirror = engine.BaseUrl();
  report.reached = engine.ManifestReached();
  if (interrupted) {
    // Cancelled during the check: nothing was listed, so a listing would say "no files".
    report.result = Result::kCanceled;
    if (options.json)
      PrintJson(report);
    else
      std::printf("%s\n", engine.T(update::TextId::kUpdateCanceled));
    return kExitFailed;
  }
  if (!report.reached) {
    report.error = "no mirror could be reached: " + engine.LastFetchError();
    std::fprintf(stderr, "autoupdater-cli: %s\n", tools::TerminalText(report.error).c_str());
    report.result = Result::kUnreachable;
    if (options.json) PrintJson(report);
    return kExitUnreachable;
  }
  if (!engine.selected_project()) {
    // The engine, like the window, forgets a version the manifest no longer has; a name given
    // for this one call (a typo, say) must not make it forget the remembered one.
    if (options.project) engine.settings().WriteString("PName", remembered);
    std::string offered;
    const auto& items = engine.version_items();
    for (std::size_t i = 1; i < items.size(); ++i) offered += (i > 1 ? ", " : "") + items[i];
    throw tools::UsageError("project " + tools::TerminalText(report.project) +
                            " is not in the manifest; it has: " +
                            tools::TerminalText(offered.empty() ? "(none)" : offered));
  }
  report.files = engine.rows();
  if (engine.selected_project()->news) report.news = NewsLines(*engine.selected_project()->news);

  if (options.command != Command::kInstall) {
    report.result = waiting ? Result::kUpdates : Result::kNothing;
    Print(options, report);
    return options.command == Command::kCheck && waiting ? kExitWaiting : kExitOk;
  }

  if (!engine.FNeedUpd()) {
    report.result = Result::kNothing;
    Print(options, report);
    return kExitOk;
  }
  if (!options.json)
    std::printf(
        "Installing %s of project %s from %s\n", update::HumanSize(engine.FAllSize(), false).c_str(),
        tools::TerminalText(report.project).c_str(), tools::TerminalText(report.mirror).c_str());
  std::fflush(stdout);
  view.BeginRun();
  try {
    engine.RunUpdate();
  } catch (...) {
    view.EndRun();
    throw;
  }
  view.EndRun();
  report.ran = true;
  for (std::size_t i = 0; i < report.files.size(); ++i) {
    report.files[i].status = view.Status(i);
    // The engine keeps its rows when the run had errors, with the reason for each.
    const auto& rows = engine.rows();
    if (i < rows.size() && rows[i].target == report.files[i].target)
      report.files[i].problem = rows[i].problem;
    // A patch that could not be used: the file came whole.
    if (i < view.Rows().size() && view.Rows()[i].target == report.files[i].target) {
      report.files[i].patch = view.Rows()[i].patch;
      report.files[i].full_size = view.Rows()[i].full_size;
      report.files[i].size = view.Rows()[i].size;
    }
  }
  report.lines = view.Lines();
  // The engine's own account: Cancel leaves FAborting set, an error leaves the update pending.
  report.result = engine.FAborting()  ? Result::kCanceled
                  : engine.FNeedUpd() ? Result::kErrors
                                    : Result::kInstalled;
  Print(options, report);
  if (view.TerminateRequested())
    std::fprintf(stderr,
                 "autoupdater-cli: its own new copy is put in place once this run has ended\n");
  return report.result == Result::kInstalled ? kExitOk : kExitFailed;
}

}  // namespace cli
