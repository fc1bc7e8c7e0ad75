#include "app/rows_model.h"

#include <QTextDocument>

#include "app/texts.h"

namespace app {

RowsModel::RowsModel(std::function<void(const std::string&, bool)> ticked, QObject* parent)
    : QAbstractTableModel(parent), ticked_(std::move(ticked)) {}

void RowsModel::Clear() {
  beginResetModel();
  rows_.clear();
  endResetModel();
}

void RowsModel::Add(const update::FileRow& row) {
  const int at = static_cast<int>(rows_.size());
  beginInsertRows({}, at, at);
  rows_.push_back(row);
  endInsertRows();
}

void RowsModel::SetChecked(int row, bool checked) {
  if (row < 0 || row >= rowCount()) return;
  rows_[static_cast<std::size_t>(row)].checked = checked;
  emit dataChanged(index(row, kFile), index(row, kFile), {Qt::CheckStateRole});
}

void RowsModel::SetStatus(int row, const std::string& status) {
  if (row < 0 || row >= rowCount()) return;
  rows_[static_cast<std::size_t>(row)].status = status;
  emit dataChanged(index(row, kStatus), index(row, kStatus), {Qt::DisplayRole});
}

void RowsModel::SetProblem(int row, const std::string& why) {
  if (row < 0 || row >= rowCount()) return;
  rows_[static_cast<std::size_t>(row)].problem = why;
  emit dataChanged(index(row, kStatus), index(row, kStatus), {Qt::ToolTipRole});
}

void RowsModel::SetWhole(int row, std::int64_t full_size) {
  if (row < 0 || row >= rowCount()) return;
  update::FileRow& changed = rows_[static_cast<std::size_t>(row)];
  changed.patch = false;
  changed.full_size = full_size;
  changed.size = static_cast<std::int32_t>(static_cast<std::uint32_t>(full_size));
  emit dataChanged(index(row, kSize), index(row, kSize));
}

void RowsModel::SetRussian(bool ru) {
  ru_ = ru;
  emit headerDataChanged(Qt::Horizontal, 0, kColumnCount - 1);
  if (!rows_.empty()) emit dataChanged(index(0, kSize), index(rowCount() - 1, kSize));
}

int RowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int RowsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant RowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const update::FileRow& row = rows_[static_cast<std::size_t>(index.row())];
  const auto text = [](const std::string& s) { return QString::fromStdString(s); };
  if (role == Qt::CheckStateRole && index.column() == kFile)
    return row.checked ? Qt::Checked : Qt::Unchecked;
  // Tooltips take anything that looks like markup for markup; these texts come from the
  // manifest and the mirror and are shown as written.
  const auto plain = [](const std::string& s) {
    return s.empty() ? QString()
                     : Qt::convertFromPlainText(QString::fromStdString(s), Qt::WhiteSpaceNoWrap);
  };
  if (role == Qt::ToolTipRole) {
    if (index.column() == kFile) return plain(row.target);
    if (index.column() == kDescription) return plain(row.description);
    if (index.column() == kSize && row.patch)
      return QString::fromUtf8(Text(AppTextId::kPatchSize, ru_));
    // "Error" alone leaves the user guessing; the reason is a hover away.
    if (index.column() == kStatus && !row.problem.empty()) return plain(row.problem);
    return {};
  }
  if (role == Qt::TextAlignmentRole && index.column() == kSize)
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case kFile:
      return text(row.caption);
    case kFolder:
      return text(row.folder);
    case kSize:
      // A patch is marked, so that a small size next to a large program does not puzzle.
      return text(update::HumanSize(row.full_size, ru_) + (row.patch ? " \u0394" : ""));
    case kDescription:
      return text(row.description);
    case kStatus:
      return text(row.status);
    default:
      return {};
  }
}

QVariant RowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case kFile:
      return QString::fromUtf8(update::Text(update::TextId::kColumnName, ru_));
    case kFolder:
      return QString::fromUtf8(Text(AppTextId::kColumnFolder, ru_));
    case kSize:
      return QString::fromUtf8(Text(AppTextId::kColumnSize, ru_));
    case kDescription:
      return QString::fromUtf8(update::Text(update::TextId::kColumnDescription, ru_));
    case kStatus:
      return QString::fromUtf8(Text(AppTextId::kColumnStatus, ru_));
    default:
      return {};
  }
}

Qt::ItemFlags RowsModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() == kFile) flags |= Qt::ItemIsUserCheckable;
  return flags;
}

bool RowsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != kFile || role != Qt::CheckStateRole) return false;
  const bool checked = value.toInt() == Qt::Checked;
  update::FileRow& row = rows_[static_cast<std::size_t>(index.row())];
  if (row.checked == checked) return true;
  row.checked = checked;
  emit dataChanged(index, index, {Qt::CheckStateRole});
  if (ticked_) ticked_(row.target, checked);
  return true;
}

}  // namespace app
