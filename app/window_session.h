// app/window_session.h: what a window does with the engine, whatever toolkit draws it. The
// engine runs on a worker thread of its own; its events reach the presenter on the window's
// thread through a queued sink, and the user's actions become engine jobs here. A window (Qt on
// Linux, Win32 on Windows) owns one session, draws the presenter's state when told to, and
// keeps only its controls.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "app/window_presenter.h"
#include "update/engine.h"
#include "update/worker.h"

namespace app {

// Client size as designed (in pixels at the designed scale); the outer size adds the designed
// frame (8 x 29), which is what the settings keep as "FormW" / "FormH", so a size read back never
// grows by the real frame and one settings file means the same size to every window.
inline constexpr int kClientWidth = 443;
inline constexpr int kClientHeight = 157;
// The size of the first start: room for the news and eight rows of the list.
inline constexpr int kDefaultClientWidth = 600;
inline constexpr int kDefaultClientHeight = 360;
inline constexpr int kFrameWidth = 8;
inline constexpr int kFrameHeight = 29;
inline constexpr int kTimerIntervalMs = 300000;

// What an exception says: its what(), or "Unknown error".
std::string ExceptionText(std::exception_ptr error);

struct WindowHooks {
  // Runs a function on the window's thread, later, once (a queued call into its event loop).
  // Functions still queued when the session goes are never run.
  std::function<void(std::function<void()>)> post;
  // The presenter's state changed: draw it. Called on the window's thread, once per turn of
  // the loop however many events came in it.
  std::function<void()> draw;
  // An engine job ended with an error its events did not tell; the presenter has it already.
  // A hidden window says it in the tray.
  std::function<void(const std::string& text)> engine_failed;
};

class WindowSession final : public update::EventSink {
 public:
  // Interactive sessions start with the first check; check-only ones wait for CheckUpdate.
  WindowSession(update::EngineConfig config, bool interactive, WindowHooks hooks);
  // Cancels what runs and joins the worker; nothing queued reaches the window afterwards.
  ~WindowSession() override;
  WindowSession(const WindowSession&) = delete;
  WindowSession& operator=(const WindowSession&) = delete;

  update::Engine& engine() noexcept { return *engine_; }
  WindowPresenter& presenter() noexcept { return presenter_; }
  const WindowPresenter& presenter() const noexcept { return presenter_; }
  bool Interactive() const noexcept { return interactive_; }

  // Opens the settings file, which the window reads its size from before it shows. When it
  // cannot be opened the engine keeps its settings in memory, the pane says so, the mirror race
  // still starts, and the error is thrown for the window's error box.
  void OpenSettings(bool ru);
  // The start-up work on the worker: an interrupted commit finished, the mirror race, the
  // remembered version, leftovers deleted and the first check (interactive sessions only for
  // everything but the race and the version).
  void StartWork();
  // The application folder cannot be written: the pane and stderr say so.
  void WarnIfFolderReadOnly(bool ru);

  // The user's actions. Each does nothing while the engine is busy, except Cancel and Tick.
  void CheckFromTray();
  void ChooseVersion(int index);
  void TimerFired(bool autocheck);
  void Cancel() noexcept { worker_->Cancel(); }
  void Refresh();
  // False when there is nothing to install: the window goes back to the tray instead.
  bool Update();
  void Tick(update::RowId row, bool ticked);
  void SetAutocheck(bool on);
  // Closing: what runs stops at its next progress point, queued jobs are dropped, and the
  // window's outer size is written.
  void Close(int outer_width, int outer_height);

  // True while the engine works (a check, a run, start-up).
  bool Busy() const { return worker_->Busy(); }
  // One check on the worker, waited for, its results delivered (the silent check). Throws what
  // the check throws.
  bool CheckUpdate();
  // Waits until the worker is idle and everything it published is delivered, running `pump`
  // (the toolkit's event handling) meanwhile. False when `limit_ms` passed first.
  bool Settle(int limit_ms, const std::function<void()>& pump);
  // The last error an engine job ended with ("" before any).
  const std::string& LastError() const noexcept { return last_error_; }

  void Publish(const update::Event& event) override;

 private:
  void EngineFailed(std::exception_ptr error);

  bool interactive_;
  WindowHooks hooks_;
  WindowPresenter presenter_;
  std::unique_ptr<update::QueuedSink> queued_sink_;
  std::unique_ptr<update::Engine> engine_;
  std::unique_ptr<update::Worker> worker_;
  std::string last_error_;
  bool draw_pending_ = false;
  // False once the session is gone: functions posted before then do nothing.
  std::shared_ptr<bool> alive_;
};

}  // namespace app
