// app/rows_model.h: the list of outdated files as the window shows it, one row per file the
// last check listed, in five columns. The presenter derives the rows; this model shows them and
// turns the user's tick into a request.
#pragma once

#include <QAbstractTableModel>
#include <functional>
#include <string>
#include <vector>

#include "app/window_presenter.h"

namespace app {

class RowsModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kFile, kFolder, kSize, kDescription, kStatus, kColumnCount };

  // `ticked` is called when the user (not the presenter) changes a row's mark.
  explicit RowsModel(std::function<void(update::RowId row, bool checked)> ticked,
                     QObject* parent = nullptr);

  // The rows the presenter derived: the same rows in the same order are updated in place (a
  // selection and the scroll position stay), others replace them.
  void SetRows(const std::vector<WindowRow>& rows);
  // Headers and sizes in Russian or English.
  void SetRussian(bool ru);

  const WindowRow& Row(int row) const { return rows_.at(static_cast<std::size_t>(row)); }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // A tick: the mark changes at once and the engine is asked to take it.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

 private:
  std::function<void(update::RowId, bool)> ticked_;
  std::vector<WindowRow> rows_;
  bool ru_ = false;
};

}  // namespace app
