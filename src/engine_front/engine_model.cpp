/*
 * Turns a model directory and the user's settings into the engine's own objects: a loaded model, a
 * service configuration and response options. Loading runs in a fixed order: find the
 * configuration file, check that it is regular, parse it, check the files it names, set the
 * options decided here, then build the model. Each check comes before the engine reads the file
 * concerned, and a failed one throws.
 */
#include "engine_front/engine_model.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <algorithm>
#include <stdexcept>

#include "async_service.h"
#include "common/options.h"
#include "files/regular_file.h"
#include "memory_bundle.h"
#include "response.h"
#include "service_options.h"
#include "translation_model.h"

namespace kestrune = valtren::kestrune;

namespace {
const char* const kDefaultConfig = "config.kwantmul8bitalpha.yml";

std::uint64_t workerCount(const TranslationSettings& settings) {
  // Zero cores becomes one worker. The model and the service both take their count from here, so
  // the two agree for the same settings.
  return std::max<std::uint64_t>(1, settings.cpu_cores);
}

// The engine would wait for ever on a FIFO put among the model's files, or read a device.
void refuseUnlessRegular(const std::string& path) {
  const QString name = QFile::decodeName(path.c_str());
  if (isOtherThanARegularFile(name))
    throw std::runtime_error(QObject::tr("The model file %1 is not a regular file.").arg(name).toStdString());
}

// The files the engine reads for translation, as the configuration names them.
void refuseNamedFilesUnlessRegular(const valtren::Options& options) {
  std::vector<std::string> files;
  for (const char* key : {"models", "vocabs"})
    for (const std::string& path : options.get<std::vector<std::string>>(key, {})) files.push_back(path);
  const auto shortlist = options.get<std::vector<std::string>>("shortlist", {});
  if (!shortlist.empty()) files.push_back(shortlist.front());  // the rest are its settings
  for (const char* key : {"skerrow-prefix-file", "quality"})
    if (options.has(key)) files.push_back(options.get<std::string>(key));
  // An empty path names no file, so it is passed over rather than refused.
  for (const std::string& path : files)
    if (!path.empty()) refuseUnlessRegular(path);
}
}  // namespace

std::string modelConfigPath(const std::string& modelDirectory) {
  const QDir dir(QString::fromStdString(modelDirectory));
  // The default name wins even when other configurations lie beside it.
  if (dir.exists(kDefaultConfig)) return dir.filePath(kDefaultConfig).toStdString();
  // Models packed with another configuration name carry exactly one.
  const QStringList configs = dir.entryList({"config*.yml"}, QDir::Files);
  // No match and several matches both end in the exception below: with two there is no telling
  // which one describes the model.
  if (configs.size() == 1) return dir.filePath(configs.front()).toStdString();
  throw std::runtime_error(QObject::tr("The model folder %1 holds no configuration file %2.")
                               .arg(QString::fromStdString(modelDirectory), kDefaultConfig)
                               .toStdString());
}

std::shared_ptr<kestrune::TranslationModel> loadTranslationModel(const std::string& modelDirectory,
                                                                 const TranslationSettings& settings) {
  const std::string config = modelConfigPath(modelDirectory);
  refuseUnlessRegular(config);
  auto options = kestrune::readServiceOptionsFile(config);
  refuseNamedFilesUnlessRegular(*options);
  // Set after the file is read and before the memory bundle and the model are built from the same
  // options object, so that both see these values.
  options->set("cpu-threads", workerCount(settings));
  options->set("workspace", static_cast<std::uint64_t>(settings.workspace));
  options->set("mini-batch-words", 1000);
  options->set("alignment", std::string("soft"));
  options->set("quiet", true);
  // A cut-short download is refused here, with a message, rather than read past its end later.
  options->set("check-bytearray", true);
  return std::make_shared<kestrune::TranslationModel>(options, kestrune::getModelMemoryBundleFromConfig(options),
                                                      workerCount(settings));
}

kestrune::ServiceConfig serviceConfigFor(const TranslationSettings& settings) {
  kestrune::ServiceConfig config;
  config.workerCount = workerCount(settings);
  config.cacheSize = settings.cache_translations ? 65536 : 0;
  config.logLevel = "off";
  return config;
}

kestrune::ResponseOptions responseOptionsFor(bool html, bool alignment) {
  kestrune::ResponseOptions options;
  options.qualityScores = false;
  options.alignment = alignment;
  options.HTML = html;
  options.concatStrategy = kestrune::KeepSourceGaps;
  return options;
}
