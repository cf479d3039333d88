/*
 * Turns JSON descriptions into Model values, and reads and writes the application's own record
 * beside an installed model. A description passes two steps: readModelInfo gets a JSON object from
 * a file of limited size, then parseModelInfo makes a model of it or refuses it. parseModelList
 * applies the second step to each element of a repository list, and a bad element does not stop
 * the others. Failure shows as an empty object, nullopt or false, with the reason in a string the
 * caller may leave out.
 */
#include "model_management/model_files.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include "files/regular_file.h"

namespace {
// Free functions have no tr() of their own; the context named here decides where their
// translations are looked up.
QString tr(const char* text) { return QCoreApplication::translate("ModelManager", text); }

void setError(QString* error, const QString& text) {
  if (error) *error = text;
}

QString notRegular(const QString& path) { return tr("File %1 is not a regular file").arg(path); }
}  // namespace

// An empty object comes back for a parse error, but also for valid JSON such as {} or []. Only the
// parse error sets `error`, so a caller must be ready for an empty result without a reason.
QJsonObject modelInfoFromBytes(const QByteArray& bytes, const QString& path, QString* error) {
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
  if (document.isNull()) {
    setError(error, tr("%1 in file %2").arg(parseError.errorString(), path));
    return {};
  }
  return document.object();
}

QJsonObject readModelInfo(const QString& directory, QString* error) {
  const QString path = directory + "/model_info.json";
  QFile file;
  switch (openRegularFile(file, path, QIODevice::ReadOnly | QIODevice::Text)) {
    case RegularFile::Opened: break;
    case RegularFile::Missing: setError(error, tr("File %1 does not exist").arg(path)); return {};
    case RegularFile::NotRegular: setError(error, notRegular(path)); return {};
    case RegularFile::Failed: setError(error, tr("File %1 cannot be opened for reading").arg(path)); return {};
  }
  const auto tooLarge = [&] {
    setError(error, tr("File %1 is larger than %2 bytes").arg(path).arg(kMaxModelInfoSize));
    return QJsonObject();
  };
  if (file.size() > kMaxModelInfoSize) return tooLarge();
  // The size is only what it was a moment ago: a file growing since, or a pipe that reports
  // none, is bounded by reading one byte past the limit at most.
  const QByteArray bytes = file.read(kMaxModelInfoSize + 1);
  if (bytes.size() > kMaxModelInfoSize) return tooLarge();
  return modelInfoFromBytes(bytes, path, error);
}

std::optional<Model> parseModelInfo(const QJsonObject& object, ModelOrigin origin, QString* error) {
  Model model;
  QStringList missing;
  for (const char* key : {"shortName", "modelName", "src", "trg", "trgTag", "type", "url", "repository", "checksum"}) {
    // A value that is not a string becomes an empty one here; the check for missing keys below
    // then catches it for the required keys.
    if (object.contains(key)) model.set(key, object.value(key).toString());
  }
  const QString prefix = origin == ModelOrigin::Local ? "local" : "remote";
  // The origin picks the field: "version" goes to localversion or remoteversion. An absent key
  // leaves -1, which Model::outdated() relies on for the local side.
  for (const char* key : {"version", "API"}) {
    // toInt gives 0 for strings and for numbers with a fraction.
    if (object.contains(key)) model.set(prefix + key, object.value(key).toInt());
  }
  if (object.contains("srcTags")) model.set("srcTags", object.value("srcTags").toObject());

  // Names of three or more parts supply tags the description lacks: "en-de-tiny" gives the source
  // tag "en", mapped to src, and the target tag "de". "en-de" has only two parts and supplies
  // none.
  const QStringList parts = model.shortName.split('-');
  if (parts.size() > 2) {
    if (model.srcTags.isEmpty()) model.srcTags.insert(parts[0], model.src);
    if (model.trgTag.isEmpty()) model.trgTag = parts[1];
  }

  if (object.value("shortName").toString().isEmpty()) missing << "shortName";
  if (origin == ModelOrigin::Remote && object.value("url").toString().isEmpty()) missing << "url";
  if (!missing.isEmpty()) {
    setError(error, tr("Model info is missing keys: %1").arg(missing.join(' ')));
    return std::nullopt;
  }
  // Such a name cannot be typed after -m, -d or -r, and the listings would write it to the
  // terminal as it stands.
  for (const QChar c : model.shortName) {
    if (c.category() == QChar::Other_Control) {
      // Padded to four digits: a tab is reported as U+0009.
      setError(error, tr("The short name contains the control character U+%1")
                          .arg(QString::number(c.unicode(), 16).toUpper().rightJustified(4, '0')));
      return std::nullopt;
    }
  }
  return model;
}

QList<Model> parseModelList(const QJsonObject& document, const QString& repositoryUrl, QStringList* failures,
                            int* elementCount) {
  const QJsonArray elements = document.value("models").toArray();
  if (elementCount) *elementCount = elements.size();
  QList<Model> models;
  int number = 0;
  for (const QJsonValue& element : elements) {
    ++number;
    QString error;
    std::optional<Model> model = parseModelInfo(element.toObject(), ModelOrigin::Remote, &error);
    if (!model) {
      // Both texts go into one arg() call, so a "%3" inside the URL is not taken for a
      // placeholder.
      if (failures) *failures << QString("Error while parsing model %1 of %2: %3").arg(number).arg(repositoryUrl, error);
      continue;
    }
    // Needed before the model is compared or looked up, since its id includes the hash of this
    // URL.
    model->repositoryUrl = repositoryUrl;
    models.append(*model);
  }
  return models;
}

// Leaves `path` to the caller, and changes nothing in `model` when it fails.
bool readModelMeta(ModelMeta& model, const QString& directory, QString* refusal) {
  const QString path = directory + "/modelMeta.json";
  QFile file;
  const RegularFile opened = openRegularFile(file, path, QIODevice::ReadOnly | QIODevice::Text);
  if (opened == RegularFile::NotRegular) {
    setError(refusal, notRegular(path));
    return false;
  }
  if (opened != RegularFile::Opened) {
    qDebug() << "Could not parse model meta file" << path << ": file cannot be opened for reading.\n"
             << "The model is either in the current working directory or downloaded before metadata was "
                "added to Quillmere.";
    return false;
  }
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
  if (document.isNull()) {
    qDebug() << "Could not parse model meta file" << path << ":" << parseError.errorString();
    return false;
  }
  const QJsonObject object = document.object();
  // Absent keys still count as success: they give empty strings and an invalid date, for which
  // installTime() in model_manager.cpp falls back on file times.
  model.modelUrl = object.value("modelUrl").toString();
  model.repositoryUrl = object.value("repositoryUrl").toString();
  model.installedOn = QDateTime::fromString(object.value("installedOn").toString(), Qt::ISODate);
  return true;
}

bool writeModelMeta(const ModelMeta& meta, const QString& directory) {
  const QString path = directory + "/modelMeta.json";
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
    qDebug() << "Could not write model meta file" << path << ": file cannot be opened for writing";
    return false;
  }
  QJsonObject object;
  object.insert("installedOn", meta.installedOn.isNull() ? QString() : meta.installedOn.toString(Qt::ISODate));
  object.insert("modelUrl", meta.modelUrl);
  object.insert("repositoryUrl", meta.repositoryUrl);
  const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
  // write() may only fill a buffer; flush() brings out a failure to pass the data on while it can
  // still be returned.
  return file.write(bytes) == bytes.size() && file.flush();
}
