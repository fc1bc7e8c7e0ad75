// app/win32/main_window.h: the updater's window on Windows, drawn with the system's own
// controls: the text pane, the list of outdated files with check boxes, the two gauges, the
// version list, the refresh, Cancel and Update buttons, the status line, the tray icon with its
// menu and the five-minute timer. What it shows comes from the window presenter, as on Linux;
// the engine runs on the session's worker and its events arrive as a message posted to this
// window, so only the window's thread touches a control.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/window_session.h"

namespace app::win32 {

// The class of the main window: a second start finds the first one's window by it.
inline constexpr wchar_t kWindowClass[] = L"AutoupdaterMainWindow";

// Sent (not posted) by the thread that hears a later start: it waits until the window has come
// up, so that starts arriving meanwhile collapse into one more activation.
inline constexpr UINT kActivateMessage = WM_APP + 3;

// Commands of the buttons, the menus and the keys (WM_COMMAND identifiers), for tests too.
enum Command : WORD {
  kPane = 100,
  kList,
  kFileGauge,
  kTotalGauge,
  kVersions,
  kRefresh,
  kCancel,
  kUpdate,
  kStatus,
  kFileLabel,
  kTotalLabel,
  kCheckFromTray = 200,
  kAutocheck,
  kExit,
  kEnterKey,
  kEscapeKey,
  kCopy,
  kSelectAll,
};

// The program's message boxes. Tests replace them, since a modal box would wait forever.
struct Boxes {
  std::function<void(const std::string& text)> error;
  // A question with two answers: true for `yes`.
  std::function<bool(const std::string& text)> question;
};

class MainWindow {
 public:
  // Creates the window, hidden, and starts the session (the first check runs on the worker).
  // An error while the settings open reaches the error box; the window then keeps its settings
  // in memory. `interactive` false: no tray icon, no timer, nothing shown (the silent check).
  MainWindow(update::EngineConfig config, bool interactive, Boxes boxes = {});
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND Handle() const noexcept { return window_; }
  HWND Control(Command id) const noexcept { return GetDlgItem(window_, id); }
  WindowSession& session() noexcept { return *session_; }
  // True once the window has been destroyed (closed by the user, or to let the restart script
  // replace the program).
  bool Closed() const noexcept { return window_ == nullptr; }

  // Shows the window centred on the desktop, in its remembered size.
  void Show();
  // The window brought up from the tray and to the front (a second start, a tray click).
  void Activate();
  // Handles the window's messages until the worker is idle and everything it published is
  // drawn. False when `limit_ms` passed first.
  bool Settle(int limit_ms = 20000);

  bool Russian() const noexcept { return ru_; }
  void SetRussian(bool ru);
  // Whether the tray icon is in the notification area (minimising then hides the window).
  bool TrayUsable() const noexcept { return tray_added_; }
  bool Autocheck() const noexcept { return autocheck_; }
  // What the tray says now, and the last balloon it showed ("" for none).
  std::string TrayTooltip() const;
  const std::string& LastBalloon() const noexcept { return last_balloon_; }
  // What the version box shows of the chosen name at its width (ends in "..." when cut).
  const std::string& VersionShown() const noexcept { return version_shown_; }
  // The outer size as the settings keep it.
  int OuterWidth() const;
  int OuterHeight() const;

  // The message loop's filter: keys, Tab and Alt letters. True when it took the message.
  bool PreTranslate(MSG& message);

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l);
  LRESULT Handle(UINT message, WPARAM w, LPARAM l);
  void BuildControls();
  void ApplyTexts();
  void Layout();
  void Draw();
  void DrawList(const std::vector<WindowRow>& rows);
  void FitColumns();
  void FitPaneScrollBar();
  void OnCommand(WORD id, WORD code);
  LRESULT OnNotify(NMHDR& header);
  void DrawVersion(const DRAWITEMSTRUCT& item);
  void ShowTrayMenu();
  void TrayIcon(DWORD action);
  void Balloon(const std::string& title, const std::string& text, bool warning);
  void HideToTray();
  void ShowFromTray();
  void Close();
  void ShowError(const std::string& text);
  bool Ask(const std::string& text, const std::string& yes, const std::string& no);
  int Scale(int pixels) const noexcept { return MulDiv(pixels, dpi_, 96); }
  void ApplyDpi(UINT dpi);

  Boxes boxes_;
  bool interactive_;
  HWND window_ = nullptr;
  std::unique_ptr<WindowSession> session_;
  // Calls from the worker's thread wait here until the window's thread takes them.
  std::mutex calls_mutex_;
  std::vector<std::function<void()>> calls_;
  bool ru_ = false;
  bool language_set_ = false;
  bool autocheck_ = true;
  UINT dpi_ = 96;
  HFONT font_ = nullptr;
  HICON program_icon_ = nullptr, program_icon_small_ = nullptr, attention_icon_ = nullptr;
  HICON refresh_icon_ = nullptr, download_icon_ = nullptr, cancel_icon_ = nullptr;
  HACCEL keys_ = nullptr;
  HWND tooltips_ = nullptr;
  UINT taskbar_created_ = 0;
  bool tray_added_ = false;
  bool tray_attention_ = false;
  std::wstring tray_tip_;
  std::string last_balloon_;
  bool drawing_ = false;  // the list's marks change by the presenter, not by the user
  std::vector<WindowRow> rows_;  // what the list shows
  std::vector<std::string> versions_;  // what the version list holds
  std::string autocheck_caption_;
  std::string version_shown_;
  std::string refresh_tip_;  // the refresh button's tooltip, before the mirror's tag
  bool refresh_enabled_ = true;
  bool columns_placed_ = false;  // the name column has had its designed width
};

// UTF-8 and UTF-16, for the controls.
std::wstring Wide(const std::string& text);
std::string Narrow(const wchar_t* text, int length = -1);
// The window text of a control in UTF-8.
std::string WindowText(HWND control);

}  // namespace app::win32
