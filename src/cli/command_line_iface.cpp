#include "command_line_iface.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QNetworkReply>
#include <QSet>
#include <QUrl>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "app_core.h"
#include "download_origin.h"
#include "input_lines.h"
#include "model_management/model_manager.h"
#include "model_management/network.h"
#include "native_msg_manager.h"
#include "settings/settings.h"
#include "startup.h"

namespace {
// The actions in the order they are tried: the first one given runs.
const char* const kActions[] = {
    "l", "a", "d", "r", "m", "allow-client", "remove-client", "list-clients", "update-manifests"};

QString spelled(const QString& option) { return (option.size() == 1 ? "-" : "--") + option; }

// What the client options given would leave undone, as a message; empty when they run. Only
// the first action given runs, so a client option after another action, and its ids, would be
// dropped.
QString ignoredClientOptions(const QCommandLineParser& parser) {
  QString first;
  QStringList ignored;
  for (const char* action : kActions) {
    if (!parser.isSet(action)) continue;
    const QString name(action);
    if (first.isEmpty())
      first = name;
    else if (name == "allow-client" || name == "remove-client")
      ignored << spelled(name);
  }
  if (ignored.isEmpty()) return {};
  const QStringList ids = parser.positionalArguments();
  if (first != "allow-client" && first != "remove-client") ignored += ids;
  QString message = "Only one action runs per call: " + spelled(first) + " would run, and " + ignored.join(' ') +
                    " would be ignored. Give each action a call of its own.";
  if (first == "m" && !ids.isEmpty()) message += " " + translateFileHint(ids.front(), parser.value("m"));
  return message;
}
}  // namespace

CommandLineIface::CommandLineIface(std::shared_ptr<TranslationBackend> backend)
    : CommandLineIface(std::make_unique<AppCore>(), nullptr, std::move(backend)) {}

CommandLineIface::CommandLineIface(AppCore& core) : CommandLineIface(nullptr, &core, core.translation()) {}

CommandLineIface::CommandLineIface(std::unique_ptr<AppCore> own, AppCore* shared,
                                   std::shared_ptr<TranslationBackend> backend)
    : eventLoop_(this),
      ownCore_(std::move(own)),
      network_(&(shared ? *shared : *ownCore_).network()),
      settings_(&(shared ? *shared : *ownCore_).settings()),
      models_(&(shared ? *shared : *ownCore_).models()),
      backend_(std::move(backend)) {
  connect(network_, &Network::error, this, [this](QString message) { outputError(message); });
}

CommandLineIface::~CommandLineIface() = default;

void CommandLineIface::outputError(QString error) {
  qCritical().noquote() << error;
  output_.reset();  // an unfinished output never replaces the file
  // Ends without the static destructors: the network's, the libraries' and the translation's
  // threads may still be running, and would read objects already destroyed.
  std::fflush(nullptr);
  std::_Exit(22);
}

void CommandLineIface::print(const QString& text) {
  if (!stdoutError_.isEmpty()) return;
  const QByteArray bytes = text.toUtf8();
  if (!writeAllTo(1, bytes.constData(), bytes.size()))
    stdoutError_ = "Couldn't write to standard output: " + QString::fromLocal8Bit(std::strerror(errno));
}

int CommandLineIface::run(QCommandLineParser& parser) {
  const int status = act(parser);
  // A listing that never reached its reader is no success.
  if (stdoutError_.isEmpty()) return status;
  qCritical().noquote() << stdoutError_;
  return status == 0 ? 4 : status;
}

