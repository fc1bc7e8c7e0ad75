/*
 * Builds and runs the updater's main window on plain Win32: the text pane, the file list, two
 * gauges, the version box, the buttons, the status line and the tray icon. User actions arrive in
 * Handle, go through OnCommand or OnNotify to the session, and come back as a presenter state that
 * Draw copies into the controls, touching mostly what changed. Work from other threads is queued
 * under a mutex and run by the window's own thread when kCallMessage arrives. The session must
 * exist before the controls are made, since Handle passes nearly everything to the system without
 * it.
 */
#include "app/win32/main_window.h"

#include <commctrl.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "app/texts.h"
#include "app/win32/gauge.h"
#include "app/win32/resources.h"
#include "update/settings.h"
#include "update/wording.h"

namespace app::win32 {
namespace {

using update::TextId;

// Messages of our own: a call from another thread, the tray icon's callback, an activation
// handed over by a later start, and the close a finished self-update asks for.
constexpr UINT kCallMessage = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT kCloseMessage = WM_APP + 4;
constexpr UINT_PTR kCheckTimer = 1;
constexpr UINT kTrayId = 1;

// Bottom rows as designed: the file gauge with the version list and the refresh button, the
// total gauge with Cancel and Update, and the status line.
constexpr int kMargin = 4;
// These sizes are pixels at 96 dpi; they go through Scale before use.
constexpr int kTop = 3;
constexpr int kRowHeight = 24;
constexpr int kComboHeight = 22;
constexpr int kStatusHeight = 16;
constexpr int kGap = 2;
constexpr int kComboWidth = 187;
constexpr int kRefreshWidth = 27;
constexpr int kFileColumnWidth = 150;
constexpr int kMinimumColumn = 40;

// Creation and OuterRect share these styles, so the computed frame matches the real one.
constexpr DWORD kWindowStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME | WS_CLIPCHILDREN;
constexpr DWORD kWindowExStyle = WS_EX_CONTROLPARENT | WS_EX_APPWINDOW;

// The order is a contract: the headers in ApplyTexts and the cells in DrawList are listed in the
// same order. kColumns is the count.
enum Column { kColumnFile, kColumnFolder, kColumnSize, kColumnDescription, kColumnStatus, kColumns };

// Functions of newer systems, looked up so that the program still starts where they are
// missing (the window then keeps the system's one scale).
template <typename Function>
Function SystemFunction(const wchar_t* module, const char* name) {
  // A module already loaded is used as it is; otherwise it is loaded and stays loaded, since the
  // callers keep the pointer in a static. Null means the module or the function is missing, and
  // each caller has a fallback.
  HMODULE library = GetModuleHandleW(module);
  if (!library) library = LoadLibraryW(module);
  return library ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)))
                 : nullptr;
}

// Asks for the window's own scale where the system can tell it, else for the screen's; 96, the
// unscaled value, is the last resort, so the result is never 0 and can be divided by.
UINT DpiOf(HWND window) {
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  static const auto get_dpi = SystemFunction<GetDpiForWindowFunction>(L"user32.dll", "GetDpiForWindow");
  if (get_dpi && window) {
    const UINT dpi = get_dpi(window);
    if (dpi > 0) return dpi;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// Grows a client area at the origin by the frame, so left and top usually come out negative.
// Callers take right minus left and bottom minus top, not right and bottom alone.
RECT OuterRect(int client_width, int client_height, UINT dpi) {
  RECT rect{0, 0, client_width, client_height};
  using AdjustFunction = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjust = SystemFunction<AdjustFunction>(L"user32.dll", "AdjustWindowRectExForDpi");
  if (!adjust || !adjust(&rect, kWindowStyle, FALSE, kWindowExStyle, dpi))
    AdjustWindowRectEx(&rect, kWindowStyle, FALSE, kWindowExStyle);
  return rect;
}

// Windows' multi-line text wants CR LF; the presenter's texts break lines with LF.
std::wstring PaneText(const std::string& text) {
  // Only a bare LF gains a CR: "a\nb" becomes "a\r\nb", while "a\r\nb" passes unchanged.
  std::wstring wide = Wide(text), out;
  out.reserve(wide.size());
  for (const wchar_t c : wide) {
    if (c == L'\n' && (out.empty() || out.back() != L'\r')) out += L'\r';
    out += c;
  }
  return out;
}

// A button's text with '&' before the letter that Alt presses it with: the first letter that is
// not `taken` (the other button's), so that "Обновить" and "Отмена", which both start with О,
// get different ones. A '&' of the text itself is doubled.
std::wstring WithMnemonic(const std::wstring& text, wchar_t taken) {
  // With nothing taken "Обновить" becomes "&Обновить"; with its о taken "Отмена" skips the first
  // letter and becomes "О&тмена". A text with no free letter gets no mnemonic.
  std::wstring out;
  bool placed = false;
  for (const wchar_t c : text) {
    if (c == L'&') {
      out += L"&&";
      continue;
    }
    // CharLowerW treats a pointer whose high part is zero as a single character and returns the
    // lowered one in the same form, hence the casts instead of a string. `taken` must therefore
    // already be in lower case.
    if (!placed && IsCharAlphaW(c) &&
        reinterpret_cast<std::uintptr_t>(CharLowerW(reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(c)))) !=
            static_cast<std::uintptr_t>(taken)) {
      out += L'&';
      placed = true;
    }
    out += c;
  }
  return out;
}

// Gives 0 for a text without letters, which WithMnemonic reads as nothing taken.
wchar_t FirstLetterLower(const std::wstring& text) {
  for (const wchar_t c : text)
    if (IsCharAlphaW(c))
      return static_cast<wchar_t>(
          reinterpret_cast<std::uintptr_t>(CharLowerW(reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(c)))));
  return 0;
}

// The icon is loaded without LR_SHARED, so the caller owns it and has to destroy it; null when
// loading fails.
HICON LoadPicture(int id, int side) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON,
                                       side, side, LR_DEFAULTCOLOR));
}

// Compares before setting, because Draw calls this for every state and setting an equal text would
// repaint the control and, in the pane, lose the selection. The extra character is room for the
// terminating null, which the resize takes off again.
void SetText(HWND control, const std::wstring& text) {
  const int length = GetWindowTextLengthW(control);
  std::wstring now(static_cast<std::size_t>(length) + 1, L'\0');
  GetWindowTextW(control, now.data(), length + 1);
  now.resize(static_cast<std::size_t>(length));
  if (now != text) SetWindowTextW(control, text.c_str());
}

// The pane's own menu, in the interface's language (the system's would follow Windows').
LRESULT CALLBACK PaneProcedure(HWND pane, UINT message, WPARAM w, LPARAM l) {
  // BuildControls left the edit control's own procedure in this property. It is read before the
  // property is removed below, since the last message still has to reach that procedure.
  const auto previous = reinterpret_cast<WNDPROC>(GetPropW(pane, L"previous"));
  if (message == WM_CONTEXTMENU) {
    // The parent gets the pane's handle in wParam, by which Handle tells this menu from the
    // window's own.
    SendMessageW(GetParent(pane), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(pane), l);
    return 0;
  }
  // A window's properties are given back before it goes.
  if (message == WM_NCDESTROY) RemovePropW(pane, L"previous");
  return CallWindowProcW(previous, pane, message, w, l);
}

}  // namespace

