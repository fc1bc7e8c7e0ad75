// update/engine.h: the update engine: mirror race, update check and update run over a View.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "update/check.h"
#include "update/file_system.h"
#include "update/install.h"
#include "update/local_files.h"
#include "update/manifest.h"
#include "update/mirror_race.h"
#include "update/settings.h"
#include "update/signature.h"
#include "update/texts.h"
#include "update/transfer.h"
#include "update/view.h"

namespace platform {
class FolderLock;
}

namespace update {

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
  // Where transfers go; empty: the network (NetworkFetcher).
  std::shared_ptr<Fetcher> fetcher;
  // Where the run writes, renames and deletes in the folder; empty: this machine's files
  // (LocalFileSystem). Reading the installed files always goes to the disk, and a download's
  // body is stored by the fetcher, the seam of its own for transfers.
  std::shared_ptr<FileSystem> files;
  // Whether outdated files may come as patches against the local version (a whole file is
  // fetched whenever that fails); off, the updater reads the manifest as one that knows
  // nothing of patches.
  bool use_patches = true;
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
  // it is destroyed (within about a second, whatever the mirrors do). Throws only
  // std::system_error, when a probe thread cannot be started.
  void SelectMirror();
  // Start-up: the remembered version ("PName") into the drop-down and the selection. Reads the
  // settings in memory; never throws.
  void RestoreVersion();

  // The update check. True when it left a checked row or found news not shown before. Throws
  // ManifestError for a manifest that is not XML, std::runtime_error for an unsafe folder or a
  // settings file that cannot be written, Cancelled when stopped while hashing.
  bool CheckUpdate();
  // Installs the ticked files of the last check (the Update button), all or none: every file
  // is fetched and checked into a staged copy first, and the targets are replaced only when all
  // are ready (update/commit.h); a failure changes nothing and keeps the ready copies for the
  // next run. With nothing to install (the button says OK) it sends the view to the tray
  // instead. Does nothing while a check or a run is under way. Throws like CheckUpdate, and
  // std::runtime_error while another process runs an update in the folder.
  void RunUpdate();
  // Cancel: the operation under way stops at its next progress point and automatic checks stop
  // until the user asks for one.
  void Cancel() noexcept;
  // The five-minute timer: a check unless one runs, checks were blocked or autocheck is off.
  // Throws like CheckUpdate.
  void AutoCheck(bool autocheck_on);
  // The user ticked or unticked row `row` (the view already shows the new mark). The tick is
  // remembered in the settings file: std::runtime_error when that cannot be written (the tick
  // still counts for this session).
  void SetTicked(int row, bool checked);
  // The same for the row of `target` (FileRow::target); nothing when no row shows it (a new
  // check replaced the rows meanwhile).
  void SetTicked(const std::string& target, bool checked);
  // The user picked `text` in the version drop-down: remembered, then a check. Throws like
  // CheckUpdate (a settings file that cannot be written included).
  void SelectVersion(const std::string& text);
  // From any thread: the operation under way stops at its next progress point (a transfer
  // event, a block unpacked, a megabyte hashed).
  void RequestCancel() noexcept { aborting_ = true; }
  // From any thread: the engine is going away; every operation from now on stops at once.
  void RequestStop() noexcept {
    closing_ = true;
    aborting_ = true;
  }
  bool StopRequested() const noexcept { return aborting_ || closing_; }

  // The one network operation with window progress (see FetchUrl); unpacks encrypted
  // containers. `size_limit`, `body_sha256` and `resume_key` as in TransferEvents. Never
  // throws: a failure is a result of 0, its reason in LastFetchError().
  std::int64_t DownloadFile(const std::string& URL, const std::string& FileName,
                            std::string& Text, std::int64_t size_limit = 0,
                            const std::string& body_sha256 = {},
                            const std::string& resume_key = {});