int CommandLineIface::act(QCommandLineParser& parser) {
  // Nothing given is ignored: client ids are the only arguments besides options, and a client
  // option that another action comes before would be dropped with its ids (a file meant for -i
  // among them, and standard input read in its place).
  const QStringList arguments = parser.positionalArguments();
  const bool clientOption = parser.isSet("allow-client") || parser.isSet("remove-client");
  if (!arguments.isEmpty() && !clientOption) {
    qCritical().noquote() << strayArgumentMessage(arguments.front(), parser.value("m"));
    return 1;
  }
  if (clientOption) {
    const QString ignored = ignoredClientOptions(parser);
    if (!ignored.isEmpty()) {
      qCritical().noquote() << ignored;
      return 1;
    }
  }
  if (parser.isSet("l")) {
    listInstalled();
    return 0;
  }
  if (parser.isSet("a")) return listRemote();
  if (parser.isSet("d")) {
    downloadModel(parser.value("d"));
    return 0;
  }
  if (parser.isSet("r")) return removeModel(parser.value("r"));
  if (parser.isSet("m")) return translate(parser);
  if (parser.isSet("allow-client")) return changeClients(parser.positionalArguments(), true);
  if (parser.isSet("remove-client")) return changeClients(parser.positionalArguments(), false);
  if (parser.isSet("list-clients")) return listClients();
  if (parser.isSet("update-manifests")) return updateManifests();
  qCritical().noquote()
      << "We are in command line mode, but there's nothing for us to do. Some control flow mistake maybe?";
  return 2;
}

void CommandLineIface::listInstalled() {
  QString out;
  for (const Model& m : models_->getInstalledModels())
    out += m.src + "-" + m.trg + " type: " + m.type + " version: " + QString::number(m.localversion) +
           "; To invoke do -m " + models_->invocationName(m) + "\n";
  print(out);
  // A model whose description is damaged would otherwise just be missing from the list.
  QTextStream err(stderr);
  for (const QString& problem : models_->getScanProblems()) err << problem << "\n";
}

std::optional<Model> CommandLineIface::installedModel(const QString& name, QString* ambiguity) const {
  const QList<Model> named = models_->installedModelsNamed(name);
  if (named.size() == 1) return named.front();
  if (named.size() > 1) {
    *ambiguity = "Several installed models are called '" + name + "'; name one of them:\n";
    for (const Model& m : named) *ambiguity += "  " + m.id() + " (" + m.path + ")\n";
  }
  return std::nullopt;
}

bool CommandLineIface::fetchRemote(QStringList* errors) {
  if (settings_->newrepos.value().isEmpty()) {
    errors->append("No model repository is configured; add one in the settings.");
    return false;
  }
  auto collect = connect(models_, &ModelManager::error, this, [errors](QString message) { errors->append(message); });
  auto done = connect(models_, &ModelManager::fetchedRemoteModels, &eventLoop_, [this] { eventLoop_.exit(0); });
  models_->fetchRemoteModels(QVariant());
  if (models_->isFetching()) eventLoop_.exec();
  disconnect(collect);
  disconnect(done);
  return true;
}

int CommandLineIface::listRemote() {
  QStringList errors;
  if (fetchRemote(&errors)) printRemoteModels();
  // Fetch failures would otherwise look like a repository with nothing new.
  if (errors.isEmpty()) return 0;
  qCritical().noquote() << errors.join('\n');
  return 22;
}

void CommandLineIface::printRemoteModels() {
  QString text;
  QTextStream out(&text);
  for (const Model& m : models_->getNewModels())
    out << m.src << "-" << m.trg << " type: " << m.type << " version: " << m.remoteversion << "; To download do -d "
        << m.shortName << "\n";
  for (const Model& m : models_->getUpdatedModels()) {
    int local = -1;
    for (const Model& installed : models_->getInstalledModels())
      if (installed.isSameModel(m)) local = installed.localversion;
    out << m.src << "-" << m.trg << " type: " << m.type << " version: " << m.remoteversion << " localVersion: " << local
        << "; To download do -d " << m.shortName << "\n";
  }
  out.flush();
  print(text);
  eventLoop_.exit(0);
}

