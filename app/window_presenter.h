// app/window_presenter.h: the window's state, derived in one place from the engine's events and
// the user's own actions. A window (Qt on Linux, Win32 on Windows) draws State() after each turn
// of its event loop and keeps nothing of its own: every surface (title, pane, list, gauges,
// buttons, tray icon and tooltip, menu) says the same, latest thing. No toolkit here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "update/events.h"
#include "update/texts.h"

namespace app {

struct WindowRow {
  update::RowId id = 0;
  std::string name;         // the file's name
  std::string folder;       // its folder below the application folder
  std::string description;  // the manifest's Info
  std::int64_t bytes = 0;   // what the run fetches for it
  bool patch = false;       // comes as a patch (`bytes` is the patch's)
  std::int64_t whole_bytes = 0;  // the file's own size
  bool ticked = false;
  bool failed = false;
  std::string status;       // what a run is doing with it ("" until a run reaches it)
  std::string problem;      // why it failed: what failed, then the technical reason
};

struct GaugeState {
  std::int64_t position = 0, maximum = 0;
  std::string text;  // beside the percentage: sizes, rate, time left ("" for none)
  // What a gauge too narrow for `text` shows beside the percentage instead: the sizes with their
  // shared unit named once, the time left without the rate ("" for none; narrower still, the
  // percentage stands alone).
  std::string short_text;
  bool busy = false;  // work without a measure (verifying): an indeterminate bar
};

struct WindowState {
  std::string title;
  std::string pane;
  std::vector<WindowRow> rows;
  GaugeState file, total;
  std::string update_caption;  // "Update", or "OK" when there is nothing to install
  bool update_enabled = false;
  bool update_installs = false;  // Update installs; else it sends the window away
  bool cancel_enabled = false;
  bool refresh_enabled = true;
  std::vector<std::string> versions;  // the first is the placeholder when none is chosen
  int version_index = 0;
  bool versions_enabled = true;
  std::string status_line;  // beside the buttons: when the last check was made, what to fetch
  std::string tray_tooltip;
  bool tray_attention = false;  // the tray icon says something waits
  std::string autocheck_caption;
};

struct TrayMessage {
  std::string title, text;
  bool warning = false;
};

class WindowPresenter final : public update::EventSink {
 public:
  explicit WindowPresenter(bool ru = false);

  void SetLanguage(bool ru) noexcept { ru_ = ru; }
  bool Russian() const noexcept { return ru_; }
  // The clock for the run's rate (milliseconds, any origin) and for "checked at" (a time of day
  // as the user reads it). Defaults: steady clock, local "HH:MM".
  void SetClock(std::function<std::int64_t()> now_ms, std::function<std::string()> time_of_day);

  // The engine's events, in order, on the window's thread.
  void Publish(const update::Event& event) override;

  // What the user did, shown at once.
  void UserTicked(update::RowId row, bool ticked);
  // The next check was asked from the tray menu: its answer comes as a tray message.
  void CheckAskedFromTray() noexcept { tray_check_ = true; }
  // An engine job ended with an error its events did not tell (the settings file could not be
  // opened, say): shown in the pane until the next check or run.
  void OperationFailed(const update::Failure& failure);
  // Whether the last check or run ended with `failure`, so that it shows already.
  bool Told(const update::Failure& failure) const;
  // Shown above whatever the pane says, for as long as the window lives (the folder cannot be
  // written, the settings live in memory only).
  void AddNote(const std::string& text) {
    folder_warning_ += (folder_warning_.empty() ? "" : "\n\n") + text;
  }
  // The mirror asked first (0 to 2).
  int Mirror() const noexcept { return mirror_; }

  WindowState State() const;
  bool Busy() const noexcept { return activity_ != Activity::kIdle; }
  bool Running() const noexcept { return activity_ == Activity::kRunning; }
  bool InstallPending() const noexcept { return install_pending_; }
  // The version chosen in the list at `index` as the engine takes it ("" for the placeholder).
  std::string VersionAt(int index) const;

  // Requests that hold once: a tray message to show (when the window is hidden), the window
  // to bring up (a check the user asked for found something), the program to end (its own new
  // copy waits for the restart script).
  std::optional<TrayMessage> TakeTrayMessage();
  bool TakeShowRequest() noexcept { return std::exchange(show_request_, false); }
  bool TakeQuitRequest() noexcept { return std::exchange(quit_request_, false); }

 private:
  enum class Activity { kIdle, kChecking, kRunning };
  void OnCheckEnded(const update::CheckEnded& ended);
  void OnProgress(const update::FileProgress& progress);
  void OnRunEnded(const update::RunEnded& ended);
  WindowRow* Row(update::RowId id);
  std::string TrayState() const;
  std::string CheckPane() const;
  std::string RunPane() const;
  // The total gauge's rate and time left, from the samples of the last seconds ("" for both
  // until they are known).
  struct RateTexts {
    std::string rate, left;
  };
  RateTexts Rate() const;
  const char* T(update::TextId id) const noexcept;

  bool ru_ = false;
  std::function<std::int64_t()> now_ms_;
  std::function<std::string()> time_of_day_;
  Activity activity_ = Activity::kIdle;
  bool automatic_ = false;  // the check under way is the timer's
  bool tray_check_ = false;
  int mirror_ = 0;
  bool paused_ = false;
  std::vector<std::string> projects_;
  std::string selected_;
  std::optional<update::CheckEnded> check_;  // the last check that ended (rows moved out)
  std::string checked_at_;
  std::vector<WindowRow> rows_;
  std::int64_t ticked_bytes_ = 0;
  bool install_pending_ = false;
  std::string blocker_;
  std::optional<update::RunEnded> run_;  // the last run, until the next check or run
  // Progress of the run under way.
  update::FileProgress current_{};
  bool has_current_ = false;
  std::int64_t run_done_ = 0, run_total_ = 0;
  struct Sample {
    std::int64_t ms, bytes;
  };
  std::vector<Sample> samples_;
  std::optional<update::Failure> error_;  // OperationFailed's, until the next operation
  std::string folder_warning_;
  // What the tray has told of, so that the same release or error is told once.
  std::string told_;
  std::optional<TrayMessage> tray_message_;
  bool show_request_ = false;
  bool quit_request_ = false;
};

}  // namespace app
