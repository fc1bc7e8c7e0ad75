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

std::string HumanSize(std::int64_t bytes, bool ru) {
  static constexpr const char* kEnglish[] = {"B", "KB", "MB", "GB", "TB"};
  static constexpr const char* kRussian[] = {"Б", "КБ", "МБ", "ГБ", "ТБ"};
  const char* const* units = ru ? kRussian : kEnglish;
  if (bytes < 1024) return std::to_string(std::max<std::int64_t>(bytes, 0)) + " " + units[0];
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  // Written by hand rather than with printf, whose decimal mark follows the process's locale.
  const auto tenths = static_cast<std::int64_t>(std::llround(value * 10));
  const std::string number =
      tenths < 100 ? std::to_string(tenths / 10) + (ru ? "," : ".") + std::to_string(tenths % 10)
                   : std::to_string(static_cast<std::int64_t>(std::llround(value)));
  return number + " " + units[unit];
}

Engine::Engine(View& view, EngineConfig config)
    : view_(view),
      config_(std::move(config)),
      settings_(std::make_unique<Settings>()) {
  config_.limits.log_file = config_.server.log_file;
  config_.limits.ca_file = config_.server.ca_file;
  config_.limits.ca_path = config_.server.ca_path;
  // One connection per mirror for the engine's life: the manifest, its signature and every
  // file of a run reuse it on a server that keeps connections alive.
  config_.limits.connections = std::make_shared<ConnectionCache>();
  if (!config_.fetcher) config_.fetcher = NetworkFetcher();
  base_url_ = config_.server.mirrors[0];
  version_items_ = {Text(TextId::kSelectVersion, true)};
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
  // never answers, say) is not asked first on every start. Only a mirror of the settings
  // counts; the window's start-up race chooses anew over this.
  const std::string remembered = settings_->ReadState(kServingMirrorKey);
  for (int i = 0; i < 3 && !remembered.empty(); ++i)
    if (config_.server.mirrors[static_cast<std::size_t>(i)] == remembered) {
      base_url_ = remembered;
      mirror_number_ = i;
      break;
    }
}

std::string Engine::VersionText() const {
  if (version_index_ < 0 || version_index_ >= static_cast<int>(version_items_.size())) return {};
  return version_items_[static_cast<std::size_t>(version_index_)];
}

// --- start-up --------------------------------------------------------------------------------

void Engine::SelectMirror() {
  // A race from an earlier start-up is stopped and joined first.
  race_.reset();
  race_ = std::make_unique<MirrorRace>(config_.fetcher, config_.limits, config_.server.mirrors);
  mirror_number_ = race_->Winner(config_.mirror_wait, Stopper());
  base_url_ = config_.server.mirrors[static_cast<std::size_t>(mirror_number_.load())];
}

std::vector<std::string> Engine::MirrorOrder() const {
  std::vector<std::string> order{base_url_};
  for (const std::string& mirror : config_.server.mirrors)
    if (std::find(order.begin(), order.end(), mirror) == order.end()) order.push_back(mirror);
  return order;
}