QByteArray CommandLineIface::progressLine(qint64 received, qint64 total) {
  if (total <= 0) return QByteArray("\r") + QByteArray::number(received) + " bytes";  // size not reported
  const double r = std::min(1.0, std::max(0.0, double(received) / double(total)));
  const int percent = int(r * 100);
  const int filled = int(r * 60);
  char line[80];
  std::snprintf(line, sizeof line, "\r%3d%% [%.*s%*s]", percent, filled,
                "############################################################", 60 - filled, "");
  return line;
}

void CommandLineIface::downloadModel(const QString& shortName) {
  QStringList errors;
  fetchRemote(&errors);
  QString message = "Unable to find '" + shortName + "' in the list of available models. Available models:\n";
  const Model* chosen = nullptr;
  for (const Model& m : models_->getRemoteModels()) {
    message += m.src + "-" + m.trg + " type: " + m.type + "; To download do -d " + m.shortName + "\n";
    if (m.shortName == shortName) {
      chosen = &m;
      break;
    }
  }
  if (!chosen) outputError(errors.isEmpty() ? message : message + errors.join('\n'));
  const Model model = *chosen;
  print("Downloading " + model.src + "-" + model.trg + " type " + model.type + "...\n");
  connect(network_, &Network::progressBar, this,
          [this](qint64 received, qint64 total) { print(QString::fromLatin1(progressLine(received, total))); });
  connect(network_, &Network::downloadComplete, this, [this, shortName, model](QFile* file, QString filename) {
    QString failure;
    auto collect = connect(models_, &ModelManager::error, this, [&failure](QString m) { failure = m; });
    const std::optional<Model> installed = models_->installPackage(file, downloadOrigin(model), filename);
    disconnect(collect);
    // Success is announced only once the model is really there.
    if (!installed)
      outputError("\n" + (failure.isEmpty() ? QString("The downloaded model could not be installed.") : failure));
    print("\nModel downloaded successfully! You can now invoke it with -m " + models_->invocationName(*installed) +
          "\n");
    eventLoop_.exit(0);
  });
  if (!network_->fetchToFile(QUrl(model.url, QUrl::TolerantMode), model.checksum, QVariant()))
    outputError("Could not connect to the internet and download: " + model.url);
  eventLoop_.exec();
}

int CommandLineIface::removeModel(const QString& shortName) {
  // Exactly one model, or none: a name two models share removes neither.
  QString ambiguity;
  const std::optional<Model> m = installedModel(shortName, &ambiguity);
  if (!ambiguity.isEmpty()) {
    qCritical().noquote() << ambiguity;
    return 6;
  }
  if (!m) {
    QString failure = "Unable to find '" + shortName + "' in the list of available models. Available models:\n";
    for (const Model& other : models_->getInstalledModels())
      failure += other.src + "-" + other.trg + " type " + other.type + "; To remove do -r " +
                 models_->invocationName(other) + "\n";
    qCritical().noquote() << failure;
    return 6;
  }
  QStringList problems;
  auto collect = connect(models_, &ModelManager::error, this, [&problems](QString m) { problems << m; });
  const bool removed = models_->deleteInstalledModel(*m);
  disconnect(collect);
  if (!removed) {
    qCritical().noquote() << "Unable to remove model" << shortName
                          << "from the local machine. Perhaps it is not managed by Quillmere?";
    return 7;
  }
  // Gone from the list, but not all of it from the disk.
  if (!problems.isEmpty()) {
    qCritical().noquote() << problems.join('\n');
    return 6;
  }
  print("Model " + m->src + "-" + m->trg + " type " + m->type + " successfully removed.\n");
  return 0;
}

void CommandLineIface::sandboxHint(QCommandLineParser& parser) {
  if (!qEnvironmentVariableIsSet("APP_SANDBOX_CONTAINER_ID")) return;
  QString command = "Quillmere";
  if (parser.isSet("m")) command += " -m " + parser.value("m");
  if (parser.isSet("i")) command += " < \"" + parser.value("i") + "\"";
  if (parser.isSet("o")) command += " > \"" + parser.value("o") + "\"";
  qCritical().noquote().nospace() << "Hint: "
                                  << "Files might not be accessible by Quillmere because it is running inside "
                                     "Apple's sandbox. "
                                  << "Try piping the file into Quillmere:\n"
                                  << "\n  " << command << "\n";
}

