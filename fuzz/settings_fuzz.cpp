// The settings reader on any Settings/Settings.ini: the file is the user's to edit, and the
// updater reads it at every start.
//
// Input: the file's bytes, up to the first zero byte. After that byte, if present: the text of a
// manifest's news (any bytes; written into the manifest as character references where XML
// needs them). The news go the way the engine takes them between two checks: read by the
// manifest reader, written under "PNews", read back through a new Settings object.
//
// Besides the sanitizers' checks: the built-in key can never be removed by the file, reading is
// repeatable, and news written are the news read back (otherwise every check would announce
// them as new).
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "update/update.h"

namespace {

// Names the updater reads from [UPDATER], and one it never writes.
constexpr const char* kKeys[] = {"PName", "PNews", "AutoCheck", "FormW", "viewer.exe", "missing"};

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  fuzz::Check(static_cast<bool>(file), "cannot write the settings file");
}

// `text` as the news of a one-project manifest, as the manifest reader hands them to the engine.
std::optional<std::string> NewsThroughManifest(std::string_view text) {
  std::string value;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '&' || c == '<' || c == '"')
      value += "&#" + std::to_string(byte) + ";";
    else
      value += c;
  }
  try {
    const update::Manifest manifest("<PROJECTS><P><PName Value=\"V\"/><PNews Value=\"" + value +
                                    "\"/></P></PROJECTS>");
    const update::Project* project = manifest.Find("V");
    fuzz::Check(project != nullptr && project->news.has_value(), "the news were not read");
    return project->news;
  } catch (const update::ManifestError&) {
    return std::nullopt;  // a reference the parser refuses
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& app_dir = fuzz::TempFolder("settings");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = text.find('\0');
  const std::string_view file = text.substr(0, zero);
  static const bool folder_made = [&] {
    std::filesystem::create_directories(app_dir + "Settings");
    return true;
  }();
  (void)folder_made;
  const std::string path = app_dir + "Settings/Settings.ini";
  WriteFile(path, file);

  const update::ServerSettings built_in = update::BuiltInServerSettings();
  const update::ServerSettings server = update::ReadServerSettings(app_dir);
  if (!built_in.manifest_public_key.empty())
    fuzz::Check(server.manifest_public_key == built_in.manifest_public_key,
                "the settings file replaced the built-in manifest key");

  std::unique_ptr<update::Settings> settings;
  try {
    settings = std::make_unique<update::Settings>(app_dir);
  } catch (const std::runtime_error&) {
    return 0;  // an unreadable file is reported to the user
  }
  for (const char* key : kKeys) {
    const std::string value = settings->ReadString(key, "default");
    fuzz::Check(settings->ReadString(key, "default") == value, "a second read differs");
    (void)settings->ReadInteger(key, -1);
    (void)settings->ReadBool(key, true);
    (void)settings->ReadTick(key, true);
  }

  if (zero == std::string_view::npos) return 0;
  const std::optional<std::string> news = NewsThroughManifest(text.substr(zero + 1));
  if (!news) return 0;
  settings->WriteString("PNews", *news);
  const update::Settings again(app_dir);
  fuzz::Check(again.ReadString("PNews", "") == *news,
              "news written to the settings file read back differently");
  return 0;
}
