/*
 * Stores what the engine's events tell and derives from it, on request, all that a window shows.
 * Publish() hands an event to its branch or to one of the On... handlers, which update the
 * members; State() then builds a whole WindowState from them, taking its texts from TrayState(),
 * CheckPane(), RunPane() and Rate(). These look at activity_ first, then at the ended run, then at
 * the last check, because a check's result stays stored while a run works on it. Tray messages and
 * the show and quit requests are set along the way and wait until they are taken. Nothing here
 * locks, so events, user actions and reads belong on one thread.
 */
#include "app/window_presenter.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <type_traits>

#include "app/texts.h"
#include "update/wording.h"

namespace app {
namespace {

using update::TextId;
using Outcome = update::CheckEnded::Outcome;
using Phase = update::FileProgress::Phase;

// "done / total" as the file gauge shows it; `compact` names a unit both share once
// ("1.5 / 4.0 KB").
std::string SizesText(std::int64_t done, std::int64_t total, bool ru, bool compact) {
  // The unit is cut off together with its space, so " B" does not pass for the end of "4.0 KB":
  // "900 B" and "4.0 KB" keep both units, while "1.5 KB" and "4.0 KB" become "1.5 / 4.0 KB".
  const std::string done_text = update::HumanSize(done, ru);
  const std::string total_text = update::HumanSize(total, ru);
  const std::size_t unit = done_text.rfind(' ');
  if (compact && unit != std::string::npos && total_text.ends_with(done_text.substr(unit)))
    return done_text.substr(0, unit) + " / " + total_text;
  return done_text + " / " + total_text;
}

// The break goes in only once there is text, so empty lines at the start leave no blank line.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// News lines are kept apart with tabs or line breaks in the manifest.
std::string NewsText(const std::string& news) {
  std::string text;
  for (std::size_t i = 0; i < news.size(); ++i) {
    // "a\tb\r\nc" becomes three lines: the tab turns into a break, and the '\r' before '\n' is
    // dropped so that the pair counts as one break. A '\r' on its own is copied as it is.
    if (news[i] == '\t') {
      text += '\n';
    } else if (news[i] == '\r' && i + 1 < news.size() && news[i + 1] == '\n') {
      continue;
    } else {
      text += news[i];
    }
  }
  return text;
}

// The outcomes worth calling the user for; the show request, the tray message and the tray icon's
// attention share this one test.
bool Offers(Outcome outcome) { return outcome == Outcome::kUpdates || outcome == Outcome::kNews; }

// Sizes come from the manifest and may be anything: sums wrap rather than overflow.
std::int64_t Add(std::int64_t a, std::int64_t b) {
  // Signed overflow is undefined in C++, unsigned arithmetic wraps: the largest value plus 1 gives
  // the smallest. Callers must therefore expect a negative sum.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

WindowPresenter::WindowPresenter(bool ru) : ru_(ru) {
  // The steady clock does not jump when the system time is set, which would spoil the rate worked
  // out from two samples.
  now_ms_ = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
  };
  time_of_day_ = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    // The two functions take their arguments in opposite order: Windows wants the result first,
    // POSIX the time first.
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    // "HH:MM" takes five characters and the terminating zero, so eight are enough.
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return std::string(text);
  };
}

void WindowPresenter::SetClock(std::function<std::int64_t()> now_ms,
                               std::function<std::string()> time_of_day) {
  // Both functions are called without a test for emptiness, so neither may be empty. Changing the
  // clock during a run would mix two origins in samples_.
  now_ms_ = std::move(now_ms);
  time_of_day_ = std::move(time_of_day);
}

// The language is looked up at each call, so SetLanguage() shows in the next State(); texts
// already stored, such as a row's status, keep the language they were made in.
const char* WindowPresenter::T(TextId id) const noexcept { return update::Text(id, ru_); }

WindowRow* WindowPresenter::Row(update::RowId id) {
  // The pointer leads into rows_ and holds only until the list is next changed. It is null for an
  // id the list does not have, as after CheckBegan cleared it, so callers test it.
  for (WindowRow& row : rows_)
    if (row.id == id) return &row;
  return nullptr;
}

void WindowPresenter::Publish(const update::Event& event) {
  // The branch is chosen at compile time by the event's type; a type without a branch changes
  // nothing here.
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, update::MirrorChosen>) {
          mirror_ = e.number;
        } else if constexpr (std::is_same_v<E, update::VersionsOffered>) {
          projects_ = e.projects;
          selected_ = e.selected;
        } else if constexpr (std::is_same_v<E, update::CheckBegan>) {
          activity_ = Activity::kChecking;
          automatic_ = e.automatic;
          // check_ and run_ stay until CheckEnded replaces them; meanwhile title, pane and tray
          // text go by activity_.
          error_.reset();
          // A tick on the old rows would no longer match anything.
          rows_.clear();
        } else if constexpr (std::is_same_v<E, update::CheckEnded>) {
          OnCheckEnded(e);
        } else if constexpr (std::is_same_v<E, update::TickChanged>) {
          // The engine's answer has the last word over what UserTicked() showed. The totals are
          // taken even when the row is not listed.
          if (WindowRow* row = Row(e.row)) row->ticked = e.ticked;
          ticked_bytes_ = e.ticked_bytes;
          install_pending_ = e.install_pending;
          blocker_ = e.blocker;
        } else if constexpr (std::is_same_v<E, update::AutoCheckPaused>) {
          paused_ = e.paused;
        } else if constexpr (std::is_same_v<E, update::RunBegan>) {
          activity_ = Activity::kRunning;
          error_.reset();
          // Without this an earlier run's result would still count: State() would go on treating
          // the program as just installed.
          run_.reset();
          has_current_ = false;
          run_done_ = 0;
          run_total_ = e.total_bytes;
          // Samples of an earlier run would give a rate across the pause between the two.
          samples_.clear();
          for (WindowRow& row : rows_) {
            row.status.clear();
            row.problem.clear();
            row.failed = false;
          }
        } else if constexpr (std::is_same_v<E, update::FileProgress>) {
          OnProgress(e);
        } else if constexpr (std::is_same_v<E, update::FileComesWhole>) {
          // The row now fetches the whole file instead of a patch, so its size and the run's total
          // change together; with `patch` off it no longer counts among the savings in State().
          if (WindowRow* row = Row(e.row)) {
            row->patch = false;
            row->bytes = e.full_size;
          }
          run_total_ = e.run_total;
        } else if constexpr (std::is_same_v<E, update::RunEnded>) {
          OnRunEnded(e);
        }
      },
      event);
}