std::wstring Wide(const std::string& text) {
  // The conversion call treats a length of 0 as an error, so an empty text is answered here. The
  // first call below measures, the second writes; with the length given, no terminating null is
  // counted.
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// A negative length means up to the terminating null. The result is UTF-8, without a null counted
// in its size.
std::string Narrow(const wchar_t* text, int length) {
  if (length < 0) length = static_cast<int>(wcslen(text));
  if (length == 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), bytes, nullptr, nullptr);
  return narrow;
}

std::string WindowText(HWND control) {
  // This length may be larger than the text really is, so the number of characters actually copied
  // decides what is converted.
  const int length = GetWindowTextLengthW(control);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(control, text.data(), length + 1);
  return Narrow(text.c_str(), got);
}

// --- the window -------------------------------------------------------------------------------

MainWindow::MainWindow(update::EngineConfig config, bool interactive, Boxes boxes)
    : boxes_(std::move(boxes)), interactive_(interactive) {
  // A static initialiser, so the class and the common controls are registered once per process,
  // however many windows are made. A failure is remembered too, and every later constructor
  // throws.
  static const bool registered = [] {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                  ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    RegisterGauge();
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = Procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    type.lpszClassName = kWindowClass;
    type.hIcon = LoadPicture(AUTOUPDATER_ICON_PROGRAM, GetSystemMetrics(SM_CXICON));
    type.hIconSm = LoadPicture(AUTOUPDATER_ICON_PROGRAM, GetSystemMetrics(SM_CXSMICON));
    return RegisterClassExW(&type) != 0;
  }();
  if (!registered) throw std::runtime_error("The window's class could not be registered");
  // The system picks this number at run time; Handle compares against it to put the tray icon
  // back.
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // The scale is not known until the window is on a screen, so it starts at the 96 dpi size; the
  // SetWindowPos at the end of the constructor sets the real one.
  const RECT outer = OuterRect(kDefaultClientWidth, kDefaultClientHeight, 96);
  // `this` travels to Procedure, which stores it at WM_NCCREATE; window_ is therefore set before
  // this call returns.
  window_ = CreateWindowExW(kWindowExStyle, kWindowClass, L"Autoupdater", kWindowStyle,
                            CW_USEDEFAULT, CW_USEDEFAULT, outer.right - outer.left,
                            outer.bottom - outer.top, nullptr, nullptr, GetModuleHandleW(nullptr),
                            this);
  if (!window_) throw std::runtime_error("The window could not be created");
  dpi_ = DpiOf(window_);

  WindowHooks hooks;
  // Called on the worker's thread too: it posts to the window's handle as made, never reading
  // the member the window's thread clears when the window goes.
  hooks.post = [this, window = window_](std::function<void()> call) {
    {
      // The lock covers only the queue. The post below comes after the push, so the message always
      // finds its call there, or finds that an earlier message has already run it.
      const std::lock_guard lock(calls_mutex_);
      calls_.push_back(std::move(call));
    }
    PostMessageW(window, kCallMessage, 0, 0);
  };
  hooks.draw = [this] { Draw(); };
  // A visible window gets no balloon.
  hooks.engine_failed = [this](const std::string& text) {
    if (!IsWindowVisible(window_) && tray_added_)
      Balloon(update::Text(TextId::kAutoupdater, ru_), text, true);
  };
  // Made before the controls: creating the version box sends WM_MEASUREITEM at once, and without a
  // session Handle would leave the row height to the system.
  session_ = std::make_unique<WindowSession>(std::move(config), interactive, std::move(hooks));

  BuildControls();
  ApplyDpi(dpi_);
  // The interface speaks Russian on a system whose language is Russian as used in Russia.
  SetRussian(GetUserDefaultUILanguage() == 0x0419);
  // A silent run has neither tray icon nor timer, so tray_added_ stays false and the balloons stay
  // away.
  if (interactive_) {
    TrayIcon(NIM_ADD);
    SetTimer(window_, kCheckTimer, static_cast<UINT>(kTimerIntervalMs), nullptr);
  }
  // The size of the first start unless the settings keep one, at this screen's scale.
  int width = kDefaultClientWidth, height = kDefaultClientHeight;
  // An exception here is shown, and the constructor goes on with whatever was read so far: the
  // window still opens, at the default size where none was read.
  try {
    session_->OpenSettings(ru_);
    update::Settings& settings = session_->engine().settings();
    // The settings hold outer sizes at 96 dpi, as OuterWidth and OuterHeight compute them, so the
    // fixed frame comes off again. 0 or less means nothing is kept and gives the default; anything
    // else is held between the minimum and 65536, which also makes the cast to int fit.
    const auto client = [](std::int64_t outer_size, int frame, int minimum, int otherwise) {
      if (outer_size <= 0) return otherwise;
      return static_cast<int>(std::clamp<std::int64_t>(outer_size - frame, minimum, 1 << 16));
    };
    width = client(settings.ReadInteger("FormW", 0), kFrameWidth, kClientWidth, width);
    height = client(settings.ReadInteger("FormH", 0), kFrameHeight, kClientHeight, height);
    autocheck_ = settings.ReadBool("AutoCheck", true);
    session_->WarnIfFolderReadOnly(ru_);
    // Started last, once the settings are open and the autocheck choice is read.
    session_->StartWork();
  } catch (const std::exception& error) {
    ShowError(error.what());
  }
  // The sizes above are at 96 dpi; here they are scaled and the frame for the real dpi is added.
  const RECT rect = OuterRect(Scale(width), Scale(height), dpi_);
  SetWindowPos(window_, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
               SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
  Draw();
}

MainWindow::~MainWindow() {
  // The session goes first, so that while the window is destroyed Handle passes messages to the
  // system, apart from the few it still handles itself, such as WM_DESTROY, which takes the tray
  // icon away.
  session_.reset();
  // Null when Close has already destroyed the window. The icons, the font and the key table go
  // after it, because its controls use them.
  if (window_) DestroyWindow(window_);
  for (HICON icon : {program_icon_, program_icon_small_, refresh_icon_, download_icon_, cancel_icon_,
                     attention_icon_})
    if (icon) DestroyIcon(icon);
  if (font_) DeleteObject(font_);
  if (keys_) DestroyAcceleratorTable(keys_);
}

LRESULT CALLBACK MainWindow::Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  // Null for messages that come before WM_NCCREATE, such as the first WM_GETMINMAXINFO, and after
  // WM_NCDESTROY has cleared it.
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, w, l);
  // Nothing may leave a window procedure by an exception: the system's code is between it and
  // the loop. What a handler lets out goes to the error box, and the program goes on.
  try {
    return self->Handle(message, w, l);
  } catch (...) {
    self->ShowError(ExceptionText(std::current_exception()));
  }
  return 0;
}

