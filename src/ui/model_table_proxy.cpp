/*
 * Answers background and foreground queries from the Model that the source keeps under the user
 * role and passes other roles on, so colours are computed on demand and a new base needs nothing
 * but a change notice.
 */
#include "model_table_proxy.h"

#include "model_management/model.h"

namespace {
// Hue of the tint, mean saturation and value of both, alpha of the base.
QColor tint(const QColor& base, const QColor& towards) {
  const QColor b = base.toHsv();
  const QColor t = towards.toHsv();
  // A white base (saturation 0, value 255) mixed with pure green gives hue 120, saturation 127 and
  // value 255, a pale green.
  return QColor::fromHsv(t.hsvHue(), (b.hsvSaturation() + t.hsvSaturation()) / 2, (b.value() + t.value()) / 2,
                         b.alpha());
}
}  // namespace

void ModelTableProxy::setTableBase(const QColor& base) {
  if (base == tableBase_) return;
  tableBase_ = base;
  // An empty table has no corner indexes to announce.
  if (rowCount() > 0)
    emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), {Qt::BackgroundRole, Qt::ForegroundRole});
}

QVariant ModelTableProxy::data(const QModelIndex& index, int role) const {
  if (role != Qt::BackgroundRole && role != Qt::ForegroundRole) return QSortFilterProxyModel::data(index, role);
  const QVariant record = QSortFilterProxyModel::data(index, Qt::UserRole);
  if (!record.canConvert<Model>()) return {};
  const Model model = record.value<Model>();
  if (role == Qt::BackgroundRole)
    return model.path.isEmpty() ? QVariant() : QVariant(tint(tableBase_, QColor(0, 255, 0)));
  return model.outdated() ? QVariant(tint(tableBase_, QColor(255, 0, 0))) : QVariant();
}
