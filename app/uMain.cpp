#include "app/uMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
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
#include <climits>
#include <cstdio>

#include "app/Functions.h"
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

QProgressBar* Gauge(QWidget* parent) {
  auto* gauge = new QProgressBar(parent);
  gauge->setRange(0, 100);
  gauge->setValue(0);
  gauge->setTextVisible(true);
  gauge->setAlignment(Qt::AlignCenter);
  gauge->setFormat(QStringLiteral("%p%"));
  gauge->setStyleSheet(
      QStringLiteral("QProgressBar { border: 1px solid #a0a0a0; background: white; }"
                     "QProgressBar::chunk { background-color: rgb(190, 216, 243); }"));
  return gauge;
}

}  // namespace

TMain::TMain(Mode mode, update::EngineConfig config)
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
  // Calls of the engine reach the widgets as queued calls into this window's event loop; they
  // are dropped with the window.
  queued_view_ = std::make_unique<update::QueuedView>(*this, [this](std::function<void()> call) {
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
  });
  engine_ = std::make_unique<update::Engine>(*queued_view_, std::move(config));
  worker_ = std::make_unique<update::Worker>(*engine_, [this](std::exception_ptr error) {
    QMetaObject::invokeMethod(
        this,
        [this, kind = ErrorKind(error), text = ExceptionText(error)] {
          ShowEngineError(text, kind);
        },
        Qt::QueuedConnection);
  });
  queued_view_->SetProgressPointHandler([worker = worker_.get()] { worker->RunUrgentJobs(); });
  BuildControls();
  Handle([this] { FormCreate(); });
}

TMain::~TMain() { worker_->Stop(); }

bool TMain::CheckUpdate() {
  bool result = false;
  worker_->Call([&result](update::Engine& engine) { result = engine.CheckUpdate(); });
  queued_view_->Deliver();
  return result;
}

void TMain::ShowEngineError(const std::string& text, AppTextId kind) {
  // In the text pane, with its cause (the mirror, the parser's message): a modal box would pop
  // up over whatever the user is doing when an automatic check fails while the window sits in
  // the tray. Whoever started the program finds it on stderr too. What failed is said in the
  // interface's language; the cause keeps the words of whatever reported it.
  std::fprintf(stderr, "%s\n", text.c_str());
  const QString shown = Q(Text(kind, ru_)) + QStringLiteral(": ") + Q(text);
  RichEdit1->setPlainText(WithFolderWarning(shown));
  last_error_ = text;
  if (!isVisible() && TrayUsable())
    Tray->showMessage(Q(T(TextId::kAutoupdater)), shown, QSystemTrayIcon::Warning);
}

void TMain::WarnIfFolderReadOnly(bool ru) {
  // Installed in a system folder (or copied somewhere read-only) the updater could check but
  // never install or remember anything: say so at once rather than fail at the first write.
  const QString folder = Q(engine_->config().app_dir);
  if (platform::CanWriteIn(engine_->config().app_dir)) return;
  const QString text = Q(Text(AppTextId::kFolderNotWritable, ru)).arg(folder);
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  if (mode_ != Mode::kInteractive) return;
  // The first check's text would replace it a moment later: it stays above the pane's text.
  folder_warning_ = text;
  RichEdit1->setPlainText(WithFolderWarning(RichEdit1->toPlainText()));
}

QString TMain::WithFolderWarning(const QString& text) const {
  if (folder_warning_.isEmpty()) return text;
  return text.isEmpty() ? folder_warning_ : folder_warning_ + QStringLiteral("\n\n") + text;
}

