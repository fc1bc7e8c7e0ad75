// app/main_window.h: MainWindow, the updater's window. Its session owns the update engine,
// which runs on a worker thread of its own; the window draws what the window presenter derives
// from the engine's events: the text pane, the list of outdated files, the two gauges, the
// version list, the Update / OK and Cancel buttons, the tray icon with its menu and the
// five-minute timer. Only this thread touches widgets; the engine's events arrive as queued
// calls, and the handlers hand the user's actions to the session.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/gauge.h"
#include "app/version_list.h"
#include "app/texts.h"
#include "app/window_presenter.h"
#include "app/window_session.h"
#include "update/engine.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTextEdit;
class QTimer;
class QToolButton;
class QLabel;
class QTreeView;

namespace app {

class RowsModel;

enum class Mode { kInteractive, kCheckOnly };

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // Builds the window and runs Start (in check-only mode without the first check). An error
  // inside Start reaches the error box and skips its remaining steps; the window then keeps its
  // settings in memory only when it had none yet.
  MainWindow(Mode mode, update::EngineConfig config);
  ~MainWindow() override;

  // The engine, for reading its state once Settle() returned (tests, the silent check).
  update::Engine& engine() noexcept { return session_->engine(); }
  const WindowPresenter& presenter() const noexcept { return session_->presenter(); }
  // One check on the worker, waited for, its results shown (the silent check). Throws what the
  // check throws.
  bool CheckUpdate();
  // Waits until the worker has nothing left to do and the window shows everything the engine
  // published, handling the window's events meanwhile. False when `limit_ms` passed first.
  bool Settle(int limit_ms = 20000);
  // True while the engine works (a check, a run, start-up).
  bool Busy() const { return session_->Busy(); }
  // The last error an engine operation ended with ("" before any), as the text pane showed it.
  const std::string& LastError() const noexcept { return session_->LastError(); }

  bool Russian() const noexcept { return ru_; }
  void SetRussian(bool value);

  // Outer size as the settings keep it.
  int OuterWidth() const;
  int OuterHeight() const;
  // Whether minimising and the OK button hide the window in the notification area.
  bool TrayUsable() const;

  // Event handlers (public so that tests drive them as the controls do).
  void Start();
  void Activated();
  void Closing();
  void ExitChosen();
  void AutocheckToggled();
  void CheckChosenFromTray();
  void VersionChosen();
  void TimerFired();
  void CancelClicked();
  void RefreshClicked();
  void UpdateClicked();
  void ShowWindow();
  // The user ticked or unticked the row `row`.
  void RowTicked(update::RowId row, bool checked);
  // Bring the window up from the tray / send it to the tray.
  void ShowFromTray();
  void HideToTray();

  // Controls, for tests.
  QTextEdit* pane = nullptr;
  QTreeView* file_list = nullptr;
  RowsModel* rows = nullptr;  // what the list shows
  QLabel* file_label = nullptr;
  QLabel* total_label = nullptr;
  QLabel* status_label = nullptr;  // when the last check was made, what the ticked files fetch
  Gauge* file_gauge = nullptr;
  Gauge* total_gauge = nullptr;
  VersionList* version_list = nullptr;
  QToolButton* update_button = nullptr;
  QToolButton* cancel_button = nullptr;
  QToolButton* refresh_button = nullptr;
  QTimer* check_timer = nullptr;
  QMenu* tray_menu = nullptr;
  QAction* exit_action = nullptr;
  QAction* autocheck_action = nullptr;
  QAction* check_action = nullptr;
  QAction* refresh_action = nullptr;
  QAction* update_action = nullptr;
  QAction* cancel_action = nullptr;
  QSystemTrayIcon* tray = nullptr;

  // An engine event, on this thread, as the session delivers them (tests hand some in).
  void Publish(const update::Event& event) { session_->Publish(event); }

  // What the tray icon's tooltip says now.
  QString TrayText() const;

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void BuildControls();
  // Draws the presenter's state on every control.
  void Render();
  void ApplyTexts();
  const char* T(update::TextId id) const noexcept { return update::Text(id, ru_); }

  Mode mode_;
  bool ru_ = false;
  std::unique_ptr<WindowSession> session_;
  bool language_set_ = false;  // the first language assignment always applies the texts
  bool tray_attention_ = false;  // what the tray icon shows now
};

}  // namespace app
