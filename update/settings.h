// update/settings.h: the settings file: [SERVER], which the program only reads, and the values it
// keeps.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// Section "SERVER" of the settings file, which the program reads but never writes: where the
// updates come from and how they are opened. Each value falls back to the built-in default
// (CMake cache variables).
struct ServerSettings {
  std::array<std::string, 3> mirrors;  // base URLs, each ending in "/"
  std::string container_password;
  // Transfer log ([SERVER] LogFile, relative to the application folder); empty: none.
  std::string log_file;
  // base64 Ed25519 key that manifests must be signed with; empty: manifests are taken unsigned.
  std::string manifest_public_key;
  // Certificates HTTPS trusts besides none other: a PEM bundle ([SERVER] CAFile, relative to the
  // application folder, else CURL_CA_BUNDLE or SSL_CERT_FILE) and a folder (SSL_CERT_DIR);
  // empty: the system's. Certificate checks are never switched off.
  std::string ca_file;
  std::string ca_path;
};
ServerSettings BuiltInServerSettings();
// Reads [SERVER] of `app_dir` + "Settings/Settings.ini" without creating anything; a missing
// file or key gives the built-in value.
ServerSettings ReadServerSettings(const std::string& app_dir);

// Safe to use from several threads: the window and the engine's worker both write it.
//
// Several processes may hold the file of one folder at once (a window open for days,
// autoupdater-cli, the silent check). Each save takes a lock on the Settings folder, reads the
// file as it is then, writes over it only the keys this object changed since its last save and
// takes in what the others saved; so none of them puts back what another changed. Values the
// program writes are kept on one line whatever they hold (control characters are escaped);
// files of earlier versions read the same as they did.
class Settings {
 public:
  // Creates `app_dir` + "Settings/" when missing (one level) and loads the file if it exists.
  // Throws std::runtime_error("Unable to create directory ...") when the folder cannot be made.
  explicit Settings(const std::string& app_dir);
  // Settings in memory only, starting empty.
  Settings();
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  bool InMemoryOnly() const noexcept;
  const std::string& Path() const noexcept;

  // Section "UPDATER": the program's own values (PName, PNews, AutoCheck, FormW, FormH). A value
  // that is not a number reads as the default.
  std::int64_t ReadInteger(std::string_view key, std::int64_t default_value) const;
  bool ReadBool(std::string_view key, bool default_value) const;
  std::string ReadString(std::string_view key, std::string_view default_value) const;
  // Throws std::runtime_error when the file cannot be written; the change stays in memory and
  // is saved with the next save that works. Characters that would end a key or a line in the
  // file are written escaped, in keys and in values alike, and read back as they were.
  void WriteInteger(std::string_view key, std::int64_t value);
  void WriteBool(std::string_view key, bool value);
  void WriteString(std::string_view key, std::string_view value);

  // Section "TICKS": whether the user wants a file updated, by its path below the application
  // folder (keys are file names from the manifest, kept apart from the program's own values so
  // that a file named "PName" cannot replace one). A value that is not a number reads as the
  // default. Writing throws like WriteString.
  bool ReadTick(std::string_view key, bool default_value) const;
  void WriteTick(std::string_view key, bool ticked);
  // Drops every tick whose key is not among `keys` (letter case ignored, as keys are), so that
  // ticks of files no release names any more do not pile up. Throws like WriteString.
  void KeepOnlyTicks(const std::vector<std::string>& keys);

  // While a batch is open, writes change the settings in memory only; the file is written once
  // when the outermost batch ends (a check sets one value per listed file, and thousands of
  // saves would freeze the window). Throws like a write when that save fails.
  void BeginBatch() noexcept;
  void EndBatch();

  // The highest release serial of a signed manifest accepted so far (0: none), kept in a
  // section of its own so that no file name can collide with it. Read afresh from the file, as
  // another process may have accepted a higher one. It never goes down: setting a lower serial
  // than this process or the file knows keeps the higher one.
  std::int64_t ManifestSerial() const;
  void SetManifestSerial(std::int64_t serial);
  // Other values of that section ("" when missing).
  std::string ReadState(std::string_view key) const;
  void WriteState(std::string_view key, std::string_view value);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace update