bool TMain::Settle(int limit_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!worker_->WaitIdle(std::chrono::milliseconds(5))) {
    if (clock.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  queued_view_->Deliver();
  QCoreApplication::processEvents();
  return true;
}

void TMain::BuildControls() {
  // Design-time texts: Russian, except the captions of the actions act2 and act3.
  setWindowTitle(Q(update::Text(TextId::kDesignCaption, true)));

  // The text pane above the list, both growing with the window; the gauges, each with a label
  // that says what it measures, and the version list and buttons below.
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(4, 3, 4, 3);
  root->setSpacing(3);

  RichEdit1 = new QTextEdit(this);
  RichEdit1->setReadOnly(true);
  RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  RichEdit1->setAcceptRichText(false);
  // Qt's own minimum for a text pane is taller than the window's smallest size allows.
  RichEdit1->setMinimumHeight(24);
  root->addWidget(RichEdit1, 1);

  Rows = new RowsModel(
      [this](const std::string& target, bool checked) {
        Handle([&] { ListView1ItemChecked(target, checked); });
      },
      this);
  ListView1 = new QTreeView(this);
  ListView1->setModel(Rows);
  ListView1->setRootIsDecorated(false);
  ListView1->setItemsExpandable(false);
  ListView1->setUniformRowHeights(true);
  ListView1->setAllColumnsShowFocus(true);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ListView1->setMinimumHeight(24);
  QHeaderView* header = ListView1->header();
  header->setStretchLastSection(false);
  header->setMinimumSectionSize(40);
  header->setSectionResizeMode(RowsModel::kFile, QHeaderView::Interactive);
  header->setSectionResizeMode(RowsModel::kFolder, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(RowsModel::kSize, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(RowsModel::kDescription, QHeaderView::Stretch);
  header->setSectionResizeMode(RowsModel::kStatus, QHeaderView::ResizeToContents);
  ListView1->setColumnWidth(RowsModel::kFile, 150);
  root->addWidget(ListView1, 3);

  auto* bottom = new QGridLayout();
  bottom->setContentsMargins(0, 0, 0, 0);
  bottom->setHorizontalSpacing(4);
  bottom->setVerticalSpacing(2);
  root->addLayout(bottom);
  LabelFile = new QLabel(this);
  LabelTotal = new QLabel(this);
  g1 = Gauge(this);
  g2 = Gauge(this);
  LabelFile->setBuddy(g1);
  LabelTotal->setBuddy(g2);
  ComboBox1 = new QComboBox(this);
  ComboBox1->setEditable(false);
  ComboBox1->setMinimumWidth(187);
  ComboBox1->addItem(Q(update::Text(TextId::kSelectVersion, true)));
  act1 = new QAction(Picture("refresh.svg"), QString(), this);
  act1->setToolTip(Q(update::Text(TextId::kMenuCheckUpdate, true)));
  act2 = new QAction(Picture("download.svg"), QStringLiteral("Update"), this);
  act3 = new QAction(Picture("cancel.svg"), QStringLiteral("Cancel"), this);

  SpeedButton3 = new QToolButton(this);
  SpeedButton3->setDefaultAction(act1);
  SpeedButton3->setAutoRaise(true);
  SpeedButton2 = new QToolButton(this);
  SpeedButton1 = new QToolButton(this);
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
  bind(SpeedButton1, act2, nullptr);
  bind(SpeedButton2, act3, act2);
  for (QToolButton* button : {SpeedButton1, SpeedButton2, SpeedButton3}) {
    button->setToolButtonStyle(button == SpeedButton3 ? Qt::ToolButtonIconOnly
                                                      : Qt::ToolButtonTextBesideIcon);
    button->setIconSize(QSize(16, 16));
    button->setFocusPolicy(Qt::TabFocus);
  }
  SpeedButton1->setMinimumSize(107, 24);
  SpeedButton2->setMinimumSize(108, 24);
  SpeedButton3->setMinimumSize(27, 24);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(1);
  buttons->addWidget(SpeedButton2, 1);
  buttons->addWidget(SpeedButton1, 1);
  bottom->addWidget(LabelFile, 0, 0);
  bottom->addWidget(g1, 0, 1);
  bottom->addWidget(ComboBox1, 0, 2);
  bottom->addWidget(SpeedButton3, 0, 3);
  bottom->addWidget(LabelTotal, 1, 0);
  bottom->addWidget(g2, 1, 1);
  bottom->addLayout(buttons, 1, 2, 1, 2);
  bottom->setColumnStretch(1, 1);

  N3 = new QAction(Q(update::Text(TextId::kMenuCheckUpdate, true)), this);
  N2 = new QAction(Q(update::Text(TextId::kMenuAutocheck, true)), this);
  N2->setCheckable(true);
  N2->setChecked(true);
  N1 = new QAction(Q(update::Text(TextId::kMenuExit, true)), this);
  pm1 = new QMenu(this);
  pm1->addAction(N3);
  pm1->addAction(N2);
  pm1->addAction(N1);
  // Without a system tray the menu's commands stay reachable from the window itself.
  addAction(N3);
  addAction(N2);
  addAction(N1);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  tmr1 = new QTimer(this);
  tmr1->setInterval(kTimerIntervalMs);

  // Keyboard: Enter is the Update / OK button, Escape sends the window to the tray, F5 checks.
  for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)})
    connect(new QShortcut(key, this), &QShortcut::activated, this, [this] {
      if (act2->isEnabled()) act2->trigger();
    });
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
          [this] { Handle([this] { HideToTray(); }); });
  connect(new QShortcut(QKeySequence(Qt::Key_F5), this), &QShortcut::activated, act1,
          &QAction::trigger);
  // The pane's menu in the interface's language, which Qt's own would not follow.
  RichEdit1->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(RichEdit1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(RichEdit1);
    QAction* copy = menu.addAction(Q(Text(AppTextId::kCopy, ru_)), RichEdit1, &QTextEdit::copy);
    copy->setEnabled(RichEdit1->textCursor().hasSelection());
    menu.addAction(Q(Text(AppTextId::kSelectAll, ru_)), RichEdit1, &QTextEdit::selectAll);
    menu.exec(RichEdit1->viewport()->mapToGlobal(at));
  });

  if (mode_ == Mode::kInteractive) {
    Tray = new QSystemTrayIcon(windowIcon(), this);
    Tray->setContextMenu(pm1);
    Tray->setToolTip(QStringLiteral("Autoupdater"));
    connect(Tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
      if (why != QSystemTrayIcon::Trigger) return;
      Handle([this] {
        if (isVisible() && !isMinimized())
          HideToTray();
        else
          ShowFromTray();
      });
    });
    connect(Tray, &QSystemTrayIcon::messageClicked, this,
            [this] { Handle([this] { ShowFromTray(); }); });
    Tray->show();
  }

  connect(N1, &QAction::triggered, this, [this] { Handle([this] { N1Click(); }); });
  connect(N2, &QAction::triggered, this, [this] { Handle([this] { N2Click(); }); });
  connect(N3, &QAction::triggered, this, [this] { Handle([this] { N3Click(); }); });
  connect(act1, &QAction::triggered, this, [this] {
    Handle([this] {
      actlst1Execute();
      act1Execute();
    });
  });
  connect(act2, &QAction::triggered, this, [this] {
    Handle([this] {
      actlst1Execute();
      SpeedButton1Click();
    });
  });
  connect(act3, &QAction::triggered, this, [this] {
    Handle([this] {
      actlst1Execute();
      SpeedButton2Click();
    });
  });
  connect(ComboBox1, &QComboBox::activated, this,
          [this](int) { Handle([this] { ComboBox1Change(); }); });
  connect(tmr1, &QTimer::timeout, this, [this] { Handle([this] { tmr1Timer(); }); });
  if (mode_ == Mode::kInteractive) tmr1->start();
}

