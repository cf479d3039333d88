#pragma once

#include "common/logging.h"

// Aborts throw, so that refused markup is an exception the target catches, not a crash.
struct ThrowOnAbort {
  ThrowOnAbort() {
    valtren::setThrowOnAbort();
    spdlog::set_level(spdlog::level::off);
  }
};
