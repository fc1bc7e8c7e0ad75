#include <QString>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include <zlib.h>

#include "container/ECLStreams.h"
#include "delta/patch.h"
#include "platform/platform.h"
#include "update/update.h"

namespace update {
namespace {

std::int32_t Low32(std::int64_t value) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// a + b wrapping around at 64 bits. Sizes come from the manifest and may be anything, and a
// signed sum that overflows is undefined behaviour.
std::int64_t WrappingAdd(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Version names are compared like the drop-down does: letter case of any script ignored.
bool SameNameNoCase(const std::string& a, const std::string& b) {
  return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()))
             .compare(QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())),
                      Qt::CaseInsensitive) == 0;
}

// Runs `action` when the scope ends, however it ends.
template <class F>
class Finally {
 public:
  explicit Finally(F action) : action_(std::move(action)) {}
  ~Finally() { action_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F action_;
};


std::string FolderPart(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// True for the name of a private file that a download into `temporary_name` (a target's name
// + ".tmp") or the unpacking of it leaves when the process dies: `temporary_name` + "." + a
// unique part + ".tmp", possibly + ".tmp" once more (see FetchUrl and UnpackFile).
bool IsLeftoverOf(std::string_view name, std::string_view temporary_name) {
  if (name.size() <= temporary_name.size() + 1 ||
      name.substr(0, temporary_name.size()) != temporary_name || name[temporary_name.size()] != '.')
    return false;
  std::string_view rest = name.substr(temporary_name.size() + 1);
  constexpr std::string_view kTmp = ".tmp";
  if (rest.size() > 2 * kTmp.size() && rest.substr(rest.size() - 2 * kTmp.size()) == ".tmp.tmp")
    rest.remove_suffix(kTmp.size());
  if (rest.size() <= kTmp.size() || rest.substr(rest.size() - kTmp.size()) != kTmp) return false;
  rest.remove_suffix(kTmp.size());
  return rest.find('.') == std::string_view::npos;
}

// A private name that a download or an unpacking leaves when the process dies: anything +
// ".tmp." + sixteen lowercase hex digits + ".tmp", possibly + ".tmp" once more.
bool IsPrivateLeftoverName(std::string_view name) {
  constexpr std::string_view kTmp = ".tmp";
  if (name.size() > 2 * kTmp.size() && name.substr(name.size() - 2 * kTmp.size()) == ".tmp.tmp")
    name.remove_suffix(kTmp.size());
  constexpr std::size_t kUnique = 16;
  constexpr std::size_t kTail = kTmp.size() + 1 + kUnique + kTmp.size();  // .tmp.<16>.tmp
  if (name.size() <= kTail) return false;
  const std::string_view tail = name.substr(name.size() - kTail);
  if (tail.substr(0, 5) != ".tmp." || tail.substr(tail.size() - kTmp.size()) != kTmp) return false;
  return tail.substr(5, kUnique).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// How deep below the application folder the start-up clean-up looks.
constexpr int kLeftoverDepth = 16;

// The whole content of a small file.
std::string TextOfFile(const std::string& path) {
  platform::FileStream file(path, platform::fmOpenRead | platform::fmShareDenyNone);
  std::string text(static_cast<std::size_t>(file.Size()), '\0');
  if (!text.empty()) file.ReadBuffer(text.data(), static_cast<std::int64_t>(text.size()));
  return text;
}

}  // namespace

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

std::unique_ptr<Manifest> Engine::FetchManifest() {
  // A body that is not a manifest (a maintenance page, a body compressed unasked) is a mirror
  // that could not serve it: the next one is tried. When none could, the first parser error
  // still ends the check as an error, since a damaged manifest is worth saying so.
  std::optional<ManifestError> parse_error;
  // One buffer for every mirror's answer: a mirror that sends without end fills it up to the
  // text limit once, not once per mirror.
  std::string text;
  for (const std::string& mirror : MirrorOrder()) {
    bool cache_failed = false;
    auto manifest = FromMirror(mirror, true, text, parse_error, cache_failed);
    // The copy kept from an earlier check no longer passes (it expired, say): ask for the
    // manifest itself.
    if (!manifest && cache_failed && !StopRequested()) {
      DropManifestCache();
      manifest = FromMirror(mirror, false, text, parse_error, cache_failed);
    }
    if (manifest) {
      base_url_ = mirror;
      for (int i = 2; i >= 0; --i)
        if (config_.server.mirrors[static_cast<std::size_t>(i)] == mirror) mirror_number_ = i;
      manifest_reached_ = true;
      return manifest;
    }
    if (StopRequested()) break;
  }
  if (parse_error && !StopRequested()) throw *parse_error;
  return nullptr;
}

std::unique_ptr<Manifest> Engine::FromMirror(const std::string& mirror, bool use_cache,
                                             std::string& text,
                                             std::optional<ManifestError>& parse_error,
                                             bool& cache_failed) {
  const std::string& key = config_.server.manifest_public_key;
  const std::string url = mirror + "updater.xml";
  cache_failed = false;
  const auto refuse = [&](const std::string& why, bool cached) -> std::unique_ptr<Manifest> {
    last_fetch_error_ = url + ": " + why;
    AppendTransferLog(config_.limits.log_file, url,
                      cached ? "the kept copy (304): " + why : why);
    cache_failed = cached;
    return nullptr;
  };

  // Ask only for a newer manifest than the one kept from the last check of this mirror: a
  // mirror whose manifest has not changed answers 304 and sends no body.
  TransferEvents conditions;
  const bool cached = use_cache && ManifestCacheFor(url, conditions);
  TransferResponse response;
  std::string signature;
  bool from_cache = false;
  if (Download(url, "", text, conditions, &response) <= 0) {
    if (!(cached && response.not_modified && LoadManifestCache(text, signature))) {
      if (!response.not_modified) last_fetch_error_ = url + ": " + last_fetch_error_;
      if (cached && response.not_modified) return refuse("the kept copy is gone", true);
      return nullptr;
    }
    from_cache = true;
  }

  if (!key.empty() && !from_cache) {
    if (DownloadFile(mirror + "updater.xml.sig", "", signature) <= 0)
      return refuse("no signature: updater.xml.sig could not be fetched", false);
  }
  std::string why;
  if (!key.empty() && !VerifyManifestSignature(text, signature, key, why))
    return refuse(why, from_cache);

  std::unique_ptr<Manifest> manifest;
  try {
    manifest = std::make_unique<Manifest>(text);
  } catch (const ManifestError& e) {
    if (!parse_error && !from_cache) parse_error.emplace(url + ": " + e.what());
    return refuse(std::string("refused: not well-formed XML: ") + e.what(), from_cache);
  }
  if (!manifest->HasProjects())
    return refuse("refused: not a manifest (no top-level PROJECTS element)", from_cache);

  if (!key.empty()) {
    // The signature holds, but an old genuine manifest signs as well as the current one: only
    // the serial and the expiry keep a replay from rolling files back or hiding releases.
    const std::int64_t highest = settings_->ManifestSerial();
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!manifest->Serial() || !manifest->Expires())
      return refuse("refused: a signed manifest without Serial and Expires", from_cache);
    if (*manifest->Serial() < highest)
      return refuse("refused: Serial " + std::to_string(*manifest->Serial()) + " is below " +
                        std::to_string(highest) + ", accepted before",
                    from_cache);
    if (now > *manifest->Expires() + kClockSkewSeconds)
      return refuse("refused: the manifest expired at " + FormatUtcTime(*manifest->Expires()),
                    from_cache);
    if (*manifest->Serial() > highest) settings_->SetManifestSerial(*manifest->Serial());
    manifest_verified_ = true;
  }
  if (!from_cache) StoreManifestCache(url, text, signature, response);
  return manifest;
}

// --- the kept copy of the last manifest ------------------------------------------------------

std::string Engine::ManifestCachePath(const char* name) const {
  return config_.app_dir + "Settings/" + name;
}

bool Engine::ManifestCacheFor(const std::string& url, TransferEvents& conditions) const {
  if (settings_->InMemoryOnly() || settings_->ReadState("ManifestUrl") != url) return false;
  conditions.if_none_match = settings_->ReadState("ManifestETag");
  conditions.if_modified_since = settings_->ReadState("ManifestLastModified");
  return !(conditions.if_none_match.empty() && conditions.if_modified_since.empty()) &&
         platform::IsRegularFile(ManifestCachePath(kManifestCopy));
}

bool Engine::LoadManifestCache(std::string& text, std::string& signature) const {
  try {
    text = TextOfFile(ManifestCachePath(kManifestCopy));
    signature = platform::FileExists(ManifestCachePath(kSignatureCopy))
                    ? TextOfFile(ManifestCachePath(kSignatureCopy))
                    : std::string();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Engine::StoreManifestCache(const std::string& url, const std::string& text,
                                const std::string& signature, const TransferResponse& response) {
  if (settings_->InMemoryOnly()) return;
  DropManifestCache();
  if (response.etag.empty() && response.last_modified.empty()) return;  // nothing to ask with
  // A validator with a line break would forge lines in the settings file.
  if (HasControlCharacters(response.etag) || HasControlCharacters(response.last_modified)) return;
  try {
    Files().WriteNew(ManifestCachePath(kManifestCopy), text, 0600, true);
    if (!signature.empty())
      Files().WriteNew(ManifestCachePath(kSignatureCopy), signature, 0600, true);
    settings_->WriteState("ManifestUrl", url);
    settings_->WriteState("ManifestETag", response.etag);
    settings_->WriteState("ManifestLastModified", response.last_modified);
  } catch (const std::exception&) {
    DropManifestCache();  // a copy that cannot be kept is not asked about
  }
}

void Engine::DropManifestCache() {
  if (settings_->InMemoryOnly()) return;
  if (!settings_->ReadState("ManifestUrl").empty()) settings_->WriteState("ManifestUrl", "");
  Files().Delete(ManifestCachePath(kManifestCopy));
  Files().Delete(ManifestCachePath(kSignatureCopy));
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
  return settings_->ReadBool(TickKey(target),
                             settings_->ReadBool(FileNamePart(target.path), true));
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
  settings_->WriteBool(changed.key, changed.checked);
  RecomputeAllSize();
  need_update_ = all_size_ > 0;
  view_.SetUpdateButton(need_update_ ? T(TextId::kUpdate) : T(TextId::kOk));
  SetGaugeTotal(g2_position_, all_size_);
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
      view_.SetUpdateButtonEnabled(true);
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

  // Shown in order; a remembered mark is written back as the user's tick would write it.
  bool any_ticked = false;
  for (FileRow& row : decision.rows) {
    if (row.checked) {
      settings_->WriteBool(row.key, true);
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
  // Check-only mode leaves news unseen, so that the window started after it still shows them.
  if (decision.news_seen && !config_.check_only)
    settings_->WriteString("PNews", *selected_project_->news);
  return ending();
}

void Engine::GatherLocal(std::vector<LocalFile>& local, bool log_auto_del) const {
  local.clear();
  local.reserve(selected_project_->files.size());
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

// --- transfers -------------------------------------------------------------------------------

void Engine::SetFileStatus(const std::string& FileName, std::int32_t Done, std::int32_t Total) {
  if (Total < 0)
    SetRowStatusOf(FileName, T(TextId::kError));
  else if (Done == Total)
    SetRowStatusOf(FileName, T(TextId::kOk));
  else if (Total > 0)
    SetRowStatusOf(FileName, HumanSize(Done, ru_) + " / " + HumanSize(Total, ru_));
}

void Engine::SetRowStatusOf(const std::string& FileName, const std::string& status) {
  if (FileName.empty()) return;
  // The row of the target whose temporary file this is: two files of one name in different
  // folders are two rows.
  std::string target = FileName;
  if (target.size() > 4 && target.compare(target.size() - 4, 4, ".tmp") == 0)
    target.resize(target.size() - 4);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].target != target) continue;
    rows_[i].status = status;
    view_.SetRowStatus(static_cast<int>(i), status);
    // A reason belongs to the error it explained; a new run of the row ends it.
    if (!rows_[i].problem.empty() && status != T(TextId::kError)) {
      rows_[i].problem.clear();
      view_.SetRowProblem(static_cast<int>(i), "");
    }
  }
}

void Engine::SetFileError(const std::string& target, const std::string& why) {
  SetFileStatus(target, -1, -1);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].target != target) continue;
    rows_[i].problem = why;
    view_.SetRowProblem(static_cast<int>(i), why);
  }
}

