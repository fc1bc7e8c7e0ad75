// The Windows window over the engine, in this process under wine on a display: what its controls
// show, the ticks, Update, Cancel and the keys as a user gives them, the size it keeps, and the
// list that never scrolls sideways. Files and the controls' state are checked, not pixels.
#include <gtest/gtest.h>

// The test server brings winsock2.h, which must come before windows.h.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/texts.h"
#include "app/win32/gauge.h"
#include "app/win32/main_window.h"
#include "update/settings.h"
#include "update/update_support.h"

namespace {

using app::win32::Command;
using app::win32::MainWindow;
using app::win32::WindowText;
using update::testing_support::Crc;
using update::testing_support::EntrySpec;
using update::testing_support::ManifestXml;
using update::testing_support::ProjectSpec;
using update::testing_support::TempFolder;
using update::testing_support::TestServer;

// Handles the thread's messages, as the program's loop does, until `done` holds; false after
// `limit_ms`.
bool PumpUntil(MainWindow& window, const std::function<bool()>& done, int limit_ms = 20000) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (window.PreTranslate(message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A click on a button, as the mouse gives it.
void Click(MainWindow& window, Command id) { SendMessageW(window.Control(id), BM_CLICK, 0, 0); }

// A key pressed while `control` has the focus; the window's loop sees it first.
void Press(MainWindow& window, Command control, WPARAM key) {
  PostMessageW(window.Control(control), WM_KEYDOWN, key, 1);
  PostMessageW(window.Control(control), WM_KEYUP, key, 0xC0000001);
}

int RowCount(MainWindow& window) { return ListView_GetItemCount(window.Control(app::win32::kList)); }
std::string Cell(MainWindow& window, int row, int column) {
  wchar_t text[512] = {};
  ListView_GetItemText(window.Control(app::win32::kList), row, column, text, 512);
  return app::win32::Narrow(text);
}
bool Ticked(MainWindow& window, int row) {
  return ListView_GetCheckState(window.Control(app::win32::kList), static_cast<UINT>(row)) != 0;
}
std::string Header(MainWindow& window, int column) {
  wchar_t text[256] = {};
  LVCOLUMNW column_info{};
  column_info.mask = LVCF_TEXT;
  column_info.pszText = text;
  column_info.cchTextMax = 256;
  ListView_GetColumn(window.Control(app::win32::kList), column, &column_info);
  return app::win32::Narrow(text);
}
bool Enabled(MainWindow& window, Command id) { return IsWindowEnabled(window.Control(id)) != FALSE; }
std::string Text(MainWindow& window, Command id) { return WindowText(window.Control(id)); }
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
SIZE ClientSize(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  return {client.right, client.bottom};
}

class Win32Window : public ::testing::Test {
 protected:
  void WriteSettings(const std::string& mirror, const std::string& updater_lines = "") {
    app.Write("Settings/Settings.ini", "[SERVER]\r\nMirror0=" + mirror + "\r\nMirror1=" + mirror +
                                           "\r\nMirror2=" + mirror + "\r\n[UPDATER]\r\n" +
                                           updater_lines);
  }

  // The window over `app` as the program makes it, shown, once its start-up work has ended.
  std::unique_ptr<MainWindow> Open(const std::function<void(update::EngineConfig&)>& adjust = {}) {
    update::EngineConfig config;
    config.app_dir = app.Dir();
    config.exe_path = app.Dir() + "autoupdater.exe";
    config.server = update::ReadServerSettings(app.Dir());
    config.limits = update::testing_support::TestLimits();
    config.mirror_wait = std::chrono::milliseconds(3000);
    config.start_script = [](const std::string&, const std::string&) {};
    if (adjust) adjust(config);
    app::win32::Boxes boxes;
    boxes.error = [this](const std::string& text) { errors.push_back(text); };
    boxes.question = [this](const std::string& text) {
      questions.push_back(text);
      return answer;
    };
    auto window = std::make_unique<MainWindow>(std::move(config), true, std::move(boxes));
    window->SetRussian(false);
    window->Show();
    EXPECT_TRUE(window->Settle());
    return window;
  }

  // The window over a mirror whose one file never comes: its request (counted in `requests`) is
  // held until `server` stops, with limits far beyond what a test waits, so only Cancel or
  // closing ends a run.
  std::unique_ptr<MainWindow> OpenOverAFileThatNeverComes(TestServer& server,
                                                          std::atomic<int>& requests) {
    ProjectSpec project;
    project.name = "Viewer";
    project.files = {EntrySpec{"{AppDir}\\big.bin", "big.bin", "1", "1000", "Big"}};
    server.Serve("/updater.xml", ManifestXml({project}));
    server.On("/big.bin", [&](const httplib::Request&, httplib::Response& response) {
      ++requests;
      while (!server.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      response.status = 503;
    });
    server.Start();
    WriteSettings(server.Url("/"), "PName=Viewer\r\n");
    return Open([](update::EngineConfig& config) {
      config.limits.stall_timeout = std::chrono::seconds(300);
    });
  }

  // The window over a mirror that serves TwoFiles() and both of its files.
  std::unique_ptr<MainWindow> OpenOverTwoFiles(TestServer& server) {
    server.Serve("/updater.xml", TwoFiles());
    server.Serve("/a.txt", "A");
    server.Serve("/b.txt", "B");
    server.Start();
    WriteSettings(server.Url("/"), "PName=Viewer\r\n");
    return Open();
  }

  // Version "Viewer" with two outdated files and news.
  static std::string TwoFiles() {
    ProjectSpec project;
    project.name = "Viewer";
    project.files = {EntrySpec{"{AppDir}\\a.txt", "a.txt", std::to_string(Crc("A")), "1", "First"},
                     EntrySpec{"{AppDir}\\b.txt", "b.txt", std::to_string(Crc("B")), "1", "Second"}};
    project.news = "Version 2 is out";
    return ManifestXml({project});
  }

  TempFolder app;
  std::vector<std::string> errors, questions;
  bool answer = false;
};

TEST_F(Win32Window, ListsTicksAndInstallsWhatIsTicked) {
  TestServer server;
  auto window = OpenOverTwoFiles(server);

  ASSERT_EQ(RowCount(*window), 2);
  EXPECT_EQ(Cell(*window, 0, 0), "a.txt");
  EXPECT_EQ(Cell(*window, 1, 3), "Second");
  EXPECT_TRUE(Ticked(*window, 0));
  EXPECT_TRUE(Ticked(*window, 1));
  EXPECT_TRUE(Contains(WindowText(window->Handle()), "Available update"));
  EXPECT_TRUE(Contains(Text(*window, app::win32::kPane), "Version 2 is out"));
  EXPECT_EQ(Text(*window, app::win32::kUpdate), "&Update");
  EXPECT_TRUE(Enabled(*window, app::win32::kUpdate));
  EXPECT_FALSE(Enabled(*window, app::win32::kCancel)) << "nothing runs";
  EXPECT_EQ(Text(*window, app::win32::kVersions), "Viewer");

  // The user unticks the second row: the run leaves that file out, and the mark is kept.
  ListView_SetCheckState(window->Control(app::win32::kList), 1, FALSE);
  Click(*window, app::win32::kUpdate);
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(app.Read("a.txt"), "A");
  EXPECT_FALSE(app.Exists("b.txt"));
  EXPECT_FALSE(update::Settings(app.Dir()).ReadTick("b.txt", true));
  EXPECT_TRUE(Contains(Text(*window, app::win32::kPane), "installed"));
  EXPECT_EQ(Cell(*window, 0, 4), "OK");
  EXPECT_EQ(app::win32::GaugePercent(window->Control(app::win32::kFileGauge)), 100);
  EXPECT_EQ(app::win32::GaugePercent(window->Control(app::win32::kTotalGauge)), 100);
  EXPECT_EQ(WindowText(window->Handle()), "Autoupdater");

  // Nothing left to install: the button says OK and sends the window away.
  EXPECT_EQ(Text(*window, app::win32::kUpdate), "&OK");
  Click(*window, app::win32::kUpdate);
  ASSERT_TRUE(window->Settle());
  EXPECT_TRUE(!IsWindowVisible(window->Handle()) || IsIconic(window->Handle()));
  EXPECT_TRUE(errors.empty());
}

TEST_F(Win32Window, AutocheckVersionAndMarksAreRememberedAcrossStarts) {
  TestServer server;
  server.Serve("/updater.xml", TwoFiles());
  server.Start();
  WriteSettings(server.Url("/"));
  {
    auto window = Open();
    EXPECT_TRUE(window->Autocheck()) << "on unless the settings say otherwise";
    SendMessageW(window->Handle(), WM_COMMAND, app::win32::kAutocheck, 0);
    EXPECT_FALSE(window->Autocheck());
    // No version yet: the list offers the placeholder and the project; the user picks it.
    HWND versions = window->Control(app::win32::kVersions);
    ASSERT_EQ(SendMessageW(versions, CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(Text(*window, app::win32::kVersions), "Select program version");
    SendMessageW(versions, CB_SETCURSEL, 1, 0);
    SendMessageW(window->Handle(), WM_COMMAND, MAKEWPARAM(app::win32::kVersions, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(versions));
    ASSERT_TRUE(window->Settle());
    ASSERT_EQ(RowCount(*window), 2);
    ListView_SetCheckState(window->Control(app::win32::kList), 1, FALSE);
    ASSERT_TRUE(window->Settle());
    SendMessageW(window->Handle(), WM_CLOSE, 0, 0);
  }
  auto window = Open();
  EXPECT_FALSE(window->Autocheck());
  EXPECT_EQ(Text(*window, app::win32::kVersions), "Viewer");
  ASSERT_EQ(RowCount(*window), 2);
  EXPECT_TRUE(Ticked(*window, 0));
  EXPECT_FALSE(Ticked(*window, 1));
  // Unticking the last ticked row leaves nothing to install: the button says OK.
  ListView_SetCheckState(window->Control(app::win32::kList), 0, FALSE);
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(Text(*window, app::win32::kUpdate), "&OK");
  EXPECT_TRUE(errors.empty());
}

TEST_F(Win32Window, CancelStopsARunAndClosingKeepsTheSize) {
  // The file's request is held until the server stops: only Cancel can end it.
  std::atomic<int> requests{0};
  TestServer server;
  auto window = OpenOverAFileThatNeverComes(server, requests);

  Click(*window, app::win32::kUpdate);
  ASSERT_TRUE(PumpUntil(*window, [&] { return requests == 1; }));
  ASSERT_TRUE(PumpUntil(*window, [&] { return Enabled(*window, app::win32::kCancel); }));
  EXPECT_FALSE(Enabled(*window, app::win32::kUpdate));
  EXPECT_FALSE(Enabled(*window, app::win32::kRefresh));
  EXPECT_TRUE(Contains(WindowText(window->Handle()), "Updating files"));
  Click(*window, app::win32::kCancel);
  ASSERT_TRUE(PumpUntil(*window, [&] { return !window->session().Busy(); }, 60000));
  ASSERT_TRUE(window->Settle());
  EXPECT_TRUE(Contains(Text(*window, app::win32::kPane), "Update canceled"));
  EXPECT_FALSE(app.Exists("big.bin"));

  // Closing writes the outer size as the settings keep it: the client size and the designed
  // frame, at the designed scale.
  const RECT outer = [&] {
    RECT rect{0, 0, 700, 420};
    AdjustWindowRectEx(&rect, static_cast<DWORD>(GetWindowLongW(window->Handle(), GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongW(window->Handle(), GWL_EXSTYLE)));
    return rect;
  }();
  SetWindowPos(window->Handle(), nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
               SWP_NOMOVE | SWP_NOZORDER);
  const SIZE client = ClientSize(window->Handle());
  SendMessageW(window->Handle(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(window->Closed());
  EXPECT_TRUE(questions.empty()) << "nothing ran any more";
  const update::Settings settings(app.Dir());
  EXPECT_EQ(settings.ReadInteger("FormW", 0), client.cx + app::kFrameWidth);
  EXPECT_EQ(settings.ReadInteger("FormH", 0), client.cy + app::kFrameHeight);
}

TEST_F(Win32Window, ClosingDuringARunAsksWhetherToGoOnInTheTray) {
  std::atomic<int> requests{0};
  TestServer server;
  auto window = OpenOverAFileThatNeverComes(server, requests);
  if (!window->TrayUsable()) GTEST_SKIP() << "no notification area on this display";
  Click(*window, app::win32::kUpdate);
  ASSERT_TRUE(PumpUntil(*window, [&] { return requests == 1; }));

  // "Go on in the background": the window goes to the tray and the run goes on.
  answer = true;
  SendMessageW(window->Handle(), WM_CLOSE, 0, 0);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_FALSE(window->Closed());
  EXPECT_FALSE(IsWindowVisible(window->Handle()));
  EXPECT_TRUE(window->session().Busy());
  EXPECT_TRUE(Contains(window->LastBalloon(), "Autoupdater"));

  // "Stop": the run ends and the window closes.
  answer = false;
  SendMessageW(window->Handle(), WM_CLOSE, 0, 0);
  EXPECT_EQ(questions.size(), 2u);
  EXPECT_TRUE(window->Closed());
  EXPECT_FALSE(app.Exists("big.bin"));
}

TEST_F(Win32Window, TheSizeComesFromTheSettingsWithinTheMinimum) {
  struct Case {
    const char* lines;
    int width, height;  // client size at the designed scale
  };
  const Case cases[] = {
      {"", app::kDefaultClientWidth, app::kDefaultClientHeight},
      {"FormW=600\r\nFormH=0\r\n", 600 - app::kFrameWidth, app::kDefaultClientHeight},
      {"FormW=100\r\nFormH=100\r\n", app::kClientWidth, app::kClientHeight},
      {"FormW=x\r\n", app::kDefaultClientWidth, app::kDefaultClientHeight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    WriteSettings(update::testing_support::RefusingUrl(), c.lines);
    auto window = Open();
    const SIZE client = ClientSize(window->Handle());
    EXPECT_EQ(client.cx, c.width);
    EXPECT_EQ(client.cy, c.height);
  }
}

TEST_F(Win32Window, EnterEscapeAndF5AreTheButtons) {
  TestServer server;
  auto window = OpenOverTwoFiles(server);

  // F5 checks again.
  const int checks = server.Requests("GET", "/updater.xml");
  Press(*window, app::win32::kList, VK_F5);
  ASSERT_TRUE(PumpUntil(*window, [&] { return server.Requests("GET", "/updater.xml") > checks; }));
  ASSERT_TRUE(window->Settle());
  // Enter is Update.
  Press(*window, app::win32::kList, VK_RETURN);
  ASSERT_TRUE(PumpUntil(*window, [&] { return app.Exists("b.txt"); }));
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(app.Read("a.txt"), "A");
  // Escape sends the window away.
  Press(*window, app::win32::kPane, VK_ESCAPE);
  ASSERT_TRUE(PumpUntil(*window, [&] {
    return !IsWindowVisible(window->Handle()) || IsIconic(window->Handle());
  }));

  // Alt and a letter: each button has its own, even where both captions start alike.
  window->SetRussian(true);
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(Text(*window, app::win32::kUpdate), "&OK");
  EXPECT_EQ(Text(*window, app::win32::kCancel), "&Отмена") << "the Latin O of OK is no Cyrillic О";
}

TEST_F(Win32Window, TheLanguageSetterChangesEveryFixedText) {
  WriteSettings(update::testing_support::RefusingUrl());
  auto window = Open();
  const auto texts = [&] {
    std::vector<std::string> all;
    for (int column = 0; column < 5; ++column) all.push_back(Header(*window, column));
    for (const Command id : {app::win32::kFileLabel, app::win32::kTotalLabel, app::win32::kCancel,
                             app::win32::kUpdate})
      all.push_back(Text(*window, id));
    return all;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"Name", "Folder", "Size", "Description", "Status",
                                               "File", "Total", "&Cancel", "&Update"}));
  window->SetRussian(true);
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(texts(), (std::vector<std::string>{"Имя файла", "Папка", "Размер", "Описание",
                                               "Состояние", "Файл", "Всего", "О&тмена",
                                               "&Обновить"}));
  EXPECT_TRUE(Contains(Text(*window, app::win32::kVersions), "Укажите версию программы"));
}

TEST_F(Win32Window, AMirrorErrorIsShownInThePaneAndTheWindowGoesOn) {
  TestServer server;
  server.Serve("/updater.xml", "<html>maintenance</html>");
  server.Start();
  WriteSettings(server.Url("/"), "PName=Viewer\r\n");
  auto window = Open();
  EXPECT_EQ(RowCount(*window), 0);
  EXPECT_FALSE(Text(*window, app::win32::kPane).empty());
  EXPECT_TRUE(Enabled(*window, app::win32::kRefresh));
  EXPECT_FALSE(Enabled(*window, app::win32::kUpdate));
  EXPECT_TRUE(errors.empty()) << "no modal box for a mirror's fault";
}

TEST_F(Win32Window, TheListNeverScrollsSideways) {
  ProjectSpec project;
  project.name = "Viewer";
  const std::string long_text(200, 'W');
  for (int i = 0; i < 30; ++i)
    project.files.push_back(EntrySpec{"{AppDir}\\dir" + std::to_string(i) + "\\" + long_text,
                                      "x", std::to_string(Crc("x")), "1", long_text});
  TestServer server;
  server.Serve("/updater.xml", ManifestXml({project}));
  server.Start();
  WriteSettings(server.Url("/"), "PName=Viewer\r\n");
  auto window = Open();
  ASSERT_EQ(RowCount(*window), 30);
  HWND list = window->Control(app::win32::kList);
  for (const int width : {300, 451, 1200, 451}) {
    SCOPED_TRACE(width);
    SetWindowPos(window->Handle(), nullptr, 0, 0, width, 400, SWP_NOMOVE | SWP_NOZORDER);
    ASSERT_TRUE(window->Settle());
    int columns = 0;
    for (int column = 0; column < 5; ++column) columns += ListView_GetColumnWidth(list, column);
    EXPECT_LE(columns, ClientSize(list).cx);
    EXPECT_EQ(GetWindowLongW(list, GWL_STYLE) & WS_HSCROLL, 0);
  }
}

// Moved to a screen of another scale, the window takes the size the system suggests and lays
// itself out at that scale; the size it keeps stays in designed pixels.
TEST_F(Win32Window, AScreenOfAnotherScaleScalesTheLayoutButNotTheKeptSize) {
  WriteSettings(update::testing_support::RefusingUrl());
  auto window = Open();
  const int kept_width = window->OuterWidth(), kept_height = window->OuterHeight();
  RECT outer{};
  GetWindowRect(window->Handle(), &outer);
  const SIZE client = ClientSize(window->Handle());
  // The system suggests the same client at one and a half times the size.
  RECT suggested{0, 0, client.cx * 3 / 2, client.cy * 3 / 2};
  AdjustWindowRectEx(&suggested, static_cast<DWORD>(GetWindowLongW(window->Handle(), GWL_STYLE)),
                     FALSE, static_cast<DWORD>(GetWindowLongW(window->Handle(), GWL_EXSTYLE)));
  OffsetRect(&suggested, outer.left - suggested.left, outer.top - suggested.top);
  SendMessageW(window->Handle(), WM_DPICHANGED, MAKEWPARAM(144, 144),
               reinterpret_cast<LPARAM>(&suggested));
  ASSERT_TRUE(window->Settle());
  RECT refresh{};
  GetWindowRect(window->Control(app::win32::kRefresh), &refresh);
  EXPECT_EQ(refresh.right - refresh.left, MulDiv(27, 144, 96));
  EXPECT_EQ(refresh.bottom - refresh.top, MulDiv(24, 144, 96));
  EXPECT_NEAR(window->OuterWidth(), kept_width, 1);
  EXPECT_NEAR(window->OuterHeight(), kept_height, 1);
  EXPECT_FALSE(Text(*window, app::win32::kUpdate).empty());
}

TEST_F(Win32Window, TheVersionBoxEndsANameItCannotShowWholeInAnEllipsis) {
  const std::string name = "Viewer for the regional offices, long-term support edition 2026";
  ProjectSpec project;
  project.name = name;
  TestServer server;
  server.Serve("/updater.xml", ManifestXml({project}));
  server.Start();
  WriteSettings(server.Url("/"), "PName=" + name + "\r\n");
  auto window = Open();
  ASSERT_EQ(Text(*window, app::win32::kVersions), name);
  // The box is drawn again at each width: cut with "..." where it is narrow, whole where not.
  HWND box = window->Control(app::win32::kVersions);
  for (const int width : {187, 700, 187}) {
    SCOPED_TRACE(width);
    RECT rect{};
    GetWindowRect(box, &rect);
    SetWindowPos(box, nullptr, 0, 0, width, rect.bottom - rect.top, SWP_NOMOVE | SWP_NOZORDER);
    RedrawWindow(box, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    const std::string& shown = window->VersionShown();
    if (width < 700) {
      ASSERT_GT(shown.size(), 3u);
      EXPECT_EQ(shown.substr(shown.size() - 3), "...");
      EXPECT_EQ(name.compare(0, shown.size() - 3, shown, 0, shown.size() - 3), 0) << shown;
    } else {
      EXPECT_EQ(shown, name);
    }
  }
}

TEST_F(Win32Window, WithoutItsSettingsFolderTheWindowKeepsSettingsInMemoryAndSaysSo) {
  // A file where the settings folder should be: the folder cannot be made.
  app.Write("Settings", "not a folder");
  auto window = Open([](update::EngineConfig& config) {
    config.server.mirrors.fill(update::testing_support::RefusingUrl());
  });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(window->session().engine().settings().InMemoryOnly());
  const std::string pane = Text(*window, app::win32::kPane);
  EXPECT_TRUE(Contains(pane, app::Text(app::AppTextId::kSettingsInMemory, false))) << pane;
  // The window keeps its designed size, and what writes settings keeps working.
  EXPECT_EQ(ClientSize(window->Handle()).cx, app::kDefaultClientWidth);
  SendMessageW(window->Handle(), WM_COMMAND, app::win32::kAutocheck, 0);
  SendMessageW(window->Handle(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(window->Closed());
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_FALSE(window->session().engine().settings().ReadBool("AutoCheck", true));
}

TEST_F(Win32Window, AFailedRowSaysWhyInItsTooltip) {
  TestServer server;
  server.Serve("/updater.xml", TwoFiles());
  server.Serve("/b.txt", "B");  // a.txt is missing on the mirror
  server.Start();
  WriteSettings(server.Url("/"), "PName=Viewer\r\n");
  auto window = Open();
  ASSERT_EQ(RowCount(*window), 2);
  Click(*window, app::win32::kUpdate);
  ASSERT_TRUE(window->Settle());
  // What the list asks its parent when the pointer rests on a row.
  const auto tooltip = [&](int row) {
    wchar_t text[1024] = {};
    NMLVGETINFOTIPW tip{};
    tip.hdr.hwndFrom = window->Control(app::win32::kList);
    tip.hdr.idFrom = app::win32::kList;
    tip.hdr.code = LVN_GETINFOTIPW;
    tip.pszText = text;
    tip.cchTextMax = 1024;
    tip.iItem = row;
    SendMessageW(window->Handle(), WM_NOTIFY, app::win32::kList, reinterpret_cast<LPARAM>(&tip));
    return app::win32::Narrow(text);
  };
  EXPECT_EQ(Cell(*window, 0, 4), "Error");
  EXPECT_EQ(tooltip(0), "could not be downloaded\nDetails: HEAD status 404");
  EXPECT_EQ(Cell(*window, 1, 4), "Ready");
  EXPECT_EQ(tooltip(1), "");
  EXPECT_EQ(tooltip(7), "") << "no such row";
}

TEST_F(Win32Window, TheGaugesShowTheLongestTextThatFitsWhole) {
  WriteSettings(update::testing_support::RefusingUrl());
  auto window = Open();
  HWND gauge = window->Control(app::win32::kTotalGauge);
  app::GaugeState state;
  state.position = 42;
  state.maximum = 100;
  state.text = "1.2 MB/s  ·  10 s left";
  state.short_text = "10 s left";
  struct Case {
    int width;
    const char* shown;
  };
  for (const Case c : {Case{400, "42%  ·  1.2 MB/s  ·  10 s left"}, Case{110, "42%  ·  10 s left"},
                       Case{40, "42%"}}) {
    SCOPED_TRACE(c.width);
    SetWindowPos(gauge, nullptr, 0, 0, c.width, 17, SWP_NOMOVE | SWP_NOZORDER);
    app::win32::ShowGauge(gauge, state);
    EXPECT_EQ(WindowText(gauge), c.shown);
  }
  // Work without a measure: no text and no percentage.
  state.busy = true;
  app::win32::ShowGauge(gauge, state);
  EXPECT_EQ(WindowText(gauge), "");
  EXPECT_EQ(app::win32::GaugePercent(gauge), -1);
  // Totals beyond 32 bits keep their percentage.
  state = {};
  state.position = std::int64_t{3} << 40;
  state.maximum = std::int64_t{4} << 40;
  app::win32::ShowGauge(gauge, state);
  EXPECT_EQ(app::win32::GaugePercent(gauge), 75);
}

}  // namespace
