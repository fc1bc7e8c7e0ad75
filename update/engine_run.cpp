#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "container/ECLStreams.h"
#include "delta/patch.h"
#include "platform/platform.h"
#include "update/commit.h"
#include "engine_internal.h"
#include "update/update.h"

// The engine: transfers with window progress, and the update run.
namespace update {

using namespace engine_internal;

// --- transfers -------------------------------------------------------------------------------

void Engine::AdvanceRun(std::int64_t bytes) {
  run_done_ = std::clamp<std::int64_t>(WrappingAdd(run_done_, bytes), 0, run_total_);
}

void Engine::PublishPhase(RowId row, FileProgress::Phase phase, std::int64_t done,
                          std::int64_t total, Failure failure) {
  FileProgress event;
  event.row = row;
  event.phase = phase;
  event.total = std::max<std::int64_t>(total, 0);
  event.done = std::clamp<std::int64_t>(done, 0, event.total);
  event.run_done = run_done_;
  event.run_total = run_total_;
  event.failure = std::move(failure);
  Publish(event);
}

RowId Engine::RowOf(const std::string& target) const {
  for (const FileRow& row : rows_)
    if (row.target == target) return row.id;
  return 0;
}

void Engine::Unpack(const std::string& file, RowId row) {
  if (row != 0) PublishPhase(row, FileProgress::Phase::kUnpacking, 0, 0);
  // Progress follows the plain bytes written: a large container takes a while.
  UnpackFile(
      file, config_.server.container_password, Stopper(),
      [&, this](std::int64_t done, std::int64_t total) {
        if (row != 0) PublishPhase(row, FileProgress::Phase::kUnpacking, done, total);
        ProgressPoint();
      },
      Files());
}

Engine::Transfer Engine::DownloadFile(const std::string& URL, const std::string& FileName,
                                      std::string& Text, std::int64_t size_limit,
                                      const std::string& body_sha256,
                                      const std::string& resume_key, RowId row) {
  using Step = FileProgress::Phase;
  Text.clear();
  // Only a file of a run has a row to tell about.
  const bool told = row != 0;
  std::int64_t file_total = 0, last_count = 0;
  if (told) PublishPhase(row, Step::kWaiting);

  TransferEvents events;
  events.size_limit = size_limit;
  events.body_sha256 = body_sha256;
  events.resume_key = resume_key;
  events.work_begin = [&, this](std::int64_t count_max) {
    file_total = count_max;
    ProgressPoint();
  };
  // A row whose server has sent nothing for a while says so, until bytes come again.
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_change = Clock::now();
  bool said_waiting = true;  // the row says "waiting" from the start
  events.work = [&, this](std::int64_t count) {
    if (count != last_count) {
      // Bytes that came again after a restart of the transfer are not counted twice.
      AdvanceRun(count - last_count);
      last_count = count;
      last_change = Clock::now();
      said_waiting = false;
      if (told) PublishPhase(row, Step::kFetching, count, std::max(file_total, count));
    }
    ProgressPoint();
    return !StopRequested();
  };
  events.work_end = [this] { ProgressPoint(); };
  // Also while a HEAD waits for a server that says nothing: Cancel must not wait for the stall
  // limit.
  events.keep_going = [&, this] {
    if (told && !said_waiting && Clock::now() - last_change >= config_.limits.stall_notice) {
      said_waiting = true;
      PublishPhase(row, Step::kWaiting, last_count, file_total);
    }
    return !StopRequested();
  };
  events.cancelled = [this] { return StopRequested(); };
  Transfer result;
  const std::int64_t before = run_done_;
  result.bytes = config_.fetcher->Fetch(URL, FileName, Text, config_.limits, events,
                                        &result.error, &result.response);
  // A failed transfer gives back what it counted: the next mirror starts the file again.
  if (!result.ok()) {
    run_done_ = before;
    return result;
  }
  result.error.clear();  // a note such as "resumed at byte N" is no failure
  // The network's part is over; a container that arrived whole and checked is unpacked now.
  if (FileName.empty() || !container::IsEncryptedContainer(FileName)) return result;
  try {
    Unpack(FileName, row);
    result.unpacked = true;
  } catch (const Cancelled&) {
    // A Cancel during the unpacking keeps the body, still packed, as the row's staged copy,
    // which the next run unpacks instead of fetching it again.
    if (!told) Files().Delete(FileName);
    result.bytes = 0;
    result.error = "cancelled while unpacking";
  } catch (const std::exception& e) {
    Files().Delete(FileName);
    result.bytes = 0;
    result.error = std::string("cannot unpack: ") + e.what();
    AppendTransferLog(config_.limits.log_file, URL, result.error);
  }
  if (!result.ok()) run_done_ = before;
  return result;
}

// --- the update run --------------------------------------------------------------------------

void Engine::DeleteLeftoverDownloads() {
  // Start-up clears only the application folder's own leftovers; a run that was killed during
  // a download leaves its private files beside targets in other folders too, and each further
  // kill would add one. Every folder is listed once; a target itself is never taken for one.
  std::map<std::string, std::vector<std::string>> folders;  // folder -> names of its targets
  for (const FileEntry& entry : selected_project_->files) {
    const ConfinedTarget target = ConfineTarget(entry.SaveName, config_.app_dir,
                                                manifest_verified_);
    if (!target.refused.empty() || !PrepareFolders(target, false)) continue;
    folders[FolderPart(target.path)].push_back(FileNamePart(target.path));
  }
  for (const auto& [folder, names] : folders) {
    if (folder.empty()) continue;
    for (const std::string& name : platform::ListFolder(folder + "/")) {
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      if (std::any_of(names.begin(), names.end(), [&](const std::string& target) {
            return IsLeftoverOf(name, target + ".tmp");
          }))
        Files().Delete(folder + "/" + name);
    }
  }
}

void Engine::DeleteLeftovers() noexcept {
  try {
    const std::string& dir = config_.app_dir;
    // What looks left behind may be the work of a run in another process right now.
    const auto lock = TryRunLock();
    if (!lock) return;
    // Parts of interrupted downloads can only be told from those worth resuming once the
    // manifest is known: the first check does that.
    parts_sweep_pending_ = true;
    Files().Delete(dir + "Settings/Settings.ini.tmp");
    // While a restart script waits for the old process, the new copy is what it will install.
    if (!platform::FileExists(dir + platform::kRestartScriptName))
      Files().Delete(config_.exe_path + ".tmp");
    // Private download and unpacking files, found by their name's form alone.
    WalkFolder([this](const std::string& folder, const std::string& name) {
      if (IsPrivateLeftoverName(name)) Files().Delete(folder + name);
    });
  } catch (...) {
    // What could not be deleted stays, as with any failed deletion.
  }
}

void Engine::DeleteStaleParts() {
  parts_sweep_pending_ = false;
  if (!manifest_ || config_.check_only) return;
  const auto lock = TryRunLock();
  if (!lock) return;
  // Every target any project of the manifest names keeps its part: another version may be
  // picked, and the part is taken only for the very entry it was made for anyway.
  std::set<std::string> named;
  for (const Project& project : manifest_->Projects())
    for (const FileEntry& entry : project.files) {
      const ConfinedTarget target = ConfineTarget(entry.SaveName, config_.app_dir,
                                                  manifest_verified_);
      if (target.refused.empty()) named.insert(target.path);
    }
  constexpr std::string_view kPart = ".tmp.part", kNote = ".tmp.part.info";
  WalkFolder([&](const std::string& folder, const std::string& name) {
    std::string_view target = name;
    for (const std::string_view suffix : {kNote, kPart}) {
      if (target.size() <= suffix.size() ||
          target.substr(target.size() - suffix.size()) != suffix)
        continue;
      target.remove_suffix(suffix.size());
      if (!named.count(folder + std::string(target)) && platform::IsOwnFile(folder + name))
        Files().Delete(folder + name);
      return;
    }
  });
}

void Engine::WalkFolder(
    const std::function<void(const std::string& folder, const std::string& name)>& visit) const {
  const std::string& dir = config_.app_dir;
  std::vector<std::pair<std::string, int>> pending{{"", 0}};
  while (!pending.empty()) {
    const auto [relative, depth] = pending.back();
    pending.pop_back();
    const std::string folder = dir + relative;
    for (const std::string& name : platform::ListFolder(folder)) {
      const std::string path = folder + name;
      if (depth < kLeftoverDepth && platform::DirectoryExists(path) &&
          platform::FoldersBeneath(dir, relative + name, false))
        pending.emplace_back(relative + name + "/", depth + 1);
      else
        visit(folder, name);
    }
  }
}

std::vector<std::string> Engine::AutoDelTargets() const {
  std::vector<ConfinedTarget> deleted;
  std::set<std::string> installed;  // a file that the same release still installs stays
  for (const FileEntry& entry : selected_project_->files) {
    ConfinedTarget target = ConfineTarget(entry.SaveName, config_.app_dir, manifest_verified_);
    if (!target.refused.empty()) continue;
    if (entry.AutoDel)
      deleted.push_back(std::move(target));
    else
      installed.insert(target.path);
  }
  std::vector<std::string> targets;
  for (const ConfinedTarget& target : deleted)
    if (!installed.count(target.path) && PrepareFolders(target, false) &&
        platform::FileExists(target.path))
      targets.push_back(target.path);
  return targets;
}

bool Engine::AutoDelPending() const { return !AutoDelTargets().empty(); }

void Engine::DeleteAutoDelFiles() {
  for (const std::string& target : AutoDelTargets())
    if (Files().Delete(target))
      AppendTransferLog(config_.limits.log_file, target, "AutoDel: deleted");
}

// A patch's pieces go to a stream whose writes take 32-bit counts.
static_assert(delta::kMaxPieceSize <= static_cast<std::size_t>(INT32_MAX));

std::string Engine::TargetBlocker(const ConfinedTarget& target,
                                  std::map<std::string, std::string>& folders) const {
  if (platform::DirectoryExists(target.path)) return "\"" + target.path + "\" is a folder";
  const std::string folder = FolderPart(target.path);
  if (const auto known = folders.find(folder); known != folders.end()) return known->second;
  // The folders on the way that exist: beneath the application folder every level (the folder
  // itself is judged at start-up); outside it, which only a signed manifest may name, the
  // target's own folder.
  std::vector<std::string> levels;
  if (target.relative.empty()) {
    // The run makes missing folders: the one that exists is where it writes.
    std::string existing = folder;
    while (!existing.empty() && !platform::DirectoryExists(existing))
      existing = FolderPart(existing);
    levels.push_back(existing.empty() ? "/" : existing);
  } else {
    std::string path = config_.app_dir.substr(0, config_.app_dir.size() - 1);
    levels.push_back(path);
    const std::string relative = FolderPart(target.relative);
    for (std::size_t start = 0; start < relative.size();) {
      std::size_t end = relative.find('/', start);
      if (end == std::string::npos) end = relative.size();
      path += "/" + relative.substr(start, end - start);
      levels.push_back(path);
      start = end + 1;
    }
  }
  std::string verdict;
  std::string deepest;  // the last level that exists: the run writes there
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (!platform::DirectoryExists(levels[i])) break;
    deepest = levels[i];
    if (i == 0 && !target.relative.empty()) continue;
    // Another user who may write there could swap a folder below for a link, or a staged
    // file for another.
    const std::string why = platform::ForeignFolderReason(levels[i]);
    if (!why.empty()) {
      verdict = "other users can change the folder \"" + levels[i] + "\" (" + why + ")";
      break;
    }
  }
  if (verdict.empty() && (deepest.empty() || !platform::CanWriteIn(deepest)))
    verdict = "the folder \"" + (deepest.empty() ? folder : deepest) + "\" cannot be written";
  folders.emplace(folder, verdict);
  return verdict;
}

