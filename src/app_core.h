#pragma once

#include <QObject>
#include <memory>

#include "engine_front/translation_backend.h"
#include "model_management/model_manager.h"
#include "model_management/network.h"
#include "settings/settings.h"

// What every front end works over, made once per process: the user's settings, the download
// client, the model inventory, which fetches its repository lists through that client, and the
// translation backend, whose service starts with the first model loaded. Lives on the thread
// that made it and must outlive the front ends handed it.
class AppCore {
public:
  AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  Settings& settings() { return settings_; }
  Network& network() { return network_; }
  ModelManager& models() { return models_; }
  const std::shared_ptr<TranslationBackend>& translation() const { return translation_; }

private:
  Settings settings_;
  Network network_;
  ModelManager models_;
  std::shared_ptr<TranslationBackend> translation_;
};
