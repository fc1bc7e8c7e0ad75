// app/gauge.h: Gauge, one of the window's two progress bars.
#pragma once

#include <QProgressBar>
#include <QString>

#include "app/window_presenter.h"

namespace app {

// A bar that shows a GaugeState: its percentage always, and beside it the presenter's text
// where that fits whole, else the short text, else nothing. A text cut at both ends (the
// window at its smallest, a large font) would say neither the sizes nor the time left, so the
// choice is made again whenever the state, the width or the font changes, and when it shows.
class Gauge final : public QProgressBar {
 public:
  explicit Gauge(QWidget* parent);

  // Shows `state`: an indeterminate bar while it is busy, else its position out of its maximum
  // (any int64 range) with its texts.
  void Show(const GaugeState& state);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Picks the longest of the texts that fits the bar.
  void FitText();
  bool TextFits() const;

  QString text_, short_text_;
};

}  // namespace app