std::string Engine::VerifyStaged(const FileEntry& entry, const std::string& staged,
                                 std::optional<std::int32_t> stream_crc) const {
  // Taken on the stream for a file stored as it arrived; an unpacked one is read once.
  const std::int32_t fingerprint = stream_crc ? *stream_crc : GetFileHash(staged, Stopper());
  // Compared as 32-bit values, so an unsigned Hash still matches.
  if (fingerprint != Low32(entry.Hash)) return "the file's CRC-32 differs from Hash";
  if (!manifest_verified_) return {};
  // A signed manifest vouches for every file by its SHA-256; one without is not installed.
  if (entry.SHA256.empty()) return "no SHA256 in a signed manifest";
  // A file stored as it arrived is the very bytes whose digest the transfer checked against
  // UrlSHA256: when the publisher gives the same digest for the plain file, reading it again
  // would prove nothing new.
  if (stream_crc && EqualsNoCase(entry.UrlSHA256, entry.SHA256)) return {};
  if (!EqualsNoCase(FileSha256(staged, Stopper()), entry.SHA256))
    return "the file's SHA-256 differs from SHA256";
  return {};
}

void Engine::RunFiles(RunReport& report) {
  using Step = FileProgress::Phase;
  using Code = Failure::Code;
  if (!selected_project_) return;
  DeleteLeftoverDownloads();
  const auto shown_name = [](const ConfinedTarget& target) {
    return target.relative.empty() ? target.path : target.relative;
  };
  const auto fail = [&](const ConfinedTarget& target, Failure why) {
    report.errors = true;
    const RowId row = RowOf(target.path);
    report.failures.push_back({row, shown_name(target), why});
    PublishPhase(row, Step::kFailed, 0, 0, std::move(why));
  };
  // The plan first, from one look at the installed files; ticks are asked at each step, so
  // a tick given during the run counts for the files not reached yet.
  std::vector<LocalFile> local;
  GatherLocal(local, true);
  const std::vector<RunStep> plan = PlanRun(*selected_project_, local, config_.use_patches);

  // What is known to fail stops the run before anything is fetched.
  std::map<std::string, std::string> folders;
  for (const RunStep& step : plan) {
    const ConfinedTarget& target = step.local->target;
    if (!Ticked(target)) continue;
    std::string why = TargetBlocker(target, folders);
    // A signed manifest vouches for the bytes served too; without that digest nothing of the
    // download may be unpacked, since the container password is no secret.
    if (why.empty() && manifest_verified_ && step.entry->UrlSHA256.empty()) {
      AppendTransferLog(config_.limits.log_file, BaseUrl() + step.entry->UrlName,
                        "refused entry: no UrlSHA256 in a signed manifest");
      why = "refused: no UrlSHA256 in a signed manifest";
    }
    if (why.empty()) continue;
    fail(target, {Code::kCannotInstall, why});
  }
  if (report.errors) return;

  // Every ticked file is fetched and checked into its staged copy (target + ".tmp") before any
  // target changes.
  struct Ready {
    const RunStep* step;
    std::string staged;
  };
  std::vector<Ready> ready;
  for (const RunStep& step : plan) {
    ProgressPoint();
    if (StopRequested()) break;
    const FileEntry& entry = *step.entry;
    const ConfinedTarget& confined = step.local->target;
    const std::string& target = confined.path;
    if (!Ticked(confined)) continue;
    const RowId row = RowOf(target);
    if (!PrepareFolders(confined, true)) {
      LogLinkOnTheWay(entry, target);
      fail(confined, {Code::kCannotInstall, "a folder on the way is a link or not a folder"});
      continue;
    }
    const std::string temporary = target + ".tmp";
    const bool is_self = IsOwnExecutable(target);
    if (is_self) {
      report.self_update = true;
    } else if (IsFileInUse(target) || IsFileInUse(temporary)) {
      const bool target_in_use = IsFileInUse(target);
      auto_check_paused_ = true;
      fail(confined, target_in_use ? Failure{Code::kFileInUse, "the file is in use"}
                                   : Failure{Code::kTempFileInUse,
                                             "its temporary file is in use"});
      continue;
    }

    // A copy staged and checked by an earlier run that did not get to replace anything is
    // taken as it is: only what failed is fetched again. It must be a plain file of ours and
    // hold this very version.
    if (platform::IsOwnPlainFile(temporary)) {
      // A container kept when a Cancel came during its unpacking.
      if (container::IsEncryptedContainer(temporary)) {
        try {
          Unpack(temporary, row);
        } catch (const Cancelled&) {
          PublishPhase(row, Step::kCancelled);
          break;
        } catch (const std::exception& e) {
          AppendTransferLog(config_.limits.log_file, temporary,
                            std::string("kept copy not unpacked: ") + e.what());
        }
      }
      PublishPhase(row, Step::kVerifying);
      if (VerifyStaged(entry, temporary, std::nullopt).empty()) {
        AdvanceRun(RowBytes(row, entry));
        PublishPhase(row, Step::kStaged);
        ready.push_back({&step, temporary});
        continue;
      }
    }
    Files().Delete(temporary);

    // A patch against the local version first; whatever goes wrong with it, the whole file.
    if (step.patch) {
      const std::int64_t before = run_done_;
      if (FetchByPatch(entry, *step.patch, target, temporary, row)) {
        PublishPhase(row, Step::kStaged);
        ready.push_back({&step, temporary});
        continue;
      }
      if (StopRequested()) {
        PublishPhase(row, Step::kCancelled);
        break;
      }
      // The row now comes whole, and the total shows the bytes fetched: the patch's, then the
      // whole file's as well.
      run_total_ = WrappingAdd(run_total_, entry.Size);
      run_done_ = std::max(before, run_done_);
      SetRowPatch(target, entry.Size);
    }

    std::string unused;
    Failure why{Code::kDownload, "the download failed"};
    bool staged = false;
    const std::string body_sha256 = manifest_verified_ ? entry.UrlSHA256 : std::string();
    // A part kept from a cancelled or broken download continues only for this very entry.
    const std::string resume_key = entry.UrlName + " " + std::to_string(entry.Hash) + " " +
                                   std::to_string(entry.Size) + " " + entry.UrlSHA256;
    // A mirror that serves a body which is not the entry's (a stale copy, a cache in front of
    // it, a broken disk) is passed over like one that serves nothing.
    for (const std::string& mirror : MirrorOrder()) {
      const Transfer got = DownloadFile(mirror + entry.UrlName, temporary, unused, entry.Size,
                                        body_sha256, resume_key, row);
      if (StopRequested()) break;
      if (!got.ok()) {
        if (!got.error.empty()) why = {Code::kDownload, got.error};
        continue;
      }
      PublishPhase(row, Step::kVerifying);
      const std::string refused = VerifyStaged(entry, temporary, got.StoredCrc());
      if (refused.empty()) {
        staged = true;
        break;
      }
      // A proxy or a broken mirror may answer 200 with something else; installing that would
      // break the user's program.
      AppendTransferLog(config_.limits.log_file, mirror + entry.UrlName, "refused: " + refused);
      Files().Delete(temporary);
      why = {Code::kRefused, "refused: " + refused};
    }
    if (StopRequested()) {
      // The final line reports a cancelled run.
      PublishPhase(row, Step::kCancelled);
      break;
    }
    if (!staged) {
      fail(confined, why);
      continue;
    }
    PublishPhase(row, Step::kStaged);
    ready.push_back({&step, temporary});
  }
  if (report.errors || StopRequested()) return;

  // Just before the commit: a file unticked meanwhile stays out (its staged copy is kept),
  // and every target must still be free to replace.
  std::vector<CommitItem> items;
  std::vector<const Ready*> committed;
  for (const Ready& file : ready) {
    const ConfinedTarget& confined = file.step->local->target;
    if (!Ticked(confined)) continue;
    if (IsOwnExecutable(confined.path)) continue;  // the restart script puts it in place
    if (IsFileInUse(confined.path)) {
      auto_check_paused_ = true;
      fail(confined, {Code::kFileInUse, "the file is in use"});
      continue;
    }
    items.push_back({confined.path, file.staged,
                     platform::FileExists(confined.path) ? BackupNameFor(confined.path) : ""});
    committed.push_back(&file);
  }
  if (report.errors) return;
  for (const CommitItem& item : items) PublishPhase(RowOf(item.target), Step::kInstalling);
  platform::CreateDir(config_.app_dir + "Settings");
  // Once it begins, the commit goes to its end: a Cancel now would only leave more to undo.
  CommitOutcome outcome;
  if (items.empty())
    outcome.committed = true;  // nothing to rename (the updater's own copy, AutoDel only)
  else
    outcome = CommitRelease(Files(), SettingsFile(kJournal), items);
  if (!outcome.committed) {
    const ConfinedTarget& failed =
        outcome.failed < committed.size() ? committed[outcome.failed]->step->local->target
                                          : committed.front()->step->local->target;
    fail(failed, {Code::kReplace, outcome.why});
    for (const CommitItem& item : items)
      if (item.target != failed.path) PublishPhase(RowOf(item.target), Step::kStaged);
    if (!outcome.restored) report.failures.clear();  // the folder changed: not "nothing"
    return;
  }
  report.committed = true;
  for (const CommitItem& item : items) PublishPhase(RowOf(item.target), Step::kInstalled);
  if (report.self_update) PublishPhase(RowOf(config_.exe_path), Step::kInstalled);
  DeleteAutoDelFiles();
}