// --- FormCreate and the window's own events -----------------------------------------------------

void TMain::FormCreate() {
  // The settings are opened here, before the worker has anything to do: the window reads its
  // size from them before it is shown.
  try {
    engine_->SetSettings(std::make_unique<update::Settings>(engine_->config().app_dir));
  } catch (const std::exception& error) {
    // The engine keeps the settings it was made with, in memory only; say so where the user
    // looks, then let the error box report the cause and skip the remaining steps.
    const bool ru = RussianInterface(QLocale::system());
    SetText(std::string(error.what()) + "\n" + Text(AppTextId::kSettingsInMemory, ru));
    WarnIfFolderReadOnly(ru);
    worker_->Post([](update::Engine& engine) { engine.SelectMirror(); });
    throw;
  }
  update::Settings& settings = engine_->settings();
  const std::int64_t form_w = settings.ReadInteger("FormW", 0);
  const std::int64_t form_h = settings.ReadInteger("FormH", 0);
  auto client = [](std::int64_t outer, int frame) {
    return static_cast<int>(std::clamp<std::int64_t>(outer - frame, 0, 1 << 20));
  };
  if (form_w > 0) resize(client(form_w, kFrameWidth), height());
  if (form_h > 0) resize(width(), client(form_h, kFrameHeight));
  N2->setChecked(settings.ReadBool("AutoCheck", true));
  SetRULng(RussianInterface(QLocale::system()));
  WarnIfFolderReadOnly(ru_);
  // The mirror race waits up to ten seconds and the first check may take long: the window is
  // up and answering meanwhile.
  worker_->Post([interactive = mode_ == Mode::kInteractive](update::Engine& engine) {
    // A run killed while it replaced files is finished first, so that everything after sees
    // one release.
    if (interactive) engine.FinishInterruptedCommit();
    engine.SelectMirror();
    engine.RestoreVersion();
    // Only what the updater itself left; a silent check from the managed program deletes
    // nothing (a restart script may be waiting to install our new copy at that moment).
    if (interactive) engine.DeleteLeftovers();
    if (interactive) engine.CheckUpdate();
  });
}

