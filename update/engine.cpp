#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "engine_internal.h"
#include "update/update.h"

// The engine: start-up, its state and the view, the update check.
namespace update {

using namespace engine_internal;

Engine::Engine(EventSink& events, EngineConfig config)
    : events_(events),
      config_(std::move(config)),
      settings_(std::make_unique<Settings>()) {
  config_.limits.log_file = config_.server.log_file;
  config_.limits.ca_file = config_.server.ca_file;
  config_.limits.ca_path = config_.server.ca_path;
  // One connection per mirror for the engine's life: the manifest, its signature and every
  // file of a run reuse it on a server that keeps connections alive.
  config_.limits.connections = std::make_shared<ConnectionCache>();
  if (!config_.fetcher) config_.fetcher = NetworkFetcher();
  ManifestSource::Config source;
  source.fetcher = config_.fetcher;
  source.limits = config_.limits;
  source.mirrors = config_.server.mirrors;
  source.public_key = config_.server.manifest_public_key;
  source.settings_folder = config_.app_dir + "Settings/";
  source.pair_wait = config_.manifest_pair_wait;
  source_ = std::make_unique<ManifestSource>(std::move(source), Files(), Stopper());
  if (!config_.start_script) {
    config_.start_script = [](const std::string& script, const std::string& folder) {
      platform::StartDetachedScript(script, folder);
    };
  }
}

Engine::~Engine() = default;

void Engine::SetSettings(std::unique_ptr<Settings> settings) {
  settings_ = settings ? std::move(settings) : std::make_unique<Settings>();
  // Start where the last manifest came from: a mirror that failed then (one that accepts and
  // never answers, say) is not asked first on every start. The start-up race chooses anew
  // over this.
  source_->StartAtRemembered(*settings_);
}

Failure FailureOf(std::exception_ptr error) {
  using Code = Failure::Code;
  try {
    std::rethrow_exception(error);
  } catch (const RefusedError& e) {
    return e.failure;
  } catch (const ManifestError& e) {
    return {Code::kDamagedManifest, e.what()};
  } catch (const platform::EFOpenError& e) {
    return {Code::kReadFile, e.what()};
  } catch (const platform::EReadError& e) {
    return {Code::kReadFile, e.what()};
  } catch (const platform::EFCreateError& e) {
    return {Code::kWriteFile, e.what()};
  } catch (const platform::EWriteError& e) {
    return {Code::kWriteFile, e.what()};
  } catch (const std::exception& e) {
    return {Code::kOther, e.what()};
  } catch (...) {
    return {Code::kOther, "unknown error"};
  }
}

// --- start-up --------------------------------------------------------------------------------

void Engine::SelectMirror() {
  source_->Race(config_.mirror_wait, *settings_);
  Publish(MirrorChosen{source_->MirrorNumber(), source_->BaseUrl()});
}

ConfinedTarget Engine::Resolve(const FileEntry& entry) const {
  ConfinedTarget target = ConfineTarget(entry.SaveName, config_.app_dir, manifest_verified_);
  if (!target.refused.empty())
    AppendTransferLog(config_.limits.log_file, BaseUrl() + entry.UrlName,
                      "refused entry: " + target.refused);
  return target;
}

bool Engine::PrepareFolders(const ConfinedTarget& target, bool create) const {
  if (target.relative.empty()) {
    const std::string folder = FolderPart(target.path);
    if (folder.empty()) throw std::runtime_error("Unable to create directory");
    return !create || platform::DirectoryExists(folder) || platform::ForceDirectories(folder);
  }
  return platform::FoldersBeneath(config_.app_dir, FolderPart(target.relative), create);
}

void Engine::LogLinkOnTheWay(const FileEntry& entry, const std::string& target) const {
  AppendTransferLog(config_.limits.log_file, BaseUrl() + entry.UrlName,
                    "refused entry: a folder on the way to " + target +
                        " is a link or not a folder");
}

std::string Engine::TickKey(const ConfinedTarget& target) {
  return target.relative.empty() ? target.path : target.relative;
}

bool Engine::Ticked(const ConfinedTarget& target) const {
  // Ticks are remembered by the path below the application folder, so that docs/readme.txt and
  // plugins/readme.txt are two choices; a tick stored under the bare file name, as earlier
  // versions did, still counts until the user ticks again.
  return settings_->ReadTick(TickKey(target),
                             settings_->ReadTick(FileNamePart(target.path), true));
}

std::string Engine::FolderRefusal() const {
  for (const std::string& folder : {config_.app_dir, config_.app_dir + "Settings"}) {
    const std::string why = platform::ForeignFolderReason(folder);
    if (!why.empty()) return "\"" + folder + "\" (" + why + ")";
  }
  return {};
}

void Engine::RefuseUnsafeFolder() {
  const std::string why = FolderRefusal();
  if (why.empty()) return;
  // Another user could swap the settings (mirrors, keys) or what gets installed and run.
  auto_check_paused_ = true;
  throw RefusedError({Failure::Code::kUnsafeFolder, why},
                     "Updates are refused: other users can change the folder " + why);
}

void Engine::RestoreVersion() {
  selected_version_ = settings_->ReadString("PName", "");
  Publish(VersionsOffered{{}, selected_version_});
}

void Engine::PublishPaused() {
  const bool paused = auto_check_paused_;
  if (paused == paused_published_) return;
  paused_published_ = paused;
  Publish(update::AutoCheckPaused{paused});
}

// --- ticks -------------------------------------------------------------------------------------

void Engine::RecomputeTicked() {
  ticked_bytes_ = 0;
  bool any = false;
  for (const FileRow& row : rows_)
    if (row.checked) {
      ticked_bytes_ = WrappingAdd(ticked_bytes_, row.full_size);
      any = true;
    }
  install_pending_ = any || (selected_project_ && AutoDelPending());
  run_blocker_ = RunBlocker(rows_);
}

void Engine::SetTicked(RowId id, bool checked) {
  for (FileRow& row : rows_) {
    if (row.id != id) continue;
    row.checked = checked;
    RecomputeTicked();
    Publish(TickChanged{id, checked, ticked_bytes_, install_pending_, run_blocker_});
    if (!row.key.empty()) settings_->WriteTick(row.key, checked);
    return;
  }
}

void Engine::RequestTick(RowId row, bool checked) {
  const std::lock_guard lock(requests_mutex_);
  tick_requests_.emplace_back(row, checked);
}

void Engine::ApplyRequests() {
  std::vector<std::pair<RowId, bool>> ticks;
  {
    const std::lock_guard lock(requests_mutex_);
    ticks.swap(tick_requests_);
  }
  for (const auto& [row, checked] : ticks) {
    try {
      SetTicked(row, checked);
    } catch (const std::exception& e) {
      // Not remembered; it still counts for this session.
      AppendTransferLog(config_.limits.log_file, SettingsFile("Settings.ini"),
                        std::string("tick not saved: ") + e.what());
    }
  }
}

void Engine::ProgressPoint() { ApplyRequests(); }

// --- the update check ------------------------------------------------------------------------

bool Engine::CheckUpdate() {
  if (Busy() || closing_) return false;
  ApplyRequests();
  phase_ = Phase::kChecking;
  // A Cancel given before this check began belongs to what ran before.
  aborting_ = false;
  const bool automatic = automatic_check_;
  // Asked for by someone: the timer's checks go on again after a Cancel or a file in use.
  if (!automatic) auto_check_paused_ = false;
  Publish(CheckBegan{automatic});
  // One save of the settings for the whole check, however many rows it lists.
  settings_->BeginBatch();
  CheckEnded ended;
  ended.automatic = automatic;
  try {
    RefuseUnsafeFolder();
    CheckUpdateSteps(ended);
    settings_->EndBatch();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    try {
      settings_->EndBatch();
    } catch (...) {
      // The check already ends with an error of its own.
    }
    phase_ = Phase::kIdle;
    ended.outcome = StopRequested() ? CheckEnded::Outcome::kCancelled : CheckEnded::Outcome::kFailed;
    ended.failure = FailureOf(error);
    // No mirror served a readable manifest: the last mirror's own account says which and why.
    if (ended.failure.code == Failure::Code::kDamagedManifest && !manifest_reached_ &&
        !manifest_failure_.empty())
      ended.failure.detail = manifest_failure_;
    ended.mirror = BaseUrl();
    Publish(ended);
    PublishPaused();
    throw;
  }
  phase_ = Phase::kIdle;
  Publish(ended);
  PublishPaused();
  using O = CheckEnded::Outcome;
  return ended.outcome == O::kUpdates || ended.outcome == O::kNews;
}

void Engine::CheckUpdateSteps(CheckEnded& ended) {
  using O = CheckEnded::Outcome;
  rows_.clear();
  install_pending_ = false;
  ticked_bytes_ = 0;
  run_blocker_.clear();
  selected_project_ = nullptr;
  manifest_verified_ = false;
  manifest_reached_ = false;
  manifest_failure_.clear();

  // Everything the check found, as far as it got: also when it ends with an error.
  const auto fill = [&](O outcome) {
    ended.outcome = outcome;
    ended.rows = rows_;
    ended.ticked_bytes = ticked_bytes_;
    ended.install_pending = install_pending_;
    ended.blocker = run_blocker_;
    ended.mirror = BaseUrl();
    if (manifest_ && manifest_reached_ && manifest_->Serial())
      ended.release = static_cast<std::uint64_t>(*manifest_->Serial());
  };
  ended.mirror = BaseUrl();

  FetchedManifest fetched = source_->Fetch(*settings_);
  if (!fetched.manifest) {
    manifest_failure_ = fetched.why;
    if (fetched.damaged) throw *fetched.damaged;
    fill(StopRequested() ? O::kCancelled : O::kUnreachable);
    // Not "no updates": the user must learn that nothing could be asked, and why.
    ended.failure = {fetched.not_a_manifest ? Failure::Code::kNotAManifest
                                            : Failure::Code::kUnreachable,
                     fetched.why};
    return;
  }
  manifest_reached_ = true;
  manifest_verified_ = fetched.verified;
  manifest_ = std::move(fetched.manifest);
  if (parts_sweep_pending_) DeleteStaleParts();

  std::vector<std::string> names;
  for (const Project& project : manifest_->Projects()) {
    names.push_back(project.name);
    if (project.name == selected_version_) selected_project_ = &project;
  }
  Publish(VersionsOffered{names, selected_project_ ? selected_version_ : std::string()});

  if (!selected_project_) {
    settings_->WriteString("PName", "");
    fill(O::kNoVersion);
    return;
  }

  // What the installed side has, gathered once; the decision itself touches nothing.
  // A local file that cannot be read (or a Stop while hashing) ends the check with its error,
  // the files found outdated before it still listed.
  std::vector<LocalFile> local;
  std::exception_ptr failure;
  try {
    GatherLocal(local, false);
  } catch (...) {
    failure = std::current_exception();
    if (!local.empty()) local.back().listed = false;
  }
  const bool deletions_pending = !failure && AutoDelPending();
  CheckDecision decision =
      DecideCheck(*selected_project_, local, deletions_pending,
                  settings_->ReadString("PNews", ""), config_.use_patches);

  // A remembered mark is written back as the user's tick would write it.
  for (FileRow& row : decision.rows) {
    if (row.checked) settings_->WriteTick(row.key, true);
    row.id = next_row_id_++;
    rows_.push_back(std::move(row));
  }
  ticked_bytes_ = decision.ticked_bytes;
  install_pending_ = decision.install_pending;
  run_blocker_ = decision.blocked;
  ended.news = selected_project_->news;
  ended.news_unseen =
      selected_project_->news && *selected_project_->news != settings_->ReadString("PNews", "");
  if (failure) {
    fill(O::kFailed);
    std::rethrow_exception(failure);
  }
  // Ticks of files the selected project no longer names go, so that they do not pile up
  // release after release (a bare file name is an earlier version's tick, still read).
  std::vector<std::string> tick_keys;
  tick_keys.reserve(2 * local.size());
  for (const LocalFile& file : local)
    if (file.listed) {
      tick_keys.push_back(file.tick_key);
      tick_keys.push_back(FileNamePart(file.target.path));
    }
  settings_->KeepOnlyTicks(tick_keys);
  fill(decision.outcome);
  // Check-only mode leaves news unseen, so that the window started after it still shows them.
  if (decision.news_seen && !config_.check_only)
    settings_->WriteString("PNews", *selected_project_->news);
}

void Engine::GatherLocal(std::vector<LocalFile>& local, bool log_auto_del) const {
  local.clear();
  local.reserve(selected_project_->files.size());
  std::map<std::string, std::string> folders;  // verdicts on the folders met so far
  for (const FileEntry& entry : selected_project_->files) {
    LocalFile& here = local.emplace_back();
    // Deleting is the update run's work, once the new files are in place: a check (also a
    // silent one from the managed program) must not leave a half-removed install behind.
    if (entry.AutoDel && !log_auto_del) continue;
    ConfinedTarget confined = Resolve(entry);  // a refusal is logged
    if (entry.AutoDel || !confined.refused.empty()) continue;
    if (!PrepareFolders(confined, false)) {
      // A link on the way could carry a write out of the application folder.
      LogLinkOnTheWay(entry, confined.path);
      continue;
    }
    here.listed = true;
    here.folder = FolderPart(confined.relative.empty() ? confined.path : confined.relative);
    here.tick_key = TickKey(confined);
    here.fingerprint = GetFileHash(confined.path, Stopper());
    here.ticked = Ticked(confined);
    here.blocked = TargetBlocker(confined, folders);
    here.target = std::move(confined);
  }
}

void Engine::AutoCheck(bool autocheck_on) {
  if (Busy() || auto_check_paused_ || !autocheck_on) return;
  automatic_check_ = true;
  const Finally done([this] { automatic_check_ = false; });
  CheckUpdate();
}

void Engine::SelectVersion(const std::string& project) {
  if (Busy()) return;
  settings_->WriteString("PName", project);
  selected_version_ = project;
  // Asked for by the user: the timer's checks go on again.
  auto_check_paused_ = false;
  CheckUpdate();
}

void Engine::Cancel() noexcept {
  // Only an operation under way is cancelled; pausing the timer when nothing ran would turn
  // automatic checks off with nothing to show for it.
  if (Busy()) auto_check_paused_ = true;
  aborting_ = true;
}

}  // namespace update
