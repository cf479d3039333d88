/*
 * Compares repositories field by field and streams them as three strings, read back in the order
 * they were written.
 */
#include "settings/repository.h"

#include <QVariant>

namespace Quillmere {

bool operator==(const Repository& a, const Repository& b) {
  return a.name == b.name && a.url == b.url && a.builtin == b.builtin;
}

bool operator!=(const Repository& a, const Repository& b) { return !(a == b); }

QDataStream& operator<<(QDataStream& out, const Repository& repository) {
  out << repository.name << repository.url << QString(repository.builtin ? "true" : "false");
  return out;
}

QDataStream& operator>>(QDataStream& in, Repository& repository) {
  QString builtin;
  in >> repository.name >> repository.url >> builtin;
  // Empty text, "0" and "false" in upper or lower case give false, other text true.
  repository.builtin = QVariant(builtin).toBool();
  return in;
}

}  // namespace Quillmere