void TMain::FormActivate() {
  // Which mirror serves us is for whoever looks closer (and the transfer log), not the title.
  act1->setToolTip(Q(T(TextId::kMenuCheckUpdate)) + QStringLiteral(" (") +
                   Q(Text(AppTextId::kMirrorTag, ru_)).arg(engine_->MirrorNumber()) +
                   QStringLiteral(")"));
}

// A transfer under way stops at its next progress point, an unpacking after its block; what the
// worker had still queued is dropped. The engine is the window's alone afterwards.
void TMain::FormCloseQuery() { worker_->Stop(); }

void TMain::FormClose() {
  engine_->settings().WriteInteger("FormW", OuterWidth());
  engine_->settings().WriteInteger("FormH", OuterHeight());
}

bool TMain::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) Handle([this] { FormActivate(); });
  return QWidget::event(event);
}

void TMain::closeEvent(QCloseEvent* event) {
  Handle([this] {
    FormCloseQuery();
    FormClose();
  });
  event->accept();
  // The tray icon must not keep the process alive once the window is closed.
  if (mode_ == Mode::kInteractive) QCoreApplication::quit();
}

void TMain::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isMinimized() && TrayUsable())
    QTimer::singleShot(0, this, [this] {
      if (isMinimized()) hide();
    });
}

int TMain::OuterWidth() const { return width() + kFrameWidth; }
int TMain::OuterHeight() const { return height() + kFrameHeight; }

bool TMain::TrayUsable() const {
  return Tray != nullptr && QSystemTrayIcon::isSystemTrayAvailable();
}

void TMain::SetRULng(bool value) {
  if (language_set_ && value == ru_) return;
  language_set_ = true;
  ru_ = value;
  engine_->SetRULng(value);
  ApplyTexts();
}

void TMain::ApplyTexts() {
  act2->setText(Q(T(TextId::kUpdate)));
  act3->setText(Q(T(TextId::kCancel)));
  Rows->SetRussian(ru_);
  LabelFile->setText(Q(Text(AppTextId::kGaugeFile, ru_)));
  LabelTotal->setText(Q(Text(AppTextId::kGaugeTotal, ru_)));
  N1->setText(Q(T(TextId::kMenuExit)));
  N2->setText(Q(T(TextId::kMenuAutocheck)));
  N3->setText(Q(T(TextId::kMenuCheckUpdate)));
  act1->setToolTip(Q(T(TextId::kMenuCheckUpdate)));
  // Names for screen readers, for the controls that show no text of their own.
  g1->setAccessibleName(LabelFile->text());
  g2->setAccessibleName(LabelTotal->text());
  ListView1->setAccessibleName(Q(T(TextId::kAvailableUpdate)));
  ComboBox1->setAccessibleName(Q(T(TextId::kSelectVersion)));
  SpeedButton3->setAccessibleName(Q(T(TextId::kMenuCheckUpdate)));
  if (Tray) Tray->setToolTip(TrayText());
}

// --- handlers ------------------------------------------------------------------------------------

void TMain::N1Click() { close(); }

void TMain::N2Click() { engine_->settings().WriteBool("AutoCheck", N2->isChecked()); }

void TMain::N3Click() {
  if (worker_->Busy()) return;
  if (ComboBox1->currentText() == Q(T(TextId::kSelectVersion))) {
    ShowInformationBox(T(TextId::kInformation), T(TextId::kMustSelectVersionBox));
    return;
  }
  worker_->Post([this](update::Engine& engine) {
    if (engine.CheckUpdate()) return;
    const char* title = engine.T(TextId::kInformation);
    const char* text =
        engine.T(engine.ManifestReached() ? TextId::kNoUpdates : TextId::kServerUnreachable);
    // After the check's own calls, which are already on their way to the window.
    QMetaObject::invokeMethod(
        this, [title, text] { ShowInformationBox(title, text); }, Qt::QueuedConnection);
  });
}