std::int64_t Engine::RowBytes(RowId row, const FileEntry& entry) const {
  for (const FileRow& shown : rows_)
    if (shown.id == row) return shown.full_size;
  return entry.Size;
}

std::unique_ptr<platform::FolderLock> Engine::TryRunLock() const {
  // The application folder itself is locked: nothing is added to it, and the settings file's
  // own lock (on the Settings folder) stays apart.
  try {
    return std::make_unique<platform::FolderLock>(
        config_.app_dir.substr(0, config_.app_dir.size() - 1), 0);
  } catch (const platform::EFOpenError&) {
    return nullptr;
  }
}

void Engine::FinishInterruptedCommit() {
  if (!FolderRefusal().empty() || !platform::FileExists(SettingsFile(kJournal))) return;
  const auto lock = TryRunLock();
  if (!lock) return;  // the process committing now is alive
  FinishCommitLocked();
}

void Engine::FinishCommitLocked() {
  const std::string journal = SettingsFile(kJournal);
  if (!platform::FileExists(journal)) return;
  const Recovery done = FinishCommit(Files(), journal);
  if (done != Recovery::kNone)
    AppendTransferLog(config_.limits.log_file, journal,
                      done == Recovery::kForward ? "interrupted update finished"
                      : done == Recovery::kBack  ? "interrupted update undone"
                                                 : "interrupted update: a rename failed");
}

