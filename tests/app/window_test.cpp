// The window over the engine, offscreen: the settings it writes and reads back, its texts, the
// wiring of the timer, menu, buttons and version list, the list's scroll bar, and the error box.
#include <unistd.h>

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QSystemTrayIcon>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <cstring>
#include <filesystem>

#include "app/app_support.h"
#include "app/rows_model.h"
#include "app/texts.h"
#include "container/ECLStreams.h"
#include "tests/support/as_a_user.h"
#include "tests/support/faulty_file_system.h"

namespace {

using namespace app::testing_support;
using update::TextId;
using update::testing_support::Crc;
using update::testing_support::EntrySpec;
using update::testing_support::ManifestXml;
using update::testing_support::ProjectSpec;
using update::testing_support::RefusingUrl;

// The list as the user sees it: rows, cells, marks, and a tick as a click on a box gives it.
int RowCount(app::MainWindow& window) { return window.file_list->model()->rowCount(); }
std::string Cell(app::MainWindow& window, int row, int column) {
  return window.file_list->model()->index(row, column).data().toString().toStdString();
}
Qt::CheckState Mark(app::MainWindow& window, int row) {
  return window.file_list->model()->index(row, 0).data(Qt::CheckStateRole).value<Qt::CheckState>();
}
void Tick(app::MainWindow& window, int row, Qt::CheckState state) {
  window.file_list->model()->setData(window.file_list->model()->index(row, 0), state,
                                     Qt::CheckStateRole);
}
std::string Header(app::MainWindow& window, int column) {
  return window.file_list->model()->headerData(column, Qt::Horizontal).toString().toStdString();
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override { EnsureApplication(); }

  // Version "Viewer" with two outdated files and news.
  static std::string TwoFiles(const std::string& news = "Version 2 is out") {
    ProjectSpec project;
    project.name = "Viewer";
    project.files = {
        EntrySpec{"{AppDir}\\a.txt", "a.txt", std::to_string(Crc("A")), "100", "First", "", "FILE"},
        EntrySpec{"{AppDir}\\b.txt", "b.txt", std::to_string(Crc("B")), "50", "Second", "",
                  "FILE"}};
    project.news = news;
    return ManifestXml({project});
  }

  TempFolder app;
  CapturedBoxes boxes;
};

TEST_F(Window, SizeIsReadFromTheSettingsWithinTheMinimumAndWrittenOnClose) {
  struct Case {
    const char* lines;
    int width, height;
  } cases[] = {
      {"", 608, 389},                       // first start: room for eight rows
      {"FormW=500\nFormH=0\n", 500, 389},   // 0 keeps the first start's height
      {"FormW=100\nFormH=50\n", 451, 186},  // raised to the designed minimum
      {"FormW=700\nFormH=300\n", 700, 300},
      {"FormW=wide\nFormH=-5\n", 608, 389},  // not a number, not positive: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    WriteSettings(app, RefusingUrl(), c.lines);
    {
      auto window = OpenWindow(app);
      EXPECT_EQ(window->OuterWidth(), c.width);
      EXPECT_EQ(window->OuterHeight(), c.height);
      window->show();
      window->close();
    }
    update::Settings settings(app.Dir());
    EXPECT_EQ(settings.ReadInteger("FormW", 0), c.width);
    EXPECT_EQ(settings.ReadInteger("FormH", 0), c.height);
    // Read back, the size stays what it was: no growth by the frame from start to start.
    auto again = OpenWindow(app);
    EXPECT_EQ(again->OuterWidth(), c.width);
    EXPECT_EQ(again->OuterHeight(), c.height);
  }
  EXPECT_TRUE(boxes.errors.empty());
}

TEST_F(Window, AutocheckVersionAndFileMarksAreRememberedAcrossStarts) {
  TestServer server;
  server.Serve("/updater.xml", TwoFiles());
  server.Start();
  WriteSettings(app, server.Url("/"));
  {
    auto window = OpenWindow(app);
    EXPECT_TRUE(window->autocheck_action->isChecked());  // AutoCheck defaults to on
    window->autocheck_action->trigger();
    EXPECT_FALSE(window->autocheck_action->isChecked());
    // First start without a version: the list offers the placeholder and the project.
    ASSERT_EQ(window->version_list->count(), 2);
    window->version_list->setCurrentIndex(1);
    emit window->version_list->activated(1);
    ASSERT_TRUE(window->Settle());
    ASSERT_EQ(RowCount(*window), 2);
    // The user unticks b.txt.
    Tick(*window, 1, Qt::Unchecked);
    ASSERT_TRUE(window->Settle());
    EXPECT_EQ(window->engine().TickedBytes(), 100);
  }
  update::Settings settings(app.Dir());
  EXPECT_FALSE(settings.ReadBool("AutoCheck", true));
  EXPECT_EQ(settings.ReadString("PName", ""), "Viewer");
  EXPECT_TRUE(settings.ReadTick("a.txt", false));
  EXPECT_FALSE(settings.ReadTick("b.txt", true));

  auto window = OpenWindow(app);
  EXPECT_FALSE(window->autocheck_action->isChecked());
  EXPECT_EQ(window->version_list->currentText(), "Viewer");
  ASSERT_EQ(RowCount(*window), 2);
  EXPECT_EQ(Mark(*window, 0), Qt::Checked);
  EXPECT_EQ(Cell(*window, 1, app::RowsModel::kFile), "b.txt");
  EXPECT_EQ(Mark(*window, 1), Qt::Unchecked);
  EXPECT_EQ(Cell(*window, 1, app::RowsModel::kDescription), "Second");
  EXPECT_EQ(Cell(*window, 1, app::RowsModel::kSize), "50 B");
  // Unticking the last checked row leaves nothing to install: the button says OK.
  Tick(*window, 0, Qt::Unchecked);
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(window->update_action->text(), "OK");
  EXPECT_FALSE(window->engine().InstallPending());
  EXPECT_TRUE(boxes.errors.empty());
}

TEST_F(Window, EveryTextExistsInBothLanguages) {
  auto walk = [](const update::TextPair* pairs, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      ASSERT_NE(pairs[i].ru, nullptr);
      ASSERT_NE(pairs[i].en, nullptr);
      EXPECT_GT(std::strlen(pairs[i].ru), 0u);
      EXPECT_GT(std::strlen(pairs[i].en), 0u);
    }
  };
  walk(update::kTexts, std::size(update::kTexts));
  walk(app::kAppTexts, std::size(app::kAppTexts));
}