void TMain::ComboBox1Change() {
  worker_->Post([text = ComboBox1->currentText().toStdString()](update::Engine& engine) {
    engine.SelectVersion(text);
  });
}

void TMain::tmr1Timer() {
  // A check or a run under way is not interrupted, and no check piles up behind it.
  if (worker_->Busy()) return;
  worker_->Post([autocheck = N2->isChecked()](update::Engine& engine) {
    engine.AutoCheck(autocheck);
  });
}

void TMain::SpeedButton2Click() {
  worker_->Cancel();
  worker_->PostUrgent([](update::Engine& engine) { engine.Cancel(); });
}

void TMain::act1Execute() {
  if (worker_->Busy()) return;
  worker_->Post([](update::Engine& engine) { engine.CheckUpdate(); });
}

void TMain::SpeedButton1Click() {
  if (worker_->Busy()) return;
  worker_->Post([](update::Engine& engine) { engine.RunUpdate(); });
}

void TMain::actlst1Execute() {
  if (!isVisible()) show();
}

void TMain::ListView1ItemChecked(const std::string& target, bool checked) {
  // By the row's file, not its place: a check may be replacing the rows meanwhile. During a
  // run it takes effect for the files not reached yet.
  worker_->PostUrgent(
      [target, checked](update::Engine& engine) { engine.SetTicked(target, checked); });
}

// --- update::View
// ----------------------------------------------------------------------------------

void TMain::ClearRows() { Rows->Clear(); }

void TMain::AddRow(const update::FileRow& row) { Rows->Add(row); }

void TMain::SetRowChecked(int row, bool checked) { Rows->SetChecked(row, checked); }

void TMain::SetRowStatus(int row, const std::string& text) { Rows->SetStatus(row, text); }
void TMain::SetRowProblem(int row, const std::string& why) { Rows->SetProblem(row, why); }
void TMain::SetRowWhole(int row, std::int64_t full_size) { Rows->SetWhole(row, full_size); }

