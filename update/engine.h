// update/engine.h: the update engine: mirror race, update check and update run, told as events.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "update/check.h"
#include "update/events.h"
#include "update/file_system.h"
#include "update/install.h"
#include "update/local_files.h"
#include "update/manifest.h"
#include "update/manifest_source.h"
#include "update/settings.h"
#include "update/signature.h"
#include "update/transfer.h"

namespace platform {
class FolderLock;
}

namespace update {

// An operation refused before it began (an unsafe folder, another run in the folder).
class RefusedError : public std::runtime_error {
 public:
  RefusedError(Failure why, const std::string& message)
      : std::runtime_error(message), failure(std::move(why)) {}
  Failure failure;
};

// What an error an engine operation let out means for the front ends.
Failure FailureOf(std::exception_ptr error);

struct EngineConfig {
  std::string app_dir;   // folder of the running executable, ending in "/"
  std::string exe_path;  // full path of the running executable
  ServerSettings server = BuiltInServerSettings();
  TransferLimits limits;  // its log_file is taken from `server`
  // How long start-up waits for the first mirror probe.
  std::chrono::milliseconds mirror_wait{10000};
  // How long to wait before asking a mirror once more for a manifest and a signature that do
  // not belong together (ManifestSource::Config::pair_wait).
  std::chrono::milliseconds manifest_pair_wait{1000};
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
// Worker); RequestCancel, Cancel, RequestStop and RequestTick may come from any thread. What it
// does is published as events (update/events.h); it keeps no text of any front end.
class Engine {
 public:
  // Starts with settings in memory only until SetSettings hands it the opened file (so a window
  // whose settings folder cannot be made still works). The engine does not own the sink.
  Engine(EventSink& events, EngineConfig config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Start-up: races the three mirrors for at most the configured wait and takes the
  // lowest-numbered mirror whose manifest arrived (mirror 0 when none did); publishes
  // MirrorChosen. The probes that are still running go on in the background; the engine owns
  // them and stops and joins them when it is destroyed (within about a second, whatever the
  // mirrors do). Throws only std::system_error, when a probe thread cannot be started.
  void SelectMirror();
  // Start-up: the remembered version ("PName") becomes the selection (VersionsOffered). Reads
  // the settings in memory; never throws.
  void RestoreVersion();

  // The update check: CheckBegan, then CheckEnded, also when it fails (outcome kFailed, and the
  // error is thrown on). True when it left a checked row or found news not shown before.
  // Throws ManifestError for a manifest that is not XML, std::runtime_error for an unsafe folder
  // or a settings file that cannot be written, Cancelled when stopped while hashing.
  bool CheckUpdate();
  // Installs the ticked files of the last check (the Update button), all or none: every file
  // is fetched and checked into a staged copy first, and the targets are replaced only when all
  // are ready (update/commit.h); a failure changes nothing and keeps the ready copies for the
  // next run. RunBegan, FileProgress for each file, then RunEnded (also when it fails). Does
  // nothing when nothing waits to be installed, or while a check or a run is under way. Throws
  // like CheckUpdate, and std::runtime_error while another process runs an update here.
  void RunUpdate();
  // Cancel, from any thread: the operation under way stops at its next progress point, and
  // automatic checks pause until the user asks for one. With nothing under way it pauses
  // nothing: there was nothing to cancel.
  void Cancel() noexcept;
  // The five-minute timer: a check unless one runs, checks are paused or autocheck is off.
  // Throws like CheckUpdate.
  void AutoCheck(bool autocheck_on);
  // The user ticked or unticked `row` (a row of the last check; any other id is ignored). The
  // tick is remembered in the settings file: std::runtime_error when that cannot be written
  // (the tick still counts for this session). Publishes TickChanged.
  void SetTicked(RowId row, bool checked);
  // From any thread: the same, taken at the running operation's next progress point (a tick
  // given during a run counts for the files not reached yet), or by ApplyRequests.
  void RequestTick(RowId row, bool checked);
  // Takes the ticks RequestTick left waiting.
  void ApplyRequests();
  // The user picked `project` ("" for none): remembered, then a check. Throws like CheckUpdate
  // (a settings file that cannot be written included).
  void SelectVersion(const std::string& project);
  // From any thread: the operation under way stops at its next progress point (a transfer
  // event, a block unpacked, a megabyte hashed).
  void RequestCancel() noexcept { aborting_ = true; }
  // From any thread: the engine is going away; every operation from now on stops at once.
  void RequestStop() noexcept {
    closing_ = true;
    aborting_ = true;
  }
  bool StopRequested() const noexcept { return aborting_ || closing_; }

  // What one transfer of the engine came to: its own result, never left behind in the engine.
  struct Transfer {
    // The body's length when it arrived whole and checked (and, for a container, unpacked);
    // 0 when it did not.
    std::int64_t bytes = 0;
    std::string error;  // why it failed, as the transfer log says ("" when it did not)
    TransferResponse response;
    // The body was an encrypted container, and the file now holds what it packed.
    bool unpacked = false;
    bool ok() const noexcept { return bytes > 0; }
    // The file's fingerprint, when it was taken on the stream of the very bytes stored.
    std::optional<std::int32_t> StoredCrc() const {
      return ok() && !unpacked ? response.body_crc : std::nullopt;
    }
  };
  // The one network operation with progress events for the row `row` (0: none; see FetchUrl).
  // An encrypted container is unpacked in place once the transfer has ended. `size_limit`,
  // `body_sha256` and `resume_key` as in TransferEvents. Never throws. A container that cannot
  // be unpacked leaves nothing under `FileName`; a Cancel during the unpacking of a row's file
  // keeps the container, whole and checked, under `FileName`.
  Transfer DownloadFile(const std::string& URL, const std::string& FileName, std::string& Text,
                        std::int64_t size_limit = 0, const std::string& body_sha256 = {},
                        const std::string& resume_key = {}, RowId row = 0);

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

  Settings& settings() noexcept { return *settings_; }
  void SetSettings(std::unique_ptr<Settings> settings);
  const EngineConfig& config() const noexcept { return config_; }

  // State, for tests and front ends that hold the engine between operations; front ends learn
  // it from the events.
  // What the engine is doing; a check and a run each refuse to start unless it is idle.
  enum class Phase { kIdle, kChecking, kRunning };
  Phase phase() const noexcept { return phase_; }
  bool Busy() const noexcept { return phase_ != Phase::kIdle; }
  // Cancel was asked for (and not yet cleared by the next check or run).
  bool CancelRequested() const noexcept { return aborting_; }
  // Something waits to be installed: the Update button has work.
  bool InstallPending() const noexcept { return install_pending_; }
  // What the ticked rows fetch: the run's total.
  std::int64_t TickedBytes() const noexcept { return ticked_bytes_; }
  // Automatic checks are paused until the user asks for one (after Cancel, a file in use, an
  // unsafe folder).
  bool AutoCheckPaused() const noexcept { return auto_check_paused_; }
  // The mirror asked first (0 to 2) and its base URL, and the version (project name) the checks
  // look for.
  int MirrorNumber() const noexcept { return source_->MirrorNumber(); }
  const std::string& BaseUrl() const noexcept { return source_->BaseUrl(); }
  const std::string& SelectedVersion() const noexcept { return selected_version_; }
  // Chooses the mirror or the version without a check (a front end that knows them already).
  void SetBaseUrl(std::string url) { source_->SetBaseUrl(std::move(url)); }
  void SetSelectedVersion(std::string name) { selected_version_ = std::move(name); }

  // Whether the last check got a manifest from some mirror; when not, why the last mirror
  // tried could not serve one ("" before any check).
  bool ManifestReached() const noexcept { return manifest_reached_; }
  const std::string& ManifestFailure() const noexcept { return manifest_failure_; }

  const std::vector<FileRow>& rows() const noexcept { return rows_; }
  // The selected project of the last check (nullptr when none).
  const Project* selected_project() const noexcept { return selected_project_; }

 private:
  void Publish(const Event& event) { events_.Publish(event); }
  // A progress point of long work: publishes nothing itself, takes waiting ticks.
  void ProgressPoint();
  // The run's total moved on by `bytes` (it stays within 0..run_total_).
  void AdvanceRun(std::int64_t bytes);
  void PublishPhase(RowId row, FileProgress::Phase phase, std::int64_t done = 0,
                    std::int64_t total = 0, Failure failure = {});
  RowId RowOf(const std::string& target) const;
  // The row of `target` comes whole after all: its patch was not used.
  void SetRowPatch(const std::string& target, std::int64_t full_size);
  void RecomputeTicked();
  void PublishPaused();
  void CheckUpdateSteps(CheckEnded& ended);
  // Asked by long local work between chunks.
  StopCheck Stopper() const {
    return [this] { return StopRequested(); };
  }
  // In the Settings folder: the journal of a commit under way.
  static constexpr char kJournal[] = "commit.journal";
  // The lock that keeps a second run (another window, autoupdater-cli) out of the folder while
  // one downloads, stages or commits; nullptr while another process holds it.
  std::unique_ptr<platform::FolderLock> TryRunLock() const;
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
  std::vector<std::string> MirrorOrder() const { return source_->MirrorOrder(); }
  // What a run did, for its last line.
  struct RunReport {
    bool errors = false;
    bool self_update = false;
    bool committed = false;  // every ticked file is in place
    // Files that were not ready (or in use), by the name a user knows them by, and why.
    std::vector<RunEnded::NotReady> failures;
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
                 const std::string& target, const std::string& temporary, RowId row);
  // Unpacks the encrypted container `file` in place, telling the row's progress. Raises
  // Cancelled when stopped (the container stays as it was) and the container's errors.
  void Unpack(const std::string& file, RowId row);
  // What the run counts for the row's file (its patch or the whole file).
  std::int64_t RowBytes(RowId row, const FileEntry& entry) const;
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
                    const std::string& temporary, RowId row);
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
  // True when `path` names the running updater's own file.
  bool IsOwnExecutable(const std::string& path) const;
  FileSystem& Files() const noexcept { return config_.files ? *config_.files : LocalFileSystem(); }

