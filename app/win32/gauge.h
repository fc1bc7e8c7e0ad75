// app/win32/gauge.h: the window's gauges on Windows: a bar with its percentage and, where the
// bar is wide enough, the sizes, rate and time left beside it (the longest text that fits
// whole); an animated bar for work without a measure. The system's progress bar draws no text,
// so the gauge draws itself.
#pragma once

#include <windows.h>

#include "app/window_presenter.h"

namespace app::win32 {

inline constexpr wchar_t kGaugeClass[] = L"AutoupdaterGauge";

// Registers the gauge's window class for this process (once; later calls do nothing).
void RegisterGauge();
// What the gauge shows from now on. Its window text is what it draws ("" while busy), which
// screen readers and tests read.
void ShowGauge(HWND gauge, const GaugeState& state);
// The whole percentage shown, or -1 while the gauge is busy.
int GaugePercent(HWND gauge);

}  // namespace app::win32
