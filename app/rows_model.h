// app/rows_model.h: the list of outdated files as the window shows it, one row per file the
// engine's check listed, in five columns. The engine owns the rows; this model shows what the
// engine published (through the view calls) and turns the user's tick into a request.
#pragma once

#include <QAbstractTableModel>
#include <functional>
#include <string>
#include <vector>

#include "update/update.h"

namespace app {

class RowsModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kFile, kFolder, kSize, kDescription, kStatus, kColumnCount };

  // `ticked` is called when the user (not the engine) changes a row's mark, with the row's
  // target path.
  explicit RowsModel(std::function<void(const std::string& target, bool checked)> ticked,
                     QObject* parent = nullptr);

  // What the engine published.
  void Clear();
  void Add(const update::FileRow& row);
  void SetChecked(int row, bool checked);
  void SetStatus(int row, const std::string& status);
  void SetProblem(int row, const std::string& why);
  // The row comes whole after all: its patch was not used.
  void SetWhole(int row, std::int64_t full_size);
  // Headers and sizes in Russian or English.
  void SetRussian(bool ru);

  const update::FileRow& Row(int row) const { return rows_.at(static_cast<std::size_t>(row)); }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // A tick: the mark changes at once and the engine is asked to take it.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

 private:
  std::function<void(const std::string&, bool)> ticked_;
  std::vector<update::FileRow> rows_;
  bool ru_ = false;
};

}  // namespace app