  EventSink& events_;
  EngineConfig config_;
  std::unique_ptr<Settings> settings_;
  std::atomic<bool> closing_{false};
  std::atomic<Phase> phase_{Phase::kIdle};
  std::atomic<bool> aborting_{false};
  bool install_pending_ = false;
  std::int64_t ticked_bytes_ = 0;
  std::atomic<bool> auto_check_paused_{false};
  bool paused_published_ = false;  // what the last AutoCheckPaused said
  std::string selected_version_;
  bool automatic_check_ = false;            // the check under way was asked for by the timer
  std::vector<FileRow> rows_;
  RowId next_row_id_ = 1;
  std::mutex requests_mutex_;
  std::vector<std::pair<RowId, bool>> tick_requests_;  // RequestTick's, waiting
  std::unique_ptr<Manifest> manifest_;  // of the last check
  const Project* selected_project_ = nullptr;
  bool manifest_verified_ = false;  // the manifest of the last check carried a valid signature
  bool manifest_reached_ = false;
  std::string manifest_failure_;  // why the last check got no manifest
  std::string run_blocker_;            // RunBlocker of the rows: why Update cannot succeed
  bool parts_sweep_pending_ = false;  // the start-up clean-up waits for a manifest
  std::int64_t run_done_ = 0, run_total_ = 0;  // bytes of the run under way
  // Last, so that the start-up race's probes, which may still run, are stopped and joined
  // before anything else of the engine goes.
  std::unique_ptr<ManifestSource> source_;
};

}  // namespace update
