#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

// What the application itself records about an installed model (modelMeta.json).
struct ModelMeta {
  QString path;           // absolute directory; empty for a model only offered remotely
  QString modelUrl;       // where the package came from
  QString repositoryUrl;  // list that offered it
  QDateTime installedOn;
};

// One translation model, installed or offered by a repository.
struct Model : ModelMeta {
  QString repository;
  QString shortName;
  QString modelName;
  QString url;
  QString src;
  QString trg;
  QVariantMap srcTags;
  QString trgTag;
  QString type;
  QByteArray checksum;  // raw SHA-256 digest; empty when the description gave no valid one
  int localversion = -1;
  int localAPI = -1;
  int remoteversion = -1;
  int remoteAPI = -1;

  void set(const QString& key, const QString& value);
  void set(const QString& key, int value);
  void set(const QString& key, const QJsonObject& value);

  // shortName followed by the 31-multiplier hash of repositoryUrl: one model per repository.
  QString id() const;
  bool isSameModel(const Model& other) const { return id() == other.id(); }
  bool outdated() const;
};

// Used by list searches: same id, and this side's path and url either empty or equal.
// Only the left operand's emptiness counts, so the relation is not symmetric.
bool operator==(const Model& a, const Model& b);
bool operator<(const Model& a, const Model& b);  // by shortName

QDebug operator<<(QDebug debug, const Model& model);

// The hash behind Model::id: h = 31 h + u over the UTF-16 units, modulo 2^32.
quint32 repositoryHash(const QString& text);

Q_DECLARE_METATYPE(ModelMeta)
Q_DECLARE_METATYPE(Model)