TEST_F(Window, LanguageSetterAppliesEnglishAtStartAndSwitchesTheControls) {
  WriteSettings(app, RefusingUrl());
  auto window = OpenWindow(app);
  // The test's system locale is not ru_RU: English from the first moment, although English is
  // also the value the language held before start-up.
  EXPECT_FALSE(window->Russian());
  EXPECT_EQ(window->update_action->text(), "Update");
  EXPECT_EQ(window->cancel_action->text(), "Cancel");
  // Alt and a letter press the buttons: one letter each, whatever the language.
  EXPECT_EQ(QKeySequence::mnemonic(window->update_button->text()), QKeySequence("Alt+U"));
  EXPECT_EQ(QKeySequence::mnemonic(window->cancel_button->text()), QKeySequence("Alt+C"));
  EXPECT_EQ(window->exit_action->text(), "Exit");
  EXPECT_EQ(window->autocheck_action->text(), "Autocheck");
  EXPECT_EQ(window->check_action->text(), "Check update");
  EXPECT_EQ(Header(*window, 0), "Name");
  EXPECT_EQ(window->file_label->text(), "File");
  EXPECT_EQ(window->total_label->text(), "Total");
  // The manifest was out of reach and no version remembered: the placeholder speaks the
  // interface's language, and the menu's check answers where it was asked, never in a box.
  EXPECT_EQ(window->version_list->currentText(), "Select program version");
  window->check_action->trigger();
  ASSERT_TRUE(window->Settle());
  EXPECT_TRUE(boxes.information.empty());
  EXPECT_EQ(window->pane->toPlainText().toStdString().rfind(
                "The update server cannot be reached", 0),
            0u)
      << "not \"no updates\" when nothing could be asked";

  // Activation names the mirror in the refresh button's tooltip; the title stays the
  // program's name with its state.
  window->show();
  window->activateWindow();
  const QString mirror_tag =
      QStringLiteral("(mirror h-%1)").arg(window->engine().MirrorNumber());
  EXPECT_TRUE(PumpUntil([&] { return window->refresh_action->toolTip().endsWith(mirror_tag); }, 3000))
      << window->refresh_action->toolTip().toStdString();
  EXPECT_EQ(window->windowTitle(), "Autoupdater");
  EXPECT_EQ(window->tray->toolTip(), "Autoupdater\nThe update server cannot be reached");

  window->SetRussian(true);
  EXPECT_EQ(window->update_action->text(), "Обновить");
  EXPECT_EQ(window->cancel_action->text(), "Отмена");
  EXPECT_EQ(window->update_button->text(), "&Обновить");
  EXPECT_EQ(window->cancel_button->text(), "О&тмена") << "not the letter Update took";
  EXPECT_EQ(window->exit_action->text(), "Выход");
  EXPECT_EQ(window->autocheck_action->text(), "Автопроверка");
  EXPECT_EQ(window->check_action->text(), "Проверить обновление");
  EXPECT_EQ(Header(*window, app::RowsModel::kDescription), "Описание");
  EXPECT_EQ(Header(*window, app::RowsModel::kStatus), "Состояние");
  EXPECT_EQ(window->total_label->text(), "Всего");
  EXPECT_EQ(window->version_list->currentText(), "Укажите версию программы");
  EXPECT_EQ(window->pane->toPlainText().toStdString().rfind("Сервер обновлений недоступен", 0),
            0u)
      << "what the pane says follows the language at once";

  // Setting the value it holds changes nothing, not even a caption changed since.
  window->update_action->setText("OK");
  window->SetRussian(true);
  EXPECT_EQ(window->update_action->text(), "OK");
  EXPECT_TRUE(app::RussianInterface(QLocale(QLocale::Russian, QLocale::Russia)));
  EXPECT_FALSE(app::RussianInterface(QLocale(QLocale::Russian, QLocale::Ukraine)));
  EXPECT_FALSE(app::RussianInterface(QLocale(QLocale::Ukrainian, QLocale::Ukraine)));
  EXPECT_FALSE(app::RussianInterface(QLocale(QLocale::English, QLocale::UnitedStates)));
}