int CommandLineIface::translate(QCommandLineParser& parser) {
  if (parser.isSet("i")) {
    input_.setFileName(parser.value("i"));
    if (!input_.open(QIODevice::ReadOnly)) {
      sandboxHint(parser);
      qCritical().noquote() << "Couldn't open input file:" + input_.fileName() + ": " + input_.errorString();
      return 3;
    }
  } else {
    input_.open(stdin, QIODevice::ReadOnly);
  }
  const QString name = parser.isSet("o") ? parser.value("o") : QString();
  if (parser.isSet("o")) {
    const QFileInfo target(name);
    if (parser.isSet("i") && target.exists() && target.canonicalFilePath() == QFileInfo(input_).canonicalFilePath()) {
      qCritical().noquote() << "The input and the output are the same file:" << name;
      return 4;
    }
  }
  // Nothing touches a named regular file until the last chunk is written.
  output_ = std::make_unique<OutputFile>();
  if (!output_->open(name)) {
    sandboxHint(parser);
    qCritical().noquote() << output_->error();
    output_.reset();
    return 4;
  }

  const QString shortName = parser.value("m");
  QString ambiguity;
  const std::optional<Model> chosen = installedModel(shortName, &ambiguity);
  if (!ambiguity.isEmpty()) {
    qCritical().noquote() << ambiguity;
    return 1;
  }
  const QString path = chosen ? chosen->path : QString();
  if (path.isEmpty()) {
    qCritical().noquote() << "We could not find a model identified as:" << shortName
                          << ". Use Quillmere -l to list available models or use the GUI to download some from the "
                             "internet.";
    return 1;
  }

  // A file is checked whole before any of it is translated. One that cannot be read twice (a
  // pipe named by -i) is checked as it comes, as standard input is: held whole, an endless or
  // large stream would wait in memory with nothing written.
  if (parser.isSet("i") && !input_.isSequential()) {
    InputLines check(input_);
    QByteArray line;
    while (check.next(&line)) {
    }
    if (check.fault()) return refuseInput(parser, check);
    input_.seek(0);
  }

  std::shared_ptr<LoadedTranslationModel> model;
  try {
    model = backend_->load(path, settings_->translationSettings());
  } catch (const std::exception& e) {
    outputError(QString::fromUtf8(e.what()));
  }

  InputLines lines(input_);
  bool written = true;
  while (written) {
    QByteArray chunk, line;
    int count = 0;
    while (count < 320 && lines.next(&line)) {
      chunk += line + '\n';
      ++count;
    }
    // A stream is checked as it comes: the chunk that holds the line is not translated.
    if (lines.fault()) return refuseInput(parser, lines);
    if (count == 0) break;
    auto finish = [this, &written](TranslateResult result) {
      // Back to this thread, where the output and the loop live.
      QMetaObject::invokeMethod(
          this,
          [this, &written, result = std::move(result)] {
            if (result.error) outputError(QString::fromStdString(*result.error));
            written = output_->write(QByteArray::fromStdString(result.target));
            eventLoop_.exit(0);
          },
          Qt::QueuedConnection);
    };
    try {
      backend_->translate(model, chunk.toStdString(), TranslateOptions{}, finish);
    } catch (const std::exception& e) {
      outputError(QString::fromUtf8(e.what()));
    }
    eventLoop_.exec();
  }
  if (!written || !output_->finish()) {
    qCritical().noquote() << output_->error();
    output_.reset();
    return 4;
  }
  output_.reset();
  return 0;
}