ConfinedTarget Engine::Resolve(const FileEntry& entry) const {
  ConfinedTarget target = ConfineTarget(entry.SaveName, config_.app_dir, manifest_verified_);
  if (!target.refused.empty())
    AppendTransferLog(config_.limits.log_file, base_url_ + entry.UrlName,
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
  AppendTransferLog(config_.limits.log_file, base_url_ + entry.UrlName,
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
  auto_check_blocked_ = true;
  const std::string text = T(TextId::kUnsafeFolder) + why;
  ShowText(text);
  throw std::runtime_error(text);
}

void Engine::ShowText(const std::string& text) {
  pane_ = text;
  end_line_at_.reset();
  view_.SetText(text);
}

void Engine::AddLine(const std::string& line) {
  pane_ += (pane_.empty() ? "" : "\n") + line;
  view_.AppendLine(line);
}

void Engine::RestoreVersion() {
  selected_version_ = settings_->ReadString("PName", "");
  if (!selected_version_.empty()) version_items_ = {selected_version_};
  version_index_ = 0;
  view_.SetVersionItems(version_items_, version_index_);
}

// --- gauges, rows and the button -------------------------------------------------------------

void Engine::SetGaugeFile(std::int64_t position, std::int64_t maximum) {
  g1_max_ = std::max<std::int64_t>(maximum, 0);
  g1_position_ = std::clamp<std::int64_t>(position, 0, g1_max_);
  view_.SetGauge(Gauge::kFile, g1_position_, g1_max_);
}

void Engine::SetGaugeTotal(std::int64_t position, std::int64_t maximum) {
  g2_max_ = std::max<std::int64_t>(maximum, 0);
  g2_position_ = std::clamp<std::int64_t>(position, 0, g2_max_);
  view_.SetGauge(Gauge::kTotal, g2_position_, g2_max_);
}

void Engine::RecomputeAllSize() {
  all_size_ = 0;
  for (const FileRow& row : rows_)
    if (row.checked) all_size_ += row.size;
}

void Engine::OnRowChecked(int row) {
  const FileRow& changed = rows_[static_cast<std::size_t>(row)];
  if (changed.key.empty()) return;
  settings_->WriteTick(changed.key, changed.checked);
  RecomputeAllSize();
  need_update_ = all_size_ > 0;
  view_.SetUpdateButton(need_update_ ? T(TextId::kUpdate) : T(TextId::kOk));
  SetGaugeTotal(g2_position_, all_size_);
  // Unticking the file that cannot be replaced lets the others go.
  const std::string blocker = RunBlocker(rows_);
  if (blocker != run_blocker_) {
    run_blocker_ = blocker;
    view_.SetUpdateButtonEnabled(run_blocker_.empty());
  }
}

void Engine::SetTicked(const std::string& target, bool checked) {
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].target == target) SetTicked(static_cast<int>(i), checked);
}

void Engine::SetTicked(int row, bool checked) {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return;
  rows_[static_cast<std::size_t>(row)].checked = checked;
  OnRowChecked(row);
}

// --- the update check ------------------------------------------------------------------------

bool Engine::CheckUpdate() {
  if (FUpdating() || closing_) return false;
  phase_ = Phase::kChecking;
  // A Cancel given before this check began belongs to what ran before.
  aborting_ = false;
  bool result = false;
  // One save of the settings for the whole check, however many rows it lists.
  settings_->BeginBatch();
  bool saved = false;
  const Finally final_step([this, &saved] {
    phase_ = Phase::kIdle;
    view_.SetVersionEnabled(true);
    SetGaugeFile(0, g1_max_);
    SetGaugeTotal(0, g2_max_);
    if (!saved) {
      try {
        settings_->EndBatch();
      } catch (...) {
        // The check already ends with an error of its own.
      }
    }
  });
  RefuseUnsafeFolder();
  result = CheckUpdateSteps();
  saved = true;
  settings_->EndBatch();
  return result;
}