TEST_F(Window, CancelIsLiveOnlyWhileSomethingRunsAndTheTimerGoesOn) {
  TestServer server;
  server.Serve("/updater.xml", TwoFiles());
  server.Start();
  WriteSettings(app, server.Url("/"), "PName=Viewer\n");
  auto window = OpenWindow(app);
  EXPECT_EQ(window->check_timer->interval(), 300000);
  EXPECT_TRUE(window->check_timer->isActive());
  ASSERT_EQ(RowCount(*window), 2);

  // Every check asks the mirror for the manifest once.
  auto checks = [&](const std::function<void()>& action) {
    const int before = server.Requests("GET", "/updater.xml");
    action();
    EXPECT_TRUE(window->Settle());
    return server.Requests("GET", "/updater.xml") > before;
  };
  auto tick = [&] { QMetaObject::invokeMethod(window->check_timer, "timeout"); };
  EXPECT_TRUE(checks(tick));
  window->autocheck_action->trigger();  // autocheck off
  EXPECT_FALSE(checks(tick));
  window->autocheck_action->trigger();
  EXPECT_TRUE(checks(tick));

  // Cancel with nothing under way is not live, and pauses nothing.
  EXPECT_FALSE(window->cancel_button->isEnabled());
  window->CancelClicked();
  ASSERT_TRUE(window->Settle());
  EXPECT_FALSE(window->engine().AutoCheckPaused());
  EXPECT_TRUE(checks(tick));
  EXPECT_TRUE(checks([&] { window->check_action->trigger(); }));
  EXPECT_TRUE(checks([&] { window->refresh_button->click(); }));
  EXPECT_TRUE(checks([&] { emit window->version_list->activated(0); }));
  EXPECT_TRUE(boxes.information.empty());  // the menu's check found files: no box
  EXPECT_TRUE(boxes.errors.empty());
}

TEST_F(Window, TheListShowsEightRowsAtFirstAndNeverAHorizontalScrollBar) {
  ProjectSpec project;
  project.name = "Viewer";
  const std::string long_text(300, 'W');
  for (int i = 0; i < 40; ++i)
    project.files.push_back(EntrySpec{"{AppDir}\\" + long_text + std::to_string(i), "x",
                                      std::to_string(Crc("x")), "1", long_text, "", "FILE"});
  TestServer server;
  server.Serve("/updater.xml", ManifestXml({project}));
  server.Start();
  WriteSettings(app, server.Url("/"), "PName=Viewer\n");
  auto window = OpenWindow(app);
  ASSERT_EQ(RowCount(*window), 40);
  window->show();
  QCoreApplication::processEvents();
  EXPECT_GE(window->file_list->viewport()->height(), 8 * window->file_list->sizeHintForRow(0));
  EXPECT_TRUE(window->file_list->header()->isVisible()) << "the columns say what they hold";
  for (const int width : {100, 451, 1200, 451}) {
    SCOPED_TRACE(width);
    window->resize(width, window->height());
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->file_list->horizontalScrollBar()->isVisible());
    EXPECT_TRUE(window->file_list->verticalScrollBar()->isVisible());
  }
}

