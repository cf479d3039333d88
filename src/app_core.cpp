#include "app_core.h"

AppCore::AppCore() : models_(nullptr, &settings_, &network_) {}
