// The manifest reader and the update check on any updater.xml: the manifest comes from a
// mirror (here a fetcher serving it from memory), and every check parses it and compares the files it names with the
// application folder.
//
// Input: the manifest's bytes.
//
// Two steps per input, over one application folder made at start-up (a few files, a sub-folder,
// an empty file):
//   1. the door functions, as the check uses them, on every project: Manifest, Find,
//      NewsForDisplay, TargetPath, FileNamePart and IsUpToDate (the fingerprint of the local
//      file; only for targets inside the folder, so that no file of the machine is read);
//   2. the engine's own CheckUpdate on one project (picked by the input's length), with the
//      manifest served from memory through the engine's fetcher and settings in memory (help.txt unticked, as a user may),
//      whatever targets the project names: the check deletes nothing (AutoDel waits for the
//      update run) and reads only targets it confines to the folder, so no file of the machine
//      is touched. The folder is put back afterwards all the same.
// Every entry's confined target also has to lie beneath the folder or be refused.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tests/support/fake_fetcher.h"
#include "tests/support/null_sink.h"
#include "platform/platform.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;

// The application folder of fuzz::kAppFiles; put back after every check.
void PutBackAppFolder(const std::string& app_dir) {
  for (const auto& [name, content] : fuzz::kAppFiles) {
    const std::string path = app_dir + name;
    if (platform::FileExists(path)) continue;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
}

// True when `target` names the folder or something below it, by its text alone: the folder
// holds no links, so that is where the system would look too.
bool InsideFolder(const std::string& target, const std::string& app_dir) {
  const fs::path normal = fs::path(target).lexically_normal();
  const fs::path folder = fs::path(app_dir).lexically_normal().parent_path();
  const auto [end, rest] = std::mismatch(folder.begin(), folder.end(), normal.begin(),
                                         normal.end());
  return normal.is_absolute() && end == folder.end();
}

// A window that shows nothing but checks what it is asked to show.
class NoView : public update::EventSink {
 public:
  void Publish(const update::Event& event) override {
    if (const auto* ended = std::get_if<update::CheckEnded>(&event))
      rows = static_cast<int>(ended->rows.size());
    if (const auto* progress = std::get_if<update::FileProgress>(&event))
      fuzz::Check(progress->total >= 0 && progress->done >= 0 &&
                      progress->done <= progress->total,
                  "progress out of range");
  }

  int rows = 0;
};

// The mirror: the current input as updater.xml, from memory (no sockets, no round trip).
constexpr char kMirror[] = "http://mirror.invalid/";

// Step 1.
void CheckDoors(const update::Manifest& manifest, const std::string& app_dir) {
  for (const update::Project& project : manifest.Projects()) {
    fuzz::Check(!project.name.empty() && project.name == update::Trim(project.name),
                "a project name that is empty or not trimmed");
    const update::Project* found = manifest.Find(project.name);
    fuzz::Check(found != nullptr && found->name == project.name, "Find misses a project");
    if (project.news) {
      const std::string shown = update::NewsForDisplay(*project.news);
      fuzz::Check(shown.find('\t') == std::string::npos, "a tab left in the news shown");
    }
    for (const update::FileEntry& entry : project.files) {
      fuzz::Check(!entry.SaveName.empty(), "an entry without SaveName");
      fuzz::Check(entry.element_name.find("FILE") != std::string::npos,
                  "an entry that is no FILE element");
      const std::string target = update::TargetPath(entry.SaveName, app_dir);
      fuzz::Check(target.find('\\') == std::string::npos, "a backslash left in a target");
      const std::string name = update::FileNamePart(target);
      fuzz::Check(name.find('/') == std::string::npos, "a separator in a file name part");
      if (!InsideFolder(target, app_dir)) continue;
      try {
        (void)update::IsUpToDate(target, entry.Hash);
      } catch (const platform::EFOpenError&) {
        // Something in the folder that cannot be opened: the check reports it.
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& app_dir = fuzz::TempFolder("app");
  static const auto mirror = std::make_shared<support::FakeFetcher>();
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::optional<update::Manifest> manifest;
  try {
    manifest.emplace(text);
  } catch (const update::ManifestError&) {
    return 0;
  }
  PutBackAppFolder(app_dir);
  CheckDoors(*manifest, app_dir);

  const auto& projects = manifest->Projects();
  if (projects.empty() || text.empty()) return 0;
  const update::Project& chosen = projects[size % projects.size()];
  for (const update::FileEntry& entry : chosen.files) {
    const update::ConfinedTarget target = update::ConfineTarget(entry.SaveName, app_dir, false);
    fuzz::Check(!target.refused.empty() ||
                    (target.path == app_dir + target.relative && !target.relative.empty() &&
                     InsideFolder(target.path, app_dir)),
                "an unsigned target escaped the application folder");
  }

  mirror->Serve(std::string(kMirror) + "updater.xml", text);
  NoView view;
  update::EngineConfig config;
  config.app_dir = app_dir;
  config.exe_path = app_dir + "autoupdater";
  config.fetcher = mirror;
  config.server.mirrors = {kMirror, kMirror, kMirror};
  config.server.manifest_public_key.clear();
  update::Engine engine(view, std::move(config));
  // A user who unticked one file earlier: its row is listed but not checked.
  auto settings = std::make_unique<update::Settings>();
  settings->WriteTick("help.txt", false);
  engine.SetSettings(std::move(settings));
  engine.SetSelectedVersion(chosen.name);
  try {
    engine.CheckUpdate();
  } catch (const update::ManifestError&) {
    fuzz::Fail("the engine could not parse a manifest the reader took");
  } catch (const platform::EFOpenError&) {
  }
  fuzz::Check(!engine.Busy(), "the check left Busy() set");
  fuzz::Check(engine.selected_project() != nullptr &&
                  engine.selected_project()->name == chosen.name,
              "the check did not select the chosen project");
  fuzz::Check(static_cast<int>(engine.rows().size()) == view.rows,
              "the engine and the window disagree on the rows");
  PutBackAppFolder(app_dir);
  return 0;
}
