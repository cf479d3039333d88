#pragma once

#include <QAbstractTableModel>
#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QVariant>
#include <optional>

#include "model_management/model.h"
#include "settings/repository.h"

class Network;
class Settings;

// The inventory of translation models: installed ones found on disk and those the repositories
// offer, as a six-column table for the settings dialog. Lives on the thread that made it.
class ModelManager : public QAbstractTableModel {
  Q_OBJECT
public:
  enum Column { Source = 0, Target = 1, Type = 2, Repo = 3, LocalVer = 4, RemoteVer = 5, Installed = 6 };
  Q_ENUM(Column)

  // What one package may unpack to: entries (files and folders) and bytes, sparse files at
  // their full size. Far above any real model, far below what fills a disk by surprise.
  static constexpr qint64 maxPackageEntries = 10000;
  static constexpr qint64 maxPackageBytes = qint64(4) << 30;

  // Repository lists are fetched through `network`, which the owner shares for its downloads;
  // without one the manager makes its own.
  ModelManager(QObject* parent, Settings* settings, Network* network = nullptr);

  void scanDirectory(const QString& path);
  // Reads the model folders again, for models that another process removed or installed: rows
  // of models gone are removed (announced as removals), new ones inserted, and
  // localModelsChanged is emitted only when the list changed. Folders that cannot be used are
  // reported once each when `reportProblems` is set; a folder still being copied in is one of them.
  void rescanLocalModels(bool reportProblems);
  bool insertLocalModel(const Model& model);
  bool isManagedModel(const Model& model) const;
  bool deleteInstalledModel(const Model& model);

  // Folders the scans met whose model_info.json could not be used, each with the folder and
  // the reason. Kept, because the scans of the constructor run before anyone listens to `error`.
  const QStringList& getScanProblems() const { return scanProblems; }

  // The installed models a user's name stands for: those whose short name or id it is. More than
  // one means the name is ambiguous and must not be acted on.
  QList<Model> installedModelsNamed(const QString& name) const;
  // The name to give for an installed model: its short name while no other installed model
  // shares it, else its id, which is unique among the installed models.
  QString invocationName(const Model& model) const;

  std::optional<Model> getModel(const QString& id) const;
  std::optional<Model> getUpdatedModel(const QString& id) const;
  std::optional<Model> getInstalledModelByPath(const QString& path) const;
  std::optional<Model> findDirectModel(const QString& source, const QString& target) const;
  std::optional<QPair<Model, Model>> findPivotPair(const QString& source, const QString& target,
                                                   const QString& pivot) const;
  std::optional<Quillmere::Repository> repositoryByUrl(const Model& model) const;

  void parseRepositoryModels(const QJsonObject& document, const QString& repositoryUrl);
  void updateAvailableModels();

  // An empty `name` takes the file's own name. Failures are reported on `error`.
  std::optional<Model> installPackage(QFile* file, const ModelMeta& meta, QString name = QString());
  bool validateModelInfo(const QString& directory);

  const QList<Model>& getInstalledModels() const { return localModels; }
  const QList<Model>& getRemoteModels() const { return remoteModels; }
  const QList<Model>& getNewModels() const { return newModels; }
  const QList<Model>& getUpdatedModels() const { return updatedModels; }
  const QStringList& getArchives() const { return archives; }
  bool isFetching() const { return fetching; }
  const QDir& getDataDir() const { return dataDir; }
  Network* getNetwork() const { return network; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

public slots:
  // Every call is answered by one fetchedRemoteModels with its extradata; a call made while a
  // fetch runs is answered when that fetch ends.
  void fetchRemoteModels(QVariant extradata = QVariant());

signals:
  void fetchingRemoteModels();
  void fetchedRemoteModels(QVariant extradata = QVariant());
  void localModelsChanged();
  void error(QString message);

private:
  // The models of one folder (the newer of two copies of one model) and its packages.
  void readModelFolder(const QString& path, QList<Model>& found, QStringList& archivesFound, bool report);
  bool extractArchive(QIODevice* file, const QString& destination, QStringList& extracted);
  bool extractTarGz(QIODevice* file, const QString& destination, QStringList& names);
  void reportExtraction(const QString& call, const QString& message);
  bool refuseEntry(const QString& refusal, const QString& over);
  const Model* modelAtRow(int row) const;
  bool checkArchive(QIODevice* file, const QString& destination);
  // Model folders directly in the data directory holding the model `id`: the listed one and any
  // hidden behind it, such as the older copy of an install killed before it removed that.
  QStringList managedCopiesOnDisk(const QString& id) const;
  // Renames the folder aside first, so that a kill midway leaves a staging folder, which the
  // next start removes, and never half a model.
  bool removeModelFolder(const QString& path);
  void removeRow(int row);
  // Staging folders of installs that were killed; only called while holding the install lock.
  void removeStaleStaging();
  // The free path of the folder a package installs into, with a suffix when the name is taken.
  QString freeModelFolder(const QString& packageName) const;
  // False, reported on `error`, when the folder's name is longer than the file system takes.
  bool folderNameFits(const QString& folder, const QString& packageName, long longestName);

  QDir dataDir;
  QStringList archives;
  QStringList scanProblems;
  QList<Model> localModels;
  QList<Model> remoteModels;
  QList<Model> newModels;
  QList<Model> updatedModels;
  Network* network;
  Settings* settings;
  bool fetching = false;
  QList<QVariant> waitingFetches;  // extradata of calls made during a running fetch
};

// The longest common prefix of the paths, cut back to its last "/".
QString commonPathPrefix(const QStringList& paths);
// A directory name from a package file name: no separators, no leading dots, never empty.
QString packageDirectoryName(const QString& fileName);
// A name of thousands of bytes cut in the middle, at whole characters, for a message a person reads.
QString shortenedName(const QString& name);
