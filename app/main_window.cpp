#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QShortcut>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTextCursor>
#include <QTextEdit>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <utility>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "app/program.h"
#include "update/wording.h"
#include "app/rows_model.h"
#include "app/texts.h"

// Resources of a static library are registered by hand, once, outside any namespace.
static void InitPictures() {
  static const bool done = [] {
    Q_INIT_RESOURCE(autoupdater);
    return true;
  }();
  (void)done;
}

namespace app {
namespace {

using update::TextId;

QString Q(const std::string& text) { return QString::fromStdString(text); }
QString Q(const char* text) { return QString::fromUtf8(text); }

// Pictures are drawn from our SVG files at the sizes the controls and the tray ask for; rendering
// them here keeps the program independent of Qt's optional SVG plugins.
QIcon Picture(const char* name) {
  QSvgRenderer renderer(QStringLiteral(":/pictures/") + Q(name));
  QIcon icon;
  for (const int side : {16, 24, 32, 48, 64}) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

MainWindow::MainWindow(Mode mode, update::EngineConfig config)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint |
                           (mode == Mode::kCheckOnly ? Qt::Tool : Qt::Widget)),
      mode_(mode) {
  InitPictures();
  setObjectName(QStringLiteral("Main"));
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(12);
  setFont(font);
  setWindowIcon(Picture("tray.svg"));
  setMinimumSize(kClientWidth, kClientHeight);
  resize(kDefaultClientWidth, kDefaultClientHeight);
  // The engine's events reach the presenter as queued calls into this window's event loop;
  // they are dropped with the session.
  WindowHooks hooks;
  hooks.post = [this](std::function<void()> call) {
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
  };
  hooks.draw = [this] { Render(); };
  hooks.engine_failed = [this](const std::string& text) {
    if (!isVisible() && TrayUsable())
      tray->showMessage(Q(T(TextId::kAutoupdater)), Q(text), QSystemTrayIcon::Warning);
  };
  session_ = std::make_unique<WindowSession>(std::move(config), mode == Mode::kInteractive,
                                             std::move(hooks));
  BuildControls();
  Handle([this] { Start(); });
}

MainWindow::~MainWindow() { session_.reset(); }

bool MainWindow::CheckUpdate() { return session_->CheckUpdate(); }

bool MainWindow::Settle(int limit_ms) {
  return session_->Settle(limit_ms,
                          [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
}

void MainWindow::BuildControls() {
  setWindowTitle(QStringLiteral("Autoupdater"));

  // The text pane above the list, both growing with the window; the gauges, each with a label
  // that says what it measures, and the version list and buttons below.
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(4, 3, 4, 3);
  root->setSpacing(3);

  pane = new QTextEdit(this);
  pane->setReadOnly(true);
  pane->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  pane->setAcceptRichText(false);
  // Qt's own minimum for a text pane is taller than the window's smallest size allows.
  pane->setMinimumHeight(24);
  root->addWidget(pane, 1);

  rows = new RowsModel(
      [this](update::RowId row, bool checked) {
        Handle([&] { RowTicked(row, checked); });
      },
      this);
  file_list = new QTreeView(this);
  file_list->setModel(rows);
  file_list->setRootIsDecorated(false);
  file_list->setItemsExpandable(false);
  file_list->setUniformRowHeights(true);
  file_list->setAllColumnsShowFocus(true);
  file_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  file_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  file_list->setMinimumHeight(24);
  QHeaderView* header = file_list->header();
  header->setStretchLastSection(false);
  header->setMinimumSectionSize(40);
  header->setSectionResizeMode(RowsModel::kFile, QHeaderView::Interactive);
  header->setSectionResizeMode(RowsModel::kFolder, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(RowsModel::kSize, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(RowsModel::kDescription, QHeaderView::Stretch);
  header->setSectionResizeMode(RowsModel::kStatus, QHeaderView::ResizeToContents);
  file_list->setColumnWidth(RowsModel::kFile, 150);
  root->addWidget(file_list, 3);

  auto* bottom = new QGridLayout();
  bottom->setContentsMargins(0, 0, 0, 0);
  bottom->setHorizontalSpacing(4);
  bottom->setVerticalSpacing(2);
  root->addLayout(bottom);
  file_label = new QLabel(this);
  total_label = new QLabel(this);
  file_gauge = new Gauge(this);
  total_gauge = new Gauge(this);
  file_label->setBuddy(file_gauge);
  total_label->setBuddy(total_gauge);
  version_list = new VersionList(this);
  version_list->setEditable(false);
  version_list->setMinimumWidth(187);

  refresh_action = new QAction(Picture("refresh.svg"), QString(), this);
  refresh_action->setToolTip(Q(update::Text(TextId::kMenuCheckUpdate, true)));
  update_action = new QAction(Picture("download.svg"), QStringLiteral("Update"), this);
  cancel_action = new QAction(Picture("cancel.svg"), QStringLiteral("Cancel"), this);

  refresh_button = new QToolButton(this);
  refresh_button->setDefaultAction(refresh_action);
  refresh_button->setAutoRaise(true);
  cancel_button = new QToolButton(this);
  update_button = new QToolButton(this);
  // The two text buttons follow their actions by hand rather than as their default actions: a
  // default action's text reaches the button without its '&', so Alt and a letter would not
  // press them. Update (or OK) takes its first letter; Cancel the first one that differs from
  // it ("Обновить" and "Отмена" both start with О).
  const auto bind = [this](QToolButton* button, QAction* action, QAction* other) {
    button->setIcon(action->icon());
    connect(button, &QToolButton::clicked, action, &QAction::trigger);
    const auto follow = [button, action, other] {
      const QString text = action->text();
      const QChar taken = other != nullptr && !other->text().isEmpty()
                              ? other->text().front().toLower()
                              : QChar();
      qsizetype at = 0;
      while (at < text.size() && (!text[at].isLetter() || text[at].toLower() == taken)) ++at;
      button->setText(at < text.size() ? QString(text).insert(at, QLatin1Char('&')) : text);
      button->setEnabled(action->isEnabled());
    };
    connect(action, &QAction::changed, button, follow);
    if (other != nullptr) connect(other, &QAction::changed, button, follow);
    follow();
  };
  bind(update_button, update_action, nullptr);
  bind(cancel_button, cancel_action, update_action);
  for (QToolButton* button : {update_button, cancel_button, refresh_button}) {
    button->setToolButtonStyle(button == refresh_button ? Qt::ToolButtonIconOnly
                                                      : Qt::ToolButtonTextBesideIcon);
    button->setIconSize(QSize(16, 16));
    button->setFocusPolicy(Qt::TabFocus);
  }
  update_button->setMinimumSize(107, 24);
  cancel_button->setMinimumSize(108, 24);
  refresh_button->setMinimumSize(27, 24);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(1);
  buttons->addWidget(cancel_button, 1);
  buttons->addWidget(update_button, 1);
  bottom->addWidget(file_label, 0, 0);
  bottom->addWidget(file_gauge, 0, 1);
  bottom->addWidget(version_list, 0, 2);
  bottom->addWidget(refresh_button, 0, 3);
  bottom->addWidget(total_label, 1, 0);
  bottom->addWidget(total_gauge, 1, 1);
  bottom->addLayout(buttons, 1, 2, 1, 2);
  bottom->setColumnStretch(1, 1);
  status_label = new QLabel(this);
  status_label->setForegroundRole(QPalette::PlaceholderText);
  bottom->addWidget(status_label, 2, 0, 1, 4);

  check_action = new QAction(Q(update::Text(TextId::kMenuCheckUpdate, true)), this);
  autocheck_action = new QAction(Q(update::Text(TextId::kMenuAutocheck, true)), this);
  autocheck_action->setCheckable(true);
  autocheck_action->setChecked(true);
  exit_action = new QAction(Q(update::Text(TextId::kMenuExit, true)), this);
  tray_menu = new QMenu(this);
  tray_menu->addAction(check_action);
  tray_menu->addAction(autocheck_action);
  tray_menu->addAction(exit_action);
  // Without a system tray the menu's commands stay reachable from the window itself.
  addAction(check_action);
  addAction(autocheck_action);
  addAction(exit_action);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  check_timer = new QTimer(this);
  check_timer->setInterval(kTimerIntervalMs);

  // Keyboard: Enter is the Update / OK button, Escape sends the window to the tray, F5 checks.
  for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)})
    connect(new QShortcut(key, this), &QShortcut::activated, this, [this] {
      if (update_action->isEnabled()) update_action->trigger();
    });
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
          [this] { Handle([this] { HideToTray(); }); });
  connect(new QShortcut(QKeySequence(Qt::Key_F5), this), &QShortcut::activated, refresh_action,
          &QAction::trigger);
  // The pane's menu in the interface's language, which Qt's own would not follow.
  pane->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(pane, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(pane);
    QAction* copy = menu.addAction(Q(Text(AppTextId::kCopy, ru_)), pane, &QTextEdit::copy);
    copy->setEnabled(pane->textCursor().hasSelection());
    menu.addAction(Q(Text(AppTextId::kSelectAll, ru_)), pane, &QTextEdit::selectAll);
    menu.exec(pane->viewport()->mapToGlobal(at));
  });

