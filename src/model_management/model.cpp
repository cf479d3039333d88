/*
 * Fills a model's fields by JSON key and derives its identity, update state and ordering from
 * them. The set() overloads are chosen by the type of the value, so a known key passed with
 * another type lands in unknownKey() and changes no field. The id is computed from shortName and
 * repositoryUrl on each call, so changing either one gives the model another identity.
 */
#include "model_management/model.h"

#include <QRegularExpression>

namespace {
void unknownKey(const QString& key) {
  qDebug() << "Model::set() was called with an unknown key type for key" << key;
}
}  // namespace

void Model::set(const QString& key, const QString& value) {
  if (key == "shortName") shortName = value;
  else if (key == "modelName") modelName = value;
  else if (key == "url") url = value;
  else if (key == "repository") repository = value;
  else if (key == "src") src = value;
  else if (key == "trg") trg = value;
  else if (key == "trgTag") trgTag = value;
  else if (key == "type") type = value;
  else if (key == "checksum") {
    // Only a whole SHA-256 digest is kept: dropping stray characters would turn a damaged hash
    // into a different one, and an empty checksum makes the download refuse the model.
    static const QRegularExpression digest("^[0-9A-Fa-f]{64}$");
    // Whitespace around the digest is tolerated; its 64 hex digits become 32 raw bytes.
    const QString trimmed = value.trimmed();
    if (digest.match(trimmed).hasMatch()) {
      checksum = QByteArray::fromHex(trimmed.toLatin1());
    } else {
      checksum.clear();
      if (!value.isEmpty()) qDebug() << "Model" << shortName << "has a malformed checksum:" << value;
    }
  } else unknownKey(key);
}

void Model::set(const QString& key, int value) {
  if (key == "localversion") localversion = value;
  else if (key == "localAPI") localAPI = value;
  else if (key == "remoteversion") remoteversion = value;
  else if (key == "remoteAPI") remoteAPI = value;
  else unknownKey(key);
}

void Model::set(const QString& key, const QJsonObject& value) {
  if (key == "srcTags") srcTags = value.toVariantMap();
  else unknownKey(key);
}

quint32 repositoryHash(const QString& text) {
  quint32 h = 0;
  // Unsigned arithmetic wraps instead of overflowing; "ab" gives 31 * 97 + 98 = 3105.
  for (QChar c : text) h = 31 * h + c.unicode();
  return h;
}

QString Model::id() const { return shortName + QString::number(repositoryHash(repositoryUrl)); }

bool Model::outdated() const {
  // -1 means that no local version was read, so there is nothing to compare. Otherwise either
  // number alone suffices: local version 2 with API 1 is outdated against remote version 2 with
  // API 2.
  if (localversion == -1 || localAPI == -1) return false;
  return localversion < remoteversion || localAPI < remoteAPI;
}

bool operator==(const Model& a, const Model& b) {
  return a.id() == b.id() && (a.path.isEmpty() || a.path == b.path) && (a.url.isEmpty() || a.url == b.url);
}

// Models of one name from different repositories are equivalent here although operator== tells
// them apart.
bool operator<(const Model& a, const Model& b) { return a.shortName < b.shortName; }

QDebug operator<<(QDebug debug, const Model& m) {
  QDebugStateSaver saver(debug);
  debug << "modelName:" << m.modelName << "\nshortName:" << m.shortName << "\nurl:" << m.url
        << "\nReported repo:" << m.repository << "\npath:" << m.path << "\nsrc:" << m.src
        << "\ntrg:" << m.trg << "\ntype:" << m.type << "\nlocalversion" << m.localversion
        << "\nlocalAPI" << m.localAPI << "\nremoteversion:" << m.remoteversion << "\nremoteAPI"
        << m.remoteAPI << "\nID" << m.id() << "\nRepository URL" << m.repositoryUrl
        << "\nDownload URL" << m.modelUrl << "\nInstalled ON" << m.installedOn;
  return debug;
}