  // Start-up, before anything else touches the folder (never in check-only mode): finishes the
  // commit of a run that was killed while it replaced files (update/commit.h), so that the
  // folder holds one release again. Does nothing while another process runs an update here or
  // while the folder is refused (FolderRefusal). Never throws but std::bad_alloc.
  void FinishInterruptedCommit();
  // Start-up clean-up of what this program itself leaves behind in its folder: the private
  // files of killed downloads and unpackings (in sub-folders too), the settings file's
  // temporary copy, and its own ".tmp" copy unless a restart script still waits to install it.
  // Anything else, a user's "document.tmp" included, stays. Never raises.
  void DeleteLeftovers() noexcept;
  // Why the application folder or its Settings folder could let another user change what this
  // program runs ("" when it cannot). The check and the run refuse to work while it is not "".
  // Never throws but std::bad_alloc.
  std::string FolderRefusal() const;
  // The status cell of the row of `FileName` (a target or its ".tmp"): "Error" for a negative
  // total, "OK" when done equals total, else "done / total" in human units. Never throws but
  // what the view throws.
  void SetFileStatus(const std::string& FileName, std::int32_t Done, std::int32_t Total);

  // Language of the texts the engine sets; may be switched from any thread.
  bool RULng() const noexcept { return ru_; }
  void SetRULng(bool ru) noexcept { ru_ = ru; }
  const char* T(TextId id) const noexcept { return Text(id, ru_); }

  Settings& settings() noexcept { return *settings_; }
  void SetSettings(std::unique_ptr<Settings> settings);
  const EngineConfig& config() const noexcept { return config_; }

