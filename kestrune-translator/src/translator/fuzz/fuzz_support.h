#pragma once

#include "common/logging.h"
#include <spdlog/spdlog.h>

// Aborts throw, so that refused markup is an exception the target catches, not a crash.
struct ThrowOnAbort {
  ThrowOnAbort() {
    valtren::setThrowOnAbort();
    // A silent "general" logger: refused inputs are expected here, not worth a report each.
    valtren::makeStderrLogger("general", "%v", {}, true)->set_level(spdlog::level::off);
  }
};
