#pragma once

// Runs a callable that is expected to abort; gives the abort's message and what it logged.

#include "common/logging.h"

#include <gtest/gtest.h>

#include <string>

namespace valtren {
namespace testing_support {

struct Abort {
  std::string message;  // "(no abort)" when the callable returned
  std::string log;
};

template <class F> Abort captureAbort(F&& f) {
  setThrowOnAbort();
  Abort result{"(no abort)", ""};
  testing::internal::CaptureStderr();
  try {
    f();
  } catch(const ValtrenRuntimeException& e) {
    result.message = e.what();
  }
  result.log = testing::internal::GetCapturedStderr();
  return result;
}

}  // namespace testing_support
}  // namespace valtren