// Stores the result first and decides afterwards how to announce it, because the tray message is
// made by TrayState(), which reads activity_, run_, rows_ and check_. With the old activity it
// would still say that a check is under way.
void WindowPresenter::OnCheckEnded(const update::CheckEnded& ended) {
  activity_ = Activity::kIdle;
  checked_at_ = time_of_day_();
  // An installed run left here would make TrayState() report "up to date" over the new result.
  run_.reset();
  rows_.clear();
  for (const update::FileRow& row : ended.rows) {
    WindowRow shown;
    shown.id = row.id;
    shown.name = row.caption;
    shown.folder = row.folder;
    shown.description = row.description;
    shown.bytes = row.full_size;
    shown.whole_bytes = row.whole_size;
    shown.patch = row.patch;
    shown.ticked = row.checked;
    rows_.push_back(std::move(shown));
  }
  ticked_bytes_ = ended.ticked_bytes;
  install_pending_ = ended.install_pending;
  blocker_ = ended.blocker;
  check_ = ended;
  // The rows live on in rows_, where ticks and progress change them; a second copy would go stale.
  check_->rows.clear();

  const bool offers = Offers(ended.outcome);
  const bool failed = ended.outcome == Outcome::kUnreachable || ended.outcome == Outcome::kFailed;
  // The flag is used up by whichever check ends next, and this comes before the `automatic` test,
  // so the tray question is answered even then. told_ stays as it was.
  if (tray_check_) {
    // Asked from the tray: the answer comes where the question was asked.
    tray_check_ = false;
    if (offers) {
      show_request_ = true;
    } else {
      tray_message_ = TrayMessage{T(TextId::kCheckingPane),
                                  failed ? update::FailureWithDetails(ended.failure, ru_)
                                         : std::string(T(TextId::kNoUpdates)),
                                  failed};
    }
    return;
  }
  // For a check asked for in the window the pane gives the answer, so only an offer asks for the
  // window to be brought up.
  if (!ended.automatic) {
    if (offers) show_request_ = true;
    return;
  }
  // The timer's check tells of a release, or of an error, once: not every five minutes.
  std::string what;
  if (offers) {
    // The key holds everything that makes an offer a new one. Release 7 with 2048 bytes, no news
    // and bin/a.dll gives "offer 7 2048 " and a line "bin/a.dll"; another ticked size or file list
    // is told again.
    what = "offer " + std::to_string(ended.release) + " " +
           std::to_string(ended.ticked_bytes) + " " + ended.news.value_or("");
    for (const WindowRow& row : rows_) what += "\n" + row.folder + "/" + row.name;
  } else if (failed) {
    what = "error " + std::to_string(static_cast<int>(ended.failure.code)) + " " +
           ended.failure.detail;
  }
  // An empty key means there is nothing to tell, and it also forgets the last message: an error,
  // then an up-to-date check, then the same error gives two messages, while the error twice in a
  // row gives one.
  if (what.empty() || what == told_) {
    if (what.empty()) told_.clear();
    return;
  }
  told_ = what;
  if (offers)
    tray_message_ = TrayMessage{
        T(ended.outcome == Outcome::kUpdates ? TextId::kAvailableUpdate : TextId::kNews),
        TrayState(), false};
  else
    tray_message_ = TrayMessage{T(TextId::kAutoupdater),
                                update::FailureText(ended.failure, ru_), true};
}

