/*
 * Keeps a copy of the presenter's rows and serves it to a view cell by cell. SetRows brings rows
 * in and tells the view what changed; the view then pulls texts, marks and tooltips through data.
 * A user's tick goes the other way: setData changes the copy, then calls the callback. SetRows
 * never calls it, so a mark set by the presenter does not come back as a request.
 */
#include "app/rows_model.h"

#include <QTextDocument>

#include <algorithm>

#include "app/texts.h"
#include "update/wording.h"

namespace app {

RowsModel::RowsModel(std::function<void(update::RowId, bool)> ticked, QObject* parent)
    : QAbstractTableModel(parent), ticked_(std::move(ticked)) {}

void RowsModel::SetRows(const std::vector<WindowRow>& rows) {
  // The sizes are compared first because std::equal reads as many elements of rows_ as rows has.
  const bool same = rows.size() == rows_.size() &&
                    std::equal(rows.begin(), rows.end(), rows_.begin(),
                               [](const WindowRow& a, const WindowRow& b) { return a.id == b.id; });
  if (!same) {
    beginResetModel();
    rows_ = rows;
    endResetModel();
    return;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const WindowRow& now = rows[i];
    WindowRow& was = rows_[i];
    // A field that can change while the id stays the same must be in this comparison, or its
    // change is not shown.
    if (now.ticked == was.ticked && now.status == was.status && now.problem == was.problem &&
        now.bytes == was.bytes && now.patch == was.patch)
      continue;
    was = now;
    const int at = static_cast<int>(i);
    // The whole row is announced, without a role list, since one change can touch the mark, the
    // texts and the tooltips.
    emit dataChanged(index(at, kFile), index(at, kStatus));
  }
}

void RowsModel::SetRussian(bool ru) {
  ru_ = ru;
  emit headerDataChanged(Qt::Horizontal, 0, kColumnCount - 1);
  // Sizes are the only cell texts built here from ru_. With no rows the last index would be row
  // -1, hence the test.
  if (!rows_.empty()) emit dataChanged(index(0, kSize), index(rowCount() - 1, kSize));
}

int RowsModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children; without this test a tree view would find the whole list again under
  // each row.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int RowsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant RowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const WindowRow& row = rows_[static_cast<std::size_t>(index.row())];
  const auto text = [](const std::string& s) { return QString::fromStdString(s); };
  if (role == Qt::CheckStateRole && index.column() == kFile)
    return row.ticked ? Qt::Checked : Qt::Unchecked;
  // Tooltips take anything that looks like markup for markup; these texts come from the
  // manifest and the mirror and are shown as written.
  const auto plain = [](const std::string& s) {
    // An empty text must stay an empty string: converted, it would become an empty paragraph, no
    // longer empty.
    return s.empty() ? QString()
                     : Qt::convertFromPlainText(QString::fromStdString(s), Qt::WhiteSpaceNoWrap);
  };
  if (role == Qt::ToolTipRole) {
    // Folder "bin" and name "a.exe" give "bin/a.exe"; without a folder there is no leading slash.
    if (index.column() == kFile)
      return plain(row.folder.empty() ? row.name : row.folder + "/" + row.name);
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
      return text(row.name);
    case kFolder:
      return text(row.folder);
    case kSize:
      // A patch is marked, so that a small size next to a large program does not puzzle.
      return text(update::HumanSize(row.bytes, ru_) + (row.patch ? " \u0394" : ""));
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
  // Must name the same column as the check-state branches of data and setData.
  if (index.column() == kFile) flags |= Qt::ItemIsUserCheckable;
  return flags;
}

bool RowsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != kFile || role != Qt::CheckStateRole) return false;
  // Anything but Qt::Checked, a partial mark included, counts as unticked.
  const bool checked = value.toInt() == Qt::Checked;
  WindowRow& row = rows_[static_cast<std::size_t>(index.row())];
  // An unchanged mark is accepted without a signal or a second request.
  if (row.ticked == checked) return true;
  // If a later SetRows still carries the old mark, its comparison sees the difference and puts the
  // mark back.
  row.ticked = checked;
  emit dataChanged(index, index, {Qt::CheckStateRole});
  if (ticked_) ticked_(row.id, checked);
  return true;
}

}  // namespace app