bool Engine::FetchByPatch(const FileEntry& entry, const PatchEntry& patch,
                          const std::string& target, const std::string& temporary, RowId row) {
  if (manifest_verified_) {
    const auto give_up = [&](const std::string& why) {
      AppendTransferLog(config_.limits.log_file, BaseUrl() + patch.UrlName,
                        "patch not used: " + why + "; fetching the whole file");
      return false;
    };
    // A signed manifest vouches for the patch's bytes only through their digest; the result is
    // checked against SHA256 like any file, so an entry without it is not patched either.
    if (patch.UrlSHA256.empty() || entry.SHA256.empty())
      return give_up("no UrlSHA256 or SHA256 in a signed manifest");
    if (!patch.BaseSHA256.empty() &&
        !EqualsNoCase(FileSha256(target, Stopper()), patch.BaseSHA256))
      return give_up("the local file's SHA-256 differs from BaseSHA256");
  }
  // A patch that one mirror serves damaged or stale may be sound on the next.
  for (const std::string& mirror : MirrorOrder()) {
    if (PatchFrom(mirror, entry, patch, target, temporary, row)) return true;
    if (StopRequested()) return false;
  }
  return false;
}

bool Engine::PatchFrom(const std::string& mirror, const FileEntry& entry,
                       const PatchEntry& patch, const std::string& target,
                       const std::string& temporary, RowId row) {
  const std::string url = mirror + patch.UrlName;
  std::string output;  // the private file the result is written to
  const auto give_up = [&](const std::string& why) {
    if (!StopRequested()) AppendTransferLog(config_.limits.log_file, url, "patch not used: " + why);
    if (!output.empty()) Files().Delete(output);
    Files().Delete(temporary);
    return false;
  };
  std::string unused;
  const std::string resume_key = patch.UrlName + " " + std::to_string(patch.BaseHash) + " " +
                                 std::to_string(patch.Size) + " " + patch.UrlSHA256;
  const Transfer got =
      DownloadFile(url, temporary, unused, patch.Size, patch.UrlSHA256, resume_key, row);
  if (!got.ok())
    return give_up("the patch could not be fetched" +
                   (got.error.empty() ? std::string() : ": " + got.error));

  PublishPhase(row, FileProgress::Phase::kPatching);
  bool stopped = false;
  try {
    // The header is the mirror's word too: no result larger than any file we install.
    if (delta::ReadPatchInfo(temporary).new_size > delta::kMaxFileSize)
      return give_up("the patch announces a file larger than 2 GiB");
    output = Files().CreateUnique(temporary, ".tmp");
    const std::unique_ptr<WritableFile> out = Files().Create(output);
    uLong crc = ::crc32(0, nullptr, 0);
    Sha256Stream sha;
    const bool want_sha = manifest_verified_;
    const bool done = delta::ApplyPatch(
        target, temporary,
        [&](std::span<const std::uint8_t> bytes) {
          out->Append(bytes.data(), bytes.size());
          // Pieces are at most delta::kMaxPieceSize bytes, far below 4 GiB.
          crc = ::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
          if (want_sha) sha.Update(bytes);
        },
        [&](std::uint64_t written, std::uint64_t total) {
          PublishPhase(row, FileProgress::Phase::kPatching, static_cast<std::int64_t>(written),
                       static_cast<std::int64_t>(total));
          ProgressPoint();
          return !StopRequested();
        },
        // A patch that came as it was stored means the file is served as it is too (a packed
        // file's patches are packed), so Size is the plain size; after unpacking nothing in
        // the manifest gives that size, and the header's own bound is all there is.
        !got.unpacked && entry.Size > 0 ? static_cast<std::uint64_t>(entry.Size)
                                      : delta::kMaxFileSize);
    if (!done) {
      stopped = true;
    } else {
      if (static_cast<std::int32_t>(static_cast<std::uint32_t>(crc)) != Low32(entry.Hash))
        return give_up("the patched file's CRC-32 differs from Hash");
      if (want_sha && !EqualsNoCase(sha.HexDigest(), entry.SHA256))
        return give_up("the patched file's SHA-256 differs from SHA256");
      // Pushed before the rename, which would push it too but could only say that it failed.
      out->Sync();
      out->Close();
    }
  } catch (const Cancelled&) {
    stopped = true;
  } catch (const std::exception& e) {
    return give_up(e.what());
  }
  if (stopped) return give_up("stopped");
  if (!Files().Replace(output, temporary)) return give_up("cannot rename the result");
  AppendTransferLog(config_.limits.log_file, url, "patched " + target);
  return true;
}

