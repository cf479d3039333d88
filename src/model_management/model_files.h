#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "model_management/model.h"

// Where a description object came from: an installed model_info.json or a repository list.
enum class ModelOrigin { Local, Remote };

// No description comes near this; a larger model_info.json is refused unread, so that one stray
// file cannot slow or exhaust every start.
constexpr qint64 kMaxModelInfoSize = 1024 * 1024;

QJsonObject readModelInfo(const QString& directory, QString* error = nullptr);
// The parsing step of readModelInfo, for bytes already in memory; `path` names them in messages.
QJsonObject modelInfoFromBytes(const QByteArray& bytes, const QString& path, QString* error = nullptr);

std::optional<Model> parseModelInfo(const QJsonObject& object, ModelOrigin origin, QString* error = nullptr);

// The models of one repository list document; every element that fails to parse adds one
// message to `failures` (when given). `elementCount` receives the size of the "models" array.
QList<Model> parseModelList(const QJsonObject& document, const QString& repositoryUrl,
                            QStringList* failures = nullptr, int* elementCount = nullptr);

// `refusal` (when given) receives why a record that is there was not read: one that is not a
// regular file is refused as damaged. A missing or unparsable record only fails.
bool readModelMeta(ModelMeta& model, const QString& directory, QString* refusal = nullptr);
bool writeModelMeta(const ModelMeta& meta, const QString& directory);
