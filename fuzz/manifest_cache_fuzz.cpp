// The kept copy of the last manifest: Settings/updater.xml.kept and updater.xml.sig.kept with
// the validators the settings file holds for them (ManifestUrl, ManifestETag,
// ManifestLastModified), as an earlier check, a damaged disk or another hand left them. The
// engine's own CheckUpdate asks the mirror with those validators; the mirror (the fake fetcher,
// from memory) answers 304 when they name its manifest, and the kept copy is then read instead
// of a body. The mirror's manifest is always sound, and signed in the signed mode.
//
// Input: one control byte, two bytes (little-endian) of the kept copy's length, the kept copy,
// two bytes of the kept signature's length, the signature, then the ETag the settings file
// keeps. Control bits:
//   1  signed mode: the engine has the mirror's public key
//   2  the kept validators are the mirror's (so it answers 304), else the input's ETag
//   4  no kept signature file           8  ManifestUrl names another mirror
//   16 the kept Last-Modified is the mirror's (304 by date)
//   32 the kept signature is the mirror's own (the input's is not used)
//
// Checked: the check ends without an exception, selects the project and shows the rows the
// engine lists; in the signed mode only a kept copy that is the mirror's own manifest (and so
// signed) can stand for it: the rows are the mirror's, and the copy kept afterwards is the
// mirror's manifest; in either mode the copy kept afterwards is the one it had or the mirror's,
// and nothing outside Settings/ is written.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tests/support/fake_fetcher.h"
#include "tests/support/null_sink.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;

constexpr char kMirror[] = "http://mirror.invalid/";
using fuzz::kCacheEtag;
using fuzz::kCacheLastModified;
constexpr char kProject[] = "Viewer 1.x";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

class Rows : public update::EventSink {
 public:
  void Publish(const update::Event& event) override {
    if (std::holds_alternative<update::CheckBegan>(event)) captions.clear();
    if (const auto* ended = std::get_if<update::CheckEnded>(&event)) {
      captions.clear();
      for (const update::FileRow& row : ended->rows) captions.push_back(row.caption);
    }
  }
  std::vector<std::string> captions;
};

struct Mirror {
  std::shared_ptr<support::FakeFetcher> fetcher = std::make_shared<support::FakeFetcher>();
  update::SigningKey key = update::GenerateSigningKey();
  std::string manifest = fuzz::CacheMirrorManifest();
  std::string signature = update::SignManifest(manifest, key.private_base64);
  Mirror() {
    fetcher->Serve(std::string(kMirror) + "updater.xml", manifest);
    fetcher->Describe(std::string(kMirror) + "updater.xml", kCacheEtag, kCacheLastModified);
    fetcher->Serve(std::string(kMirror) + "updater.xml.sig", signature);
  }
};

// One check over the application folder with the settings file as it is on disk.
std::vector<std::string> Check(const Mirror& mirror, const std::string& app_dir, bool signed_mode,
                               Rows& view, bool& selected) {
  update::EngineConfig config;
  config.app_dir = app_dir;
  config.exe_path = app_dir + "autoupdater";
  config.fetcher = mirror.fetcher;
  config.server.mirrors = {kMirror, kMirror, kMirror};
  config.server.manifest_public_key = signed_mode ? mirror.key.public_base64 : std::string();
  update::Engine engine(view, std::move(config));
  engine.SetSettings(std::make_unique<update::Settings>(app_dir));
  engine.SetSelectedVersion(kProject);
  try {
    engine.CheckUpdate();
  } catch (const std::exception& e) {
    fuzz::Fail(std::string("the check threw: ") + e.what());
  }
  fuzz::Check(!engine.Busy(), "the check left Busy() set");
  selected = engine.selected_project() != nullptr;
  std::vector<std::string> rows;
  for (const update::FileRow& row : engine.rows()) rows.push_back(row.caption);
  fuzz::Check(rows == view.captions, "the engine and the window disagree on the rows");
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Mirror mirror;
  fuzz::Input input(data, size);
  const std::uint8_t control = input.Byte();
  const bool signed_mode = control & 1, mirror_etag = control & 2, no_signature = control & 4,
             other_url = control & 8, mirror_date = control & 16, mirror_signature = control & 32;
  const std::string kept(input.Take(input.U16()));
  std::string kept_signature(input.Take(input.U16()));
  if (mirror_signature) kept_signature = mirror.signature;
  const std::string etag(input.RestText());

  const std::string& app_dir = fuzz::TempFolder("cache");
  const std::string settings_dir = app_dir + "Settings/";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(app_dir, error)) fs::remove_all(entry.path());
  fs::create_directories(settings_dir);
  fs::permissions(settings_dir, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  Write(settings_dir + "updater.xml.kept", kept);
  if (!no_signature) Write(settings_dir + "updater.xml.sig.kept", kept_signature);
  {
    update::Settings settings(app_dir);
    settings.BeginBatch();  // one save, not three
    settings.WriteState("ManifestUrl", std::string(other_url ? "http://other.invalid/"
                                                             : kMirror) + "updater.xml");
    // A value that would forge lines is never kept by the engine; the settings file escapes
    // what it writes anyway.
    settings.WriteState("ManifestETag", mirror_etag ? std::string(kCacheEtag) : etag);
    settings.WriteState("ManifestLastModified", mirror_date ? kCacheLastModified : "");
    settings.EndBatch();
  }

  Rows view;
  bool selected = false;
  const std::vector<std::string> rows = Check(mirror, app_dir, signed_mode, view, selected);
  const std::string kept_after = ReadAll(settings_dir + "updater.xml.kept");
  fuzz::Check(kept_after == kept || kept_after == mirror.manifest || kept_after.empty(),
              "the kept copy became something else");
  if (signed_mode) {
    static const std::vector<std::string> mirror_rows = {"viewer", "help.txt", "base.dat"};
    fuzz::Check(selected && rows == mirror_rows, "a kept copy nobody signed was taken");
    fuzz::Check(kept_after == mirror.manifest, "the signed mode kept another copy");
  }
  for (const auto& entry : fs::directory_iterator(app_dir))
    fuzz::Check(entry.path().filename() == "Settings", "the check wrote beside Settings/");
  return 0;
}
