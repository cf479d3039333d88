/*
 * Shows a map keyed by URL as table rows: a row number is the entry's position in key order, so
 * each lookup steps an iterator from the start. Edits of the map sit between the begin and end
 * calls of the Qt model, which keeps attached views in step. A refused entry is reported by signal
 * and left as it was.
 */
#include "repository_table_model.h"

#include <QSet>
#include <algorithm>

RepositoryTableModel::RepositoryTableModel(QObject* parent, const QSettingsMap& repositories)
    : QAbstractTableModel(parent) {
  replaceAll(repositories);
}

int RepositoryTableModel::rowCount(const QModelIndex&) const { return repositories_.size(); }

int RepositoryTableModel::columnCount(const QModelIndex&) const { return 2; }

QVariant RepositoryTableModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= repositories_.size()) return {};
  const Quillmere::Repository& repository = *std::next(repositories_.cbegin(), index.row());
  if (index.column() == Name) return repository.name;
  if (index.column() == URL) return repository.url;
  return {};
}

QVariant RepositoryTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
  if (section == Name) return tr("Name");
  if (section == URL) return tr("Repository");
  return {};
}

void RepositoryTableModel::replaceAll(const QSettingsMap& repositories) {
  // A reset, since the new map may share no row with the old one; views drop their selection and
  // persistent indexes.
  beginResetModel();
  repositories_ = repositories;
  endResetModel();
}

void RepositoryTableModel::addRepository(const QString& name, const QString& url) {
  if (repositories_.contains(url)) {
    emit warning(tr("This repository is already in the list."));
    return;
  }
  // The row number must be announced before the insert, so it is worked out from the key order:
  // with keys a and c present, b has c as its lower bound and becomes row 1.
  const auto at = repositories_.lowerBound(url);
  const int row = static_cast<int>(std::distance(repositories_.begin(), at));
  beginInsertRows(QModelIndex(), row, row);
  repositories_.insert(url, Quillmere::Repository{name, url, false});
  endInsertRows();
}

bool RepositoryTableModel::isRemovable(const QModelIndex& index) const {
  if (!index.isValid() || index.row() >= repositories_.size()) return false;
  return !std::next(repositories_.cbegin(), index.row())->builtin;
}

void RepositoryTableModel::removeSelected(const QModelIndexList& indexes) {
  // A selection can hold one index for each cell, so a row marked in both columns is collected
  // once by its URL.
  QSet<QString> doomed;
  for (const QModelIndex& index : indexes) {
    if (!index.isValid() || index.row() >= repositories_.size()) continue;
    const Quillmere::Repository& repository = *std::next(repositories_.cbegin(), index.row());
    if (repository.builtin) emit warning(tr("Unable to remove the builtin repository."));
    else doomed.insert(repository.url);
  }
  // From the last row up, so that the rows still to go keep their numbers.
  for (int row = repositories_.size() - 1; row >= 0; --row) {
    const auto it = std::next(repositories_.begin(), row);
    if (!doomed.contains(it.key())) continue;
    beginRemoveRows(QModelIndex(), row, row);
    repositories_.erase(it);
    endRemoveRows();
  }
}