std::int64_t Engine::DownloadFile(const std::string& URL, const std::string& FileName,
                                  std::string& Text, std::int64_t size_limit,
                                  const std::string& body_sha256, const std::string& resume_key) {
  TransferEvents inputs;
  inputs.size_limit = size_limit;
  inputs.body_sha256 = body_sha256;
  inputs.resume_key = resume_key;
  return Download(URL, FileName, Text, std::move(inputs), nullptr);
}

std::int64_t Engine::Download(const std::string& URL, const std::string& FileName,
                              std::string& Text, TransferEvents events,
                              TransferResponse* response) {
  Text.clear();
  current_download_ = FileName;

  events.work_begin = [this](std::int64_t count_max) {
    SetGaugeFile(0, count_max);
    view_.ProgressPoint();
  };
  // A row whose server has sent nothing for a while says so, until bytes come again.
  using Clock = std::chrono::steady_clock;
  std::int64_t last_count = -1;
  Clock::time_point last_change = Clock::now();
  bool said_waiting = false;
  events.work = [&, this](std::int64_t count) {
    const bool moved = count != last_count;
    if (moved) {
      last_count = count;
      last_change = Clock::now();
      said_waiting = false;
    }
    if (!current_download_.empty() && moved) {
      SetGaugeTotal(g2_position_ + count - g1_position_, g2_max_);
      if (g2_max_ > 0) {
        // 64-bit arithmetic: position × 100 cannot overflow for any 32-bit total.
        view_.SetCaption(T(TextId::kUpdatingFiles) +
                         std::to_string(g2_position_ * 100 / g2_max_) + "%");
      }
      // Sizes all the way to the end: "OK" waits until the file is checked and in place.
      if (g1_max_ > 0)
        SetRowStatusOf(current_download_,
                       HumanSize(count, ru_) + " / " + HumanSize(g1_max_, ru_));
    }
    SetGaugeFile(count, g1_max_);
    view_.ProgressPoint();
    return !StopRequested();
  };
  events.work_end = [this] {
    SetGaugeFile(g1_max_, g1_max_);
    view_.ProgressPoint();
  };
  // Also while a HEAD waits for a server that says nothing: Cancel must not wait for the stall
  // limit.
  events.keep_going = [&, this] {
    if (!said_waiting && !current_download_.empty() &&
        Clock::now() - last_change >= config_.limits.stall_notice) {
      said_waiting = true;
      SetRowStatusOf(current_download_, T(TextId::kWaitingForServer));
    }
    return !StopRequested();
  };
  events.cancelled = [this] { return StopRequested(); };
  const std::string password = config_.server.container_password;
  bool unpacked = false;
  events.stored = [this, &password, &unpacked](const std::string& file) {
    if (!container::IsEncryptedContainer(file)) return;
    SetRowStatusOf(current_download_, T(TextId::kUnpacking));
    // The file gauge follows the plain bytes written: a large container takes a while.
    UnpackFile(
        file, password, Stopper(),
        [this](std::int64_t done, std::int64_t total) {
          SetGaugeFile(done, total);
          view_.ProgressPoint();
        },
        Files());
    unpacked = true;
  };
  TransferResponse own;
  TransferResponse& answer = response ? *response : own;
  const std::int64_t result =
      config_.fetcher->Fetch(URL, FileName, Text, config_.limits, events, &last_fetch_error_,
                             &answer);
  stored_crc_ = result > 0 && !unpacked ? answer.body_crc : std::nullopt;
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
    Files().Delete(dir + "Settings/Settings.ini.tmp");
    // While a restart script waits for the old process, the new copy is what it will install.
    if (!platform::FileExists(dir + "Restart.sh")) Files().Delete(config_.exe_path + ".tmp");
    // Private download and unpacking files, found by their name's form alone, in the folder
    // and below it, without following links out of it.
    std::vector<std::pair<std::string, int>> pending{{"", 0}};
    while (!pending.empty()) {
      const auto [relative, depth] = pending.back();
      pending.pop_back();
      const std::string folder = dir + relative;
      for (const std::string& name : platform::ListFolder(folder)) {
        const std::string path = folder + name;
        if (IsPrivateLeftoverName(name)) {
          Files().Delete(path);
        } else if (depth < kLeftoverDepth && platform::DirectoryExists(path) &&
                   platform::FoldersBeneath(dir, relative + name, false)) {
          pending.emplace_back(relative + name + "/", depth + 1);
        }
      }
    }
  } catch (...) {
    // What could not be deleted stays, as with any failed deletion.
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

// Why a target kept its old content although its new one was complete and checked.
constexpr char kCannotReplace[] = "the new file could not take the old one's place";

void Engine::RunFiles(bool& errors, bool& self_update) {
  if (!selected_project_) return;
  DeleteLeftoverDownloads();
  const auto mark_error = [&](const std::string& target, const std::string& why) {
    errors = true;
    SetFileError(target, why);
  };
  // The plan first, from one look at the installed files; ticks are asked at each step, so
  // a tick given during the run counts for the files not reached yet.
  std::vector<LocalFile> local;
  GatherLocal(local, true);
  for (const RunStep& step : PlanRun(*selected_project_, local, config_.use_patches)) {
    if (StopRequested()) break;
    const FileEntry& entry = *step.entry;
    const ConfinedTarget& confined = step.local->target;
    const std::string& target = confined.path;
    if (!Ticked(confined)) continue;
    if (!PrepareFolders(confined, true)) {
      LogLinkOnTheWay(entry, target);
      continue;
    }

    // A signed manifest vouches for the bytes served too; without that digest nothing of the
    // download may be unpacked, since the container password is no secret.
    if (manifest_verified_ && entry.UrlSHA256.empty()) {
      AppendTransferLog(config_.limits.log_file, base_url_ + entry.UrlName,
                        "refused entry: no UrlSHA256 in a signed manifest");
      mark_error(target, "refused: no UrlSHA256 in a signed manifest");
      continue;
    }

    const std::string temporary = target + ".tmp";
    Files().Delete(temporary);
    const bool is_self = target == config_.exe_path;
    if (is_self) {
      self_update = true;
    } else if (IsFileInUse(target) || IsFileInUse(temporary)) {
      if (!errors) ShowText("");
      AddLine(FileNamePart(target) + T(IsFileInUse(target) ? TextId::kFileInUse
                                                                      : TextId::kTempFileInUse));
      auto_check_blocked_ = true;
      mark_error(target, IsFileInUse(target) ? "the file is in use"
                                             : "its temporary file is in use");
      continue;
    }

    // A patch against the local version first; whatever goes wrong with it, the whole file.
    bool patched = false;
    if (step.patch) {
      patched = FetchByPatch(entry, *step.patch, target, temporary);
      if (!patched && StopRequested()) {
        SetRowStatusOf(target, T(TextId::kCanceledRow));
        continue;
      }
      // The total shows the bytes fetched: the patch's, then the whole file's as well.
      if (!patched) SetGaugeTotal(g2_position_, WrappingAdd(g2_max_, entry.Size));
    }
    if (patched) {
      SetRowStatusOf(target, T(TextId::kInstalling));
      if (!is_self && !Files().Replace(temporary, target))
        mark_error(target, kCannotReplace);
      else
        SetFileStatus(target, 1, 1);
      continue;
    }

    std::string unused;
    std::int64_t received = 0;
    const std::string body_sha256 = manifest_verified_ ? entry.UrlSHA256 : std::string();
    // A part kept from a cancelled or broken download continues only for this very entry.
    const std::string resume_key = entry.UrlName + " " + std::to_string(entry.Hash) + " " +
                                   std::to_string(entry.Size) + " " + entry.UrlSHA256;
    for (const std::string& mirror : MirrorOrder()) {
      received = DownloadFile(mirror + entry.UrlName, temporary, unused, entry.Size, body_sha256,
                              resume_key);
      if (received > 0 || StopRequested()) break;
    }
    if (received <= 0) {
      // A cancelled transfer is reported by the final line; any other failure must not end
      // in "All updates have been installed".
      if (!StopRequested())
        mark_error(target, last_fetch_error_.empty() ? "the download failed" : last_fetch_error_);
      else
        SetRowStatusOf(target, T(TextId::kCanceledRow));
      continue;
    }
    // A proxy or a broken mirror may answer 200 with something else; installing that would
    // break the user's program. Compared as 32-bit values, so an unsigned Hash still matches.
    const auto refuse = [&](const std::string& why) {
      AppendTransferLog(config_.limits.log_file, base_url_ + entry.UrlName, "refused: " + why);
      Files().Delete(temporary);
      mark_error(target, "refused: " + why);
    };
    SetRowStatusOf(target, T(TextId::kVerifying));
    // Taken on the stream for a file stored as it arrived; an unpacked one is read once.
    const std::int32_t fingerprint =
        stored_crc_ ? *stored_crc_ : GetFileHash(temporary, Stopper());
    if (fingerprint != Low32(entry.Hash)) {
      refuse("the file's CRC-32 differs from Hash");
      continue;
    }
    // A signed manifest vouches for every file by its SHA-256; one without is not installed.
    if (manifest_verified_ && entry.SHA256.empty()) {
      refuse("no SHA256 in a signed manifest");
      continue;
    }
    // A file stored as it arrived is the very bytes whose digest the transfer checked against
    // UrlSHA256: when the publisher gives the same digest for the plain file, reading it again
    // would prove nothing new.
    const bool proven_on_the_stream = stored_crc_ && EqualsNoCase(entry.UrlSHA256, entry.SHA256);
    if (manifest_verified_ && !proven_on_the_stream &&
        !EqualsNoCase(FileSha256(temporary, Stopper()), entry.SHA256)) {
      refuse("the file's SHA-256 differs from SHA256");
      continue;
    }
    SetRowStatusOf(target, T(TextId::kInstalling));
    if (!is_self && !Files().Replace(temporary, target))
      mark_error(target, kCannotReplace);
    else
      SetFileStatus(target, 1, 1);
  }
  if (!errors && !StopRequested()) DeleteAutoDelFiles();
}

bool Engine::FetchByPatch(const FileEntry& entry, const PatchEntry& patch,
                          const std::string& target, const std::string& temporary) {
  const std::string url = base_url_ + patch.UrlName;
  std::string output;  // the private file the result is written to
  const auto give_up = [&](const std::string& why) {
    if (!StopRequested())
      AppendTransferLog(config_.limits.log_file, url,
                        "patch not used: " + why + "; fetching the whole file");
    if (!output.empty()) Files().Delete(output);
    Files().Delete(temporary);
    return false;
  };
  if (manifest_verified_) {
    // A signed manifest vouches for the patch's bytes only through their digest; the result is
    // checked against SHA256 like any file, so an entry without it is not patched either.
    if (patch.UrlSHA256.empty() || entry.SHA256.empty())
      return give_up("no UrlSHA256 or SHA256 in a signed manifest");
    if (!patch.BaseSHA256.empty() &&
        !EqualsNoCase(FileSha256(target, Stopper()), patch.BaseSHA256))
      return give_up("the local file's SHA-256 differs from BaseSHA256");
  }

  std::string unused;
  std::int64_t received = 0;
  const std::string resume_key = patch.UrlName + " " + std::to_string(patch.BaseHash) + " " +
                                 std::to_string(patch.Size) + " " + patch.UrlSHA256;
  for (const std::string& mirror : MirrorOrder()) {
    received = DownloadFile(mirror + patch.UrlName, temporary, unused, patch.Size,
                            patch.UrlSHA256, resume_key);
    if (received > 0 || StopRequested()) break;
  }
  if (received <= 0) return give_up("the patch could not be fetched");

  SetRowStatusOf(target, T(TextId::kPatching));
  bool stopped = false;
  try {
    // The header is the mirror's word too: no result larger than any file we install.
    if (delta::ReadPatchInfo(temporary).new_size > delta::kMaxFileSize)
      return give_up("the patch announces a file larger than 2 GiB");
    output = Files().CreateUnique(temporary, ".tmp");
    const std::unique_ptr<container::TStream> out = Files().Create(output);
    uLong crc = ::crc32(0, nullptr, 0);
    Sha256Stream sha;
    const bool want_sha = manifest_verified_;
    const bool done = delta::ApplyPatch(
        target, temporary,
        [&](std::span<const std::uint8_t> bytes) {
          // Pieces of the result are bounded by the patch's window, far below 2 GiB.
          out->WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
          crc = ::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
          if (want_sha) sha.Update(bytes);
        },
        [&](std::uint64_t written, std::uint64_t total) {
          SetGaugeFile(static_cast<std::int64_t>(written), static_cast<std::int64_t>(total));
          view_.ProgressPoint();
          return !StopRequested();
        });
    if (!done) {
      stopped = true;
    } else {
      if (static_cast<std::int32_t>(static_cast<std::uint32_t>(crc)) != Low32(entry.Hash))
        return give_up("the patched file's CRC-32 differs from Hash");
      if (want_sha && !EqualsNoCase(sha.HexDigest(), entry.SHA256))
        return give_up("the patched file's SHA-256 differs from SHA256");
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

void Engine::WriteRestartScript() {
  const std::string script = config_.app_dir + "Restart.sh";
  const std::string text = RestartShText(config_.app_dir, FileNamePart(config_.exe_path),
                                         platform::CurrentProcessId());
  // Made afresh and only for us: a script someone placed or linked under this name beforehand
  // must not be what runs.
  Files().WriteNew(script, text, 0700, true);
  config_.start_script(script, config_.app_dir);
}

void Engine::RunUpdate() {
  if (!need_update_) {
    view_.HideToTray();
    return;
  }
  if (FUpdating() || closing_) return;
  RefuseUnsafeFolder();
  // "Update canceled" and its like belong to the run before this one.
  if (end_line_at_) {
    const std::size_t at = *end_line_at_;
    end_line_at_.reset();
    ShowText(pane_.substr(0, at));
  }
  bool errors = false;
  bool self_update = false;
  aborting_ = false;
  view_.SetVersionEnabled(false);
  phase_ = Phase::kRunning;
  // Files the user left unticked are not installed; the success line must not claim they were.
  std::string skipped;
  for (const FileRow& row : rows_)
    if (!row.checked)
      skipped += (skipped.empty() ? "" : ", ") +
                 (row.folder.empty() ? row.caption : row.folder + "/" + row.caption);

  const Finally final_steps([&] {
    view_.SetVersionEnabled(true);
    phase_ = Phase::kIdle;
    // The run's last word, taken away again when the next run starts.
    end_line_at_ = pane_.size();
    if (StopRequested()) {
      AddLine(T(TextId::kUpdateCanceled));
    } else if (errors) {
      AddLine(T(TextId::kUpdateFinishedErrors));
    } else {
      AddLine(skipped.empty() ? std::string(T(TextId::kAllInstalled))
                                       : T(TextId::kTickedInstalled) + skipped);
      view_.SetUpdateButton(T(TextId::kOk));
      need_update_ = false;
      // Full gauges tell the user that the run went all the way.
      SetGaugeFile(g1_max_, g1_max_);
      SetGaugeTotal(g2_max_, g2_max_);
      return;
    }
    SetGaugeFile(0, g1_max_);
    SetGaugeTotal(0, g2_max_);
  });

  SetGaugeFile(0, g1_max_);
  SetGaugeTotal(0, all_size_);
  RunFiles(errors, self_update);

  view_.SetCaption(T(TextId::kAutoupdater));
  if (!errors && !StopRequested()) {
    rows_.clear();
    view_.ClearRows();
  }
  if (!errors) ShowText("");
  if (self_update && platform::FileExists(config_.exe_path + ".tmp") && !errors &&
      !StopRequested()) {
    WriteRestartScript();
    view_.Terminate();
  }
}

}  // namespace update
