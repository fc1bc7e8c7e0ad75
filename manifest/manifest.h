// manifest/manifest.h: updater.xml, the one home of its format: the names of its elements and
// attributes, reading it into projects and file entries, where an entry may write, and when a
// local file is outdated. manifest/writer.h writes it (the publisher). docs/manifest-format.md
// describes the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>


namespace manifest {

// Boolean text of the manifest: a number is true unless it is 0; otherwise "True"/"False" in
// any letter case; anything else (empty text included) is false.
bool ParseBoolText(std::string_view text) noexcept;
// A signed decimal integer of up to 64 bits; 0 for anything else (empty text included).
std::int64_t ParseInt64Text(std::string_view text) noexcept;
// Leading and trailing white space removed.
std::string Trim(std::string_view text);
// Equal when letter case (of ASCII letters) is ignored: Boolean words, hex digests.
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;
// Every tab replaced by CR LF, as news are shown.
std::string NewsForDisplay(std::string_view news);
// Replaces the first "{AppDir}" of `save_name` by `app_dir` without its trailing separator and,
// on POSIX, every "\" by "/".
std::string TargetPath(std::string_view save_name, std::string_view app_dir);
// True for the characters that would end a line or start an escape sequence in the settings
// file, the transfer log or a terminal: bytes below 0x20 and 0x7F.
constexpr bool IsControlCharacter(char c) noexcept {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}
bool HasControlCharacters(std::string_view text) noexcept;

// Where a file entry may write or delete. `path` is the target with "{AppDir}" replaced and
// "." and ".." resolved; `relative` is its part below the application folder ("" when the
// target lies outside it). `refused` says why an entry must be passed over, "" when it may be
// used: a name with control characters (never allowed: they would forge lines in the settings
// file and the log), an empty file name, on Windows a device or stream name (NUL, COM1,
// "file:stream") below the application folder, or, unless the manifest's signature was verified
// (the publisher's own word), a target that is not beneath the application folder.
struct ConfinedTarget {
  std::string path;
  std::string relative;
  std::string refused;
};
ConfinedTarget ConfineTarget(std::string_view save_name, std::string_view app_dir,
                             bool signed_manifest);
// The part after the last path separator.
std::string FileNamePart(std::string_view path);
// The rule of the check, the run and the publisher's status: a local file is up to date when
// its fingerprint (CRC-32 of its content, 0 for a missing or empty file), widened with its sign,
// equals the entry's Hash.
constexpr bool FingerprintMatches(std::int32_t fingerprint, std::int64_t hash) noexcept {
  return static_cast<std::int64_t>(fingerprint) == hash;
}

// A binary patch a file entry offers: it turns the version of the file whose fingerprint is
// BaseHash into the entry's file. Updaters that know nothing of patches never see it (it is a
// child of the file entry, not of the project) and take the full file.
struct PatchEntry {
  std::int64_t BaseHash = 0;  // fingerprint of the version it applies to, as Hash
  std::string BaseSHA256;     // hex SHA-256 of that version in a signed manifest; "" when absent
  std::string UrlName;        // the patch's place relative to the mirror's base URL
  std::int64_t Size = 0;      // bytes served
  std::string UrlSHA256;      // hex SHA-256 of the bytes served; "" when absent
};

// One file entry of a project, its attributes read and converted (missing = default).
struct FileEntry {
  std::string element_name;
  std::string SaveName;  // as written; entries without it are never returned
  std::string UrlName;
  std::int64_t Hash = 0;
  std::int64_t Size = 0;
  std::string Info;
  bool AutoDel = false;
  bool Encrypted = false;
  std::string SHA256;  // hex digest of the plain file in a signed manifest; "" when absent
  // Hex SHA-256 of the bytes served at UrlName (the container as it lies on the mirror) in a
  // signed manifest; "" when absent. Checked as the body arrives, before anything is unpacked.
  std::string UrlSHA256;
  // The patches offered for this file, in document order; only entries without AutoDel have
  // them, and only those with a BaseHash other than Hash and with a UrlName and a Size.
  std::vector<PatchEntry> patches;
};

// The rule of the check, the run and the publisher's status for patches: the first patch of
// `entry` whose BaseHash is the local file's fingerprint, or nullptr (none offered, none for
// this version; never for a missing or empty file, which has no version to patch).
inline const PatchEntry* PatchForVersion(const FileEntry& entry,
                                         std::int32_t local_fingerprint) noexcept {
  if (local_fingerprint == 0) return nullptr;
  for (const PatchEntry& patch : entry.patches)
    if (FingerprintMatches(local_fingerprint, patch.BaseHash)) return &patch;
  return nullptr;
}

// The names of updater.xml, spelled here once for its reader, its writer and the tests.
inline constexpr char kElemProjects[] = "PROJECTS";    // the root element
inline constexpr char kElemName[] = "PName";           // a project's name, in Value
inline constexpr char kElemNews[] = "PNews";           // a project's news, in Value
inline constexpr char kElemFile[] = "FILE";            // written file entries; read: any name
inline constexpr char kAttrValue[] = "Value";          // PName and PNews
inline constexpr char kAttrSaveName[] = "SaveName";    // FILE: target path ({AppDir}\...)
inline constexpr char kAttrUrlName[] = "UrlName";      // FILE: path below the mirror's URL
inline constexpr char kAttrHash[] = "Hash";            // FILE: CRC-32 of the plain file, signed
inline constexpr char kAttrSize[] = "Size";            // FILE: bytes served
inline constexpr char kAttrInfo[] = "Info";            // FILE: description shown in the list
inline constexpr char kAttrAutoDel[] = "AutoDel";      // FILE: delete the target instead
inline constexpr char kAttrEncrypted[] = "Encrypted";  // FILE: served as a container
inline constexpr char kAttrSHA256[] = "SHA256";        // FILE: digest of the plain file
inline constexpr char kAttrSerial[] = "Serial";        // PROJECTS: release serial, decimal
inline constexpr char kAttrExpires[] = "Expires";      // PROJECTS: "YYYY-MM-DDTHH:MM:SSZ" (UTC)
inline constexpr char kAttrUrlSHA256[] = "UrlSHA256";  // FILE, PATCH: digest of served bytes
inline constexpr char kElemPatch[] = "PATCH";          // FILE child: a patch to this file
inline constexpr char kAttrBaseHash[] = "BaseHash";    // PATCH: fingerprint of its base
inline constexpr char kAttrBaseSHA256[] = "BaseSHA256";  // PATCH: digest of its base

// "YYYY-MM-DDTHH:MM:SSZ" for a time in seconds since 1970 (UTC), and back; nullopt for text in
// any other form or a date that does not exist.
std::string FormatUtcTime(std::int64_t unix_seconds);
std::optional<std::int64_t> ParseUtcTime(std::string_view text);

struct Project;

// A parsed manifest: the projects and attributes read from the document,
// which is not kept.
class Manifest {
 public:
  // Decodes `body` as UTF-8 (invalid sequences become U+FFFD) and parses it. Throws
  // ManifestError with the parser's own description when the text is not well-formed XML, and
  // ManifestTooLarge when a project lists more entries than kMaxProjectFiles.
  explicit Manifest(std::string_view body);
  ~Manifest();
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // False for an empty document or one without a top-level PROJECTS element.
  bool HasProjects() const noexcept;
  // Every project with a usable PName (not empty, no control characters), in document order,
  // duplicates included.
  const std::vector<Project>& Projects() const noexcept;
  // The last project whose name equals `name` exactly, or nullptr.
  const Project* Find(std::string_view name) const noexcept;
  // The release serial and the expiry time (seconds since 1970, UTC) that a signed manifest
  // carries as attributes of PROJECTS; nullopt when absent or not in their form.
  std::optional<std::int64_t> Serial() const noexcept;
  std::optional<std::int64_t> Expires() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Project {
  std::string name;                  // trimmed PName Value, never empty, no control characters
  // Trimmed PNews Value, tabs kept and line breaks (CR LF, CR, LF) turned into tabs, the
  // manifest's line break in news; nullopt without PNews.
  std::optional<std::string> news;
  std::vector<FileEntry> files;      // entries with a SaveName, in document order
};

class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most file entries (with a SaveName) one project may list. Real releases list a few
// thousand; every entry costs a local hash, a settings key and a row, so a manifest of millions
// of tiny entries would hold a check for minutes and fill the settings file.
inline constexpr std::size_t kMaxProjectFiles = 100'000;
// Raised for a well-formed manifest in which a project lists more than kMaxProjectFiles
// entries; the text names the project and the bound.
class ManifestTooLarge : public ManifestError {
 public:
  using ManifestError::ManifestError;
};

}  // namespace manifest
