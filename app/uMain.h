// app/uMain.h: TMain, the main window. It owns the update engine, which runs on a worker thread
// of its own, and shows what the engine publishes: the text pane, the list of outdated files,
// the two gauges, the version list, the Update / OK and Cancel buttons, the tray icon with its
// menu and the five-minute timer. Only this thread touches widgets; the engine's calls arrive
// through a queued view, and the handlers post engine operations to the worker.
#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/texts.h"
#include "update/update.h"
#include "update/worker.h"

class QAction;
class QComboBox;
class QMenu;
class QProgressBar;
class QSystemTrayIcon;
class QTextEdit;
class QTimer;
class QToolButton;
class QLabel;
class QTreeView;

namespace app {

class RowsModel;

// Client size as designed; the outer size adds the designed frame (8 × 29), which is what the
// settings keep as "FormW" / "FormH", so a size read back never grows by the real frame.
inline constexpr int kClientWidth = 443;
inline constexpr int kClientHeight = 157;
// The size of the first start: room for the news and eight rows of the list.
inline constexpr int kDefaultClientWidth = 600;
inline constexpr int kDefaultClientHeight = 360;
inline constexpr int kFrameWidth = 8;
inline constexpr int kFrameHeight = 29;
inline constexpr int kTimerIntervalMs = 300000;

enum class Mode { kInteractive, kCheckOnly };

class TMain : public QWidget, public update::View {
  Q_OBJECT

 public:
  // Builds the window and runs FormCreate (in check-only mode without the first check). An
  // error inside FormCreate reaches the error box and skips its remaining steps; the window
  // then keeps its settings in memory only when it had none yet.
  TMain(Mode mode, update::EngineConfig config);
  ~TMain() override;

  // The engine, for reading its state once Settle() returned (tests, the silent check).
  update::Engine& engine() noexcept { return *engine_; }
  // One check on the worker, waited for, its results shown (the silent check). Throws what the
  // check throws.
  bool CheckUpdate();
  // Waits until the worker has nothing left to do and the window shows everything the engine
  // published, handling the window's events meanwhile. False when `limit_ms` passed first.
  bool Settle(int limit_ms = 20000);
  // True while the engine works (a check, a run, start-up).
  bool Busy() const { return worker_->Busy(); }
  // The last error an engine operation ended with ("" before any), as the text pane showed it.
  const std::string& LastError() const noexcept { return last_error_; }

  bool RULng() const noexcept { return ru_; }
  void SetRULng(bool value);

  // Outer size as the settings keep it.
  int OuterWidth() const;
  int OuterHeight() const;
  // Whether minimising and the OK button hide the window in the notification area.
  bool TrayUsable() const;

  // Event handlers (public so that tests drive them as the controls do).
  void FormCreate();
  void FormActivate();
  void FormCloseQuery();
  void FormClose();
  void N1Click();
  void N2Click();
  void N3Click();
  void ComboBox1Change();
  void tmr1Timer();
  void SpeedButton2Click();
  void act1Execute();
  void SpeedButton1Click();
  void actlst1Execute();
  // The user ticked or unticked the row of `target`.
  void ListView1ItemChecked(const std::string& target, bool checked);

  // Controls, for tests.
  QTextEdit* RichEdit1 = nullptr;
  QTreeView* ListView1 = nullptr;
  RowsModel* Rows = nullptr;  // what the list shows
  QLabel* LabelFile = nullptr;
  QLabel* LabelTotal = nullptr;
  QProgressBar* g1 = nullptr;
  QProgressBar* g2 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QToolButton* SpeedButton1 = nullptr;
  QToolButton* SpeedButton2 = nullptr;
  QToolButton* SpeedButton3 = nullptr;
  QTimer* tmr1 = nullptr;
  QMenu* pm1 = nullptr;
  QAction* N1 = nullptr;
  QAction* N2 = nullptr;
  QAction* N3 = nullptr;
  QAction* act1 = nullptr;
  QAction* act2 = nullptr;
  QAction* act3 = nullptr;
  QSystemTrayIcon* Tray = nullptr;

  // update::View
  void ClearRows() override;
  void AddRow(const update::FileRow& row) override;
  void SetRowChecked(int row, bool checked) override;
  void SetRowStatus(int row, const std::string& text) override;
  void SetRowProblem(int row, const std::string& why) override;
  void SetRowWhole(int row, std::int64_t full_size) override;
  void SetText(const std::string& text) override;
  void AppendLine(const std::string& line) override;
  void SetCaption(const std::string& caption) override;
  void SetGauge(update::Gauge gauge, std::int64_t position, std::int64_t maximum) override;
  void SetUpdateButton(const std::string& caption) override;
  void SetUpdateButtonEnabled(bool enabled) override;
  void SetVersionItems(const std::vector<std::string>& items, int selected) override;
  void AddVersionItem(const std::string& item) override;
  void SetVersionEnabled(bool enabled) override;
  void ShowFromTray() override;
  void HideToTray() override;
  void ProgressPoint() override {}
  void Terminate() override;
  void CheckEnded(const update::CheckSummary& summary) override;

  // What the tray icon's tooltip says now.
  QString TrayText() const;

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void BuildControls();
  // An engine operation ended with an error: shown in the pane (and a tray message while the
  // window is hidden), never as a modal box.
  void ShowEngineError(const std::string& text, AppTextId kind = AppTextId::kErrorLead);
  // What a gauge says besides its percentage: the file's sizes, the run's rate and time left.
  QString GaugeText(update::Gauge gauge, std::int64_t position, std::int64_t maximum);
  // The application folder cannot be written: the pane and stderr say so.
  void WarnIfFolderReadOnly(bool ru);
  void ApplyTexts();
  const char* T(update::TextId id) const noexcept { return update::Text(id, ru_); }

  Mode mode_;
  bool ru_ = false;
  // In this order: the engine shows itself through the queued view, and the worker, which runs
  // the engine, goes first.
  std::unique_ptr<update::QueuedView> queued_view_;
  std::unique_ptr<update::Engine> engine_;
  std::unique_ptr<update::Worker> worker_;
  std::string last_error_;
  // Shown above whatever the pane says, for as long as the window lives: the folder cannot be
  // written ("" when it can).
  QString folder_warning_;
  // The pane's text with that warning above it.
  QString WithFolderWarning(const QString& text) const;
  QElapsedTimer rate_clock_;
  std::deque<std::pair<qint64, std::int64_t>> rate_samples_;  // (ms, total gauge position)
  std::optional<update::CheckSummary> last_check_;  // of the last check that ended
  QString checked_at_;                              // its time, "HH:mm"
  bool language_set_ = false;      // the first RULng assignment always applies the texts
};

}  // namespace app
