// update/update.h: what app/ and tools/ may call in update/.
//
// The update engine: local file checks, the manifest, the settings file, the one network
// operation, the mirror race, the update check, the update run, unpacking and the restart
// script. Nothing here uses Qt Widgets: the engine reaches the window through `View`, so every
// flow runs headless in tests with a recording view.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "update/texts.h"

namespace update {

// --- stopping long work ----------------------------------------------------------------------

// Thrown by long local work (hashing, unpacking) that a stop request cut short. Whoever asked
// for the stop already knows: a worker passes it over in silence.
class Cancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Asked between the chunks of long local work; true stops it with Cancelled. Empty: never.
using StopCheck = std::function<bool()>;

// --- local file checks ---------------------------------------------------------------------

// Fingerprint of a local file: the common CRC-32 of its whole contents, its bits read as a
// signed number. 0 for a missing file, a folder and an empty file alike. Reads files of any size
// to the end in one pass, allowing other processes to read and write meanwhile. A file that
// exists but cannot be opened raises platform::EFOpenError, whose message names the file;
// `stop` is asked between chunks (Cancelled).
std::int32_t GetFileHash(const std::string& path, const StopCheck& stop = {});

// True when the file cannot be replaced now: it is read-only, running, or held open by another
// process. False for a missing file. Never raises.
bool IsFileInUse(const std::string& path) noexcept;

// Deletes every entry of `folder` (which ends with a path separator) whose name ends in "."
// followed by `extension`, letter case included. Folders and files that cannot be deleted are
// passed over silently. Always returns true.
bool DeleteFilesByExt(const std::string& folder, const std::string& extension) noexcept;

// --- manifest ------------------------------------------------------------------------------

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
// file and the log), an empty file name, or, unless the manifest's signature was verified (the
// publisher's own word), a target that is not beneath the application folder.
struct ConfinedTarget {
  std::string path;
  std::string relative;
  std::string refused;
};
ConfinedTarget ConfineTarget(std::string_view save_name, std::string_view app_dir,
                             bool signed_manifest);
// The part after the last path separator.
std::string FileNamePart(std::string_view path);
// The comparison of the check and the run: the local file's fingerprint, widened with its sign,
// equals the manifest's Hash. Raises what GetFileHash raises.
bool IsUpToDate(const std::string& target, std::int64_t hash, const StopCheck& stop = {});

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
};

// Attribute names of updater.xml that more than one reader or writer spells.
inline constexpr char kAttrSerial[] = "Serial";        // PROJECTS: release serial, decimal
inline constexpr char kAttrExpires[] = "Expires";      // PROJECTS: "YYYY-MM-DDTHH:MM:SSZ" (UTC)
inline constexpr char kAttrUrlSHA256[] = "UrlSHA256";  // FILE: digest of the served bytes

// "YYYY-MM-DDTHH:MM:SSZ" for a time in seconds since 1970 (UTC), and back; nullopt for text in
// any other form or a date that does not exist.
std::string FormatUtcTime(std::int64_t unix_seconds);
std::optional<std::int64_t> ParseUtcTime(std::string_view text);

struct Project;

// A parsed manifest (the window's XML1). Owns the document; projects point into it, so they
// stay valid as long as this object lives.
class Manifest {
 public:
  // Decodes `body` as UTF-8 (invalid sequences become U+FFFD) and parses it. Throws
  // ManifestError with the parser's own description when the text is not well-formed XML.
  explicit Manifest(std::string_view body);
  ~Manifest();
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // False for an empty document or one without a top-level PROJECTS element.
  bool HasProjects() const noexcept;
  // Every project with a usable PName, in document order, duplicates included.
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
  std::string name;                  // trimmed PName Value, never empty
  // Trimmed PNews Value, tabs kept and line breaks (CR LF, CR, LF) turned into tabs, the
  // manifest's line break in news; nullopt without PNews.
  std::optional<std::string> news;
  std::vector<FileEntry> files;      // entries with a SaveName, in document order
};

class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- settings ------------------------------------------------------------------------------