void MainWindow::BuildControls() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  // Each control starts as a 10 by 10 square in the corner; Layout gives it its place. The command
  // goes in as the menu handle, which for a child window is its id and comes back in WM_COMMAND
  // and WM_NOTIFY.
  const auto make = [&](DWORD ex_style, const wchar_t* type, DWORD style, Command id) {
    return CreateWindowExW(ex_style, type, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10,
                           window_, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), instance,
                           nullptr);
  };
  HWND pane = make(WS_EX_CLIENTEDGE, L"EDIT",
                   WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, kPane);
  SetPropW(pane, L"previous",
           reinterpret_cast<HANDLE>(SetWindowLongPtrW(pane, GWLP_WNDPROC,
                                                      reinterpret_cast<LONG_PTR>(PaneProcedure))));
  HWND list = make(WS_EX_CLIENTEDGE, WC_LISTVIEWW,
                   WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER,
                   kList);
  // The check boxes are the list's state images; OnNotify reads a tick from them.
  ListView_SetExtendedListViewStyle(list, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT |
                                              LVS_EX_DOUBLEBUFFER | LVS_EX_INFOTIP);
  for (int column = 0; column < kColumns; ++column) {
    LVCOLUMNW column_info{};
    column_info.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
    column_info.fmt = column == kColumnSize ? LVCFMT_RIGHT : LVCFMT_LEFT;
    column_info.cx = kMinimumColumn;
    column_info.pszText = const_cast<wchar_t*>(L"");
    ListView_InsertColumn(list, column, &column_info);
  }
  make(0, L"STATIC", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX, kFileLabel);
  make(0, L"STATIC", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX, kTotalLabel);
  make(0, kGaugeClass, 0, kFileGauge);
  make(0, kGaugeClass, 0, kTotalGauge);
  // Drawn by the window: a chosen name too long for the box ends in an ellipsis (and the box's
  // tooltip gives it whole) instead of being cut mid-letter; the list shows every name whole.
  make(0, L"COMBOBOX",
       WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS, kVersions);
  make(0, L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON | BS_ICON, kRefresh);
  make(0, L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, kCancel);
  make(0, L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, kUpdate);
  make(0, L"STATIC", SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS | SS_NOPREFIX | SS_CENTERIMAGE, kStatus);

  tooltips_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window_,
                              nullptr, instance, nullptr);
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  // TTF_IDISHWND makes uId a control's handle, and TTF_SUBCLASS lets the tooltip watch that
  // control's mouse messages by itself. Both texts start empty, which shows nothing: WM_ACTIVATE
  // fills the refresh button's and DrawVersion the version box's.
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = window_;
  tool.uId = reinterpret_cast<UINT_PTR>(Control(kRefresh));
  tool.lpszText = const_cast<wchar_t*>(L"");
  SendMessageW(tooltips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  tool.uId = reinterpret_cast<UINT_PTR>(Control(kVersions));
  SendMessageW(tooltips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));

  // Keyboard: Enter is the Update / OK button, Escape sends the window away, F5 checks.
  ACCEL keys[] = {{FVIRTKEY, VK_RETURN, kEnterKey},
                  {FVIRTKEY, VK_ESCAPE, kEscapeKey},
                  {FVIRTKEY, VK_F5, kRefresh}};
  // Keys arrive as WM_COMMAND with a notification code of 1, which is why OnCommand accepts 1 for
  // kRefresh.
  keys_ = CreateAcceleratorTableW(keys, 3);
}

void MainWindow::ApplyDpi(UINT dpi) {
  dpi_ = dpi;
  // The designed font, Tahoma of 12 pixels, at this screen's scale.
  HFONT font = CreateFontW(-Scale(12), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                           DEFAULT_PITCH | FF_SWISS, L"Tahoma");
  // The children get the new font before the old one is deleted below; a control must not be left
  // with a deleted font. FALSE holds back the repaint.
  for (HWND child = GetWindow(window_, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  SendMessageW(tooltips_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  if (font_) DeleteObject(font_);
  font_ = font;

  // The pictures at this scale; the old ones go once nothing shows them any more.
  const HICON old_icons[] = {program_icon_,   program_icon_small_, refresh_icon_,
                             download_icon_, cancel_icon_,        attention_icon_};
  // The new icons are handed to the window, the buttons and the tray before the loop at the end
  // destroys the old ones.
  const int small = Scale(16);
  program_icon_ = LoadPicture(AUTOUPDATER_ICON_PROGRAM, Scale(32));
  program_icon_small_ = LoadPicture(AUTOUPDATER_ICON_PROGRAM, small);
  attention_icon_ = LoadPicture(AUTOUPDATER_ICON_DOWNLOAD, GetSystemMetrics(SM_CXSMICON));
  refresh_icon_ = LoadPicture(AUTOUPDATER_ICON_REFRESH, small);
  download_icon_ = LoadPicture(AUTOUPDATER_ICON_DOWNLOAD, small);
  cancel_icon_ = LoadPicture(AUTOUPDATER_ICON_CANCEL, small);
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(program_icon_));
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(program_icon_small_));
  SendMessageW(Control(kRefresh), BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(refresh_icon_));
  SendMessageW(Control(kUpdate), BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(download_icon_));
  SendMessageW(Control(kCancel), BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(cancel_icon_));
  // The tray is told about the new icons only if it holds ours already; at the first call, from
  // the constructor, it does not.
  if (tray_added_) TrayIcon(NIM_MODIFY);
  for (HICON icon : old_icons)
    if (icon) DestroyIcon(icon);
  // Label widths, row heights and column widths all depend on the font and scale just set.
  Layout();
}

void MainWindow::SetRussian(bool ru) {
  // ru_ alone cannot tell that no language was set yet, so language_set_ lets the very first call
  // through even when it asks for the value ru_ already has.
  if (language_set_ && ru == ru_) return;
  language_set_ = true;
  ru_ = ru;
  // The presenter has to know the language before Draw asks it for its state.
  session_->presenter().SetLanguage(ru);
  ApplyTexts();
  Draw();
}

// Emptying rows_ near the end is what makes the next Draw refill the list. DrawList formats the
// old rows with the present language, so without it a size that only changed language would look
// unchanged and stay as it was. SetRussian calls Draw right after this.
void MainWindow::ApplyTexts() {
  HWND list = Control(kList);
  const char* headers[kColumns] = {
      update::Text(TextId::kColumnName, ru_), Text(AppTextId::kColumnFolder, ru_),
      Text(AppTextId::kColumnSize, ru_), update::Text(TextId::kColumnDescription, ru_),
      Text(AppTextId::kColumnStatus, ru_)};
  for (int column = 0; column < kColumns; ++column) {
    std::wstring text = Wide(headers[column]);
    LVCOLUMNW column_info{};
    column_info.mask = LVCF_TEXT;
    column_info.pszText = text.data();
    ListView_SetColumn(list, column, &column_info);
  }
  SetWindowTextW(Control(kFileLabel), Wide(Text(AppTextId::kGaugeFile, ru_)).c_str());
  SetWindowTextW(Control(kTotalLabel), Wide(Text(AppTextId::kGaugeTotal, ru_)).c_str());
  // Kept without the mirror's number, which WM_ACTIVATE adds when it gives the tooltip its text.
  refresh_tip_ = update::Text(TextId::kMenuCheckUpdate, ru_);
  // The rows' sizes and texts are in the language too.
  rows_.clear();
  // The label column is as wide as its longest word, which may have changed.
  Layout();
}

// --- layout -----------------------------------------------------------------------------------

void MainWindow::Layout() {
  RECT client{};
  GetClientRect(window_, &client);
  const int width = client.right, height = client.bottom;
  const int margin = Scale(kMargin), top = Scale(kTop), gap = Scale(kGap);
  const int row = Scale(kRowHeight), status = Scale(kStatusHeight);
  // The two gauge rows and the status line: 24 + 2 + 24 + 2 + 16 = 68 pixels at 96 dpi.
  const int bottom_block = row + gap + row + gap + status;
  // The labels' column is as wide as the longer of "File" and "Total" in this language.
  int label = 0;
  HDC dc = GetDC(window_);
  const HGDIOBJ old = SelectObject(dc, font_);
  for (const Command id : {kFileLabel, kTotalLabel}) {
    const std::wstring text = Wide(WindowText(Control(id)));
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    label = std::max<int>(label, size.cx);
  }
  SelectObject(dc, old);
  ReleaseDC(window_, dc);
  label += Scale(2);

  // The moves are collected and applied together, so the controls do not shift one by one. 12 is
  // only the starting room; eleven controls are placed.
  HDWP moves = BeginDeferWindowPos(12);
  const auto place = [&](Command id, int x, int y, int w, int h) {
    // Each call may return a new handle, which has to replace the old one. Negative sizes,
    // possible in a very narrow window, become 0.
    moves = DeferWindowPos(moves, Control(id), nullptr, x, y, std::max(w, 0), std::max(h, 0),
                           SWP_NOZORDER | SWP_NOACTIVATE);
  };
  // The pane over the list, both growing with the window, one to three.
  const int upper = std::max(height - top - bottom_block - 2 * Scale(3) - top, Scale(48));
  const int pane = upper / 4;
  place(kPane, margin, top, width - 2 * margin, pane);
  place(kList, margin, top + pane + Scale(3), width - 2 * margin, upper - pane - Scale(3));
  const int y0 = top + upper + Scale(3);
  const int right = width - margin;
  const int refresh = Scale(kRefreshWidth), combo = Scale(kComboWidth);
  // The version box, a gap and the refresh button: 187 + 2 + 27 = 216 at 96 dpi. Cancel and Update
  // below share exactly this width.
  const int controls = combo + Scale(2) + refresh;
  const int gauge_left = margin + label + Scale(4);
  // The gauges take what lies between the labels and the right-hand controls, so they alone in
  // these rows grow with the window.
  const int gauge_width = right - controls - Scale(4) - gauge_left;
  const int gauge_height = Scale(17);
  place(kFileLabel, margin, y0, label, row);
  place(kFileGauge, gauge_left, y0 + (row - gauge_height) / 2, gauge_width, gauge_height);
  // A drop-down list's height includes its list.
  place(kVersions, right - controls, y0 + (row - Scale(kComboHeight)) / 2, combo, Scale(200));
  place(kRefresh, right - refresh, y0, refresh, row);
  const int y1 = y0 + row + gap;
  place(kTotalLabel, margin, y1, label, row);
  place(kTotalGauge, gauge_left, y1 + (row - gauge_height) / 2, gauge_width, gauge_height);
  // Of 216 pixels Cancel gets (216 - 1) / 2 = 107 and Update the remaining 216 - 107 - 1 = 108.
  // The subtraction gives Update the odd pixel, so its right edge stays in line with the refresh
  // button's.
  const int half = (controls - Scale(1)) / 2;
  place(kCancel, right - controls, y1, half, row);
  place(kUpdate, right - controls + half + Scale(1), y1, controls - half - Scale(1), row);
  place(kStatus, margin, y1 + row + gap, width - 2 * margin, status);
  EndDeferWindowPos(moves);
  // Both fits measure the controls, so they come after the moves have been applied.
  FitPaneScrollBar();
  FitColumns();
}

void MainWindow::FitPaneScrollBar() {
  // The pane's scroll bar only when its text is longer than the pane.
  HWND pane = Control(kPane);
  RECT area{};
  SendMessageW(pane, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&area));
  HDC dc = GetDC(pane);
  const HGDIOBJ old = SelectObject(dc, font_);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(pane, dc);
  const LRESULT lines = SendMessageW(pane, EM_GETLINECOUNT, 0, 0);
  const LONG line = std::max<LONG>(metrics.tmHeight, 1);
  // The line count includes wrapped lines. With 14-pixel lines in an area 80 high, five lines take
  // 70 and need no bar, while six take 84 and get one.
  ShowScrollBar(pane, SB_VERT, lines * line > area.bottom - area.top);
}

