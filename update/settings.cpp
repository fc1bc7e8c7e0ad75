// Settings are UTF-8 text read and written as bytes; no wide-character interface is needed.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/platform.h"
#include "update/update.h"

#ifndef AUTOUPDATER_MIRROR0
#error "the build defines the built-in mirrors and the container password"
#endif

namespace update {
namespace {

// The settings file into `ini`; false when it cannot be read. Read through the platform's files
// rather than SimpleIni's LoadFile, whose narrow path is in the ANSI code page on Windows.
bool LoadIni(CSimpleIniA& ini, const std::string& path) {
  try {
    platform::FileStream file(path, platform::fmOpenRead | platform::fmShareDenyNone);
    std::string text;
    char buffer[16384];
    for (std::int64_t n; (n = file.Read(buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    return ini.LoadData(text) >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

constexpr char kSection[] = "UPDATER";
constexpr char kServerSection[] = "SERVER";

std::string SettingsFolder(const std::string& app_dir) { return app_dir + "Settings/"; }

constexpr char kStateSection[] = "STATE";
// The ticks, apart from the settings' own keys: a file named "PName" must not replace one.
constexpr char kTicksSection[] = "TICKS";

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

// The sections the program writes. [SERVER] is the user's (or the installer's) and is never
// written, so its values are always read as they stand.
constexpr const char* kWrittenSections[] = {kSection, kStateSection, kTicksSection};

// Which format the sections the program writes follow, in [STATE]. Files of earlier versions
// have no such key: their values are read exactly as they stand, and their ticks lie in
// [UPDATER] among the settings' own keys. Every save writes the current format.
constexpr char kFormatKey[] = "SettingsFormat";
constexpr char kFormat[] = "2";

// What earlier versions kept in [UPDATER] for themselves; every other key there was a tick.
// Fixed for good: only files of those versions are sorted by it.
constexpr const char* kOwnKeys[] = {"PName", "PNews", "AutoCheck", "FormW", "FormH"};

constexpr char kSerialKey[] = "ManifestSerial";

bool IsHexDigit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int HexValue(char c) noexcept {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// A value as it is written: a value ends at the line's end, so a project name or news with a
// line break would forge lines, even a [SERVER] section, for every later start. Control
// characters are written as %XX, and so is a "%" that is followed by two hex digits, which
// would otherwise read as an escape, and a space at either end, which the reader would trim;
// any other "%" stays as it is. A value without control characters, without such a "%" and
// without spaces at its ends is therefore written exactly as earlier versions wrote it, and
// they read it the same.
std::string EscapeValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto u = static_cast<unsigned char>(value[i]);
    const bool special = IsControlCharacter(value[i]) ||
                         (u == ' ' && (i == 0 || i + 1 == value.size())) ||
                         (u == '%' && i + 2 < value.size() && IsHexDigit(value[i + 1]) &&
                          IsHexDigit(value[i + 2]));
    if (special) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += value[i];
    }
  }
  return out;
}

// The inverse of EscapeValue: every "%" followed by two hex digits is that byte. Applied only
// to files in the current format; an earlier version's "50%25" stays "50%25".
std::string UnescapeValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) &&
        IsHexDigit(text[i + 2])) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> KeysOf(const CSimpleIniA& ini, const char* section) {
  CSimpleIniA::TNamesDepend keys;
  ini.GetAllKeys(section, keys);
  keys.sort(CSimpleIniA::Entry::LoadOrder());
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const auto& key : keys) names.emplace_back(key.pItem);
  return names;
}

// A file as read, made current in memory: values of the current format unescaped; an earlier
// version's ticks moved from [UPDATER] to [TICKS] (a tick already there is kept).
void TakeIn(CSimpleIniA& ini) {
  if (const char* format = ini.GetValue(kStateSection, kFormatKey, nullptr);
      format && std::string_view(format) == kFormat) {
    for (const char* section : kWrittenSections)
      for (const std::string& key : KeysOf(ini, section)) {
        const std::string value = ini.GetValue(section, key.c_str(), "");
        const std::string plain = UnescapeValue(value);
        if (plain != value) ini.SetValue(section, key.c_str(), plain.c_str());
      }
    return;
  }
  for (const std::string& key : KeysOf(ini, kSection)) {
    const bool own = std::any_of(std::begin(kOwnKeys), std::end(kOwnKeys), [&](const char* name) {
      return EqualsNoCase(key, name);
    });
    if (own) continue;
    if (!ini.GetValue(kTicksSection, key.c_str(), nullptr))
      ini.SetValue(kTicksSection, key.c_str(), ini.GetValue(kSection, key.c_str(), ""));
    ini.Delete(kSection, key.c_str());
  }
}

// The text of `ini` in the current format (its values are escaped in place); false when the
// library cannot write it.
bool WriteOut(CSimpleIniA& ini, std::string& text) {
  for (const char* section : kWrittenSections)
    for (const std::string& key : KeysOf(ini, section)) {
      const std::string value = ini.GetValue(section, key.c_str(), "");
      const std::string escaped = EscapeValue(value);
      if (escaped != value) ini.SetValue(section, key.c_str(), escaped.c_str());
    }
  ini.SetValue(kStateSection, kFormatKey, kFormat);
  text.clear();
  return ini.Save(text, true) >= 0;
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
  if (!LoadIni(ini, path)) return server;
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
  // The file as this process knows it: values unescaped, keys as written (escaped).
  CSimpleIniA ini{true};
  std::string folder;
  std::string path;
  int batch = 0;  // open batches
  // What this process changed since its last save, in order; no value: removed. A save writes
  // only these over what the file holds then, so that a window open for days does not put back
  // what the command line changed meanwhile, nor the other way round.
  struct Change {
    std::string section, key;
    std::optional<std::string> value;
  };
  std::vector<Change> changes;

  // Another process may be saving: every look at the file and every save holds the lock, and
  // a save that waits longer than this fails like a write the disk refuses.
  static constexpr int kLockWaitMs = 10'000;

  void Set(const char* section, std::string_view key, std::optional<std::string_view> value) {
    const std::string escaped = EscapeKey(key);
    if (value)
      ini.SetValue(section, escaped.c_str(), std::string(*value).c_str());
    else
      ini.Delete(section, escaped.c_str());
    changes.push_back({section, escaped,
                       value ? std::optional<std::string>(*value) : std::nullopt});
    if (batch == 0) Save();
  }

  std::runtime_error SaveError() const {
    return std::runtime_error("Cannot write the settings file \"" + path + "\".");
  }

  // The file's content made current, or false when it exists but cannot be read.
  bool ReadFile(CSimpleIniA& into) const {
    if (platform::FileExists(path) && !LoadIni(into, path)) return false;
    TakeIn(into);
    return true;
  }

  static std::int64_t SerialOf(const CSimpleIniA& from) {
    std::int64_t value = 0;
    const char* text = from.GetValue(kStateSection, kSerialKey, nullptr);
    return text && ParseDecimal(text, value) ? value : 0;
  }

  // The new content goes to a file beside the old one, which it replaces in one rename: a save
  // cut short by a crash or a full disk must not leave half a file, which would lose the
  // [SERVER] section (mirrors, container password, manifest key) with the user's choices. The
  // library's own file writer would also report such a failed write as success. A temporary
  // file left by a crash is deleted and made afresh by the next save. Changes that could not be
  // saved stay pending for the next save.
  void Save() {
    if (path.empty()) {
      changes.clear();
      return;
    }
    if (changes.empty()) return;
    std::optional<platform::FolderLock> lock;
    try {
      lock.emplace(folder, kLockWaitMs);
    } catch (const std::exception&) {
      throw SaveError();
    }
    CSimpleIniA file(true);
    if (!ReadFile(file)) throw SaveError();
    for (const Change& change : changes) {
      if (!change.value) {
        file.Delete(change.section.c_str(), change.key.c_str());
        continue;
      }
      std::string value = *change.value;
      // A release serial only ever rises: a replay refused by one process stays refused by
      // every other, whatever each of them saw last.
      if (change.section == kStateSection && EqualsNoCase(change.key, kSerialKey)) {
        std::int64_t mine = 0;
        if (!ParseDecimal(value.c_str(), mine) || mine < SerialOf(file))
          value = std::to_string(SerialOf(file));
      }
      file.SetValue(change.section.c_str(), change.key.c_str(), value.c_str());
    }
    std::string text;
    if (!WriteOut(file, text)) throw SaveError();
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
      throw SaveError();
    }
    if (!platform::ReplaceFile(temporary, path)) {
      platform::DeleteFile(temporary);
      throw SaveError();
    }
    changes.clear();
    // From now on this process also sees what the others saved.
    ini.Reset();
    if (ini.LoadData(text) >= 0) TakeIn(ini);
  }

