#include "app/silent_check.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "app/texts.h"
#include "platform/platform.h"
#include "update/settings.h"

namespace app {
namespace {

// The silent check shows nothing while it runs; the exit code and stderr are its answer.
class Unseen : public update::EventSink {
 public:
  void Publish(const update::Event&) override {}
};

}  // namespace

std::optional<int> AnswerUsage(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  const std::string_view argument = argv[1];
  if (argument == "--help" || argument == "-h") {
    std::printf(
        "Usage: autoupdater [ANY ARGUMENT]\n"
        "Without arguments: the updater's window in the notification area, one per user.\n"
        "With any other argument: one silent check of the update mirrors, no window; the exit\n"
        "code is 1 when updates or news wait, 0 when there is nothing new (or no mirror could\n"
        "answer; the reason goes to stderr).\n"
        "  -h, --help     this text\n"
        "  --version      the updater's version\n");
    return 0;
  }
  if (argument == "--version") {
    std::printf("%s\n", update::UserAgent().c_str());
    return 0;
  }
  return std::nullopt;
}

int SilentCheck(update::EngineConfig config) {
  config.check_only = true;
  const std::string folder = config.app_dir;
  Unseen unseen;
  try {
    update::Engine engine(unseen, std::move(config));
    engine.SetSettings(std::make_unique<update::Settings>(folder));
    if (!platform::CanWriteIn(folder)) {
      std::fprintf(stderr, "%s\n", Fill(Text(AppTextId::kFolderNotWritable, false), folder).c_str());
    }
    // Only what a check needs: a silent check deletes nothing and finishes no interrupted
    // commit, since the window or a restart script may be working in the folder right now.
    engine.SelectMirror();
    engine.RestoreVersion();
    int exit_code = 0;
    try {
      exit_code = engine.CheckUpdate() ? 1 : 0;
    } catch (const update::ManifestError&) {
      // Only bodies that are not XML on every mirror (a maintenance page): the caller learns
      // "nothing new", whoever reads its log learns why (below).
    }
    if (!engine.ManifestReached())
      std::fprintf(stderr, "%s: %s\n", update::Text(update::TextId::kServerUnreachable, false),
                   engine.ManifestFailure().c_str());
    return exit_code;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "Unknown error\n");
  }
  return 1;
}

}  // namespace app