void MainWindow::FitColumns() {
  HWND list = Control(kList);
  RECT client{};
  GetClientRect(list, &client);
  // Folder, size and status as wide as their longest text; the file's name as designed; the
  // description takes the rest. The list never scrolls sideways: the widths add up to its width.
  const auto fit = [&](int column) {
    wchar_t header[256] = {};
    LVCOLUMNW column_info{};
    column_info.mask = LVCF_TEXT;
    column_info.pszText = header;
    column_info.cchTextMax = 256;
    ListView_GetColumn(list, column, &column_info);
    // A column's width is that of its widest text, header included, plus 14 scaled pixels of
    // padding.
    int widest = ListView_GetStringWidth(list, header);
    wchar_t cell[512];
    for (int item = 0; item < ListView_GetItemCount(list); ++item) {
      cell[0] = L'\0';
      ListView_GetItemText(list, item, column, cell, 512);
      widest = std::max(widest, ListView_GetStringWidth(list, cell));
    }
    return widest + Scale(14);
  };
  int widths[kColumns];
  // Starts from the present width, so a name column the user has dragged keeps its size; the
  // designed 150 is used only the first time.
  widths[kColumnFile] = std::max(ListView_GetColumnWidth(list, kColumnFile), Scale(kMinimumColumn));
  if (!columns_placed_) widths[kColumnFile] = Scale(kFileColumnWidth);
  columns_placed_ = true;
  widths[kColumnFolder] = fit(kColumnFolder);
  widths[kColumnSize] = fit(kColumnSize);
  widths[kColumnStatus] = fit(kColumnStatus);
  // The list's client width, which leaves out a vertical scroll bar.
  const int room = client.right;
  int rest = room - widths[kColumnFile] - widths[kColumnFolder] - widths[kColumnSize] -
             widths[kColumnStatus];
  if (rest < Scale(kMinimumColumn)) {
    // Too narrow for all: the name gives way first, then the fitted columns share what is left.
    const int short_by = Scale(kMinimumColumn) - rest;
    // The name goes down to 40 at most. At 96 dpi with room 300 and widths 150, 60, 60 and 50 for
    // name, folder, size and status, the rest is -20, so 60 are missing; the name gives them all,
    // drops to 90, and the description gets 40.
    const int name_gives = std::min(short_by, widths[kColumnFile] - Scale(kMinimumColumn));
    widths[kColumnFile] -= std::max(name_gives, 0);
    rest += std::max(name_gives, 0);
    // Folder gives first, then status, then size, each down to 20 at 96 dpi. With room 200 and the
    // same widths the name drops to 40 and the rest is still -10; the folder gives 40, the status
    // 10, and the size keeps its 60: 40 + 20 + 60 + 40 + 40 = 200.
    for (const int column : {kColumnFolder, kColumnStatus, kColumnSize}) {
      if (rest >= Scale(kMinimumColumn)) break;
      const int gives = std::min(Scale(kMinimumColumn) - rest, widths[column] - Scale(kMinimumColumn) / 2);
      if (gives > 0) {
        widths[column] -= gives;
        rest += gives;
      }
    }
  }
  // May still fall short of the minimum when every other column has given all it can, but is never
  // negative.
  widths[kColumnDescription] = std::max(rest, 0);
  for (int column = 0; column < kColumns; ++column)
    if (ListView_GetColumnWidth(list, column) != widths[column])
      ListView_SetColumnWidth(list, column, widths[column]);
  // Resizing the columns one at a time can bring up the horizontal bar in passing, so it is hidden
  // at the end.
  ShowScrollBar(list, SB_HORZ, FALSE);
}

// --- drawing the presenter's state ----------------------------------------------------------