// Takes the run's figures before looking for the row, so the gauges move even for a file that is
// not listed.
void WindowPresenter::OnProgress(const update::FileProgress& progress) {
  run_done_ = progress.run_done;
  run_total_ = progress.run_total;
  current_ = progress;
  has_current_ = true;
  if (progress.phase == Phase::kFetching) {
    const std::int64_t now = now_ms_();
    // If the count falls back, the older samples would give a negative rate, so measuring starts
    // anew.
    if (!samples_.empty() && run_done_ < samples_.back().bytes) samples_.clear();
    samples_.push_back({now, run_done_});
    // Keeps about three seconds, but at least two samples, since Rate() needs a pair. With samples
    // at 0, 1000 and 3500 ms the first goes; with only 0 and 10000 ms both stay.
    while (samples_.size() > 2 && now - samples_.front().ms > 3000)
      samples_.erase(samples_.begin());
  }
  WindowRow* row = Row(progress.row);
  if (!row) return;
  row->status = update::PhaseText(progress, ru_);
  row->failed = progress.phase == Phase::kFailed;
  // Any phase other than failure empties the text, so a file that is tried again loses its old
  // problem.
  row->problem = row->failed ? update::FailureWithDetails(progress.failure, ru_) : std::string();
}

void WindowPresenter::OnRunEnded(const update::RunEnded& ended) {
  activity_ = Activity::kIdle;
  run_ = ended;
  has_current_ = false;
  // check_ still describes the release just installed, so what was left to install is cleared by
  // hand. Forgetting told_ lets the next offer be announced even if its key is the same.
  if (ended.outcome == update::RunEnded::Outcome::kInstalled) {
    install_pending_ = false;
    ticked_bytes_ = 0;
    told_.clear();
  }
  if (ended.restart_pending) quit_request_ = true;
}

void WindowPresenter::UserTicked(update::RowId id, bool ticked) {
  // Only the mark changes at once; the sizes, install_pending_ and blocker_ wait for the engine's
  // TickChanged.
  if (WindowRow* row = Row(id)) row->ticked = ticked;
}

// Besides taking over the pane, a stored error disables the Update button until CheckBegan or
// RunBegan clears it.
void WindowPresenter::OperationFailed(const update::Failure& failure) { error_ = failure; }

bool WindowPresenter::Told(const update::Failure& failure) const {
  // Code and detail must both agree; the same kind of failure with another detail counts as not
  // told yet.
  const auto same = [&](const update::Failure& told) {
    return told.code == failure.code && told.detail == failure.detail;
  };
  return (run_ && same(run_->failure)) || (check_ && same(check_->failure));
}

std::optional<TrayMessage> WindowPresenter::TakeTrayMessage() {
  // Moving out of an optional leaves it engaged, so the exchange is what makes the message come
  // only once.
  return std::exchange(tray_message_, std::nullopt);
}

