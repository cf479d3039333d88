#pragma once

#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

template <typename T> class SettingImpl;

// Writes the browser host manifests that let browsers start this executable, from the allowed
// client ids. Every call writes everything again.
class NativeMsgManager : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;

  // False when a manifest folder could not be made or a manifest could not be written.
  bool registerBrowserHosts(QSet<QString> clients);
  // The same from the set `clients` holds, under the settings lock as a change of it writes
  // them, so that they are never an older set than another process's change.
  bool registerStoredClients(SettingImpl<QSet<QString>>& clients);

  // The Firefox form of extension id: a braced GUID or name@domain.
  static const QRegularExpression& extensionIdExpression();
  // The Chromium form: 32 letters from a to p.
  static bool isChromiumExtensionId(const QString& id);
  static bool isFirefoxExtensionId(const QString& id);

  // Where the manifests go: the application's own two, then the ones browsers on Linux read.
  static QStringList firefoxManifestPaths();
  static QStringList chromiumManifestPaths();
};

extern const char* const kHostName;