TEST_F(Window, AnEngineErrorIsShownInThePaneWithItsCauseAndTheWindowGoesOn) {
  const std::string malformed = "<PROJECTS><Release></PROJECTS>";
  std::string served = TwoFiles();
  TestServer server;
  server.On("/updater.xml", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(served, "text/xml");
  });
  server.Start();
  WriteSettings(app, server.Url("/"), "PName=Viewer\n");
  auto window = OpenWindow(app);
  ASSERT_TRUE(boxes.errors.empty());

  served = malformed;
  window->refresh_button->click();
  ASSERT_TRUE(window->Settle());
  std::string parser_message;
  try {
    update::Manifest manifest(malformed);
  } catch (const update::ManifestError& error) {
    parser_message = error.what();
  }
  ASSERT_FALSE(parser_message.empty());
  // The parser's message, after the mirror that served the manifest, in the text pane: no
  // modal box, which would pop up over the desktop when the five-minute check fails.
  EXPECT_TRUE(boxes.errors.empty());
  const std::string pane = window->pane->toPlainText().toStdString();
  EXPECT_NE(pane.find("/updater.xml: "), std::string::npos) << pane;
  EXPECT_NE(pane.find(parser_message), std::string::npos) << pane;
  // What failed leads, in the interface's language; the cause follows in its own words.
  const std::string lead = "The update list on the server is damaged\nDetails: ";
  EXPECT_EQ(pane.rfind(lead, 0), 0u) << pane;
  EXPECT_NE(window->LastError().find(parser_message), std::string::npos);
  window->SetRussian(true);
  window->refresh_button->click();
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(window->pane->toPlainText().toStdString().rfind(
                "Список обновлений на сервере повреждён\nПодробности: ", 0),
            0u);
  window->SetRussian(false);
  EXPECT_FALSE(window->engine().Busy());

  served = TwoFiles();
  window->refresh_button->click();
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(RowCount(*window), 2);
  EXPECT_TRUE(boxes.errors.empty());
}

TEST_F(Window, WithoutItsSettingsFolderTheWindowKeepsSettingsInMemoryAndSaysSo) {
  // A file where the settings folder should be: the folder cannot be made.
  app.Write("Settings", "not a folder");
  auto window = OpenWindow(app);
  ASSERT_EQ(boxes.errors.size(), 1u);
  EXPECT_NE(boxes.errors[0].find("Unable to create directory"), std::string::npos);
  EXPECT_TRUE(window->engine().settings().InMemoryOnly());
  const std::string pane = window->pane->toPlainText().toStdString();
  EXPECT_NE(pane.find(boxes.errors[0]), std::string::npos) << pane;
  EXPECT_NE(pane.find(app::Text(app::AppTextId::kSettingsInMemory, false)), std::string::npos)
      << pane;
  // Handlers that write settings keep working.
  window->autocheck_action->trigger();
  window->show();
  window->close();
  EXPECT_EQ(boxes.errors.size(), 1u);
  EXPECT_FALSE(window->engine().settings().ReadBool("AutoCheck", true));
}

TEST_F(Window, WithoutASystemTrayMinimisingKeepsTheWindowAndItOffersTheTrayMenu) {
  WriteSettings(app, RefusingUrl());
  auto window = OpenWindow(app);
  ASSERT_FALSE(window->TrayUsable());  // the offscreen platform has no notification area
  window->show();
  window->showMinimized();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->isVisible());
  // OK (nothing to install) would send it to the tray: here it stays reachable as well.
  window->showNormal();
  ASSERT_FALSE(window->engine().InstallPending());
  window->update_button->click();
  ASSERT_TRUE(window->Settle());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->contextMenuPolicy(), Qt::ActionsContextMenu);
  EXPECT_EQ(window->actions(), (QList<QAction*>{window->check_action, window->autocheck_action, window->exit_action}));
}

TEST_F(Window, CheckOnlyWindowStartsWithoutACheckATrayIconOrTheTimer) {
  TestServer server;
  server.Serve("/updater.xml", TwoFiles());
  server.Start();
  WriteSettings(app, server.Url("/"), "PName=Viewer\n");
  auto window = OpenWindow(app, app::Mode::kCheckOnly);
  EXPECT_EQ(window->tray, nullptr);
  EXPECT_FALSE(window->check_timer->isActive());
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(RowCount(*window), 0);
  EXPECT_TRUE(window->CheckUpdate());
  EXPECT_EQ(RowCount(*window), 2);
  EXPECT_FALSE(window->isVisible()) << "a silent check never shows the window";
}

}  // namespace