std::string WindowPresenter::VersionAt(int index) const {
  // Asking State() makes the index count in the very list the window shows, placeholder included.
  // With no version chosen and projects A and B, 0 gives "" and 1 gives "A"; an index out of
  // range, such as -1, gives "" too.
  const WindowState state = State();
  if (index < 0 || index >= static_cast<int>(state.versions.size())) return {};
  const std::string& text = state.versions[static_cast<std::size_t>(index)];
  return text == T(TextId::kSelectVersion) ? std::string() : text;
}

std::string WindowPresenter::CheckPane() const {
  if (!check_) return {};
  std::string pane;
  switch (check_->outcome) {
    case Outcome::kUpdates:
      // Only missing news falls back on the general text; news that is there but empty leaves the
      // pane empty.
      pane = check_->news ? NewsText(*check_->news) : T(TextId::kAvailableUpdate);
      break;
    case Outcome::kNews:
      pane = NewsText(check_->news.value_or(""));
      break;
    case Outcome::kNoneTicked:
      pane = T(TextId::kNoneTicked);
      break;
    case Outcome::kUpToDate:
      pane = T(TextId::kLatestInstalled);
      break;
    case Outcome::kNoVersion:
      pane = T(TextId::kMustSelectVersionPane);
      break;
    case Outcome::kCancelled:
      pane = T(TextId::kCheckCanceled);
      break;
    case Outcome::kUnreachable:
    case Outcome::kFailed:
      pane = update::FailureWithDetails(check_->failure, ru_);
      break;
  }
  // Added under any outcome, and from blocker_ rather than check_->blocker, because ticking a row
  // may have changed it since.
  if (!blocker_.empty())
    pane += (pane.empty() ? "" : "\n") + std::string(T(TextId::kCannotInstall)) + blocker_;
  return pane;
}

std::string WindowPresenter::RunPane() const {
  using Code = update::Failure::Code;
  using RunOutcome = update::RunEnded::Outcome;
  // Needs an ended run: run_ is read without a test, and State() calls this only after making one.
  const std::string lines = Join(update::RunEndedLines(*run_, ru_));
  // A run that went all the way, or was cancelled before anything failed, says only how it
  // ended; one that stopped on files it cannot touch (in use, a folder it cannot write) starts
  // with them; any other failure stays under what the check said (the news, say).
  const bool plain = run_->outcome == RunOutcome::kInstalled ||
                     run_->outcome == RunOutcome::kFailed ||
                     (run_->outcome == RunOutcome::kCancelled && run_->not_ready.empty());
  // The first file decides for the whole list, and the emptiness test must come before front().
  const bool blocked =
      !run_->not_ready.empty() &&
      (run_->not_ready.front().failure.code == Code::kCannotInstall ||
       run_->not_ready.front().failure.code == Code::kFileInUse ||
       run_->not_ready.front().failure.code == Code::kTempFileInUse);
  if (plain || blocked) return lines;
  const std::string above = CheckPane();
  return above.empty() ? lines : above + "\n" + lines;
}

std::string WindowPresenter::TrayState() const {
  if (activity_ == Activity::kChecking) return T(TextId::kChecking);
  // The division rounds down, so 999 of 1000 bytes still reads 99%; without a total the percentage
  // is left out, which also avoids dividing by zero.
  if (activity_ == Activity::kRunning)
    return T(TextId::kUpdatingFiles) +
           (run_total_ > 0 ? std::to_string(run_done_ * 100 / run_total_) + "%" : std::string());
  // Must come before the look at check_, whose outcome is still kUpdates after the install.
  if (run_ && run_->outcome == update::RunEnded::Outcome::kInstalled)
    return Fill(Text(AppTextId::kTrayUpToDate, ru_), checked_at_);
  if (!check_) return {};
  switch (check_->outcome) {
    case Outcome::kUpdates: {
      std::int64_t bytes = 0;
      // Counts all listed rows, ticked or not, so this size can differ from the ticked one in the
      // status line.
      for (const WindowRow& row : rows_) bytes = Add(bytes, row.bytes);
      return Fill(Text(AppTextId::kTrayUpdates, ru_), std::to_string(rows_.size()),
                  update::HumanSize(bytes, ru_));
    }
    case Outcome::kNews:
      return T(TextId::kNews);
    case Outcome::kUpToDate:
    case Outcome::kNoneTicked:
      return Fill(Text(AppTextId::kTrayUpToDate, ru_), checked_at_);
    case Outcome::kNoVersion:
      return T(TextId::kMustSelectVersionBox);
    case Outcome::kCancelled:
      return T(TextId::kCheckCanceled);
    case Outcome::kUnreachable:
    case Outcome::kFailed:
      return update::FailureText(check_->failure, ru_);
  }
  return {};
}

