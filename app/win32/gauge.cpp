/*
 * Paints a progress bar whose window text is the very string drawn on it. Each window has its own
 * Gauge on the heap, made at WM_NCCREATE, reached through GWLP_USERDATA and deleted at
 * WM_NCDESTROY. ShowGauge stores the new state, works out the percentage and starts or stops the
 * animation timer; Refit then picks the text that fits and asks for a repaint, and Paint reads
 * that text back. A new size or font goes through Refit as well. RegisterGauge has to run before a
 * window of this class is made.
 */
#include "app/win32/gauge.h"

#include <algorithm>
#include <string>

#include "app/win32/main_window.h"

namespace app::win32 {
namespace {

constexpr UINT_PTR kAnimation = 1;
constexpr COLORREF kBar = RGB(190, 216, 243);
constexpr COLORREF kFrame = RGB(160, 160, 160);

struct Gauge {
  GaugeState state;
  // Borrowed from whoever sends WM_SETFONT; the gauge never deletes it.
  HFONT font = nullptr;
  int percent = 0;
  int phase = 0;  // where the busy bar's block is, in steps
};

// Null before WM_NCCREATE and after WM_NCDESTROY, so callers check it.
Gauge* Of(HWND window) {
  return reinterpret_cast<Gauge*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

int TextWidth(HDC dc, const std::wstring& text) {
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  return size.cx;
}

// The percentage with the longest of the gauge's texts that fits whole inside the frame, with
// a space to spare at each end.
std::wstring FittingText(HWND window, const Gauge& gauge) {
  if (gauge.state.busy) return {};
  const std::wstring percent = std::to_wstring(gauge.percent) + L"%";
  RECT client{};
  GetClientRect(window, &client);
  HDC dc = GetDC(window);
  const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)));
  // The 2 is the frame, one pixel at each side.
  const int room = client.right - 2 - 2 * TextWidth(dc, L" ");
  std::wstring shown = percent;
  // Longest first, and the first that fits wins; with neither, the bare percentage stays, even in
  // a bar too narrow for it.
  for (const std::string* text : {&gauge.state.text, &gauge.state.short_text}) {
    if (text->empty()) continue;
    const std::wstring candidate = percent + L"  \u00B7  " + Wide(*text);
    if (TextWidth(dc, candidate) <= room) {
      shown = candidate;
      break;
    }
  }
  SelectObject(dc, old);
  ReleaseDC(window, dc);
  return shown;
}

void Refit(HWND window) {
  const Gauge* gauge = Of(window);
  if (!gauge) return;
  const std::wstring text = FittingText(window, *gauge);
  wchar_t now[512] = {};
  GetWindowTextW(window, now, 512);
  // Stored by the default procedure directly, and only when it differs from the text already
  // there.
  if (text != now) DefWindowProcW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  InvalidateRect(window, nullptr, FALSE);
}

void Paint(HWND window, const Gauge& gauge) {
  PAINTSTRUCT paint;
  HDC screen = BeginPaint(window, &paint);
  RECT client{};
  GetClientRect(window, &client);
  // Drawn off screen first: a gauge redrawn at every turn of a download must not flicker.
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, std::max<LONG>(client.right, 1),
                                          std::max<LONG>(client.bottom, 1));
  const HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  HBRUSH bar = CreateSolidBrush(kBar);
  HBRUSH frame = CreateSolidBrush(kFrame);
  FillRect(dc, &client, white);
  RECT inner = client;
  InflateRect(&inner, -1, -1);
  const LONG width = inner.right - inner.left;
  RECT filled = inner;
  if (gauge.state.busy) {
    // A block a quarter of the bar wide runs from left to right, again and again.
    const LONG block = std::max<LONG>(width / 4, 1);
    // The block enters and leaves gradually. With width 200 it is 50 wide and travels 250: phase 0
    // puts it at -50, out of sight, phase 13 at 2, phase 62 at 198, and phase 63 starts over at
    // -48. The clamps below cut off what lies outside the frame.
    const LONG travel = width + block;
    const LONG at = (gauge.phase * 4) % std::max<LONG>(travel, 1) - block;
    filled.left = inner.left + std::max<LONG>(at, 0);
    filled.right = inner.left + std::min<LONG>(at + block, width);
  } else {
    filled.right = inner.left + MulDiv(width, gauge.percent, 100);
  }
  if (filled.right > filled.left) FillRect(dc, &filled, bar);
  FrameRect(dc, &client, frame);
  wchar_t text[512] = {};
  const int length = GetWindowTextW(window, text, 512);
  if (length > 0) {
    const HGDIOBJ old_font =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    DrawTextW(dc, text, length, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, old_font);
  }
  BitBlt(screen, 0, 0, client.right, client.bottom, dc, 0, 0, SRCCOPY);
  DeleteObject(white);
  DeleteObject(bar);
  DeleteObject(frame);
  // The bitmap must leave the DC before it can be deleted.
  SelectObject(dc, old_bitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
  EndPaint(window, &paint);
}

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_NCCREATE:
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new Gauge));
      break;
    case WM_NCDESTROY:
      delete Of(window);
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
    case WM_SETFONT:
      if (Gauge* gauge = Of(window)) gauge->font = reinterpret_cast<HFONT>(w);
      Refit(window);
      return 0;
    case WM_GETFONT:
      if (const Gauge* gauge = Of(window)) return reinterpret_cast<LRESULT>(gauge->font);
      return 0;
    case WM_SIZE:
      Refit(window);
      return 0;
    case WM_TIMER:
      if (w == kAnimation)
        if (Gauge* gauge = Of(window)) {
          ++gauge->phase;
          InvalidateRect(window, nullptr, FALSE);
        }
      return 0;
    // Says the background is done: Paint covers the whole client area, and erasing first would
    // flicker.
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      if (const Gauge* gauge = Of(window)) {
        Paint(window, *gauge);
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, w, l);
}

}  // namespace

void RegisterGauge() {
  static const bool registered = [] {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = Procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    type.lpszClassName = kGaugeClass;
    return RegisterClassExW(&type) != 0;
  }();
  (void)registered;
}

void ShowGauge(HWND window, const GaugeState& state) {
  Gauge* gauge = Of(window);
  if (!gauge) return;
  const bool was_busy = gauge->state.busy;
  gauge->state = state;
  const std::int64_t maximum = std::max<std::int64_t>(state.maximum, 0);
  // The maximum was raised to 0 above because clamp needs an upper bound not below the lower. The
  // percentage is cut, not rounded: 299 of 300 shows 99%.
  const std::int64_t position = std::clamp<std::int64_t>(state.position, 0, maximum);
  // Nothing to measure shows 0%.
  gauge->percent = maximum > 0 ? static_cast<int>(static_cast<double>(position) * 100.0 /
                                                  static_cast<double>(maximum))
                               : 0;
  // Only a change of busy touches the timer, so repeated busy states do not restart its 40 ms
  // wait.
  if (state.busy && !was_busy) SetTimer(window, kAnimation, 40, nullptr);
  if (!state.busy && was_busy) KillTimer(window, kAnimation);
  Refit(window);
}

int GaugePercent(HWND window) {
  const Gauge* gauge = Of(window);
  return gauge == nullptr || gauge->state.busy ? -1 : gauge->percent;
}

}  // namespace app::win32
