#pragma once

#include <memory>
#include <string>

#include "settings/settings.h"

namespace valtren {
namespace kestrune {
class TranslationModel;
struct ServiceConfig;
struct ResponseOptions;
}  // namespace kestrune
}  // namespace valtren

// The configuration file of a model directory.
std::string modelConfigPath(const std::string& modelDirectory);

// The model in a directory, loaded with the settings' threads and workspace. Throws a
// std::runtime_error with a text fit for the user when the directory or its files are unusable.
std::shared_ptr<valtren::kestrune::TranslationModel> loadTranslationModel(const std::string& modelDirectory,
                                                                          const TranslationSettings& settings);

// The service the settings ask for: at least one worker, a cache when caching is on.
valtren::kestrune::ServiceConfig serviceConfigFor(const TranslationSettings& settings);

// What every front end asks of a response: the source's gaps kept between the translated
// sentences, no quality scores; markup kept in place and word alignments only when asked for.
valtren::kestrune::ResponseOptions responseOptionsFor(bool html, bool alignment);