// Section "SERVER" of the settings file, which the program reads but never writes: where the
// updates come from and how they are opened. Each value falls back to the built-in default
// (CMake cache variables).
struct ServerSettings {
  std::array<std::string, 3> mirrors;  // base URLs, each ending in "/"
  std::string container_password;
  std::string log_file;  // transfer log; empty: none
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

  // Section "UPDATER". A value that is not a number reads as the default.
  std::int64_t ReadInteger(std::string_view key, std::int64_t default_value) const;
  bool ReadBool(std::string_view key, bool default_value) const;
  std::string ReadString(std::string_view key, std::string_view default_value) const;
  // Throws std::runtime_error when the file cannot be written. Keys are file names from the
  // manifest: characters that would end a key or a line in the file are written escaped.
  void WriteInteger(std::string_view key, std::int64_t value);
  void WriteBool(std::string_view key, bool value);
  void WriteString(std::string_view key, std::string_view value);

  // While a batch is open, writes change the settings in memory only; the file is written once
  // when the outermost batch ends (a check sets one value per listed file, and thousands of
  // saves would freeze the window). Throws like a write when that save fails.
  void BeginBatch() noexcept;
  void EndBatch();

  // The highest release serial of a signed manifest accepted so far (0: none), kept in a
  // section of its own so that no file name can collide with it.
  std::int64_t ManifestSerial() const;
  void SetManifestSerial(std::int64_t serial);
  // Other values of that section ("" when missing).
  std::string ReadState(std::string_view key) const;
  void WriteState(std::string_view key, std::string_view value);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- transfers -----------------------------------------------------------------------------

// Open connections (and name lookups, TLS sessions) that transfers may share, so that the HEAD
// and GET of each file and the files one after another travel over the connection already open
// to a mirror. The connections close when the last owner lets go. Safe to share between
// threads.
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;
  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Limits of one transfer. The defaults are the program's; tests shorten them.
struct TransferLimits {
  std::chrono::seconds connect_timeout{30};
  // A transfer that receives nothing for this long fails.
  std::chrono::seconds stall_timeout{60};
  // Bodies returned as text (the manifest) above this size fail.
  std::int64_t max_text_bytes = std::int64_t{64} << 20;
  // A transfer into text (the manifest, its signature) that has not ended after this long
  // fails, however steadily the server sends: a few bytes a second never trip the stall limit.
  // File downloads have no such limit, as a large file on a slow line may take long; Cancel
  // stops them.
  std::chrono::seconds text_timeout{120};
  // Transfer log ("" = none): one line per transfer appended. Past `log_max_bytes` the log
  // becomes log_file + ".1" (replacing the older one) and a new one starts.
  std::string log_file;
  std::int64_t log_max_bytes = std::int64_t{1} << 20;
  // HTTPS trust, as in ServerSettings.
  std::string ca_file;
  std::string ca_path;
  // Connections to reuse; none: every transfer opens its own.
  std::shared_ptr<ConnectionCache> connections;
};

// The User-Agent every request sends: "Autoupdater/<version>".
std::string UserAgent();

// Callbacks of one transfer; each may be empty. `work` returns false to abort the transfer.
struct TransferEvents {
  std::function<void(std::int64_t count_max)> work_begin;
  std::function<bool(std::int64_t count)> work;
  std::function<void()> work_end;
  // Asked at every progress point, the HEAD's included (at least once a second while a server
  // stalls): false aborts the transfer.
  std::function<bool()> keep_going;
  // Asked once the GET has returned, before anything is stored: true drops the body.
  std::function<bool()> cancelled;
  // Runs on the complete body in its private file before that is renamed to the target name
  // (unpacking). An exception from it fails the transfer: the result is 0, nothing is left
  // behind and the log names the error.
  std::function<void(const std::string& file_name)> stored;
  // False: a body for text is received, counted and held to the text limit, but not kept
  // (`text` stays empty), for callers that only need to know it arrived whole.
  bool keep_text = true;
  // A file body must be exactly as long as the HEAD's Content-Length; the transfer stops and
  // fails as soon as it passes that, or `size_limit` when that is above 0 and smaller (the
  // manifest's Size), so an endless body cannot fill the disk.
  std::int64_t size_limit = 0;
  // Hex SHA-256 the file body must have (a signed manifest's UrlSHA256), checked on the bytes
  // as they arrive and before `stored` runs; "" for none.
  std::string body_sha256;
  // Not empty: a file body that breaks off or is cancelled is kept beside `file_name` as
  // file_name + ".part" (with a note of this key, the announced length and the server's
  // validator), and the next transfer with the same key, length and validator asks only for
  // the rest (Range with If-Range); a part of anything else is deleted. The whole file is still
  // checked as before. A server without validators gets no part kept.
  std::string resume_key;
  // Validators of a copy the caller keeps: sent as If-None-Match / If-Modified-Since, so that a
  // server whose resource has not changed answers 304 without a body. "" sends nothing.
  std::string if_none_match;
  std::string if_modified_since;
};

// What a transfer learnt of the server's answer besides the body.
struct TransferResponse {
  bool not_modified = false;  // 304 to the conditional request: the caller's copy stands
  std::string etag;           // validators of what was received ("" when the server sent none)
  std::string last_modified;
  // Fingerprint (CRC-32, signed) of a file body as it arrived, before `stored` ran: taken on
  // the stream, so a plain file need not be read again for it.
  std::optional<std::int32_t> body_crc;
};

// HEAD then GET of `url` with no window behind it. Returns the HEAD's Content-Length when the
// body was received and stored (into `file_name`, put in place only when complete) or returned
// in `text` (when `file_name` is empty), else 0; `text` is empty unless the result is > 0.
// Never throws. When `limits.log_file` names a file, one line per call is appended to it.
std::int64_t FetchUrl(const std::string& url, const std::string& file_name, std::string& text,
                      const TransferLimits& limits, const TransferEvents& events,
                      std::string* error_text = nullptr, TransferResponse* response = nullptr);

// Appends one line about `url` to the transfer log (nothing when `log_file` is empty).
void AppendTransferLog(const std::string& log_file, const std::string& url,
                       const std::string& note);

// Replaces the container `FileName` by its plain content under the same name, unpacked with
// `password` through FileName + ".tmp". Throws the container's or the platform's error when the
// container cannot be read; `FileName` is then unchanged and no ".tmp" file is left. `stop` is
// asked after every block (Cancelled, with the same guarantees).
void UnpackFile(const std::string& FileName, const std::string& password,
                const StopCheck& stop = {});

// Puts `temporary` in place of `target` in one rename, after flushing the new content to disk,
// so that the target has its old or its new content at any moment. False when it failed
// (the target keeps its old content, the temporary file stays).
bool ReplaceFile(const std::string& temporary, const std::string& target) noexcept;

// The six lines of Restart.bat for an updater named `exe_name` (no folder), CR LF after each.
std::string RestartBatText(std::string_view exe_name);
// The POSIX restart script: waits for process `pid` to end (also when it lingers as a zombie
// that nobody reaps), moves `exe_name`.tmp over
// `exe_name`, makes it executable, starts it detached in `folder` and deletes itself.
std::string RestartShText(std::string_view folder, std::string_view exe_name, long pid);

// --- signed manifests ----------------------------------------------------------------------

// True when `signature_base64` is the Ed25519 signature of exactly `manifest` by the key
// `public_key_base64` (32 bytes in base64). Otherwise false with the reason in `why`.
bool VerifyManifestSignature(std::string_view manifest, std::string_view signature_base64,
                             std::string_view public_key_base64, std::string& why);

// An Ed25519 key pair, both halves in base64. The private half is a secret: callers store it
// in a file only its owner can read, and never print it.
struct SigningKey {
  std::string private_base64;
  std::string public_base64;
};
SigningKey GenerateSigningKey();
// The base64 Ed25519 signature of `manifest`. Throws std::runtime_error for a malformed key.
std::string SignManifest(std::string_view manifest, std::string_view private_base64);

// SHA-256 of a file's content as 64 lowercase hex digits; raises the platform's file errors,
// and Cancelled when `stop` says so between chunks.
std::string FileSha256(const std::string& path, const StopCheck& stop = {});

// --- the window's side ---------------------------------------------------------------------

// One list row: a file that the check found outdated.
struct FileRow {
  std::string caption;      // file name part of the target
  std::string folder;       // the target's folder below the application folder ("" at the top)
  std::string target;       // the target's full path: what a transfer's status is matched by
  std::string key;          // settings key of the tick: the path below the application folder
  std::string description;  // the entry's Info
  std::int32_t size = 0;    // low 32 bits of the entry's Size
  bool checked = false;
  std::string status;       // second-column text while a run shows progress ("" until then)
};

enum class Gauge { kFile, kTotal };  // g1, g2

// What the engine needs of the window. Every call comes from the thread the engine runs on; a
// window on another thread puts a QueuedView (update/worker.h) in between. The engine keeps the
// state (rows, check marks, gauges, version items); the view only shows it.
class View {
 public:
  virtual ~View() = default;