  if (mode_ == Mode::kInteractive) {
    tray = new QSystemTrayIcon(windowIcon(), this);
    tray->setContextMenu(tray_menu);
    tray->setToolTip(QStringLiteral("Autoupdater"));
    connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
      if (why != QSystemTrayIcon::Trigger) return;
      Handle([this] {
        if (isVisible() && !isMinimized())
          HideToTray();
        else
          ShowFromTray();
      });
    });
    connect(tray, &QSystemTrayIcon::messageClicked, this,
            [this] { Handle([this] { ShowFromTray(); }); });
    tray->show();
  }

  connect(exit_action, &QAction::triggered, this, [this] { Handle([this] { ExitChosen(); }); });
  connect(autocheck_action, &QAction::triggered, this, [this] { Handle([this] { AutocheckToggled(); }); });
  connect(check_action, &QAction::triggered, this, [this] { Handle([this] { CheckChosenFromTray(); }); });
  connect(refresh_action, &QAction::triggered, this, [this] {
    Handle([this] {
      ShowWindow();
      RefreshClicked();
    });
  });
  connect(update_action, &QAction::triggered, this, [this] {
    Handle([this] {
      ShowWindow();
      UpdateClicked();
    });
  });
  connect(cancel_action, &QAction::triggered, this, [this] {
    Handle([this] {
      ShowWindow();
      CancelClicked();
    });
  });
  connect(version_list, &QComboBox::activated, this,
          [this](int) { Handle([this] { VersionChosen(); }); });
  connect(check_timer, &QTimer::timeout, this, [this] { Handle([this] { TimerFired(); }); });
  if (mode_ == Mode::kInteractive) check_timer->start();
}