// Gives both texts or neither. From 0 bytes at 0 ms to 1,000,000 at 2000 ms the rate is 500,000
// bytes a second; of 4,000,000 in all, 3,000,000 are left, which makes 6 seconds, and the added 1
// shows 7, so the time left is never 0.
WindowPresenter::RateTexts WindowPresenter::Rate() const {
  if (samples_.size() < 2 || !has_current_ || current_.phase != Phase::kFetching) return {};
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  // Less than half a second is too short a base for a rate, and with all bytes fetched there is no
  // time left to tell.
  if (last.ms - first.ms < 500 || last.bytes >= run_total_) return {};
  const double rate = static_cast<double>(last.bytes - first.bytes) * 1000.0 /
                      static_cast<double>(last.ms - first.ms);
  // No progress within the samples gives a rate of 0, by which the next step would divide.
  if (rate <= 0) return {};
  const auto seconds =
      static_cast<std::int64_t>(static_cast<double>(run_total_ - last.bytes) / rate) + 1;
  // Minutes are rounded up: 119 seconds stay seconds, 120 read as 2 minutes, 121 as 3.
  return {
      Fill(Text(AppTextId::kRate, ru_), update::HumanSize(static_cast<std::int64_t>(rate), ru_)),
      seconds < 120
          ? Fill(Text(AppTextId::kSecondsLeft, ru_), std::to_string(seconds))
          : Fill(Text(AppTextId::kMinutesLeft, ru_), std::to_string((seconds + 59) / 60))};
}