namespace {

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// The window's thread is free: the window repaints and runs its timers.
void ExpectTheWindowAnswers(app::MainWindow& window, const PaintCounter& counter) {
  const int before = counter.paints;
  window.update();
  EXPECT_TRUE(PumpUntil([&] { return counter.paints > before; }, 5000));
  bool timer_ran = false;
  QTimer::singleShot(0, [&] { timer_ran = true; });
  EXPECT_TRUE(PumpUntil([&] { return timer_ran; }, 5000));
}

TEST_F(Window, PaintsAndTakesCancelAndCloseWhileAMirrorNeverAnswers) {
  // The file's HEAD is held until the server stops: no byte, no progress event.
  std::atomic<int> heads{0};
  TestServer server;
  ProjectSpec project;
  project.name = "Viewer";
  project.files = {EntrySpec{"{AppDir}\\big.bin", "big.bin", "1", "1000", "Big", "", "FILE"}};
  server.Serve("/updater.xml", ManifestXml({project}));
  server.On("/big.bin", [&](const httplib::Request&, httplib::Response& response) {
    ++heads;
    while (!server.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    response.status = 503;
  });
  server.Start();
  WriteSettings(app, server.Url("/"), "PName=Viewer\n");
  // Limits far beyond what the test waits: only Cancel and closing can end the request.
  auto window = OpenWindow(app, app::Mode::kInteractive, [](update::EngineConfig& config) {
    config.limits.stall_timeout = std::chrono::seconds(300);
  });
  ASSERT_EQ(window->update_action->text(), "Update");
  window->show();
  PaintCounter counter;
  window->installEventFilter(&counter);

  window->update_action->trigger();
  ASSERT_TRUE(PumpUntil([&] { return heads == 1; }));
  EXPECT_TRUE(window->Busy());
  // While the request hangs.
  ExpectTheWindowAnswers(*window, counter);

  window->cancel_button->click();
  EXPECT_TRUE(PumpUntil([&] { return !window->Busy(); }, 60000));
  ASSERT_TRUE(window->Settle());
  EXPECT_NE(window->pane->toPlainText().toStdString().find("Update canceled"),
            std::string::npos);
  EXPECT_EQ(heads, 1) << "no other mirror was tried after Cancel";

  // Closing during the next attempt stops it too, and returns.
  window->update_action->trigger();
  ASSERT_TRUE(PumpUntil([&] { return heads == 2; }));
  window->close();
  EXPECT_FALSE(window->Busy());
  EXPECT_FALSE(app.Exists("big.bin"));
  EXPECT_TRUE(boxes.errors.empty());
}

// Unpacking is local work on the engine's thread: the window repaints meanwhile, and Cancel
// ends it at the next block. The disk hangs on the first block's write until the test lets it
// go, so the unpacking lasts as long as the test needs.
TEST_F(Window, PaintsAndTakesCancelWhileAContainerUnpacks) {
  const std::string plain = support::Data(4 << 20, 5);
  {
    container::TECLFileStream packed(app.Path("packed"), container::fmCreate, "secret",
                                     codecs::zlibFastest, 0);
    packed.WriteBuffer(plain.data(), static_cast<std::int32_t>(plain.size()));
  }
  const std::string packed = app.Read("packed");
  std::filesystem::remove(app.Path("packed"));
  TestServer server;
  ProjectSpec project;
  project.name = "Viewer";
  project.files = {EntrySpec{"{AppDir}\\big.bin", "big.bin", std::to_string(Crc(plain)),
                             std::to_string(packed.size()), "Big", "", "FILE"}};
  server.Serve("/updater.xml", ManifestXml({project}));
  server.Serve("/big.bin", packed);
  server.Start();
  WriteSettings(app, server.Url("/"), "PName=Viewer\n");
  const auto disk = std::make_shared<support::FaultyFileSystem>();
  disk->Hold(true);
  auto window = OpenWindow(app, app::Mode::kInteractive, [&](update::EngineConfig& config) {
    config.server.container_password = "secret";
    config.files = disk;
  });
  // Whatever ends the test, the disk is let go before the window joins its worker.
  const std::shared_ptr<void> let_go(nullptr, [&](void*) { disk->Hold(false); });
  ASSERT_EQ(window->update_action->text(), "Update");
  window->show();
  PaintCounter counter;
  window->installEventFilter(&counter);

  window->update_action->trigger();
  ASSERT_TRUE(PumpUntil([&] { return disk->WritesBegun() > 0; }));
  EXPECT_TRUE(
      PumpUntil([&] { return Cell(*window, 0, app::RowsModel::kStatus) == "Unpacking..."; }));
  ExpectTheWindowAnswers(*window, counter);

  window->cancel_button->click();
  disk->Hold(false);
  EXPECT_TRUE(PumpUntil([&] { return !window->Busy(); }, 60000));
  ASSERT_TRUE(window->Settle());
  EXPECT_NE(window->pane->toPlainText().toStdString().find("Update canceled"),
            std::string::npos)
      << window->pane->toPlainText().toStdString();
  EXPECT_LT(disk->WritesBegun(), 4) << "the unpacking went on after Cancel";
  // The container arrived whole: it stays, packed, for the next run to unpack.
  EXPECT_EQ(app.Entries(),
            (std::vector<std::string>{"Settings", "Settings/Settings.ini", "big.bin.tmp"}));
}

TEST_F(Window, TheTimersCheckStaysInTheTrayAndTheTooltipSaysWhatItFound) {
  TestServer server;
  server.Serve("/updater.xml", TwoFiles());
  server.Start();
  WriteSettings(app, server.Url("/"), "PName=Viewer\n");
  auto window = OpenWindow(app);
  // The first check was the start-up's: the window came up with it.
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->tray->toolTip(), "Autoupdater\nUpdates: 2, 150 B");
  EXPECT_EQ(window->windowTitle(), "Available update — Autoupdater");

  window->hide();
  QMetaObject::invokeMethod(window->check_timer, "timeout");
  ASSERT_TRUE(window->Settle());
  EXPECT_FALSE(window->isVisible()) << "the timer's check does not pop the window up";
  EXPECT_EQ(window->tray->toolTip(), "Autoupdater\nUpdates: 2, 150 B");

  // The user's own check does bring it up.
  window->check_action->trigger();
  ASSERT_TRUE(window->Settle());
  EXPECT_TRUE(window->isVisible());

  // Up to date: the tooltip says when it was checked.
  app.Write("a.txt", "A");
  app.Write("b.txt", "B");
  window->refresh_button->click();
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(RowCount(*window), 0);
  const QString tip = window->tray->toolTip();
  EXPECT_TRUE(tip.startsWith("Autoupdater\nUp to date, checked ")) << tip.toStdString();
  EXPECT_EQ(window->windowTitle(), "Autoupdater");
  EXPECT_EQ(window->file_list->accessibleName(), "Available update");
  EXPECT_EQ(window->total_gauge->accessibleName(), "Total");
}

TEST_F(Window, EnterIsTheDefaultButtonAndEscapeSendsTheWindowAway) {
  TestServer server;
  server.Serve("/updater.xml", TwoFiles());
  server.Serve("/a.txt", "A");
  server.Serve("/b.txt", "B");
  server.Start();
  WriteSettings(app, server.Url("/"), "PName=Viewer\n");
  auto window = OpenWindow(app);
  window->show();
  window->activateWindow();
  QCoreApplication::processEvents();
  // The window's shortcut for a key, as the key would set it off.
  const auto press = [&](Qt::Key key) {
    int found = 0;
    for (QShortcut* shortcut : window->findChildren<QShortcut*>())
      if (shortcut->key() == QKeySequence(key)) {
        ++found;
        emit shortcut->activated();
      }
    EXPECT_EQ(found, 1) << key;
  };
  press(Qt::Key_Return);  // Update
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(app.Read("a.txt"), "A");
  EXPECT_EQ(app.Read("b.txt"), "B");
  press(Qt::Key_Escape);
  QCoreApplication::processEvents();
  // Without a notification area it is minimised rather than hidden.
  EXPECT_TRUE(window->isMinimized() || !window->isVisible());
}

TEST_F(Window, AnUpdaterInAFolderItCannotWriteSaysSoAtOnce) {
  WriteSettings(app, RefusingUrl());
  // The window and its worker thread start with this thread's capabilities.
  const support::AsAUser as_a_user;
  if (!as_a_user.Active()) GTEST_SKIP() << "root writes into read-only folders";
  std::filesystem::permissions(app.Dir(), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  auto window = OpenWindow(app);
  std::filesystem::permissions(app.Dir(), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  // The first check's result comes below the warning, which stays.
  const std::string pane = window->pane->toPlainText().toStdString();
  EXPECT_EQ(pane.find("The updater cannot write to its folder"), 0u) << pane;
  EXPECT_NE(pane.find("The update server cannot be reached"), std::string::npos) << pane;
}

// "Error" alone leaves the user guessing: the status cell's tooltip says what failed, and a
// file that went well (fetched and checked, waiting for the release to go in whole) has none.
TEST_F(Window, AFailedRowSaysWhyInItsStatusTooltip) {
  TestServer server;
  server.Serve("/updater.xml", TwoFiles());
  server.Serve("/b.txt", "B");
  server.Start();
  WriteSettings(app, server.Url("/"), "PName=Viewer\n");
  auto window = OpenWindow(app);
  ASSERT_EQ(RowCount(*window), 2);
  window->update_button->click();
  ASSERT_TRUE(window->Settle());
  const auto tooltip = [&](int row) {
    return QTextDocumentFragment::fromHtml(window->file_list->model()
                                               ->index(row, app::RowsModel::kStatus)
                                               .data(Qt::ToolTipRole)
                                               .toString())
        .toPlainText()
        .toStdString();
  };
  EXPECT_EQ(Cell(*window, 0, app::RowsModel::kStatus), "Error");
  EXPECT_EQ(tooltip(0), "could not be downloaded\nDetails: HEAD status 404");
  EXPECT_EQ(Cell(*window, 1, app::RowsModel::kStatus), "Ready");
  EXPECT_EQ(tooltip(1), "");
}

// Names and descriptions come from the manifest: whatever they look like, the pane and the
// tooltips show them as written, never as markup.
TEST_F(Window, TextsFromTheManifestAreShownAsWritten) {
  WriteSettings(app, RefusingUrl());
  auto window = OpenWindow(app);
  update::FileRow row;
  row.id = 1;
  row.caption = "<b>x</b>";
  row.target = app.Dir() + "<b>x</b>";
  row.description = "<h1>Virus found</h1> call <a href=\"x\">here</a>";
  update::CheckEnded check;
  check.outcome = update::CheckEnded::Outcome::kUpdates;
  check.rows = {row};
  check.install_pending = true;
  window->Publish(check);
  window->Publish(update::RunBegan{0});
  update::RunEnded ended;
  ended.outcome = update::RunEnded::Outcome::kNothingChanged;
  ended.not_ready = {{1, "<b>big<b> <img src=\"x.png\">.txt",
                      {update::Failure::Code::kFileInUse, "the file is in use"}}};
  window->Publish(ended);
  ASSERT_TRUE(window->Settle());
  const std::string line = "<b>big<b> <img src=\"x.png\">.txt: error, file(s) already in use";
  EXPECT_EQ(window->pane->toPlainText().toStdString().rfind(line, 0), 0u)
      << window->pane->toPlainText().toStdString();
  for (const auto& [column, expected] :
       {std::pair{app::RowsModel::kFile, row.caption},
        std::pair{app::RowsModel::kDescription, row.description}}) {
    const QString tip =
        window->file_list->model()->index(0, column).data(Qt::ToolTipRole).toString();
    EXPECT_EQ(QTextDocumentFragment::fromHtml(tip).toPlainText().toStdString(), expected);
  }
}

TEST_F(Window, TheGaugesTellSizesAndNeverShowTheLastFileWhileTheNextWaits) {
  WriteSettings(app, RefusingUrl());
  auto window = OpenWindow(app);
  window->Publish(update::RunBegan{100});
  update::FileProgress progress;
  progress.row = 1;
  progress.phase = update::FileProgress::Phase::kFetching;
  progress.done = 1536;
  progress.total = 4096;
  progress.run_done = 10;
  progress.run_total = 100;
  window->Publish(progress);
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(window->file_gauge->text(), "37%  ·  1.5 KB / 4.0 KB");
  EXPECT_EQ(window->file_gauge->value() * 4096 / window->file_gauge->maximum(), 1536);
  // The run's gauge shows its rate only once it has seen half a second of progress.
  EXPECT_EQ(window->total_gauge->text(), "10%");
  // The next file waits for its server: nothing of the last one's sizes stays.
  progress.phase = update::FileProgress::Phase::kWaiting;
  progress.done = progress.total = 0;
  window->Publish(progress);
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(window->file_gauge->text(), "0%") << "nothing to measure: no busy indicator, no sizes";
}

// The gauges' longest texts in a run, worded by the presenter: a file of almost 1 GiB fetched
// whole, and a long run's rate and time left.
app::WindowState LongestGauges(bool ru) {
  app::WindowPresenter presenter(ru);
  std::int64_t now_ms = 0;
  presenter.SetClock([&now_ms] { return now_ms; }, [] { return std::string("12:00"); });
  update::FileProgress progress;
  progress.row = 1;
  progress.phase = update::FileProgress::Phase::kFetching;
  progress.done = progress.total = 1023LL << 20;
  progress.run_total = 100LL << 30;
  progress.run_done = 10LL << 30;
  presenter.Publish(update::RunBegan{progress.run_total});
  presenter.Publish(progress);
  now_ms = 1000;
  progress.run_done += 1020 << 10;
  presenter.Publish(progress);
  return presenter.State();
}

// The width a gauge has for its text: inside its frame, less a space at each end.
int Room(const QProgressBar& gauge) {
  QStyleOptionProgressBar option;
  option.initFrom(&gauge);
  option.minimum = gauge.minimum();
  option.maximum = gauge.maximum();
  option.progress = gauge.value();
  option.text = gauge.text();
  option.textVisible = true;
  option.textAlignment = gauge.alignment();
  return gauge.style()->subElementRect(QStyle::SE_ProgressBarContents, &option, &gauge).width() -
         2 * gauge.fontMetrics().horizontalAdvance(QLatin1Char(' '));
}

// Each gauge's text fits inside it, and is the longest of what the presenter offers that does:
// the percentage with the text, with the short text, or alone.
void ExpectGaugesFit(app::MainWindow& window, const app::WindowState& state) {
  for (const auto& [gauge, offered] :
       {std::pair{window.file_gauge, state.file}, std::pair{window.total_gauge, state.total}}) {
    const QString shown = gauge->text();
    SCOPED_TRACE(shown.toStdString());
    const int room = Room(*gauge);
    const auto width = [&](const QString& text) {
      return gauge->fontMetrics().horizontalAdvance(text);
    };
    EXPECT_LE(width(shown), room) << "gauge " << gauge->width() << " px wide";
    const QString percent = shown.left(shown.indexOf('%') + 1);
    ASSERT_FALSE(percent.isEmpty());
    for (const std::string& text : {offered.text, offered.short_text}) {
      if (text.empty()) continue;
      const QString longer = percent + QStringLiteral("  ·  ") + QString::fromStdString(text);
      if (longer == shown) break;
      EXPECT_GT(width(longer), room) << "fits, but was left out: " << longer.toStdString();
    }
  }
}

TEST_F(Window, TheGaugesShowTheLongestOfTheirTextsThatFitsWhole) {
  WriteSettings(app, RefusingUrl());
  auto window = OpenWindow(app);
  window->show();
  for (const bool ru : {false, true}) {
    SCOPED_TRACE(ru ? "Russian" : "English");
    window->SetRussian(ru);
    window->resize(window->minimumSize());
    ASSERT_TRUE(window->Settle());
    ASSERT_EQ(window->size(), window->minimumSize());
    // Past the window's own drawing, which shows its presenter's idle state.
    const app::WindowState state = LongestGauges(ru);
    window->file_gauge->Show(state.file);
    window->total_gauge->Show(state.total);
    {
      SCOPED_TRACE("at the smallest size");
      ExpectGaugesFit(*window, state);
    }
    // Widened, the gauges take their longer texts back.
    window->resize(app::kDefaultClientWidth, app::kDefaultClientHeight);
    {
      SCOPED_TRACE("at the first start's size");
      ExpectGaugesFit(*window, state);
    }
    EXPECT_EQ(window->total_gauge->text().toStdString(), "10%  ·  " + state.total.text);
  }
}

// Before the first check the list holds only its placeholder, which in Russian can be wider
// than the box at the window's smallest size (how much depends on the fonts, so the box is
// narrowed here): it ends in an ellipsis, never cut mid-letter, and its tooltip gives it whole;
// wide enough, it shows whole and needs no tooltip.
TEST_F(Window, TheVersionListShortensANameItCannotShowWhole) {
  WriteSettings(app, RefusingUrl());
  auto window = OpenWindow(app);
  window->show();
  window->SetRussian(true);
  ASSERT_TRUE(window->Settle());
  app::VersionList& list = *window->version_list;
  const QString placeholder = list.currentText();
  ASSERT_FALSE(placeholder.isEmpty());
  list.setMinimumWidth(0);
  list.setFixedWidth(list.fontMetrics().horizontalAdvance(placeholder) / 2);
  ASSERT_TRUE(window->Settle());
  const QString shown = list.ShownText();
  ASSERT_NE(shown, placeholder) << "the placeholder is wider than the box at this size";
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(placeholder.startsWith(shown.chopped(1))) << shown.toStdString();
  EXPECT_EQ(list.toolTip(), placeholder);

  list.setFixedWidth(list.fontMetrics().horizontalAdvance(placeholder) + 200);
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(list.ShownText(), placeholder);
  EXPECT_EQ(list.toolTip(), QString());
}

}  // namespace