// --- Start and the window's own events -----------------------------------------------------

void MainWindow::Start() {
  // The settings are opened here, before the worker has anything to do: the window reads its
  // size from them before it is shown. When they cannot be opened the error box reports the
  // cause and the remaining steps are skipped.
  const bool ru = RussianInterface(QLocale::system());
  session_->OpenSettings(ru);
  update::Settings& settings = session_->engine().settings();
  const std::int64_t form_w = settings.ReadInteger("FormW", 0);
  const std::int64_t form_h = settings.ReadInteger("FormH", 0);
  auto client = [](std::int64_t outer, int frame) {
    return static_cast<int>(std::clamp<std::int64_t>(outer - frame, 0, 1 << 20));
  };
  if (form_w > 0) resize(client(form_w, kFrameWidth), height());
  if (form_h > 0) resize(width(), client(form_h, kFrameHeight));
  autocheck_action->setChecked(settings.ReadBool("AutoCheck", true));
  SetRussian(ru);
  session_->WarnIfFolderReadOnly(ru_);
  session_->StartWork();
}

void MainWindow::Activated() {
  // Which mirror serves us is for whoever looks closer (and the transfer log), not the title.
  refresh_action->setToolTip(Q(T(TextId::kMenuCheckUpdate)) + QStringLiteral(" (") +
                             Q(Text(AppTextId::kMirrorTag, ru_)).arg(presenter().Mirror()) +
                             QStringLiteral(")"));
}

// A transfer under way stops at its next progress point, an unpacking after its block; what the
// worker had still queued is dropped. The engine is the window's alone afterwards.
void MainWindow::Closing() {
  session_->Close(OuterWidth(), OuterHeight());
}

bool MainWindow::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) Handle([this] { Activated(); });
  return QWidget::event(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing in the middle of a run would throw away what is under way without a word: the
  // user chooses between finishing it in the tray and stopping it.
  if (mode_ == Mode::kInteractive && presenter().Running() && TrayUsable() &&
      AskQuestion(T(TextId::kAutoupdater), T(TextId::kCloseQuestion),
                  T(TextId::kCloseInBackground), T(TextId::kCloseStop))) {
    event->ignore();
    hide();
    tray->showMessage(Q(T(TextId::kAutoupdater)), Q(T(TextId::kContinuesInTray)),
                      QSystemTrayIcon::Information);
    return;
  }
  Handle([this] { Closing(); });
  event->accept();
  // The tray icon must not keep the process alive once the window is closed.
  if (mode_ == Mode::kInteractive) QCoreApplication::quit();
}

void MainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isMinimized() && TrayUsable())
    QTimer::singleShot(0, this, [this] {
      if (isMinimized()) hide();
    });
}

int MainWindow::OuterWidth() const { return width() + kFrameWidth; }
int MainWindow::OuterHeight() const { return height() + kFrameHeight; }