void MainWindow::Draw() {
  // The session's draw hook may fire before the controls are built or after the window has gone.
  if (!window_ || !session_ || !Control(kList)) return;
  WindowPresenter& presenter = session_->presenter();
  const WindowState state = presenter.State();
  SetText(window_, Wide(state.title));
  // Set only when it changed: the user's selection and scroll position stay.
  SetText(Control(kPane), PaneText(state.pane));
  FitPaneScrollBar();
  DrawList(state.rows);
  ShowGauge(Control(kFileGauge), state.file);
  ShowGauge(Control(kTotalGauge), state.total);

  // Update (or OK) takes its first letter for Alt; Cancel the first one that differs from it.
  const std::wstring update = Wide(state.update_caption);
  const std::wstring cancel = Wide(update::Text(TextId::kCancel, ru_));
  // The caption passed to WithMnemonic is the plain one; comparing against a text with '&' already
  // in it would double that sign.
  SetText(Control(kUpdate), WithMnemonic(update, 0));
  SetText(Control(kCancel), WithMnemonic(cancel, FirstLetterLower(update)));
  EnableWindow(Control(kUpdate), state.update_enabled);
  EnableWindow(Control(kCancel), state.cancel_enabled);
  EnableWindow(Control(kRefresh), state.refresh_enabled);
  // Remembered for the tray menu, which greys its check command by it.
  refresh_enabled_ = state.refresh_enabled;

  HWND versions = Control(kVersions);
  // Refilled only when the names differ: a reset drops the selection and would disturb a list the
  // user has open. The comparison is with versions_, not with the control.
  if (versions_ != state.versions) {
    SendMessageW(versions, CB_RESETCONTENT, 0, 0);
    for (const std::string& item : state.versions)
      SendMessageW(versions, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(item).c_str()));
    versions_ = state.versions;
  }
  // Compared with the control itself, because a refill has just cleared its selection.
  // CB_SETCURSEL sends no CBN_SELCHANGE, so drawing a choice does not come back as one made by the
  // user.
  if (SendMessageW(versions, CB_GETCURSEL, 0, 0) != state.version_index)
    SendMessageW(versions, CB_SETCURSEL, static_cast<WPARAM>(state.version_index), 0);
  EnableWindow(versions, state.versions_enabled);
  SetText(Control(kStatus), Wide(state.status_line));
  autocheck_caption_ = state.autocheck_caption;

  // The shell is called only when the tooltip or the attention mark changed, not at every turn of
  // a download.
  if (tray_added_) {
    std::wstring tip = Wide(state.tray_tooltip);
    if (tip != tray_tip_ || state.tray_attention != tray_attention_) {
      tray_tip_ = tip;
      tray_attention_ = state.tray_attention;
      TrayIcon(NIM_MODIFY);
    }
  } else {
    // No icon to update; the text is kept for when one is added.
    tray_tip_ = Wide(state.tray_tooltip);
  }
  // The message is taken from the presenter before the conditions are looked at, so one that
  // arrives while the window is visible is dropped rather than shown later.
  if (const auto message = presenter.TakeTrayMessage();
      message && !IsWindowVisible(window_) && tray_added_)
    Balloon(message->title, message->text, message->warning);
  if (presenter.TakeShowRequest()) ShowFromTray();
  // Our own new copy waits for the restart script, which waits for this program to end.
  if (presenter.TakeQuitRequest()) PostMessageW(window_, kCloseMessage, 0, 0);
}

void MainWindow::DrawList(const std::vector<WindowRow>& rows) {
  HWND list = Control(kList);
  // Setting texts and ticks below makes the list send LVN_ITEMCHANGED. While this is true OnNotify
  // ignores it; otherwise each drawn tick would be taken for the user's.
  drawing_ = true;
  // The same ids in the same order count as the same rows, whatever their texts say.
  const bool same_rows =
      rows.size() == rows_.size() &&
      std::equal(rows.begin(), rows.end(), rows_.begin(),
                 [](const WindowRow& a, const WindowRow& b) { return a.id == b.id; });
  // One text per column, in the order of the Column enum. A row that is a patch gets a delta sign
  // after its size.
  const auto cells = [this](const WindowRow& row) {
    return std::array<std::string, kColumns>{
        row.name, row.folder, update::HumanSize(row.bytes, ru_) + (row.patch ? " \u0394" : ""),
        row.description, row.status};
  };
  if (!same_rows) {
    // Other rows: the list is made again. The same rows are updated in place, so that the
    // selection and the scroll position stay.
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    // Redrawing is off while the items are replaced, so the empty list does not flash.
    ListView_DeleteAllItems(list);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      LVITEMW item{};
      item.mask = LVIF_TEXT | LVIF_PARAM;
      item.iItem = static_cast<int>(i);
      std::wstring name = Wide(rows[i].name);
      item.pszText = name.data();
      item.lParam = static_cast<LPARAM>(rows[i].id);
      ListView_InsertItem(list, &item);
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
  }
  bool texts_changed = !same_rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto now = cells(rows[i]);
    const bool known = same_rows;
    // The old texts are formatted anew from rows_ instead of being read from the control. That
    // holds only while rows_ matches what the list shows, so it is replaced after the loop.
    const auto before = known ? cells(rows_[i]) : std::array<std::string, kColumns>{};
    for (int column = 0; column < kColumns; ++column)
      if (!known || now[static_cast<std::size_t>(column)] != before[static_cast<std::size_t>(column)]) {
        std::wstring text = Wide(now[static_cast<std::size_t>(column)]);
        ListView_SetItemText(list, static_cast<int>(i), column, text.data());
        texts_changed = true;
      }
    // A new item has no tick, so it is set for every new row and otherwise only when it changed.
    if (!known || rows[i].ticked != rows_[i].ticked)
      ListView_SetCheckState(list, static_cast<UINT>(i), rows[i].ticked ? TRUE : FALSE);
  }
  rows_ = rows;
  drawing_ = false;
  // Measuring goes through every cell of the fitted columns, so a change of ticks alone skips it.
  if (texts_changed) FitColumns();
}

