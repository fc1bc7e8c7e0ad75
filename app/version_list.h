// app/version_list.h: VersionList, the window's drop-down of the versions the manifest offers.
#pragma once

#include <QComboBox>
#include <QString>

namespace app {

// A drop-down whose chosen name, when the box is narrower than it (the window at its
// smallest, a long Russian placeholder), ends in an ellipsis instead of being cut mid-letter,
// and whose tooltip then gives it whole. The list that drops down shows every name whole.
class VersionList final : public QComboBox {
 public:
  explicit VersionList(QWidget* parent);

  // What the box shows of the chosen name at its present width.
  QString ShownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void UpdateToolTip();
};

}  // namespace app
