// The window's drop-down of versions (app/version_list.h).
#include "app/version_list.h"

#include <QFontMetrics>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace app {

// Paints the closed combo box with its current text shortened to fit, and offers the full text as
// a tooltip only while it is cut. Text changes and resizes both recompute the tooltip, since
// either can alter the fit.
VersionList::VersionList(QWidget* parent) : QComboBox(parent) {
  connect(this, &QComboBox::currentTextChanged, this, [this] { UpdateToolTip(); });
}

QString VersionList::ShownText() const {
  QStyleOptionComboBox option;
  initStyleOption(&option);
  // Measured by the current style, so the width excludes the drop-down arrow.
  const QRect field =
      style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  return fontMetrics().elidedText(option.currentText, Qt::ElideRight, field.width());
}

void VersionList::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  painter.setPen(palette().color(QPalette::Text));
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  // Replaced after initStyleOption, which fills in the full text.
  option.currentText = ShownText();
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void VersionList::resizeEvent(QResizeEvent* event) {
  QComboBox::resizeEvent(event);
  UpdateToolTip();
}

void VersionList::UpdateToolTip() {
  // An empty string removes the tooltip once the text fits whole.
  setToolTip(ShownText() == currentText() ? QString() : currentText());
}

}  // namespace app
