// Settings are UTF-8 text read and written as bytes; no wide-character interface is needed.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/platform.h"
#include "update/update.h"

#ifndef AUTOUPDATER_MIRROR0
#error "the build defines the built-in mirrors and the container password"
#endif

namespace update {
namespace {

constexpr char kSection[] = "UPDATER";
constexpr char kServerSection[] = "SERVER";

std::string SettingsFolder(const std::string& app_dir) { return app_dir + "Settings/"; }

constexpr char kStateSection[] = "STATE";

// A key as it is written: file names come from the manifest, and a line break, "=" or a leading
// "[", ";" or "#" would end the key, start a new line or section, or make a comment. Those
// characters are written as %XX; every other key is written as it is, so stored keys keep their
// meaning.
std::string EscapeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto u = static_cast<unsigned char>(key[i]);
    const bool special = IsControlCharacter(key[i]) || u == '=' ||
                         (i == 0 && (u == '[' || u == ';' || u == '#'));
    if (special) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += key[i];
    }
  }
  return out;
}

bool ParseDecimal(const char* text, std::int64_t& value) noexcept {
  std::string_view view(text);
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  if (view.empty()) return false;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  return error == std::errc{} && end == view.data() + view.size();
}

// A base URL ends in "/": files are named by appending to it, and ".../plain" + "updater.xml"
// would ask for ".../plainupdater.xml".
std::string BaseUrl(std::string url) {
  if (!url.empty() && url.back() != '/') url += '/';
  return url;
}

}  // namespace

ServerSettings BuiltInServerSettings() {
  ServerSettings server;
  server.mirrors = {BaseUrl(AUTOUPDATER_MIRROR0), BaseUrl(AUTOUPDATER_MIRROR1),
                    BaseUrl(AUTOUPDATER_MIRROR2)};
  server.container_password = AUTOUPDATER_CONTAINER_PASSWORD;
  server.manifest_public_key = AUTOUPDATER_MANIFEST_PUBLIC_KEY;
  return server;
}

ServerSettings ReadServerSettings(const std::string& app_dir) {
  ServerSettings server = BuiltInServerSettings();
  // Trust for HTTPS as the curl tool takes it from the environment; [SERVER] CAFile wins.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value && *value && server.ca_file.empty()) server.ca_file = value;
  }
  if (const char* value = std::getenv("SSL_CERT_DIR"); value && *value) server.ca_path = value;
  const std::string path = SettingsFolder(app_dir) + "Settings.ini";
  if (!platform::FileExists(path)) return server;
  CSimpleIniA ini(true);
  if (ini.LoadFile(path.c_str()) < 0) return server;
  const auto read = [&](const char* key, std::string& value) {
    if (const char* text = ini.GetValue(kServerSection, key, nullptr)) value = text;
  };
  read("Mirror0", server.mirrors[0]);
  read("Mirror1", server.mirrors[1]);
  read("Mirror2", server.mirrors[2]);
  for (std::string& mirror : server.mirrors) mirror = BaseUrl(std::move(mirror));
  read("ContainerPassword", server.container_password);
  read("LogFile", server.log_file);
  read("CAFile", server.ca_file);
  // Files named relative to the application folder travel with the program; the folder the
  // program happens to be started from has nothing to do with them.
  for (std::string* file : {&server.log_file, &server.ca_file})
    if (!file->empty() && file->front() != '/') *file = app_dir + *file;
  // A key may be added here, but a key built into the program is never replaced or removed:
  // whoever can write this file must not be able to switch signature checks off.
  if (server.manifest_public_key.empty()) read("ManifestPublicKey", server.manifest_public_key);
  return server;
}

struct Settings::Impl {
  // The window writes its size and Autocheck while the engine's thread writes ticks and news.
  std::recursive_mutex mutex;
  CSimpleIniA ini{true};
  std::string path;
  int batch = 0;       // open batches
  bool dirty = false;  // changed during a batch

  void Changed() {
    if (batch > 0)
      dirty = true;
    else
      Save();
  }

