#pragma once

#include <QDataStream>
#include <QMap>
#include <QMetaType>
#include <QString>

namespace Quillmere {

// A model repository: a URL serving one JSON model list.
struct Repository {
  QString name;
  QString url;
  bool builtin = false;
};

bool operator==(const Repository& a, const Repository& b);
bool operator!=(const Repository& a, const Repository& b);

// Stored settings depend on this form: name, url, then builtin as the text "true"/"false".
QDataStream& operator<<(QDataStream& out, const Repository& repository);
QDataStream& operator>>(QDataStream& in, Repository& repository);

}  // namespace Quillmere

// Repositories keyed by their list URL.
using QSettingsMap = QMap<QString, Quillmere::Repository>;

Q_DECLARE_METATYPE(Quillmere::Repository)
Q_DECLARE_METATYPE(QSettingsMap)