bool Engine::IsOwnExecutable(const std::string& path) const {
  // Where names ignore case, the manifest may spell our name in another case than the disk.
  return platform::kNamesIgnoreCase ? EqualsNoCase(path, config_.exe_path)
                                    : path == config_.exe_path;
}

void Engine::WriteRestartScript() {
  const std::string script = config_.app_dir + platform::kRestartScriptName;
  const std::string name = FileNamePart(config_.exe_path);
  const std::optional<std::string> text = platform::ScriptText(
      RestartScriptText(config_.app_dir, name, platform::CurrentProcessId()));
  // Then the new copy stays staged beside us: no script could name it.
  if (!text)
    throw std::runtime_error("The restart script cannot name " + name +
                             " in the system's code page");
  // Made afresh and only for us: a script someone placed or linked under this name beforehand
  // must not be what runs.
  Files().WriteNew(script, *text, 0700, true);
  config_.start_script(script, config_.app_dir);
}

void Engine::SetRowPatch(const std::string& target, std::int64_t full_size) {
  for (FileRow& row : rows_) {
    if (row.target != target) continue;
    row.patch = false;
    row.full_size = full_size;
    Publish(FileComesWhole{row.id, full_size, run_total_});
  }
}

void Engine::RunUpdate() {
  if (Busy() || closing_) return;
  ApplyRequests();
  if (!install_pending_) return;
  RunEnded ended;
  RunReport report;
  phase_ = Phase::kRunning;
  aborting_ = false;
  run_done_ = 0;
  run_total_ = ticked_bytes_;
  Publish(RunBegan{run_total_});
  try {
    RefuseUnsafeFolder();
    // One run per folder at a time: two would delete each other's downloads and staged files.
    const auto lock = TryRunLock();
    if (!lock)
      throw RefusedError({Failure::Code::kAnotherRun, ""},
                         "Another update is running in the folder " + config_.app_dir);
    // A commit cut short by a kill is finished before anything else is decided.
    FinishCommitLocked();
    RunFiles(report);
  } catch (...) {
    phase_ = Phase::kIdle;
    ended.outcome = StopRequested() ? RunEnded::Outcome::kCancelled : RunEnded::Outcome::kFailed;
    ended.failure = FailureOf(std::current_exception());
    ended.not_ready = std::move(report.failures);
    Publish(ended);
    PublishPaused();
    throw;
  }
  phase_ = Phase::kIdle;
  // Files the user left unticked are not installed; the success line must not claim they were.
  for (const FileRow& row : rows_)
    if (!row.checked)
      ended.skipped.push_back(row.folder.empty() ? row.caption : row.folder + "/" + row.caption);
  ended.not_ready = std::move(report.failures);
  if (StopRequested() && !report.committed)
    ended.outcome = RunEnded::Outcome::kCancelled;
  else if (report.errors && !ended.not_ready.empty())
    ended.outcome = RunEnded::Outcome::kNothingChanged;  // the release stays whole
  else if (report.errors)
    ended.outcome = RunEnded::Outcome::kErrors;
  else
    ended.outcome = RunEnded::Outcome::kInstalled;
  if (report.committed) {
    install_pending_ = false;
    ticked_bytes_ = 0;
    // The rows stay with the front ends until the next check; the engine's are done with.
    rows_.clear();
  }
  if (report.self_update && report.committed && platform::FileExists(config_.exe_path + ".tmp")) {
    WriteRestartScript();
    ended.restart_pending = true;
  }
  Publish(ended);
  PublishPaused();
}

}  // namespace update
