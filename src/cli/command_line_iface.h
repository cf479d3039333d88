#pragma once

#include <QCommandLineParser>
#include <QEventLoop>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTextStream>
#include <memory>
#include <optional>

#include "engine_front/translation_backend.h"
#include "model_management/model.h"
#include "output_file.h"

class AppCore;
class InputLines;
class Network;
class Settings;
class ModelManager;

// One command-line action per process: model listings, download and removal, translation of a
// file or standard input, and the browser clients allowed to start the host. `run` returns the
// exit status; outputError ends the process with status 22.
class CommandLineIface : public QObject {
  Q_OBJECT
public:
  // Over the process's core; the first form makes a core of its own.
  explicit CommandLineIface(std::shared_ptr<TranslationBackend> backend = makeTranslationBackend());
  explicit CommandLineIface(AppCore& core);
  ~CommandLineIface() override;

  int run(QCommandLineParser& parser);

  // The one-line bar of a running download, without a line end.
  static QByteArray progressLine(qint64 received, qint64 total);

public slots:
  void outputError(QString error);
  void printRemoteModels();

private:
  CommandLineIface(std::unique_ptr<AppCore> own, AppCore* shared, std::shared_ptr<TranslationBackend> backend);
  void listInstalled();
  int listRemote();
  void downloadModel(const QString& shortName);
  int removeModel(const QString& shortName);
  // The one installed model the name stands for; none, with `ambiguity` naming the candidates
  // when several do.
  std::optional<Model> installedModel(const QString& name, QString* ambiguity) const;
  int translate(QCommandLineParser& parser);
  // Status 5, with where the input stops being whole in its encoding; an unfinished output is
  // discarded.
  int refuseInput(const QCommandLineParser& parser, const InputLines& lines);
  int changeClients(const QStringList& ids, bool add);
  int listClients();
  int updateManifests();
  // Fetches the repository lists; false, with `error` set, when there is nothing to fetch from.
  bool fetchRemote(QStringList* errors);
  void sandboxHint(QCommandLineParser& parser);
  int act(QCommandLineParser& parser);
  // Writes to standard output; the first failure is kept and ends the run with status 4.
  void print(const QString& text);

  QEventLoop eventLoop_;
  std::unique_ptr<AppCore> ownCore_;
  Network* network_;
  Settings* settings_;
  ModelManager* models_;
  std::shared_ptr<TranslationBackend> backend_;
  QFile input_;                         // the -i file, or standard input
  std::unique_ptr<OutputFile> output_;  // discarded unless the whole translation was written
  QString stdoutError_;
};