  // The highest serial the file holds now, taken into memory when it is higher than what this
  // process knows; a file that cannot be read leaves memory as it is.
  void RefreshSerial() {
    if (path.empty()) return;
    try {
      const platform::FolderLock lock(folder, kLockWaitMs);
      CSimpleIniA file(true);
      if (!ReadFile(file)) return;
      const std::int64_t on_disk = SerialOf(file);
      if (on_disk > SerialOf(ini))
        ini.SetValue(kStateSection, kSerialKey, std::to_string(on_disk).c_str());
    } catch (const std::exception&) {
    }
  }
};

Settings::Settings(const std::string& app_dir) : impl_(std::make_unique<Impl>()) {
  const std::string folder = SettingsFolder(app_dir);
  if (!platform::DirectoryExists(folder) && !platform::CreateDir(folder))
    throw std::runtime_error("Unable to create directory " + folder);
  impl_->folder = folder;
  impl_->path = folder + "Settings.ini";
  // A whole file is always there to read (saves replace it by a rename): no lock needed.
  if (!impl_->ReadFile(impl_->ini))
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
  impl_->Set(kSection, key, value);
}

bool Settings::ReadTick(std::string_view key, bool default_value) const {
  const std::lock_guard lock(impl_->mutex);
  const char* text = impl_->ini.GetValue(kTicksSection, EscapeKey(key).c_str(), nullptr);
  std::int64_t value = 0;
  return text && ParseDecimal(text, value) ? value != 0 : default_value;
}

void Settings::WriteTick(std::string_view key, bool ticked) {
  const std::lock_guard lock(impl_->mutex);
  impl_->Set(kTicksSection, key, ticked ? "1" : "0");
}

void Settings::KeepOnlyTicks(const std::vector<std::string>& keys) {
  const std::lock_guard lock(impl_->mutex);
  // Looked up the way the file looks keys up, letter case ignored.
  CSimpleIniA keep(true);
  for (const std::string& key : keys) keep.SetValue(kTicksSection, EscapeKey(key).c_str(), "");
  std::vector<std::string> gone;
  for (const std::string& key : KeysOf(impl_->ini, kTicksSection))
    if (!keep.GetValue(kTicksSection, key.c_str(), nullptr)) gone.push_back(key);
  if (gone.empty()) return;
  for (const std::string& key : gone) {
    impl_->ini.Delete(kTicksSection, key.c_str());
    impl_->changes.push_back({kTicksSection, key, std::nullopt});
  }
  if (impl_->batch == 0) impl_->Save();
}

void Settings::BeginBatch() noexcept {
  const std::lock_guard lock(impl_->mutex);
  ++impl_->batch;
}

void Settings::EndBatch() {
  const std::lock_guard lock(impl_->mutex);
  if (impl_->batch > 0) --impl_->batch;
  if (impl_->batch == 0) impl_->Save();
}

std::int64_t Settings::ManifestSerial() const {
  const std::lock_guard lock(impl_->mutex);
  impl_->RefreshSerial();
  return Impl::SerialOf(impl_->ini);
}

std::string Settings::ReadState(std::string_view key) const {
  const std::lock_guard lock(impl_->mutex);
  const char* text = impl_->ini.GetValue(kStateSection, EscapeKey(key).c_str(), nullptr);
  return text ? std::string(text) : std::string();
}

void Settings::WriteState(std::string_view key, std::string_view value) {
  const std::lock_guard lock(impl_->mutex);
  impl_->Set(kStateSection, key, value);
}

void Settings::SetManifestSerial(std::int64_t serial) {
  const std::lock_guard lock(impl_->mutex);
  // Never below what this process knows; the save compares with the file once more.
  if (serial < Impl::SerialOf(impl_->ini)) return;
  WriteState(kSerialKey, std::to_string(serial));
}

}  // namespace update
