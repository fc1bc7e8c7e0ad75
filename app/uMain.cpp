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
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cstdio>

#include "app/Functions.h"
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

// The right-hand controls keep their designed distance from the right edge (anchored top and
// right); the list between them and the left edge takes the rest of the width.
class BottomPanel : public QWidget {
 public:
  using QWidget::QWidget;
  QWidget* list = nullptr;
  std::vector<std::pair<QWidget*, QRect>> right;  // designed geometry at width 443

 protected:
  void resizeEvent(QResizeEvent*) override {
    const int shift = width() - kClientWidth;
    if (list) list->setGeometry(4, 3, std::max(0, 217 + shift), 80);
    for (const auto& [widget, rect] : right) widget->setGeometry(rect.translated(shift, 0));
  }
};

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
  resize(kClientWidth, kClientHeight);
  // Calls of the engine reach the widgets as queued calls into this window's event loop; they
  // are dropped with the window.
  queued_view_ = std::make_unique<update::QueuedView>(*this, [this](std::function<void()> call) {
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
  });
  engine_ = std::make_unique<update::Engine>(*queued_view_, std::move(config));
  worker_ = std::make_unique<update::Worker>(*engine_, [this](std::exception_ptr error) {
    QMetaObject::invokeMethod(
        this, [this, text = ExceptionText(error)] { ShowEngineError(text); },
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

void TMain::ShowEngineError(const std::string& text) {
  // In the text pane, with its cause (the mirror, the parser's message): a modal box would pop
  // up over whatever the user is doing when an automatic check fails while the window sits in
  // the tray. Whoever started the program finds it on stderr too.
  std::fprintf(stderr, "%s\n", text.c_str());
  RichEdit1->setPlainText(Q(T(TextId::kError)) + QStringLiteral(": ") + Q(text));
  last_error_ = text;
  if (!isVisible() && TrayUsable())
    Tray->showMessage(Q(T(TextId::kAutoupdater)), Q(text), QSystemTrayIcon::Warning);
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

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* pnl3 = new QWidget(this);
  auto* pnl3_layout = new QVBoxLayout(pnl3);
  pnl3_layout->setContentsMargins(4, 3, 4, 3);
  RichEdit1 = new QTextEdit(pnl3);
  RichEdit1->setReadOnly(true);
  RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  RichEdit1->setAcceptRichText(false);
  // Qt's own minimum for a text pane is taller than the 65 pixels designed for it; left at
  // that, the layout would push the bottom panel down and cut off the buttons' lower edge.
  RichEdit1->setMinimumHeight(24);
  pnl3_layout->addWidget(RichEdit1);
  root->addWidget(pnl3, 1);

  auto* pnl4 = new BottomPanel(this);
  pnl4->setFixedHeight(86);
  root->addWidget(pnl4);

  ListView1 = new QTreeWidget(pnl4);
  ListView1->setColumnCount(2);
  ListView1->setHeaderLabels({Q(update::Text(TextId::kColumnName, true)),
                              Q(update::Text(TextId::kColumnDescription, true))});
  ListView1->setHeaderHidden(true);
  ListView1->setRootIsDecorated(false);
  ListView1->setItemsExpandable(false);
  ListView1->setUniformRowHeights(true);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ListView1->header()->setStretchLastSection(false);
  ListView1->header()->setMinimumSectionSize(0);
  ListView1->header()->setSectionResizeMode(0, QHeaderView::Fixed);
  ListView1->header()->setSectionResizeMode(1, QHeaderView::Stretch);
  ListView1->setColumnWidth(0, 97);
  QPalette list_palette = ListView1->palette();
  list_palette.setColor(QPalette::Base, QColor(232, 232, 232));
  ListView1->setPalette(list_palette);
  pnl4->list = ListView1;

  g1 = Gauge(pnl4);
  g2 = Gauge(pnl4);
  ComboBox1 = new QComboBox(pnl4);
  ComboBox1->setEditable(false);
  ComboBox1->addItem(Q(update::Text(TextId::kSelectVersion, true)));

  act1 = new QAction(Picture("refresh.svg"), QString(), this);
  act1->setToolTip(Q(update::Text(TextId::kMenuCheckUpdate, true)));
  act2 = new QAction(Picture("download.svg"), QStringLiteral("Update"), this);
  act3 = new QAction(Picture("cancel.svg"), QStringLiteral("Cancel"), this);

  SpeedButton3 = new QToolButton(pnl4);
  SpeedButton3->setDefaultAction(act1);
  SpeedButton3->setAutoRaise(true);
  SpeedButton2 = new QToolButton(pnl4);
  SpeedButton2->setDefaultAction(act3);
  SpeedButton1 = new QToolButton(pnl4);
  SpeedButton1->setDefaultAction(act2);
  for (QToolButton* button : {SpeedButton1, SpeedButton2, SpeedButton3}) {
    button->setToolButtonStyle(button == SpeedButton3 ? Qt::ToolButtonIconOnly
                                                      : Qt::ToolButtonTextBesideIcon);
    button->setIconSize(QSize(16, 16));
    button->setFocusPolicy(Qt::TabFocus);
  }
  pnl4->right = {{g1, QRect(223, 3, 216, 15)},
                 {g2, QRect(223, 17, 216, 15)},
                 {ComboBox1, QRect(223, 36, 187, 22)},
                 {SpeedButton3, QRect(412, 34, 27, 24)},
                 {SpeedButton2, QRect(223, 60, 108, 24)},
                 {SpeedButton1, QRect(332, 60, 107, 24)}};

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
  connect(ListView1, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    if (filling_list_ || column != 0) return;
    Handle([this, item] { ListView1ItemChecked(item); });
  });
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
  // The mirror race waits up to ten seconds and the first check may take long: the window is
  // up and answering meanwhile.
  worker_->Post([interactive = mode_ == Mode::kInteractive](update::Engine& engine) {
    engine.SelectMirror();
    engine.RestoreVersion();
    // Only what the updater itself left; a silent check from the managed program deletes
    // nothing (a restart script may be waiting to install our new copy at that moment).
    if (interactive) engine.DeleteLeftovers();
    if (interactive) engine.CheckUpdate();
  });
}

void TMain::FormActivate() {
  setWindowTitle(QStringLiteral("[h-%1] ").arg(engine_->mirror_number.load()) +
                 Q(T(TextId::kAutoupdater)));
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
  ListView1->setHeaderLabels({Q(T(TextId::kColumnName)), Q(T(TextId::kColumnDescription))});
  N1->setText(Q(T(TextId::kMenuExit)));
  N2->setText(Q(T(TextId::kMenuAutocheck)));
  N3->setText(Q(T(TextId::kMenuCheckUpdate)));
  act1->setToolTip(Q(T(TextId::kMenuCheckUpdate)));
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

void TMain::ListView1ItemChecked(QTreeWidgetItem* item) {
  const int row = ListView1->indexOfTopLevelItem(item);
  if (row < 0 || row >= static_cast<int>(row_checked_.size())) return;
  const bool checked = item->checkState(0) == Qt::Checked;
  // itemChanged also reports text changes; only a changed mark is a tick.
  if (row_checked_[row] == checked) return;
  row_checked_[row] = checked;
  // By the row's file, not its place: a check may be replacing the rows meanwhile. During a
  // run it takes effect for the files not reached yet.
  worker_->PostUrgent([target = item->data(0, Qt::UserRole).toString().toStdString(),
                       checked](update::Engine& engine) { engine.SetTicked(target, checked); });
}

// --- update::View
// ----------------------------------------------------------------------------------

void TMain::ClearRows() {
  filling_list_ = true;
  ListView1->clear();
  row_checked_.clear();
  filling_list_ = false;
}

void TMain::AddRow(const update::FileRow& row) {
  filling_list_ = true;
  auto* item = new QTreeWidgetItem(ListView1);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  // Two files of one name in different folders must look like two files.
  item->setText(0, Q(row.folder.empty() ? row.caption : row.folder + "/" + row.caption));
  item->setToolTip(0, Q(row.target));
  item->setData(0, Qt::UserRole, Q(row.target));
  item->setText(1, Q(row.status.empty() ? row.description : row.status));
  item->setTextAlignment(1, Qt::AlignCenter);
  item->setToolTip(1, Q(row.description));
  item->setCheckState(0, row.checked ? Qt::Checked : Qt::Unchecked);
  row_checked_.push_back(row.checked);
  filling_list_ = false;
}

void TMain::SetRowChecked(int row, bool checked) {
  QTreeWidgetItem* item = ListView1->topLevelItem(row);
  if (!item) return;
  filling_list_ = true;
  item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
  row_checked_[row] = checked;
  filling_list_ = false;
}

void TMain::SetRowStatus(int row, const std::string& text) {
  QTreeWidgetItem* item = ListView1->topLevelItem(row);
  if (!item) return;
  filling_list_ = true;
  item->setText(1, Q(text));
  filling_list_ = false;
}

void TMain::SetText(const std::string& text) {
  RichEdit1->setPlainText(Q(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

void TMain::AppendLine(const std::string& line) { RichEdit1->append(Q(line)); }

void TMain::SetCaption(const std::string& caption) { setWindowTitle(Q(caption)); }

void TMain::SetGauge(update::Gauge gauge, std::int64_t position, std::int64_t maximum) {
  // QProgressBar counts in int: larger totals are scaled down, which keeps the percentage.
  maximum = std::max<std::int64_t>(maximum, 0);
  position = std::clamp<std::int64_t>(position, 0, maximum);
  const std::int64_t scale = maximum / INT_MAX + 1;
  QProgressBar* bar = gauge == update::Gauge::kFile ? g1 : g2;
  bar->setRange(0, static_cast<int>(maximum / scale));
  bar->setValue(static_cast<int>(position / scale));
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