  // The new content goes to a file beside the old one, which it replaces in one rename: a save
  // cut short by a crash or a full disk must not leave half a file, which would lose the
  // [SERVER] section (mirrors, container password, manifest key) with the user's choices. The
  // library's own file writer would also report such a failed write as success. A temporary
  // file left by a crash is deleted and made afresh by the next save.
  void Save() {
    if (path.empty()) return;
    const auto fail = [this] {
      return std::runtime_error("Cannot write the settings file \"" + path + "\".");
    };
    std::string text;
    if (ini.Save(text, true) < 0) throw fail();
    const std::string temporary = path + ".tmp";
    try {
      // Made afresh with the settings file's own mode from the start: the file may hold
      // credentials in its mirror URLs, and a link planted under the temporary name must not
      // redirect the write.
      const int mode = platform::FileMode(path);
      platform::WriteNewFile(temporary, text, mode >= 0 ? static_cast<unsigned>(mode) : 0666u,
                             mode >= 0);
    } catch (const std::exception&) {
      platform::DeleteFile(temporary);
      throw fail();
    }
    if (!platform::ReplaceFile(temporary, path)) {
      platform::DeleteFile(temporary);
      throw fail();
    }
  }
};

Settings::Settings(const std::string& app_dir) : impl_(std::make_unique<Impl>()) {
  const std::string folder = SettingsFolder(app_dir);
  if (!platform::DirectoryExists(folder) && !platform::CreateDir(folder))
    throw std::runtime_error("Unable to create directory " + folder);
  impl_->path = folder + "Settings.ini";
  if (platform::FileExists(impl_->path) && impl_->ini.LoadFile(impl_->path.c_str()) < 0)
    throw std::runtime_error("Cannot read the settings file \"" + impl_->path + "\".");
}

Settings::Settings() : impl_(std::make_unique<Impl>()) {}

Settings::~Settings() = default;

bool Settings::InMemoryOnly() const noexcept { return impl_->path.empty(); }

const std::string& Settings::Path() const noexcept { return impl_->path; }

std::int64_t Settings::ReadInteger(std::string_view key, std::int64_t default_value) const {
  const std::lock_guard lock(impl_->mutex);
  const char* text = impl_->ini.GetValue(kSection, EscapeKey(key).c_str(), nullptr);
  std::int64_t value = 0;
  return text && ParseDecimal(text, value) ? value : default_value;
}

bool Settings::ReadBool(std::string_view key, bool default_value) const {
  return ReadInteger(key, default_value ? 1 : 0) != 0;
}

std::string Settings::ReadString(std::string_view key, std::string_view default_value) const {
  const std::lock_guard lock(impl_->mutex);
  const char* text = impl_->ini.GetValue(kSection, EscapeKey(key).c_str(), nullptr);
  return text ? std::string(text) : std::string(default_value);
}

void Settings::WriteInteger(std::string_view key, std::int64_t value) {
  WriteString(key, std::to_string(value));
}

void Settings::WriteBool(std::string_view key, bool value) { WriteString(key, value ? "1" : "0"); }

void Settings::WriteString(std::string_view key, std::string_view value) {
  const std::lock_guard lock(impl_->mutex);
  impl_->ini.SetValue(kSection, EscapeKey(key).c_str(), std::string(value).c_str());
  impl_->Changed();
}

void Settings::BeginBatch() noexcept {
  const std::lock_guard lock(impl_->mutex);
  ++impl_->batch;
}

void Settings::EndBatch() {
  const std::lock_guard lock(impl_->mutex);
  if (impl_->batch > 0) --impl_->batch;
  if (impl_->batch == 0 && impl_->dirty) {
    impl_->dirty = false;
    impl_->Save();
  }
}

std::int64_t Settings::ManifestSerial() const {
  std::int64_t value = 0;
  return ParseDecimal(ReadState("ManifestSerial").c_str(), value) ? value : 0;
}

std::string Settings::ReadState(std::string_view key) const {
  const std::lock_guard lock(impl_->mutex);
  const char* text = impl_->ini.GetValue(kStateSection, EscapeKey(key).c_str(), nullptr);
  return text ? std::string(text) : std::string();
}

void Settings::WriteState(std::string_view key, std::string_view value) {
  const std::lock_guard lock(impl_->mutex);
  impl_->ini.SetValue(kStateSection, EscapeKey(key).c_str(), std::string(value).c_str());
  impl_->Changed();
}

void Settings::SetManifestSerial(std::int64_t serial) {
  WriteState("ManifestSerial", std::to_string(serial));
}

}  // namespace update