bool Engine::CheckUpdateSteps() {
  bool result = false;

  rows_.clear();
  view_.ClearRows();
  ShowText(T(TextId::kChecking));
  std::vector<std::string> names;
  need_update_ = false;
  all_size_ = 0;
  run_blocker_.clear();
  selected_project_ = nullptr;
  manifest_verified_ = false;
  manifest_reached_ = false;
  last_fetch_error_.clear();
  SetGaugeFile(0, g1_max_);
  SetGaugeTotal(0, g2_max_);
  view_.SetVersionEnabled(false);

  bool deletions_pending = false;  // AutoDel files still in place, found once below
  const auto ending = [&] {
    CheckSummary summary;
    summary.automatic = automatic_check_;
    summary.files = static_cast<int>(rows_.size());
    for (const FileRow& row : rows_) summary.bytes = WrappingAdd(summary.bytes, row.full_size);
    if (!manifest_reached_)
      summary.outcome = CheckSummary::Outcome::kUnreachable;
    else if (result && (all_size_ > 0 || deletions_pending))
      summary.outcome = CheckSummary::Outcome::kUpdates;
    else if (result)
      summary.outcome = CheckSummary::Outcome::kNews;
    if (result) {
      // Not offered while it is known to fail: the pane says why.
      view_.SetUpdateButtonEnabled(run_blocker_.empty());
      view_.SetVersionEnabled(true);
      // The timer's check does not pop the window up over whatever the user is doing: the
      // tray says it instead.
      if (!automatic_check_) view_.ShowFromTray();
    } else {
      view_.SetCaption(T(TextId::kAutoupdater));
    }
    view_.CheckEnded(summary);
    return result;
  };

  auto manifest = FetchManifest();
  if (!manifest) {
    // Not "no updates": the user must learn that nothing could be asked.
    if (!StopRequested())
      ShowText(std::string(T(TextId::kServerUnreachable)) +
                    (last_fetch_error_.empty() ? "" : "\n" + last_fetch_error_));
    return ending();
  }
  XML1 = std::move(manifest);
  if (parts_sweep_pending_) DeleteStaleParts();

  for (const Project& project : XML1->Projects()) {
    names.push_back(project.name);
    if (project.name == selected_version_) selected_project_ = &project;
    const bool listed = std::any_of(version_items_.begin(), version_items_.end(),
                                    [&](const std::string& item) {
                                      return SameNameNoCase(item, project.name);
                                    });
    if (!listed) {
      version_items_.push_back(project.name);
      view_.AddVersionItem(project.name);
    }
  }

  if (!selected_project_) {
    ShowText(T(TextId::kMustSelectVersionPane));
    version_items_.assign(1, T(TextId::kSelectVersion));
    version_items_.insert(version_items_.end(), names.begin(), names.end());
    version_index_ = 0;
    view_.SetVersionItems(version_items_, version_index_);
    settings_->WriteString("PName", VersionText());
    return ending();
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
  if (!failure) deletions_pending = AutoDelPending();
  CheckDecision decision =
      DecideCheck(*selected_project_, local, deletions_pending,
                  settings_->ReadString("PNews", ""), config_.use_patches);
  run_blocker_ = decision.blocked;

  // Shown in order; a remembered mark is written back as the user's tick would write it.
  bool any_ticked = false;
  for (FileRow& row : decision.rows) {
    if (row.checked) {
      settings_->WriteTick(row.key, true);
      any_ticked = true;
    }
    view_.AddRow(row);
    rows_.push_back(std::move(row));
  }
  result = decision.result;
  all_size_ = decision.ticked_bytes;
  need_update_ = decision.need_update;
  if (any_ticked) {
    view_.SetUpdateButton(all_size_ > 0 ? T(TextId::kUpdate) : T(TextId::kOk));
    SetGaugeTotal(g2_position_, all_size_);
  }
  if (failure) {
    need_update_ = all_size_ > 0;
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
  if (decision.button) view_.SetUpdateButton(T(*decision.button));
  if (decision.caption) view_.SetCaption(T(*decision.caption));
  switch (decision.pane) {
    case CheckPane::kNews:
      ShowText(NewsForDisplay(*selected_project_->news));
      break;
    case CheckPane::kAvailable:
      ShowText(T(TextId::kAvailableUpdate));
      break;
    case CheckPane::kNoneTicked:
      ShowText(T(TextId::kNoneTicked));
      break;
    case CheckPane::kLatest:
      ShowText(T(TextId::kLatestInstalled));
      break;
  }
  if (!run_blocker_.empty()) AddLine(T(TextId::kCannotInstall) + run_blocker_);
  // Check-only mode leaves news unseen, so that the window started after it still shows them.
  if (decision.news_seen && !config_.check_only)
    settings_->WriteString("PNews", *selected_project_->news);
  return ending();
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
  if (FUpdating() || auto_check_blocked_ || !autocheck_on) return;
  automatic_check_ = true;
  const Finally done([this] { automatic_check_ = false; });
  CheckUpdate();
}

void Engine::SelectVersion(const std::string& text) {
  for (std::size_t i = 0; i < version_items_.size(); ++i)
    if (version_items_[i] == text) version_index_ = static_cast<int>(i);
  settings_->WriteString("PName", text);
  selected_version_ = text;
  CheckUpdate();
}

void Engine::Cancel() noexcept {
  auto_check_blocked_ = true;
  aborting_ = true;
}

}  // namespace update
