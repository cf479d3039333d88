#include "model_management/model_manager.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTextStream>
#include <algorithm>
#include <cstdio>

#include "files/remove_tree.h"
#include "model_management/install_lock.h"
#include "model_management/model_files.h"
#include "model_management/network.h"
#include "settings/settings.h"
#include "settings/settings_file.h"

namespace {
QString canonicalDirectory(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

// When the copy was installed: the time its modelMeta.json records, else when that file was
// written (installs write it), else when its description was.
QDateTime installTime(const Model& model) {
  if (model.installedOn.isValid()) return model.installedOn;
  const QFileInfo meta(model.path + "/modelMeta.json");
  if (meta.exists()) return meta.lastModified();
  return QFileInfo(model.path + "/model_info.json").lastModified();
}

// Of two copies of one model in one folder, the one to use: the higher version, else the later
// install. A kill between moving a new copy in and removing the old one leaves both behind.
bool newerCopy(const Model& a, const Model& b) {
  if (a.localversion != b.localversion) return a.localversion > b.localversion;
  if (a.localAPI != b.localAPI) return a.localAPI > b.localAPI;
  return installTime(a) > installTime(b);
}
}  // namespace

ModelManager::ModelManager(QObject* parent, Settings* settings_, Network* network_)
    : QAbstractTableModel(parent), network(network_ ? network_ : new Network(this)), settings(settings_) {
  dataDir = QFileInfo(settingsFilePath()).absoluteDir();
  if (!dataDir.exists()) {
    const QFileInfo there(dataDir.absolutePath());
    if (there.exists()) {
      QTextStream(stderr) << "We want to store data at a directory at: " << dataDir.absolutePath()
                          << " but a file with the same name exists." << Qt::endl;
    } else {
      dataDir.mkpath(".");
    }
  }
  {
    // Only while no other process installs into the same folder: its staging is in use.
    const InstallLock lock(dataDir.absolutePath());
    if (lock.held()) removeStaleStaging();
  }
  connect(&settings->newrepos, &Setting::valueChanged, this, [this] {
    remoteModels.clear();
    updateAvailableModels();
  });
  scanDirectory(dataDir.absolutePath());
  scanDirectory(QDir::currentPath());
}

void ModelManager::scanDirectory(const QString& path) {
  QList<Model> found;
  readModelFolder(path, found, archives, true);
  for (const Model& model : found) insertLocalModel(model);
  updateAvailableModels();
}

void ModelManager::readModelFolder(const QString& path, QList<Model>& found, QStringList& archivesFound, bool report) {
  // "." and ".." are not models: treating the data directory itself as one would let its
  // removal take every model with it.
  QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  auto problemMet = [&](const QString& problem) {
    if (!report || scanProblems.contains(problem)) return;
    scanProblems.append(problem);
    emit this->error(problem);
  };
  while (it.hasNext()) {
    it.next();
    const QFileInfo entry = it.fileInfo();
    if (entry.isDir()) {
      if (entry.fileName().startsWith("extracting-")) continue;
      const QString entryPath = path + "/" + entry.fileName();
      // A folder without a description is no model; one with a description that cannot be used
      // is a model the user would miss without a word.
      if (!QFileInfo::exists(entryPath + "/model_info.json")) continue;
      QString error;
      const QJsonObject info = readModelInfo(entryPath, &error);
      std::optional<Model> model;
      if (info.isEmpty()) {
        if (error.isEmpty()) error = tr("it holds no description object");
      } else {
        model = parseModelInfo(info, ModelOrigin::Local, &error);
      }
      if (!model) {
        problemMet(tr("Invalid json file: %1/model_info.json: %2").arg(entryPath, error));
        continue;
      }
      model->path = entryPath;
      QString refusal;
      if (!readModelMeta(*model, entryPath, &refusal) && !refusal.isEmpty()) {
        problemMet(tr("Invalid json file: %1/modelMeta.json: %2").arg(entryPath, refusal));
        continue;
      }
      // Two copies in one folder: the newer is used, whatever order the folder lists them in.
      bool listed = false;
      for (Model& other : found) {
        if (!other.isSameModel(*model) || QFileInfo(other.path).path() != QFileInfo(entryPath).path()) continue;
        listed = true;
        if (newerCopy(*model, other)) other = *model;
      }
      if (!listed) found.append(*model);
    } else if (entry.fileName().section('.', 1) == "tar.gz") {
      archivesFound.append(entry.fileName());
    }
  }
}

void ModelManager::rescanLocalModels(bool reportProblems) {
  // As at start-up: a copy in the working directory still stands in for one in the data directory.
  QList<Model> onDisk;
  QStringList archivesFound;
  readModelFolder(dataDir.absolutePath(), onDisk, archivesFound, reportProblems);
  QList<Model> working;
  readModelFolder(QDir::currentPath(), working, archivesFound, reportProblems);
  for (const Model& model : working) {
    auto same = std::find_if(onDisk.begin(), onDisk.end(), [&](const Model& m) { return m.isSameModel(model); });
    if (same != onDisk.end())
      *same = model;
    else
      onDisk.append(model);
  }
  archives = archivesFound;

  bool changed = false;
  for (int row = localModels.size(); row-- > 0;) {
    const Model& listed = localModels[row];
    const bool kept = std::any_of(onDisk.begin(), onDisk.end(),
                                  [&](const Model& m) { return m.path == listed.path && m.isSameModel(listed); });
    if (!kept) {
      removeRow(row);
      changed = true;
    }
  }
  for (const Model& model : onDisk) {
    if (getInstalledModelByPath(model.path)) continue;
    insertLocalModel(model);
    changed = true;
  }
  if (changed) updateAvailableModels();
}

bool ModelManager::insertLocalModel(const Model& model) {
  for (int row = 0; row < localModels.size(); ++row) {
    if (localModels[row].isSameModel(model)) {
      localModels[row] = model;
      emit dataChanged(index(row, 0), index(row, 5), {});
      return false;
    }
  }
  int position = 0;
  for (int row = 0; row < localModels.size(); ++row)
    if (localModels[row].shortName < model.shortName) position = row + 1;
  beginInsertRows(QModelIndex(), position, position);
  localModels.insert(position, model);
  endInsertRows();
  return true;
}

bool ModelManager::isManagedModel(const Model& model) const {
  if (model.path.isEmpty()) return false;
  // Canonical paths with a separator after the data directory: a sibling such as "<data>-old"
  // shares the text prefix but is not inside, and links cannot lead out of it.
  const QString root = canonicalDirectory(dataDir.absolutePath());
  const QString target = canonicalDirectory(model.path);
  if (root.isEmpty() || target.isEmpty() || !QFileInfo(target).isDir()) return false;
  return target.startsWith(root + "/") && target.size() > root.size() + 1;
}

bool ModelManager::deleteInstalledModel(const Model& model) {
  if (!isManagedModel(model)) return false;
  if (!removeModelFolder(model.path)) return false;
  // Hidden copies of the same model would be listed at the next start as if the removal had
  // not happened.
  // The model's own folder is among them when it could not go (a mount point): it is not tried,
  // nor reported, twice.
  const QString own = canonicalDirectory(model.path);
  for (const QString& copy : managedCopiesOnDisk(model.id()))
    if (canonicalDirectory(copy) != own) removeModelFolder(copy);
  for (int row = 0; row < localModels.size(); ++row) {
    if (localModels[row] == model) {
      removeRow(row);
      updateAvailableModels();
      return true;
    }
  }
  return false;
}

void ModelManager::removeRow(int row) {
  beginRemoveRows(QModelIndex(), row, row);
  localModels.removeAt(row);
  endRemoveRows();
}

bool ModelManager::removeModelFolder(const QString& path) {
  const QString real = canonicalDirectory(path);
  // Its files, the description too, lie in the folder mounted there, outside the data directory.
  if (isMountPoint(real)) {
    emit error(tr("Could not completely remove the model directory %1").arg(path));
    return true;
  }
  QString doomed = real;
  QString aside;
  do {
    aside =
        dataDir.absolutePath() + "/extracting-removed-" + QString::number(QRandomGenerator::global()->generate64(), 36);
  } while (QFileInfo::exists(aside));
  if (QDir().rename(real, aside)) doomed = aside;
  if (!QFile::remove(doomed + "/model_info.json")) {
    if (doomed != real) QDir().rename(doomed, real);  // left as it was
    emit error(tr("Could not delete %1/model_info.json").arg(path));
    return false;
  }
  if (!removeTree(doomed)) emit error(tr("Could not completely remove the model directory %1").arg(path));
  return true;
}

QStringList ModelManager::managedCopiesOnDisk(const QString& id) const {
  QStringList copies;
  const QString root = dataDir.absolutePath();
  for (const QFileInfo& entry : QDir(root).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
    if (entry.fileName().startsWith("extracting-")) continue;
    Model copy;
    copy.path = root + "/" + entry.fileName();
    if (!isManagedModel(copy)) continue;
    const std::optional<Model> model = parseModelInfo(readModelInfo(copy.path), ModelOrigin::Local);
    if (!model) continue;
    copy.shortName = model->shortName;
    readModelMeta(copy, copy.path);
    if (copy.id() == id) copies.append(copy.path);
  }
  return copies;
}

void ModelManager::removeStaleStaging() {
  for (const QFileInfo& entry :
       QDir(dataDir.absolutePath()).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
    if (entry.fileName().startsWith("extracting-") && !entry.isSymLink()) removeTree(entry.absoluteFilePath());
}

QList<Model> ModelManager::installedModelsNamed(const QString& name) const {
  QList<Model> named;
  for (const Model& model : localModels)
    if (model.shortName == name || model.id() == name) named.append(model);
  return named;
}

QString ModelManager::invocationName(const Model& model) const {
  for (const Model& other : localModels)
    if (other.shortName == model.shortName && !other.isSameModel(model)) return model.id();
  return model.shortName;
}

std::optional<Model> ModelManager::getModel(const QString& id) const {
  for (const QList<Model>* list : {&localModels, &remoteModels})
    for (const Model& model : *list)
      if (model.id() == id) return model;
  return std::nullopt;
}

std::optional<Model> ModelManager::getUpdatedModel(const QString& id) const {
  for (const Model& model : updatedModels)
    if (model.id() == id) return model;
  return std::nullopt;
}

std::optional<Model> ModelManager::getInstalledModelByPath(const QString& path) const {
  for (const Model& model : localModels)
    if (model.path == path) return model;
  return std::nullopt;
}

std::optional<Model> ModelManager::findDirectModel(const QString& source, const QString& target) const {
  for (const QList<Model>* list : {&localModels, &remoteModels}) {
    const Model* found = nullptr;
    for (const Model& model : *list) {
      if (!model.srcTags.contains(source) || model.trgTag != target) continue;
      if (!found || (found->type != "tiny" && model.type == "tiny")) found = &model;
    }
    if (found) return *found;
  }
  return std::nullopt;
}

std::optional<QPair<Model, Model>> ModelManager::findPivotPair(const QString& source, const QString& target,
                                                               const QString& pivot) const {
  std::optional<Model> first = findDirectModel(source, pivot);
  if (!first) return std::nullopt;
  std::optional<Model> second = findDirectModel(pivot, target);
  if (!second) return std::nullopt;
  return qMakePair(*first, *second);
}

int ModelManager::rowCount(const QModelIndex&) const { return localModels.size() + newModels.size(); }

int ModelManager::columnCount(const QModelIndex&) const { return 6; }

const Model* ModelManager::modelAtRow(int row) const {
  if (row < 0) return nullptr;
  if (row < localModels.size()) return &localModels[row];
  row -= localModels.size();
  return row < newModels.size() ? &newModels[row] : nullptr;
}

QVariant ModelManager::data(const QModelIndex& index, int role) const {
  const Model* model = modelAtRow(index.row());
  if (!model) return {};
  switch (role) {
    case Qt::DisplayRole:
      switch (index.column()) {
        case Source: return model->src;
        case Target: return model->trg;
        case Type: return model->type;
        case Repo: {
          const std::optional<Quillmere::Repository> repository = repositoryByUrl(*model);
          return repository ? repository->name : model->repository;
        }
        case LocalVer: return model->path.isEmpty() ? QVariant() : QVariant(model->localversion);
        case RemoteVer: return model->url.isEmpty() ? QVariant() : QVariant(model->remoteversion);
        default: return {};
      }
    case Qt::TextAlignmentRole:
      if (index.column() == LocalVer || index.column() == RemoteVer) return int(Qt::AlignCenter);
      return {};
    case Qt::UserRole: return QVariant::fromValue(*model);
    default: return {};
  }
}

QVariant ModelManager::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    //: Source language for the translation model.
    case Source: return tr("Source");
    //: Target language for the translation model.
    case Target: return tr("Target");
    //: The model type, affects speed.
    case Type: return tr("Type");
    //: repository from which the translation model originated.
    case Repo: return tr("Repository");
    //: Version of the locally installed model.
    case LocalVer: return tr("Version");
    //: Version of the model that is available for download.
    case RemoteVer: return tr("Available");
    default: return {};
  }
}