  // List rows. A check mark set through SetRowChecked must not come back as a user tick.
  virtual void ClearRows() = 0;
  virtual void AddRow(const FileRow& row) = 0;
  virtual void SetRowChecked(int row, bool checked) = 0;
  virtual void SetRowStatus(int row, const std::string& text) = 0;

  // Text pane.
  virtual void SetText(const std::string& text) = 0;
  virtual void AppendLine(const std::string& line) = 0;
  // Window caption.
  virtual void SetCaption(const std::string& caption) = 0;
  // Gauges: position within 0..maximum (both 64-bit, maximum >= 0).
  virtual void SetGauge(Gauge gauge, std::int64_t position, std::int64_t maximum) = 0;
  // The Update / OK button.
  virtual void SetUpdateButton(const std::string& caption) = 0;
  virtual void SetUpdateButtonEnabled(bool enabled) = 0;
  // The version drop-down: replace all items and select one, add one item, enable.
  virtual void SetVersionItems(const std::vector<std::string>& items, int selected) = 0;
  virtual void AddVersionItem(const std::string& item) = 0;
  virtual void SetVersionEnabled(bool enabled) = 0;

  // Bring the window up from the tray / send it to the tray.
  virtual void ShowFromTray() = 0;
  virtual void HideToTray() = 0;
  // A progress point of a transfer, after the row and the gauges have been set: a view may
  // draw there or take the user's requests. It must not run the window's event loop.
  virtual void ProgressPoint() = 0;
  // Ask the application to end once control is back in the message loop.
  virtual void Terminate() = 0;
};

// How far past its expiry a signed manifest is still taken, for clocks that run ahead.
inline constexpr std::int64_t kClockSkewSeconds = 24 * 60 * 60;

struct EngineConfig {
  std::string app_dir;   // folder of the running executable, ending in "/"
  std::string exe_path;  // full path of the running executable
  ServerSettings server = BuiltInServerSettings();
  TransferLimits limits;  // its log_file is taken from `server`
  // How long start-up waits for the first mirror probe.
  std::chrono::milliseconds mirror_wait{10000};
  // A silent check for the managed program: news it reports stay unseen, so the window started
  // after it (because of them) still shows them; the window marks news seen when it shows them.
  bool check_only = false;
  // Starts the restart script; tests replace it. Default: detached /bin/sh at lowest priority.
  std::function<void(const std::string& script_path, const std::string& folder)> start_script;
};

// The state and flows of the updater. Runs on one thread at a time (a window hands it to a
// Worker); RequestCancel and RequestStop may come from any thread.
class Engine {
 public:
  // Starts with settings in memory only until SetSettings hands it the opened file (so a window
  // whose settings folder cannot be made still works). The engine does not own the view.
  Engine(View& view, EngineConfig config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Start-up: races the three mirrors for at most the configured wait and takes the
  // lowest-numbered mirror whose manifest arrived (mirror 0 when none did). The probes that are
  // still running go on in the background; the engine owns them and stops and joins them when
  // it is destroyed (within about a second, whatever the mirrors do).
  void SelectMirror();
  // Start-up: the remembered version ("PName") into the drop-down and the selection.
  void RestoreVersion();

  // The update check. True when it left a checked row or found news not shown before. Throws
  // ManifestError for a manifest that is not XML, std::runtime_error for an unsafe folder or a
  // settings file that cannot be written, Cancelled when stopped while hashing.
  bool CheckUpdate();
  // Installs the ticked files of the last check (the Update button); with nothing to install
  // (the button says OK) it sends the view to the tray instead. Does nothing while a check or
  // a run is under way. Throws like CheckUpdate.
  void RunUpdate();
  // Cancel: the operation under way stops at its next progress point and automatic checks stop
  // until the user asks for one.
  void Cancel() noexcept;
  // The five-minute timer: a check unless one runs, checks were blocked or autocheck is off.
  void AutoCheck(bool autocheck_on);
  // The user ticked or unticked row `row` (the view already shows the new mark).
  void SetTicked(int row, bool checked);
  // The same for the row of `target` (FileRow::target); nothing when no row shows it (a new
  // check replaced the rows meanwhile).
  void SetTicked(const std::string& target, bool checked);
  // The user picked `text` in the version drop-down: remembered, then a check.
  void SelectVersion(const std::string& text);
  // From any thread: the operation under way stops at its next progress point (a transfer
  // event, a block unpacked, a megabyte hashed).
  void RequestCancel() noexcept { FAborting = true; }
  // From any thread: the engine is going away; every operation from now on stops at once.
  void RequestStop() noexcept {
    closing_ = true;
    FAborting = true;
  }
  bool StopRequested() const noexcept { return FAborting || closing_; }

  // The one network operation with window progress (see FetchUrl); unpacks encrypted
  // containers.
  // `size_limit` and `body_sha256` as in TransferEvents.
  std::int64_t DownloadFile(const std::string& URL, const std::string& FileName,
                            std::string& Text, std::int64_t size_limit = 0,
                            const std::string& body_sha256 = {},
                            const std::string& resume_key = {});

  // Start-up clean-up of what this program itself leaves behind in its folder: the private
  // files of killed downloads and unpackings (in sub-folders too), the settings file's
  // temporary copy, and its own ".tmp" copy unless a restart script still waits to install it.
  // Anything else, a user's "document.tmp" included, stays. Never raises.
  void DeleteLeftovers() noexcept;
  // Why the application folder or its Settings folder could let another user change what this
  // program runs ("" when it cannot). The check and the run refuse to work while it is not "".
  std::string FolderRefusal() const;
  void SetFileStatus(const std::string& FileName, std::int32_t Done, std::int32_t Total);

  // Language of the texts the engine sets; may be switched from any thread.
  bool RULng() const noexcept { return FRU; }
  void SetRULng(bool ru) noexcept { FRU = ru; }
  const char* T(TextId id) const noexcept { return Text(id, FRU); }

  Settings& settings() noexcept { return *settings_; }
  void SetSettings(std::unique_ptr<Settings> settings);
  const EngineConfig& config() const noexcept { return config_; }

  // State the window reads (and tests look at).
  bool FUpdating = false;
  std::atomic<bool> FAborting{false};
  bool FNeedUpd = false;
  std::int64_t FAllSize = 0;
  std::string FCurDownloadFile;
  std::atomic<bool> FRU{false};
  bool AutoCheckBlocked = false;
  std::atomic<int> mirror_number{0};  // shown in the window's caption
  std::string base_url;
  std::string selected_version;

  // Whether the last check got a manifest from some mirror; when not, why the last mirror
  // tried could not serve one ("" before any check).
  bool ManifestReached() const noexcept { return manifest_reached_; }
  const std::string& LastFetchError() const noexcept { return last_fetch_error_; }

  const std::vector<FileRow>& rows() const noexcept { return rows_; }
  const std::vector<std::string>& version_items() const noexcept { return version_items_; }
  int version_index() const noexcept { return version_index_; }
  std::string VersionText() const;
  // The selected project of the last check (nullptr when none).
  const Project* selected_project() const noexcept { return selected_project_; }

 private:
  void SetGaugeFile(std::int64_t position, std::int64_t maximum);
  void SetGaugeTotal(std::int64_t position, std::int64_t maximum);
  void RecomputeAllSize();
  bool CheckUpdateSteps();
  // Asked by long local work between chunks.
  StopCheck Stopper() const {
    return [this] { return StopRequested(); };
  }
  void OnRowChecked(int row);
  // The manifest from the chosen mirror, else from the others in turn; with a public key, only
  // a manifest whose signature holds. Moves the mirror choice to the one that served it.
  // With a key, also only one whose release serial is not below the highest accepted before
  // and which has not expired. Raises ManifestError when the chosen text is not a manifest.
  std::unique_ptr<Manifest> FetchManifest();
  // One mirror's manifest, or nullptr with the reason logged; `use_cache` asks with the kept
  // copy's validators, and `cache_failed` tells that the kept copy itself did not pass.
  std::unique_ptr<Manifest> FromMirror(const std::string& mirror, bool use_cache,
                                       std::string& text,
                                       std::optional<ManifestError>& parse_error,
                                       bool& cache_failed);
  std::int64_t Download(const std::string& URL, const std::string& FileName, std::string& Text,
                        TransferEvents events, TransferResponse* response);
  // The last accepted manifest's bytes and signature, kept in the Settings folder with the
  // validators the mirror gave them, so that an unchanged manifest costs a 304 and no body.
  static constexpr char kManifestCopy[] = "updater.xml.kept";
  static constexpr char kSignatureCopy[] = "updater.xml.sig.kept";
  std::string ManifestCachePath(const char* name) const;
  bool ManifestCacheFor(const std::string& url, TransferEvents& conditions) const;
  bool LoadManifestCache(std::string& text, std::string& signature) const;
  void StoreManifestCache(const std::string& url, const std::string& text,
                          const std::string& signature, const TransferResponse& response);
  void DropManifestCache();
  // The entry's target, or a refusal that the transfer log records.
  ConfinedTarget Resolve(const FileEntry& entry) const;
  // The folders on the way to `target`: beneath the application folder they are walked without
  // following links (and made when `create`); a signed target outside is taken as written.
  bool PrepareFolders(const ConfinedTarget& target, bool create) const;
  void LogLinkOnTheWay(const FileEntry& entry, const std::string& target) const;
  static std::string TickKey(const ConfinedTarget& target);
  bool Ticked(const ConfinedTarget& target) const;
  // AutoDel entries of the selected project, deleted once the run's files are in place: the
  // confined targets that exist and that no other entry of the release installs.
  std::vector<std::string> AutoDelTargets() const;
  bool AutoDelPending() const;
  void DeleteAutoDelFiles();
  void RefuseUnsafeFolder();
  // Base URLs to try for a file: the chosen one first, then the other mirrors.
  std::vector<std::string> MirrorOrder() const;
  void RunFiles(bool& errors, bool& self_update);
  // Deletes what interrupted downloads of the selected project's targets left behind.
  void DeleteLeftoverDownloads();
  void WriteRestartScript();

  View& view_;
  EngineConfig config_;
  std::unique_ptr<Settings> settings_;
  std::atomic<bool> closing_{false};
  std::vector<FileRow> rows_;
  std::vector<std::string> version_items_;
  int version_index_ = 0;
  std::unique_ptr<Manifest> XML1;
  const Project* selected_project_ = nullptr;
  bool manifest_verified_ = false;  // the manifest of the last check carried a valid signature
  bool manifest_reached_ = false;
  // Fingerprint of the file the last DownloadFile stored, when it was taken on the stream and
  // the file was stored as it arrived (not unpacked).
  std::optional<std::int32_t> stored_crc_;
  std::string last_fetch_error_;     // of the last DownloadFile, or why a manifest was refused
  std::int64_t g1_position_ = 0, g1_max_ = 0, g2_position_ = 0, g2_max_ = 0;
  // Last, so that they are stopped and joined before anything else of the engine goes.
  std::vector<std::jthread> probes_;
};

}  // namespace update