void TMain::SetText(const std::string& text) {
  RichEdit1->setPlainText(
      WithFolderWarning(Q(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"))));
}

void TMain::AppendLine(const std::string& line) {
  // As written: append() would take a line that looks like markup (a file name from the
  // manifest, say) for markup.
  QScrollBar* scroll = RichEdit1->verticalScrollBar();
  const bool at_end = scroll->value() == scroll->maximum();
  QTextCursor cursor(RichEdit1->document());
  cursor.movePosition(QTextCursor::End);
  if (!RichEdit1->document()->isEmpty()) cursor.insertBlock();
  cursor.insertText(Q(line));
  if (at_end) scroll->setValue(scroll->maximum());
}

void TMain::SetCaption(const std::string& caption) {
  // The program's name, and what it is doing when that is more than being there.
  const QString name = Q(T(TextId::kAutoupdater));
  const QString state = Q(caption);
  setWindowTitle(state.isEmpty() || state == name ? name : state + QStringLiteral(" — ") + name);
}

QString TMain::TrayText() const {
  const QString name = Q(T(TextId::kAutoupdater));
  if (!last_check_) return name;
  QString state;
  switch (last_check_->outcome) {
    case update::CheckSummary::Outcome::kUpdates:
      state = Q(Text(AppTextId::kTrayUpdates, ru_))
                  .arg(last_check_->files)
                  .arg(Q(update::HumanSize(last_check_->bytes, ru_)));
      break;
    case update::CheckSummary::Outcome::kNews:
      state = Q(T(TextId::kNews));
      break;
    case update::CheckSummary::Outcome::kUpToDate:
      state = Q(Text(AppTextId::kTrayUpToDate, ru_)).arg(checked_at_);
      break;
    case update::CheckSummary::Outcome::kUnreachable:
      state = Q(T(TextId::kServerUnreachable));
      break;
  }
  return name + QStringLiteral("\n") + state;
}

void TMain::CheckEnded(const update::CheckSummary& summary) {
  last_check_ = summary;
  checked_at_ = QTime::currentTime().toString(QStringLiteral("HH:mm"));
  if (!Tray) return;
  Tray->setToolTip(TrayText());
  const bool waiting = summary.outcome == update::CheckSummary::Outcome::kUpdates ||
                       summary.outcome == update::CheckSummary::Outcome::kNews;
  Tray->setIcon(waiting ? Picture("download.svg") : windowIcon());
  // The timer's check leaves the window where it is; a message from the tray says what it
  // found, and clicking it opens the window.
  if (waiting && summary.automatic && !isVisible() && TrayUsable())
    Tray->showMessage(Q(T(waiting && summary.outcome == update::CheckSummary::Outcome::kUpdates
                              ? TextId::kAvailableUpdate
                              : TextId::kNews)),
                      TrayText().section(QLatin1Char('\n'), 1), QSystemTrayIcon::Information);
}

void TMain::SetGauge(update::Gauge gauge, std::int64_t position, std::int64_t maximum) {
  // QProgressBar counts in int: larger totals are scaled down, which keeps the percentage.
  maximum = std::max<std::int64_t>(maximum, 0);
  position = std::clamp<std::int64_t>(position, 0, maximum);
  const std::int64_t scale = maximum / INT_MAX + 1;
  QProgressBar* bar = gauge == update::Gauge::kFile ? g1 : g2;
  // A range of 0..0 would turn the bar into a busy indicator: nothing to measure shows 0%.
  bar->setRange(0, std::max(1, static_cast<int>(maximum / scale)));
  bar->setValue(static_cast<int>(position / scale));
  bar->setFormat(GaugeText(gauge, position, maximum));
}

QString TMain::GaugeText(update::Gauge gauge, std::int64_t position, std::int64_t maximum) {
  const QString percent = QStringLiteral("%p%");
  if (maximum <= 0 || position <= 0) {
    if (gauge == update::Gauge::kTotal) rate_samples_.clear();
    return percent;
  }
  const QString separator = QStringLiteral("  ·  ");
  if (gauge == update::Gauge::kFile)
    return percent + separator + Q(update::HumanSize(position, ru_)) + QStringLiteral(" / ") +
           Q(update::HumanSize(maximum, ru_));
  // The whole run: its rate over the last few seconds and the time that leaves.
  const qint64 now = rate_clock_.isValid() ? rate_clock_.elapsed() : (rate_clock_.start(), 0);
  if (!rate_samples_.empty() && position < rate_samples_.back().second) rate_samples_.clear();
  rate_samples_.emplace_back(now, position);
  while (rate_samples_.size() > 2 && now - rate_samples_.front().first > 3000)
    rate_samples_.pop_front();
  const auto& [first_ms, first_position] = rate_samples_.front();
  if (position >= maximum || now - first_ms < 500) return percent;
  const double rate = static_cast<double>(position - first_position) * 1000.0 /
                      static_cast<double>(now - first_ms);
  if (rate <= 0) return percent;
  const auto seconds = static_cast<std::int64_t>(static_cast<double>(maximum - position) / rate) + 1;
  const QString left = seconds < 120
                           ? Q(Text(AppTextId::kSecondsLeft, ru_)).arg(seconds)
                           : Q(Text(AppTextId::kMinutesLeft, ru_)).arg((seconds + 59) / 60);
  return percent + separator +
         Q(Text(AppTextId::kRate, ru_)).arg(Q(update::HumanSize(static_cast<std::int64_t>(rate), ru_))) +
         separator + left;
}

void TMain::SetUpdateButton(const std::string& caption) { act2->setText(Q(caption)); }

void TMain::SetUpdateButtonEnabled(bool enabled) { act2->setEnabled(enabled); }

void TMain::SetVersionItems(const std::vector<std::string>& items, int selected) {
  const QSignalBlocker blocker(ComboBox1);
  ComboBox1->clear();
  for (const std::string& item : items) ComboBox1->addItem(Q(item));
  ComboBox1->setCurrentIndex(selected);
}

void TMain::AddVersionItem(const std::string& item) {
  const QSignalBlocker blocker(ComboBox1);
  ComboBox1->addItem(Q(item));
}

void TMain::SetVersionEnabled(bool enabled) { ComboBox1->setEnabled(enabled); }

void TMain::ShowFromTray() {
  // A silent check answers through its exit code alone: a window nobody asked for (or, without
  // a display, the platform's complaints about raising one) is noise for the managed program.
  if (mode_ == Mode::kCheckOnly) return;
  show();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

void TMain::HideToTray() {
  if (TrayUsable())
    hide();
  else
    showMinimized();
}

void TMain::Terminate() {
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace app