// Builds everything afresh and changes no member, so it may be called at any time and as often as
// needed, as VersionAt() does.
WindowState WindowPresenter::State() const {
  WindowState s;
  // Stays true through the following check until that ends; it keeps the old check's offer out of
  // the title and the tray icon.
  const bool installed = run_ && run_->outcome == update::RunEnded::Outcome::kInstalled;

  // The title: the program's name, and what it is doing when that is more than being there.
  std::string doing;
  if (activity_ == Activity::kRunning)
    doing = TrayState();
  else if (activity_ == Activity::kChecking)
    doing = T(TextId::kChecking);
  else if (check_ && !installed && check_->outcome == Outcome::kUpdates)
    doing = T(TextId::kAvailableUpdate);
  else if (check_ && !installed && check_->outcome == Outcome::kNews)
    doing = T(TextId::kNews);
  s.title = doing.empty() ? std::string(T(TextId::kAutoupdater))
                          : doing + " — " + T(TextId::kAutoupdater);

  // The pane.
  std::string pane;
  // The order is the priority. During a run run_ is empty, so the last branch keeps the check's
  // text, the news say, in view while files are fetched.
  if (error_)
    pane = update::FailureWithDetails(*error_, ru_);
  else if (activity_ == Activity::kChecking)
    pane = T(TextId::kChecking);
  else if (run_ && activity_ == Activity::kIdle)
    pane = RunPane();
  else
    pane = CheckPane();
  if (!folder_warning_.empty())
    pane = pane.empty() ? folder_warning_ : folder_warning_ + "\n\n" + pane;
  s.pane = pane;

  s.rows = rows_;

  // The gauges: the file under way, and the whole run.
  if (activity_ == Activity::kRunning && has_current_) {
    switch (current_.phase) {
      case Phase::kFetching:
      case Phase::kUnpacking:
      case Phase::kPatching:
        // Without a known size there is no share to show, so the bar only tells that work goes on.
        if (current_.total > 0) {
          s.file.position = current_.done;
          s.file.maximum = current_.total;
          s.file.text = SizesText(current_.done, current_.total, ru_, false);
          s.file.short_text = SizesText(current_.done, current_.total, ru_, true);
        } else {
          s.file.busy = true;
        }
        break;
      case Phase::kVerifying:
      case Phase::kInstalling:
        s.file.busy = true;
        break;
      case Phase::kStaged:
      case Phase::kInstalled:
        // 1 of 1 is simply a full bar; the phases below leave it at 0 of 0.
        s.file.position = s.file.maximum = 1;
        break;
      case Phase::kWaiting:
      case Phase::kFailed:
      case Phase::kCancelled:
        break;
    }
  }
  if (activity_ == Activity::kRunning) {
    // The count may run past the announced total; the gauge must not.
    s.total.position = std::min(run_done_, run_total_);
    s.total.maximum = run_total_;
    const RateTexts rate = Rate();
    if (!rate.rate.empty()) {
      s.total.text = rate.rate + "  ·  " + rate.left;
      s.total.short_text = rate.left;
    }
  } else if (installed) {
    // Full gauges tell that the run went all the way.
    s.file.position = s.file.maximum = 1;
    // A run with nothing to fetch has a total of 0, and 0 of 0 would not show as full.
    s.total.position = s.total.maximum = std::max<std::int64_t>(run_total_, 1);
  } else {
    s.total.maximum = ticked_bytes_;
  }

  // Buttons and the version list.
  const bool idle = activity_ == Activity::kIdle;
  // The checks that gave a real answer: updates, news, nothing ticked or up to date.
  const bool usable_check =
      check_ && check_->outcome != Outcome::kUnreachable && check_->outcome != Outcome::kFailed &&
      check_->outcome != Outcome::kNoVersion && check_->outcome != Outcome::kCancelled;
  s.update_installs = install_pending_;
  // "OK" only when a check found nothing to install; otherwise the button keeps its name.
  s.update_caption = T(install_pending_ || !usable_check ? TextId::kUpdate : TextId::kOk);
  // A blocker matters only when there is something to install, so "OK" stays available in spite of
  // one.
  s.update_enabled = idle && !error_ && usable_check && (!install_pending_ || blocker_.empty());
  s.cancel_enabled = !idle;
  s.refresh_enabled = idle;
  s.versions_enabled = idle;
  // A selected version missing from the offered list counts as not chosen; while no list has
  // arrived it is accepted as it is and shown as the only entry.
  const bool chosen = !selected_.empty() &&
                      (projects_.empty() ||
                       std::find(projects_.begin(), projects_.end(), selected_) != projects_.end());
  if (!chosen) s.versions.push_back(T(TextId::kSelectVersion));
  if (projects_.empty() && chosen) s.versions.push_back(selected_);
  s.versions.insert(s.versions.end(), projects_.begin(), projects_.end());
  s.version_index = 0;
  // With A and B offered, choosing B gives index 1. If the selected one is C, the list is
  // placeholder, A, B and the index stays 0.
  for (std::size_t i = 0; i < s.versions.size() && chosen; ++i)
    if (s.versions[i] == selected_) s.version_index = static_cast<int>(i);

  // When the last check was made and what the ticked files fetch.
  if (!checked_at_.empty()) s.status_line = Fill(T(TextId::kCheckedAt), checked_at_);
  if (idle && install_pending_ && ticked_bytes_ > 0) {
    std::int64_t saved = 0;
    // Only ticked patches smaller than their file save anything: a 2 KB patch for a 50 KB file
    // saves 48 KB. The subtraction is unsigned for the same reason as in Add().
    for (const WindowRow& row : rows_)
      if (row.ticked && row.patch && row.whole_bytes > row.bytes)
        saved = Add(saved, static_cast<std::int64_t>(static_cast<std::uint64_t>(row.whole_bytes) -
                                                     static_cast<std::uint64_t>(row.bytes)));
    // The test also leaves out a sum that wrapped to a negative number.
    const std::string fetch =
        saved > 0 ? Fill(T(TextId::kFetchSizePatches), update::HumanSize(ticked_bytes_, ru_),
                         update::HumanSize(saved, ru_))
                  : Fill(T(TextId::kFetchSize), update::HumanSize(ticked_bytes_, ru_));
    s.status_line += (s.status_line.empty() ? "" : "  ·  ") + fetch;
  }

  // The tray: the same state in short.
  const std::string state = TrayState();
  s.tray_tooltip =
      std::string(T(TextId::kAutoupdater)) + (state.empty() ? std::string() : "\n" + state);
  // Goes by the last ended check, so it stays on during a new check or a run and goes off once the
  // run has installed.
  s.tray_attention = check_ && !installed && Offers(check_->outcome);
  s.autocheck_caption = T(paused_ ? TextId::kAutocheckPaused : TextId::kMenuAutocheck);
  return s;
}

}  // namespace app
