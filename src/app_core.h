#pragma once

#include <QObject>

#include "model_manager.h"
#include "network.h"
#include "settings.h"

// What every front end works over, made once per process: the user's settings, the download
// client and the model inventory, which fetches its repository lists through that client.
// Lives on the thread that made it and must outlive the front ends handed it.
class AppCore {
public:
  AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  Settings& settings() { return settings_; }
  Network& network() { return network_; }
  ModelManager& models() { return models_; }

private:
  Settings settings_;
  Network network_;
  ModelManager models_;
};
