#include "native_msg_manager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include "files/atomic_file.h"
#include "settings/settings.h"

const char* const kHostName = "quillmere";

const QRegularExpression& NativeMsgManager::extensionIdExpression() {
  static const QRegularExpression expression(
      "^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$|^[a-z0-9-._]*@[a-z0-9-._]+$",
      QRegularExpression::CaseInsensitiveOption);
  return expression;
}

bool NativeMsgManager::isFirefoxExtensionId(const QString& id) { return extensionIdExpression().match(id).hasMatch(); }

bool NativeMsgManager::isChromiumExtensionId(const QString& id) {
  static const QRegularExpression expression("^[a-p]{32}$");
  return expression.match(id).hasMatch();
}

namespace {
QString configRoot() {
  const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
  return xdg.isEmpty() ? QDir::homePath() + "/.config" : QString::fromLocal8Bit(xdg);
}

QString appConfigManifest(const char* family) {
  return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/" + kHostName + "-" + family +
         ".json";
}

bool writeManifest(const QString& path, const QJsonObject& manifest) {
  const QString directory = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(directory)) {
    qWarning().noquote() << "Cannot create directory:" << directory;
    return false;
  }
  // Written aside and renamed, so a browser never reads half a manifest, and a full disk leaves
  // the old one in place.
  QString reason;
  if (writeFileAtomically(path, QJsonDocument(manifest).toJson(QJsonDocument::Indented), &reason)) return true;
  qWarning().noquote() << "Cannot write the browser host manifest" << path + ":" << reason;
  return false;
}
}  // namespace

QStringList NativeMsgManager::firefoxManifestPaths() {
  return {appConfigManifest("firefox"), QDir::homePath() + "/.mozilla/native-messaging-hosts/" + kHostName + ".json"};
}

QStringList NativeMsgManager::chromiumManifestPaths() {
  const QString file = QString("/NativeMessagingHosts/") + kHostName + ".json";
  return {appConfigManifest("chromium"), configRoot() + "/chromium" + file, configRoot() + "/google-chrome" + file};
}

bool NativeMsgManager::registerBrowserHosts(QSet<QString> clients) {
  const QJsonObject common{
      {"name", kHostName},
      {"description", "Fast and secure translation on your local machine, powered by valtren and Kestrune."},
      {"type", "stdio"},
      {"path", QCoreApplication::applicationFilePath()}};
  const QStringList ids(clients.begin(), clients.end());
  QJsonArray extensions, origins;
  for (const QString& id : ids)
    if (isFirefoxExtensionId(id)) extensions.append(id);
  // Chromium refuses the whole manifest when one origin does not parse (an id with "@" or braces
  // does not), which would lock out every Chromium client; its own ids are all of one form.
  for (const QString& id : ids)
    if (isChromiumExtensionId(id)) origins.append(QString("chrome-extension://%1/").arg(id));
  QJsonObject firefox = common, chromium = common;
  firefox.insert("allowed_extensions", extensions);
  chromium.insert("allowed_origins", origins);

  // The first folder that cannot be made stops everything; a file that cannot be written is
  // reported at the end, after the others have been tried.
  bool written = true;
  for (const auto& [paths, manifest] : {std::make_pair(firefoxManifestPaths(), firefox),
                                        std::make_pair(chromiumManifestPaths(), chromium)}) {
    for (const QString& path : paths) {
      const QString directory = QFileInfo(path).absolutePath();
      if (!QFileInfo(directory).isDir() && !QDir().mkpath(directory)) {
        qWarning().noquote() << "Cannot create directory:" << directory;
        return false;
      }
      written = writeManifest(path, manifest) && written;
    }
  }
  return written;
}

bool NativeMsgManager::registerStoredClients(SettingImpl<QSet<QString>>& clients) {
  return clients.update([](const QSet<QString>& stored) { return stored; },
                        [this](const QSet<QString>& stored) { return registerBrowserHosts(stored); });
}
