#pragma once

#include <QColor>
#include <QSortFilterProxyModel>

// The model table as the settings dialog shows it: filtered, sorted, and with installed rows
// tinted green and outdated ones written in red, both from the palette's base so that they read
// on light and dark themes alike. The colours live here because the model manager is shared
// with the command line, which has no display.
class ModelTableProxy : public QSortFilterProxyModel {
  Q_OBJECT
public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

  void setTableBase(const QColor& base);
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
  QColor tableBase_{Qt::white};
};
