#include "app/gauge.h"

#include <QEvent>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <algorithm>
#include <climits>

namespace app {

Gauge::Gauge(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  setTextVisible(true);
  setAlignment(Qt::AlignCenter);
  setFormat(QStringLiteral("%p%"));
  setStyleSheet(
      QStringLiteral("QProgressBar { border: 1px solid #a0a0a0; background: white; }"
                     "QProgressBar::chunk { background-color: rgb(190, 216, 243); }"));
}

void Gauge::Show(const GaugeState& state) {
  text_ = QString::fromStdString(state.text);
  short_text_ = QString::fromStdString(state.short_text);
  if (state.busy) {
    setRange(0, 0);
    setFormat(QString());
    return;
  }
  // QProgressBar counts in int: larger totals are scaled down, which keeps the percentage.
  const std::int64_t maximum = std::max<std::int64_t>(state.maximum, 0);
  const std::int64_t position = std::clamp<std::int64_t>(state.position, 0, maximum);
  const std::int64_t scale = maximum / INT_MAX + 1;
  // A range of 0..0 would turn the bar into a busy indicator: nothing to measure shows 0%.
  setRange(0, std::max(1, static_cast<int>(maximum / scale)));
  setValue(static_cast<int>(position / scale));
  FitText();
}

void Gauge::resizeEvent(QResizeEvent* event) {
  QProgressBar::resizeEvent(event);
  FitText();
}

void Gauge::showEvent(QShowEvent* event) {
  QProgressBar::showEvent(event);
  FitText();
}

void Gauge::changeEvent(QEvent* event) {
  QProgressBar::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) FitText();
}

void Gauge::FitText() {
  if (minimum() == 0 && maximum() == 0) return;  // busy: no text at all
  for (const QString& text : {text_, short_text_}) {
    if (text.isEmpty()) continue;
    setFormat(QStringLiteral("%p%  ·  ") + text);
    // Hidden, the bar has no width of its own yet: it chooses again when it shows.
    if (!isVisible() || TextFits()) return;
  }
  setFormat(QStringLiteral("%p%"));
}

bool Gauge::TextFits() const {
  QStyleOptionProgressBar option;
  initStyleOption(&option);
  // Inside the frame (in a style sheet the label's own rectangle is only as wide as its text),
  // with a space to spare at each end so that the text never touches the frame.
  const QRect room = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
  const QFontMetrics metrics = fontMetrics();
  return metrics.horizontalAdvance(text()) + 2 * metrics.horizontalAdvance(QLatin1Char(' ')) <=
         room.width();
}

}  // namespace app