int CommandLineIface::refuseInput(const QCommandLineParser& parser, const InputLines& lines) {
  output_.reset();  // the old file stays as it was
  const InputLines::Fault& at = *lines.fault();
  const QString name = parser.isSet("i") ? parser.value("i") : QString("the standard input");
  // One pass over each pattern, so that a file name holding "%3" stays as it is.
  if (at.kind == InputLines::Fault::TooLong) {
    qCritical().noquote() << QString(
                                 "Line %1 of %2 is longer than %3 bytes in UTF-8, the longest line that is "
                                 "translated; it starts at offset %4 of the input (offsets count bytes from "
                                 "0). Break the text into shorter lines first: each line is translated as "
                                 "one text.")
                                 .arg(QString::number(at.line), name, QString::number(InputLines::kLongestLine),
                                      QString::number(at.inputOffset - at.lineOffset));
    return 5;
  }
  QString advice;
  if (at.kind == InputLines::Fault::NulByte)
    advice =
        "Text with NUL bytes is often UTF-16 or UTF-32 written without its byte-order mark; convert it "
        "first, for example with iconv -f utf-16le -t utf-8 (or -f utf-16be, utf-32le, utf-32be, as it was "
        "written).";
  else if (at.encoding == "UTF-8")
    advice =
        "The input must be UTF-8; convert it first from the encoding it was written in, for example with "
        "iconv -f windows-1252 -t utf-8 (or -f latin1, utf-16le, shift_jis and so on; iconv -l lists them).";
  else
    advice = "Text that starts with a " + at.encoding + " byte-order mark must be " + at.encoding + " throughout.";
  const QString pattern =
      "Line %1 of %2 is not %3: %4 at offset %5 of the line (offset %6 of the input; offsets count bytes from 0) "
      "%7. %8";
  qCritical().noquote() << pattern.arg(
      QString::number(at.line), name, at.kind == InputLines::Fault::NulByte ? QString("text") : at.encoding, at.what,
      QString::number(at.lineOffset), QString::number(at.inputOffset), at.problem, advice);
  return 5;
}

int CommandLineIface::changeClients(const QStringList& ids, bool add) {
  if (ids.isEmpty()) {
    qCritical().noquote() << "No client ids specified";
    return 1;
  }
  if (add) {
    // A mistyped id would silently never match the browser that tries to start the host.
    bool refused = false;
    for (const QString& id : ids)
      if (!NativeMsgManager::isFirefoxExtensionId(id) && !NativeMsgManager::isChromiumExtensionId(id)) {
        qCritical().noquote() << "Not a browser extension id:" << id
                              << "(Firefox ids are a GUID in braces or name@domain; Chromium ids are 32 letters "
                                 "from a to p)";
        refused = true;
      }
    if (refused) return 1;
  }
  // Applied to the set as stored at the moment of writing: a client another process added or
  // removed meanwhile stays as that process left it. An id to remove that the stored set does not
  // hold is named, decided on the set read under the lock.
  QStringList unique = ids, absent;
  unique.removeDuplicates();
  const auto change = [&](QSet<QString> clients) {
    absent.clear();
    for (const QString& id : unique) {
      if (add)
        clients.insert(id);
      else if (!clients.remove(id))
        absent << id;
    }
    return clients;
  };
  // The manifests follow the stored set, under the lock of the change: a writer held up after its
  // change cannot put an older set over a later writer's. They are not touched when the set could
  // not be stored; the store has said why, as it does for every front end.
  NativeMsgManager manifests;
  const auto registerStored = [&](const QSet<QString>& clients) { return manifests.registerBrowserHosts(clients); };
  if (!settings_->native_messaging_clients.update(change, registerStored)) return 1;
  for (const QString& id : absent)
    qCritical().noquote() << "Not an allowed client, so not removed:" << id << "(--list-clients lists them)";
  return absent.isEmpty() ? 0 : 1;
}

int CommandLineIface::listClients() {
  QString out;
  for (const QString& id : settings_->native_messaging_clients.value()) out += id + "\n";
  print(out);
  return 0;
}

int CommandLineIface::updateManifests() {
  return NativeMsgManager().registerStoredClients(settings_->native_messaging_clients) ? 0 : 1;
}
