/*
 * Translates a model folder and the user's settings into the engine's own objects. Loading finds
 * the configuration file, reads it, lays the settings over it and builds the model from the
 * result. The service configuration and the per-request response options are made separately, but
 * model and service take their worker count from the same helper, so equal settings give equal
 * counts.
 */
#include "engine_model.h"

#include <QDir>
#include <QObject>
#include <QStringList>
#include <algorithm>
#include <stdexcept>

#include "async_service.h"
#include "common/options.h"
#include "memory_bundle.h"
#include "response.h"
#include "service_options.h"
#include "translation_model.h"

namespace kestrune = valtren::kestrune;

namespace {
const char* const kDefaultConfig = "config.kwantmul8bitalpha.yml";

std::uint64_t workerCount(const TranslationSettings& settings) {
  // A setting of 0 cores still yields one worker.
  return std::max<std::uint64_t>(1, settings.cpu_cores);
}
}  // namespace

std::string modelConfigPath(const std::string& modelDirectory) {
  const QDir dir(QString::fromStdString(modelDirectory));
  // The default name wins even when other configurations lie beside it.
  if (dir.exists(kDefaultConfig)) return dir.filePath(kDefaultConfig).toStdString();
  // Models packed with another configuration name carry exactly one.
  const QStringList configs = dir.entryList({"config*.yml"}, QDir::Files);
  // With two or more matches there is no telling which is meant, so that ends in the same
  // exception as none.
  if (configs.size() == 1) return dir.filePath(configs.front()).toStdString();
  throw std::runtime_error(QObject::tr("The model folder %1 holds no configuration file %2.")
                               .arg(QString::fromStdString(modelDirectory), kDefaultConfig)
                               .toStdString());
}

std::shared_ptr<kestrune::TranslationModel> loadTranslationModel(const std::string& modelDirectory,
                                                                 const TranslationSettings& settings) {
  auto options = kestrune::readServiceOptionsFile(modelConfigPath(modelDirectory));
  // Set after the file is read, so these values replace any the model's own configuration gives.
  // They must all be in place before the memory bundle and the model are built from the options.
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
  // A size of 0 stands for caching switched off.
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