void MainWindow::DrawVersion(const DRAWITEMSTRUCT& item) {
  std::wstring text;
  // An id of -1 means the box has no chosen item; the background is still drawn, with an empty
  // text.
  if (item.itemID != static_cast<UINT>(-1)) {
    const LRESULT length = SendMessageW(item.hwndItem, CB_GETLBTEXTLEN, item.itemID, 0);
    if (length > 0) {
      // The control writes a terminating null as well; the second resize takes it off again.
      text.resize(static_cast<std::size_t>(length) + 1);
      SendMessageW(item.hwndItem, CB_GETLBTEXT, item.itemID, reinterpret_cast<LPARAM>(text.data()));
      text.resize(static_cast<std::size_t>(length));
    }
  }
  // The same handler draws the closed box's field and the rows of its list. Only the field is
  // shortened and given a tooltip.
  const bool field = (item.itemState & ODS_COMBOBOXEDIT) != 0;
  const bool chosen = (item.itemState & ODS_SELECTED) != 0;
  const bool disabled = (item.itemState & ODS_DISABLED) != 0;
  HDC dc = item.hDC;
  RECT area = item.rcItem;
  FillRect(dc, &area, GetSysColorBrush(chosen && !disabled ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(disabled ? COLOR_GRAYTEXT
                               : chosen  ? COLOR_HIGHLIGHTTEXT
                                         : COLOR_WINDOWTEXT));
  const HGDIOBJ old = SelectObject(dc, font_);
  RECT room = area;
  room.left += Scale(3);
  room.right -= Scale(2);
  std::wstring shown = text;
  if (field) {
    // What fits of the chosen name, with "..." where it is cut.
    shown.resize(text.size() + 4);
    // DT_CALCRECT changes the rectangle it is given, hence a copy. DT_MODIFYSTRING writes the
    // ellipsis into the text and may add up to four characters, which is why the buffer was made
    // four longer.
    RECT measure = room;
    DrawTextW(dc, shown.data(), static_cast<int>(text.size()), &measure,
              DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS | DT_MODIFYSTRING | DT_CALCRECT);
    // The buffer still has its spare characters; cutting it at the null leaves what is really
    // shown, which can then be compared with the full name.
    shown.resize(wcslen(shown.c_str()));
    version_shown_ = Narrow(shown.c_str());
    // A name that fits whole gives an empty tip, and an empty tip is not shown.
    const std::wstring tip = shown == text ? std::wstring() : text;
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = window_;
    tool.uId = reinterpret_cast<UINT_PTR>(item.hwndItem);
    tool.lpszText = const_cast<wchar_t*>(tip.c_str());
    SendMessageW(tooltips_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  DrawTextW(dc, shown.c_str(), static_cast<int>(shown.size()), &room,
            DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  SelectObject(dc, old);
  if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT)) DrawFocusRect(dc, &area);
}

// --- the tray -----------------------------------------------------------------------------------

void MainWindow::TrayIcon(DWORD action) {
  // The window and kTrayId together name the icon, so adding, changing, removing and Balloon all
  // have to give the same pair.
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = window_;
  icon.uID = kTrayId;
  icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  icon.uCallbackMessage = kTrayMessage;
  icon.hIcon = tray_attention_ && attention_icon_ ? attention_icon_ : program_icon_small_;
  const std::wstring tip = tray_tip_.empty() ? std::wstring(L"Autoupdater") : tray_tip_;
  // Longer tips are cut. The structure starts as zeros and the last character is never written, so
  // the text stays terminated; the two texts in Balloon rely on the same.
  wcsncpy(icon.szTip, tip.c_str(), std::size(icon.szTip) - 1);
  if (action == NIM_DELETE) {
    Shell_NotifyIconW(NIM_DELETE, &icon);
    tray_added_ = false;
    return;
  }
  const BOOL done = Shell_NotifyIconW(action, &icon);
  // False where the shell takes no icon. HideToTray then minimises instead of hiding, since a
  // hidden window without an icon could not be brought back by the user.
  if (action == NIM_ADD) tray_added_ = done != FALSE;
}

void MainWindow::Balloon(const std::string& title, const std::string& text, bool warning) {
  // Recorded before the shell is asked, so it holds the text whether or not the balloon appears.
  last_balloon_ = title + ": " + text;
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = window_;
  icon.uID = kTrayId;
  // Only the balloon fields are marked valid; icon and tooltip stay as they are. The icon must
  // already be there, which the callers check by tray_added_.
  icon.uFlags = NIF_INFO;
  icon.dwInfoFlags = warning ? NIIF_WARNING : NIIF_INFO;
  wcsncpy(icon.szInfoTitle, Wide(title).c_str(), std::size(icon.szInfoTitle) - 1);
  wcsncpy(icon.szInfo, Wide(text).c_str(), std::size(icon.szInfo) - 1);
  Shell_NotifyIconW(NIM_MODIFY, &icon);
}

std::string MainWindow::TrayTooltip() const { return Narrow(tray_tip_.c_str()); }

// The menu only displays; the chosen command comes to OnCommand as an ordinary WM_COMMAND with
// code 0.
void MainWindow::ShowTrayMenu() {
  HMENU menu = CreatePopupMenu();
  const UINT live = refresh_enabled_ ? MF_ENABLED : MF_GRAYED;
  AppendMenuW(menu, MF_STRING | live, kCheckFromTray,
              Wide(update::Text(TextId::kMenuCheckUpdate, ru_)).c_str());
  AppendMenuW(menu, MF_STRING | (autocheck_ ? MF_CHECKED : MF_UNCHECKED), kAutocheck,
              Wide(autocheck_caption_).c_str());
  AppendMenuW(menu, MF_STRING, kExit, Wide(update::Text(TextId::kMenuExit, ru_)).c_str());
  POINT at{};
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if our window is in the foreground.
  SetForegroundWindow(window_);
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
  // An empty message makes the window's thread switch tasks after the menu, without which the next
  // menu could vanish as soon as it appears.
  PostMessageW(window_, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

void MainWindow::HideToTray() {
  // Minimised, the window stays within reach on the taskbar.
  if (tray_added_)
    ShowWindow(window_, SW_HIDE);
  else
    ShowWindow(window_, SW_MINIMIZE);
}

void MainWindow::ShowFromTray() {
  // A silent check answers through its exit code alone.
  if (!interactive_) return;
  // SW_SHOW alone would leave a minimised window minimised.
  if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
}

void MainWindow::Show() {
  // Centred on the work area of the screen the window is on.
  RECT outer{};
  GetWindowRect(window_, &outer);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& area = monitor.rcWork;
  // The area's own left and top are added below, as a second screen or a taskbar at the left does
  // not start at 0. On an area 1920 wide, a window of 660 goes 630 from its left edge.
  const int w = outer.right - outer.left, h = outer.bottom - outer.top;
  SetWindowPos(window_, nullptr, area.left + (area.right - area.left - w) / 2,
               area.top + (area.bottom - area.top - h) / 2, 0, 0, SWP_NOZORDER | SWP_NOSIZE);
  ShowWindow(window_, SW_SHOW);
  UpdateWindow(window_);
}

void MainWindow::Activate() {
  ShowFromTray();
  // Windows lets a program take the foreground only when the user last worked with it; the
  // later start that asked for us has allowed it, and else the input of the window in front is
  // borrowed for a moment.
  if (GetForegroundWindow() == window_) return;
  // 0 when no window is in the foreground at the moment; then, or when the front window is our own
  // thread's, there is no input to borrow.
  const DWORD front = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
  const DWORD ours = GetCurrentThreadId();
  if (front != 0 && front != ours && AttachThreadInput(ours, front, TRUE)) {
    BringWindowToTop(window_);
    SetForegroundWindow(window_);
    // The two threads must not stay attached: they would go on sharing input state, and one that
    // hangs would hold up the other.
    AttachThreadInput(ours, front, FALSE);
  } else {
    BringWindowToTop(window_);
    SetForegroundWindow(window_);
  }
}

// --- closing ----------------------------------------------------------------------------------

void MainWindow::Close() {
  // Null after the first close, so a second one does nothing.
  if (!window_) return;
  if (session_) {
    try {
      // The size is read while the window still exists. An error is shown, but does not keep the
      // window from closing.
      session_->Close(OuterWidth(), OuterHeight());
    } catch (const std::exception& error) {
      ShowError(error.what());
    }
  }
  DestroyWindow(window_);
}

// The client width brought back to 96 dpi plus the fixed frame, the counterpart of what the
// constructor takes off: 960 pixels at 144 dpi count as 640 plus kFrameWidth. The real frame is
// left out, as it differs between systems and scales and the size would creep from one start to
// the next.
int MainWindow::OuterWidth() const {
  RECT client{};
  GetClientRect(window_, &client);
  return MulDiv(client.right, 96, static_cast<int>(dpi_)) + kFrameWidth;
}

int MainWindow::OuterHeight() const {
  RECT client{};
  GetClientRect(window_, &client);
  return MulDiv(client.bottom, 96, static_cast<int>(dpi_)) + kFrameHeight;
}

void MainWindow::ShowError(const std::string& text) {
  // Also on stderr: a refusal or an error is worth a line in the log of whatever started us.
  std::fprintf(stderr, "%s\n", text.c_str());
  // A box given to the constructor replaces the real one, and does so in a silent run too.
  if (boxes_.error) return boxes_.error(text);
  if (!interactive_) return;
  // A hidden window cannot serve as the box's owner, so the box then stands alone.
  MessageBoxW(window_ && IsWindowVisible(window_) ? window_ : nullptr, Wide(text).c_str(),
              L"Autoupdater", MB_OK | MB_ICONERROR);
}

bool MainWindow::Ask(const std::string& text, const std::string& yes, const std::string& no) {
  // A replaced question gets only the text, not the names of the buttons.
  if (boxes_.question) return boxes_.question(text);
  // The task dialog names its buttons as we ask; a plain box says Yes and No where it is
  // missing.
  using TaskDialogFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  static const auto task_dialog =
      SystemFunction<TaskDialogFunction>(L"comctl32.dll", "TaskDialogIndirect");
  const std::wstring title = Wide(update::Text(TextId::kAutoupdater, ru_));
  // Named variables, because the dialog keeps pointers into these strings for as long as it is
  // open.
  const std::wstring question = Wide(text), go_on = Wide(yes), stop = Wide(no);
  if (task_dialog) {
    const TASKDIALOG_BUTTON buttons[] = {{IDYES, go_on.c_str()}, {IDNO, stop.c_str()}};
    TASKDIALOGCONFIG dialog{};
    dialog.cbSize = sizeof dialog;
    dialog.hwndParent = window_;
    dialog.pszWindowTitle = title.c_str();
    dialog.pszContent = question.c_str();
    dialog.pszMainIcon = TD_INFORMATION_ICON;
    dialog.cButtons = 2;
    dialog.pButtons = buttons;
    dialog.nDefaultButton = IDYES;
    int chosen = 0;
    // Any answer but yes counts as no. A dialog that could not be shown falls through to the plain
    // box.
    if (SUCCEEDED(task_dialog(&dialog, &chosen, nullptr, nullptr))) return chosen == IDYES;
  }
  return MessageBoxW(window_, question.c_str(), title.c_str(), MB_YESNO | MB_ICONQUESTION) ==
         IDYES;
}

// --- messages ---------------------------------------------------------------------------------

bool MainWindow::PreTranslate(MSG& message) {
  if (!window_) return false;
  // Messages for windows outside ours, such as a message box, are left alone.
  if (message.hwnd != window_ && !IsChild(window_, message.hwnd)) return false;
  // Accelerators come before the dialog keys, because IsDialogMessageW would take Enter and Escape
  // for itself. What it does handle is Tab, the arrows and the Alt letters.
  if (TranslateAcceleratorW(window_, keys_, &message)) return true;
  return IsDialogMessageW(window_, &message) != FALSE;
}

bool MainWindow::Settle(int limit_ms) {
  // The session waits and calls this to keep the window alive meanwhile; each call handles all
  // messages waiting at that moment, in the same order a main loop would.
  return session_->Settle(limit_ms, [this] {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) continue;
      if (PreTranslate(message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  });
}

void MainWindow::OnCommand(WORD id, WORD code) {
  switch (id) {
    case kRefresh:
      // 0 is a click, 1 the F5 key.
      if (code == BN_CLICKED || code == 1) {
        // The key works whether the button is enabled or not, so the button's state is checked
        // here; kUpdate does the same for Enter.
        if (!IsWindowEnabled(Control(kRefresh))) return;
        if (!IsWindowVisible(window_)) ShowFromTray();
        session_->Refresh();
      }
      return;
    case kUpdate:
    case kEnterKey:
      // With the version list open, Enter only closes it; the next Enter starts the update.
      if (id == kEnterKey && SendMessageW(Control(kVersions), CB_GETDROPPEDSTATE, 0, 0)) {
        SendMessageW(Control(kVersions), CB_SHOWDROPDOWN, FALSE, 0);
        return;
      }
      if (!IsWindowEnabled(Control(kUpdate))) return;
      // OK: nothing to install, the window goes back to the tray.
      if (!session_->Update()) HideToTray();
      return;
    case kCancel:
      // Cancel has no key among the accelerators, so only a click counts.
      if (code == BN_CLICKED) session_->Cancel();
      return;
    case kEscapeKey:
      // As with Enter, an open version list is closed first, and a second Escape hides the window.
      if (SendMessageW(Control(kVersions), CB_GETDROPPEDSTATE, 0, 0)) {
        SendMessageW(Control(kVersions), CB_SHOWDROPDOWN, FALSE, 0);
        return;
      }
      HideToTray();
      return;
    case kCheckFromTray:
      session_->CheckFromTray();
      return;
    case kAutocheck:
      // The tray menu reads its tick and WM_TIMER its argument from this member, so it changes
      // together with the session's setting.
      autocheck_ = !autocheck_;
      session_->SetAutocheck(autocheck_);
      return;
    case kExit:
      // Goes through WM_CLOSE, so leaving from the tray in the middle of a run asks the same
      // question as the window's close button.
      SendMessageW(window_, WM_CLOSE, 0, 0);
      return;
    case kVersions:
      // Sent for a choice the user makes; the index is read back from the control.
      if (code == CBN_SELCHANGE)
        session_->ChooseVersion(static_cast<int>(SendMessageW(Control(kVersions), CB_GETCURSEL, 0, 0)));
      return;
    case kCopy:
      SendMessageW(Control(kPane), WM_COPY, 0, 0);
      return;
    case kSelectAll:
      SendMessageW(Control(kPane), EM_SETSEL, 0, -1);
      return;
    default:
      return;
  }
}

LRESULT MainWindow::OnNotify(NMHDR& header) {
  if (header.idFrom != kList) return 0;
  switch (header.code) {
    case LVN_ITEMCHANGED: {
      const auto& change = reinterpret_cast<const NMLISTVIEW&>(header);
      // Left out are changes made by DrawList, changes other than of state, and items without a
      // row: iItem is -1 when the change concerns the whole list.
      if (drawing_ || !(change.uChanged & LVIF_STATE) || change.iItem < 0 ||
          static_cast<std::size_t>(change.iItem) >= rows_.size())
        return 0;
      // Selection and focus arrive as state changes too; only a change in the check box bits goes
      // further.
      if (((change.uNewState ^ change.uOldState) & LVIS_STATEIMAGEMASK) == 0) return 0;
      // Those bits hold the number of the state image, 1 for an empty box and 2 for a ticked one:
      // 0x2000 >> 12 is 2. Setting the first image on a new item gives 1, so it counts as not
      // ticked.
      const bool ticked = ((change.uNewState & LVIS_STATEIMAGEMASK) >> 12) == 2;
      WindowRow& row = rows_[static_cast<std::size_t>(change.iItem)];
      if (row.ticked == ticked) return 0;
      // rows_ is kept in step with the control before the session hears of it, so a Draw caused by
      // Tick compares against what the list really shows.
      row.ticked = ticked;
      session_->Tick(row.id, ticked);
      return 0;
    }
    case LVN_GETINFOTIPW: {
      // Why a row failed, and that a size is a patch's.
      auto& tip = reinterpret_cast<NMLVGETINFOTIPW&>(header);
      if (tip.iItem < 0 || static_cast<std::size_t>(tip.iItem) >= rows_.size() || tip.cchTextMax <= 0)
        return 0;
      const WindowRow& row = rows_[static_cast<std::size_t>(tip.iItem)];
      std::string text = row.problem;
      if (row.patch) {
        if (!text.empty()) text += '\n';
        text += Text(AppTextId::kPatchSize, ru_);
      }
      if (text.empty()) return 0;
      const std::wstring wide = Wide(text);
      // The list owns this buffer and gives its size in cchTextMax. wcsncpy writes no null when it
      // has to cut the text, so the last place is set by hand.
      wcsncpy(tip.pszText, wide.c_str(), static_cast<std::size_t>(tip.cchTextMax) - 1);
      tip.pszText[tip.cchTextMax - 1] = L'\0';
      return 0;
    }
    default:
      return 0;
  }
}

LRESULT MainWindow::Handle(UINT message, WPARAM w, LPARAM l) {
  // Before the session exists (while the window is made) and after it has gone (while it is
  // destroyed) the window only does what any window does.
  if (!session_ && message != WM_DESTROY && message != WM_NCDESTROY &&
      message != WM_GETMINMAXINFO)
    return DefWindowProcW(window_, message, w, l);
  switch (message) {
    case kCallMessage: {
      std::vector<std::function<void()>> calls;
      {
        // The queue is swapped out under the lock and run without it, so a call can post another
        // and the worker does not wait for the drawing. Several posts may be served by one
        // message; the later ones then find an empty queue.
        const std::lock_guard lock(calls_mutex_);
        calls.swap(calls_);
      }
      for (const auto& call : calls) call();
      return 0;
    }
    case kActivateMessage:
      Activate();
      return 0;
    case kCloseMessage:
      Close();
      return 0;
    case kTrayMessage:
      // The tray's callback brings the mouse message in lParam.
      switch (LOWORD(l)) {
        case WM_LBUTTONUP:
          if (IsWindowVisible(window_) && !IsIconic(window_))
            HideToTray();
          else
            ShowFromTray();
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          ShowTrayMenu();
          break;
        case NIN_BALLOONUSERCLICK:
          ShowFromTray();
          break;
        default:
          break;
      }
      return 0;
    case WM_COMMAND:
      OnCommand(LOWORD(w), HIWORD(w));
      return 0;
    case WM_NOTIFY:
      return OnNotify(*reinterpret_cast<NMHDR*>(l));
    case WM_CONTEXTMENU: {
      HWND from = reinterpret_cast<HWND>(w);
      if (from == Control(kPane)) {
        HMENU menu = CreatePopupMenu();
        DWORD start = 0, end = 0;
        // Copy is greyed when the selection is empty, that is, when its start and end are equal.
        SendMessageW(from, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        AppendMenuW(menu, MF_STRING | (start != end ? MF_ENABLED : MF_GRAYED), kCopy,
                    Wide(Text(AppTextId::kCopy, ru_)).c_str());
        AppendMenuW(menu, MF_STRING, kSelectAll, Wide(Text(AppTextId::kSelectAll, ru_)).c_str());
        POINT at{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
        // -1, -1 means the menu was asked for by the keyboard; it then opens at the mouse pointer.
        if (at.x == -1 && at.y == -1) GetCursorPos(&at);
        TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
        DestroyMenu(menu);
        return 0;
      }
      // Without a notification area the tray's commands stay reachable from the window.
      if (from == window_) {
        ShowTrayMenu();
        return 0;
      }
      break;
    }
    case WM_TIMER:
      if (w == kCheckTimer) session_->TimerFired(autocheck_);
      return 0;
    case WM_ACTIVATE:
      // The tip is made anew at each activation, so it names the mirror in use by then. The break
      // lets the default procedure set the keyboard focus.
      if (LOWORD(w) != WA_INACTIVE) {
        // Which mirror serves us is for whoever looks closer, not the title.
        const std::wstring tip =
            Wide(refresh_tip_ + " (" +
                 Fill(Text(AppTextId::kMirrorTag, ru_), std::to_string(session_->presenter().Mirror())) +
                 ")");
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof tool;
        tool.hwnd = window_;
        tool.uId = reinterpret_cast<UINT_PTR>(Control(kRefresh));
        tool.lpszText = const_cast<wchar_t*>(tip.c_str());
        SendMessageW(tooltips_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
      }
      break;
    case WM_SIZE:
      if (w == SIZE_MINIMIZED) {
        // Minimised, the window lives in the notification area.
        if (tray_added_) ShowWindow(window_, SW_HIDE);
        // A minimised window has an empty client area, and laying the controls out in it would
        // squeeze them and the name column.
        return 0;
      }
      Layout();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(l);
      // The limit counts the frame in, so the smallest client area is turned into an outer size.
      // Handle answers this one without a session too, as it comes while the window is being made.
      const RECT smallest = OuterRect(Scale(kClientWidth), Scale(kClientHeight), dpi_);
      limits->ptMinTrackSize = {smallest.right - smallest.left, smallest.bottom - smallest.top};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT& suggested = *reinterpret_cast<const RECT*>(l);
      // The scale changes before the size: the resize below asks for the minimum size and lays the
      // controls out, and both have to use the new dpi.
      ApplyDpi(HIWORD(w));
      SetWindowPos(window_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                   suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_MEASUREITEM:
      // For this message wParam is the control's id; at 96 dpi the height is 22 - 6 = 16.
      if (w == kVersions) {
        // The box's field and its list's rows: the designed 22 pixels less the box's frame.
        reinterpret_cast<MEASUREITEMSTRUCT*>(l)->itemHeight = static_cast<UINT>(Scale(kComboHeight - 6));
        return TRUE;
      }
      break;
    case WM_DRAWITEM:
      if (w == kVersions) {
        DrawVersion(*reinterpret_cast<const DRAWITEMSTRUCT*>(l));
        return TRUE;
      }
      break;
    case WM_CTLCOLORSTATIC:
      // The status line is quieter than the labels.
      if (reinterpret_cast<HWND>(l) == Control(kStatus)) {
        // The text's background colour and the returned brush are the same colour, so no box shows
        // around the letters. The labels and the read-only pane send this message too and keep the
        // system's colours.
        HDC dc = reinterpret_cast<HDC>(w);
        SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    case WM_CLOSE:
      // Closing in the middle of a run would throw away what is under way without a word: the
      // user chooses between finishing it in the tray and stopping it.
      if (interactive_ && session_->presenter().Running() && tray_added_ &&
          Ask(update::Text(TextId::kCloseQuestion, ru_), update::Text(TextId::kCloseInBackground, ru_),
              update::Text(TextId::kCloseStop, ru_))) {
        ShowWindow(window_, SW_HIDE);
        Balloon(update::Text(TextId::kAutoupdater, ru_), update::Text(TextId::kContinuesInTray, ru_),
                false);
        return 0;
      }
      // Reached when nothing runs, when there is no tray icon to go on behind, in a silent run, or
      // when the user chose to stop.
      Close();
      return 0;
    case WM_DESTROY:
      KillTimer(window_, kCheckTimer);
      // Done while the window still exists, since its handle is part of the icon's identity.
      if (tray_added_) TrayIcon(NIM_DELETE);
      return 0;
    case WM_NCDESTROY:
      // Both links are cut: Procedure no longer finds this object, and Close and the destructor
      // see that there is no window left to destroy.
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      window_ = nullptr;
      return 0;
    default:
      // Known only at run time, so it cannot be a case label; 0 means the message could not be
      // registered.
      if (message == taskbar_created_ && taskbar_created_ != 0 && interactive_) {
        // Explorer started again: our icon has to be put back.
        TrayIcon(NIM_ADD);
        return 0;
      }
      break;
  }
  return DefWindowProcW(window_, message, w, l);
}

}  // namespace app::win32
