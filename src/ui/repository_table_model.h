#pragma once

#include <QAbstractTableModel>
#include <QModelIndexList>
#include <QVariant>

#include "settings/repository.h"

// A working copy of the repository list as a two-column table, sorted by URL. It refuses
// duplicate URLs and the removal of built-in repositories, reporting both on `warning`.
class RepositoryTableModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum Column { Name = 0, URL = 1 };
  Q_ENUM(Column)

  RepositoryTableModel(QObject* parent, const QSettingsMap& repositories);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  void replaceAll(const QSettingsMap& repositories);
  QVariant repositories() const { return QVariant::fromValue(repositories_); }
  const QSettingsMap& map() const { return repositories_; }
  void addRepository(const QString& name, const QString& url);
  bool isRemovable(const QModelIndex& index) const;
  void removeSelected(const QModelIndexList& indexes);

signals:
  void warning(QString warn);

private:
  QSettingsMap repositories_;
};