bool MainWindow::TrayUsable() const {
  return tray != nullptr && QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::SetRussian(bool value) {
  if (language_set_ && value == ru_) return;
  language_set_ = true;
  ru_ = value;
  session_->presenter().SetLanguage(value);
  ApplyTexts();
  Render();
}

void MainWindow::ApplyTexts() {
  cancel_action->setText(Q(T(TextId::kCancel)));
  rows->SetRussian(ru_);
  file_label->setText(Q(Text(AppTextId::kGaugeFile, ru_)));
  total_label->setText(Q(Text(AppTextId::kGaugeTotal, ru_)));
  exit_action->setText(Q(T(TextId::kMenuExit)));
  check_action->setText(Q(T(TextId::kMenuCheckUpdate)));
  refresh_action->setToolTip(Q(T(TextId::kMenuCheckUpdate)));
  // Names for screen readers, for the controls that show no text of their own.
  file_gauge->setAccessibleName(file_label->text());
  total_gauge->setAccessibleName(total_label->text());
  file_list->setAccessibleName(Q(T(TextId::kAvailableUpdate)));
  version_list->setAccessibleName(Q(T(TextId::kSelectVersion)));
  refresh_button->setAccessibleName(Q(T(TextId::kMenuCheckUpdate)));
}

// --- handlers ------------------------------------------------------------------------------------

void MainWindow::ExitChosen() { close(); }

void MainWindow::AutocheckToggled() { session_->SetAutocheck(autocheck_action->isChecked()); }

void MainWindow::CheckChosenFromTray() { session_->CheckFromTray(); }

void MainWindow::VersionChosen() { session_->ChooseVersion(version_list->currentIndex()); }

void MainWindow::TimerFired() { session_->TimerFired(autocheck_action->isChecked()); }

void MainWindow::CancelClicked() { session_->Cancel(); }

void MainWindow::RefreshClicked() { session_->Refresh(); }

void MainWindow::UpdateClicked() {
  if (session_->Busy()) return;
  // OK: nothing to install, the window goes back to the tray.
  if (!session_->Update()) HideToTray();
}

void MainWindow::ShowWindow() {
  if (!isVisible()) show();
}

void MainWindow::RowTicked(update::RowId row, bool checked) { session_->Tick(row, checked); }

void MainWindow::ShowFromTray() {
  // A silent check answers through its exit code alone: a window nobody asked for (or, without
  // a display, the platform's complaints about raising one) is noise for the managed program.
  if (mode_ == Mode::kCheckOnly) return;
  show();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

void MainWindow::HideToTray() {
  if (TrayUsable())
    hide();
  else
    showMinimized();
}

// --- the engine's events ---------------------------------------------------------------------

QString MainWindow::TrayText() const { return Q(presenter().State().tray_tooltip); }

void MainWindow::Render() {
  WindowPresenter& presenter = session_->presenter();
  const WindowState state = presenter.State();
  setWindowTitle(Q(state.title));
  // Set only when it changed: the user's selection and scroll position stay.
  if (const QString text = Q(state.pane); text != pane->toPlainText()) pane->setPlainText(text);
  rows->SetRows(state.rows);
  file_gauge->Show(state.file);
  total_gauge->Show(state.total);
  update_action->setText(Q(state.update_caption));
  update_action->setEnabled(state.update_enabled);
  cancel_action->setEnabled(state.cancel_enabled);
  refresh_action->setEnabled(state.refresh_enabled);
  check_action->setEnabled(state.refresh_enabled);
  std::vector<std::string> items;
  for (int i = 0; i < version_list->count(); ++i)
    items.push_back(version_list->itemText(i).toStdString());
  if (items != state.versions) {
    const QSignalBlocker blocker(version_list);
    version_list->clear();
    for (const std::string& item : state.versions) version_list->addItem(Q(item));
  }
  if (version_list->currentIndex() != state.version_index) {
    const QSignalBlocker blocker(version_list);
    version_list->setCurrentIndex(state.version_index);
  }
  version_list->setEnabled(state.versions_enabled);
  status_label->setText(Q(state.status_line));
  autocheck_action->setText(Q(state.autocheck_caption));
  if (tray) {
    tray->setToolTip(Q(state.tray_tooltip));
    // Drawn from SVG at five sizes: only when it changes, not at every turn of a download.
    if (tray_attention_ != state.tray_attention || tray->icon().isNull()) {
      tray_attention_ = state.tray_attention;
      tray->setIcon(tray_attention_ ? Picture("download.svg") : windowIcon());
    }
  }
  if (const auto message = presenter.TakeTrayMessage(); message && !isVisible() && TrayUsable())
    tray->showMessage(Q(message->title), Q(message->text),
                      message->warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
  if (presenter.TakeShowRequest()) ShowFromTray();
  if (presenter.TakeQuitRequest())
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace app