  // State the window reads (and tests look at).
  // What the engine is doing; a check and a run each refuse to start unless it is idle.
  enum class Phase { kIdle, kChecking, kRunning };
  Phase phase() const noexcept { return phase_; }
  bool FUpdating() const noexcept { return phase_ != Phase::kIdle; }
  // Cancel was asked for (and not yet cleared by the next check or run).
  bool FAborting() const noexcept { return aborting_; }
  // Something waits for the user: the Update button installs (else it sends the window away).
  bool FNeedUpd() const noexcept { return need_update_; }
  // What the ticked rows add up to: the total gauge's range for the run.
  std::int64_t FAllSize() const noexcept { return all_size_; }
  // Automatic checks are off until the user asks for one (after Cancel, a file in use, an
  // unsafe folder).
  bool AutoCheckBlocked() const noexcept { return auto_check_blocked_; }
  // The mirror chosen at start-up (0 to 2), shown in the refresh button's tooltip.
  int MirrorNumber() const noexcept { return mirror_number_; }
  // The chosen mirror's base URL, and the version (project name) the checks look for.
  const std::string& BaseUrl() const noexcept { return base_url_; }
  const std::string& SelectedVersion() const noexcept { return selected_version_; }
  // Chooses the mirror or the version without a check (a front end that knows them already).
  void SetBaseUrl(std::string url) { base_url_ = std::move(url); }
  void SetSelectedVersion(std::string name) { selected_version_ = std::move(name); }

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
  void SetRowStatusOf(const std::string& FileName, const std::string& status);
  // The row of `target` says "Error", and `why` for whoever looks closer.
  void SetFileError(const std::string& target, const std::string& why);
  // The row of `target` comes whole after all: its patch was not used.
  void SetRowPatch(const std::string& target, std::int64_t full_size);
  // The text pane, through which every text the engine shows there goes, so that the engine
  // knows what the pane holds.
  void ShowText(const std::string& text);
  void AddLine(const std::string& line);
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
  // In the Settings folder: the journal of a commit under way.
  static constexpr char kJournal[] = "commit.journal";
  // The lock that keeps a second run (another window, autoupdater-cli) out of the folder while
  // one downloads, stages or commits; nullptr while another process holds it.
  std::unique_ptr<platform::FolderLock> TryRunLock() const;
  static constexpr char kManifestCopy[] = "updater.xml.kept";
  // [STATE] key of the mirror that served the last accepted manifest.
  static constexpr char kServingMirrorKey[] = "ManifestMirror";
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
  // What a run did, for its last line.
  struct RunReport {
    bool errors = false;
    bool self_update = false;
    bool committed = false;  // every ticked file is in place
    // Files that were not ready, by the name a user knows them by, and why.
    std::vector<std::pair<std::string, std::string>> failures;
  };
  void RunFiles(RunReport& report);
  // Why the run could not put a new version of `target` in place, or could be led to put it
  // elsewhere: "" when it can. Verdicts on folders are kept in `folders` for the next target.
  std::string TargetBlocker(const ConfinedTarget& target,
                            std::map<std::string, std::string>& folders) const;
  // Why the file `staged` is not the entry's content ("" when it is). `stream_crc`: its CRC-32
  // as taken on the stream when it was stored as it arrived.
  std::string VerifyStaged(const FileEntry& entry, const std::string& staged,
                           std::optional<std::int32_t> stream_crc) const;
  // One mirror's patch for `entry`, applied to `target` into `temporary` and checked.
  bool PatchFrom(const std::string& mirror, const FileEntry& entry, const PatchEntry& patch,
                 const std::string& target, const std::string& temporary);
  std::string SettingsFile(const char* name) const { return config_.app_dir + "Settings/" + name; }
  // What the installed side has for each file entry of the selected project: target, local
  // fingerprint, remembered tick (update/check.h). AutoDel entries are never listed; with
  // `log_auto_del` their refusals are logged too, as the run does. Raises the platform's error
  // for a file that cannot be read and Cancelled when stopped; `local` then holds the entries
  // gathered so far, the last one unfinished.
  void GatherLocal(std::vector<LocalFile>& local, bool log_auto_del) const;
  // Fetches `patch` into `temporary` and applies it to `target`, leaving the entry's file in
  // `temporary`, checked like a whole download; a patch refused from one mirror is taken from
  // the next. False when that did not happen (the transfer log says why; `temporary` is gone):
  // the caller then fetches the whole file, unless stopped.
  bool FetchByPatch(const FileEntry& entry, const PatchEntry& patch, const std::string& target,
                    const std::string& temporary);
  // FinishInterruptedCommit with the run lock held.
  void FinishCommitLocked();
  // Every name in the application folder and below it that is not a folder to go into (at most
  // kLeftoverDepth levels; links are never followed out), with its folder (ending in "/").
  void WalkFolder(
      const std::function<void(const std::string& folder, const std::string& name)>& visit) const;
  // Deletes the parts of interrupted downloads whose targets no entry of the manifest names.
  void DeleteStaleParts();
  // Deletes what interrupted downloads of the selected project's targets left behind.
  void DeleteLeftoverDownloads();
  void WriteRestartScript();
  FileSystem& Files() const noexcept { return config_.files ? *config_.files : LocalFileSystem(); }

  View& view_;
  EngineConfig config_;
  std::unique_ptr<Settings> settings_;
  std::atomic<bool> closing_{false};
  std::atomic<Phase> phase_{Phase::kIdle};
  std::atomic<bool> aborting_{false};
  bool need_update_ = false;
  std::int64_t all_size_ = 0;
  std::string current_download_;  // the target's temporary file of the transfer under way
  std::atomic<bool> ru_{false};
  bool auto_check_blocked_ = false;
  std::atomic<int> mirror_number_{0};
  std::string base_url_;
  std::string selected_version_;
  bool automatic_check_ = false;            // the check under way was asked for by the timer
  std::string pane_;                        // what the text pane shows
  std::optional<std::size_t> end_line_at_;  // where the last run's final line starts in pane_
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
  std::string run_blocker_;
  bool parts_sweep_pending_ = false;  // the start-up clean-up waits for a manifest          // RunBlocker of the rows: why Update cannot succeed
  std::int64_t g1_position_ = 0, g1_max_ = 0, g2_position_ = 0, g2_max_ = 0;
  // Last, so that they are stopped and joined before anything else of the engine goes.
  std::unique_ptr<MirrorRace> race_;  // the start-up race; its probes may still run
};

}  // namespace update
