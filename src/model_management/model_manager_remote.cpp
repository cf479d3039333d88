/*
 * Fetches the model lists of the configured repositories and merges them with the installed models
 * into the rows a view shows. fetchRemoteModels sends one request per repository; a good reply
 * goes through parseRepositoryModels into remoteModels, from which updateAvailableModels rebuilds
 * newModels and updatedModels. This happens reply by reply, so models show up before the slowest
 * repository has answered.
 */
#include <QJsonDocument>
#include <QNetworkReply>
#include <algorithm>
#include <memory>

#include "model_management/model_files.h"
#include "model_management/model_manager.h"
#include "model_management/network.h"
#include "settings/settings.h"

void ModelManager::fetchRemoteModels(QVariant extradata) {
  // A call during a running round sends no requests; it gets its answer, with its own extradata,
  // when that round ends.
  if (fetching) {
    waitingFetches.append(extradata);
    return;
  }
  const QSettingsMap repositories = settings->newrepos.value();
  if (repositories.isEmpty()) {
    // Nothing to fetch, but the caller (a browser request, say) still waits for its answer.
    emit fetchedRemoteModels(extradata);
    return;
  }
  // Shared by the round's handlers and set to the full count before the first request. With three
  // repositories it goes 3, 2, 1, 0, failed replies included, and only the handler that reaches 0
  // ends the round.
  auto outstanding = std::make_shared<int>(repositories.size());
  for (const QString& url : repositories.keys()) {
    fetching = true;
    emit fetchingRemoteModels();
    QNetworkReply* reply = network->get(QNetworkRequest(QUrl(url, QUrl::TolerantMode)));
    connect(reply, &QNetworkReply::finished, this, [this, reply, url, outstanding, extradata] {
      if (reply->error() != QNetworkReply::NoError) {
        emit error("Error fetching remote repository: " + url + "\nError code: " + Network::errorText(reply) +
                   "\nPlease double check that the address is reachable.");
      } else {
        parseRepositoryModels(QJsonDocument::fromJson(reply->readAll()).object(), url);
      }
      reply->deleteLater();
      if (--*outstanding > 0) return;
      // Cleared before the signals, so that a slot calling fetchRemoteModels again starts a new
      // round instead of queuing on one that is over.
      fetching = false;
      emit fetchedRemoteModels(extradata);
      const QList<QVariant> waiting = std::exchange(waitingFetches, {});
      for (const QVariant& other : waiting) emit fetchedRemoteModels(other);
    });
  }
}

void ModelManager::parseRepositoryModels(const QJsonObject& document, const QString& repositoryUrl) {
  QStringList failures;
  int elements = 0;
  for (const Model& model : parseModelList(document, repositoryUrl, &failures, &elements)) {
    // remoteModels keeps its entries from earlier replies, so without this check a second fetch
    // would list each model twice.
    const bool known = std::any_of(remoteModels.begin(), remoteModels.end(),
                                   [&](const Model& entry) { return entry == model; });
    if (!known) remoteModels.append(model);
  }
  for (const QString& failure : failures) qDebug().noquote() << failure;
  if (elements == 0)
    emit error(tr("No models found in the repository at %1. Please double check that the repository address is "
                  "correct.")
                   .arg(repositoryUrl));
  std::stable_sort(remoteModels.begin(), remoteModels.end());
  updateAvailableModels();
}

void ModelManager::updateAvailableModels() {
  if (!newModels.isEmpty()) {
    // Rows are the local models followed by the new ones: with 3 local and 2 new, rows 3 to 4 go.
    // An empty list would give a last row before the first, which Qt does not allow, hence the
    // check.
    beginRemoveRows(QModelIndex(), localModels.size(), localModels.size() + newModels.size() - 1);
    newModels.clear();
    endRemoveRows();
  }
  updatedModels.clear();
  QList<Model> fresh;
  for (const Model& remote : remoteModels) {
    auto installed = std::find_if(localModels.begin(), localModels.end(),
                                  [&](const Model& local) { return local.isSameModel(remote); });
    if (installed == localModels.end()) {
      fresh.append(remote);
      continue;
    }
    installed->remoteAPI = remote.remoteAPI;
    installed->remoteversion = remote.remoteversion;
    const int row = int(installed - localModels.begin());
    emit dataChanged(index(row, 0), index(row, 5), {});
    // The list takes the repository's entry, not the installed one.
    if (installed->outdated()) updatedModels.append(remote);
  }
  if (!fresh.isEmpty()) {
    beginInsertRows(QModelIndex(), localModels.size(), localModels.size() + fresh.size() - 1);
    newModels = fresh;
    endInsertRows();
  }
  emit localModelsChanged();
}

std::optional<Quillmere::Repository> ModelManager::repositoryByUrl(const Model& model) const {
  // Read afresh on each call, so a repository removed from the settings since the fetch gives
  // nullopt.
  const QSettingsMap repositories = settings->newrepos.value();
  auto it = repositories.find(model.repositoryUrl);
  if (it == repositories.end()) return std::nullopt;
  return *it;
}
