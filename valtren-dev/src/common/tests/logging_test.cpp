#include "common/logging.h"

#include <gtest/gtest.h>

#include <regex>

namespace valtren {
namespace {

struct Probe {
  static void fail(int value) { ABORT("Bad value {} in {{set}}", value); }
};

TEST(Abort, LogsMessageLocationAndStackThenThrows) {
  setThrowOnAbort();
  testing::internal::CaptureStderr();
  int line = __LINE__ - 6;
  try {
    Probe::fail(7);
    FAIL() << "no exception";
  } catch(const ValtrenRuntimeException& e) {
    EXPECT_STREQ(e.what(), "Bad value 7 in {set}");
    EXPECT_NE(e.stackText.find("[CALL STACK]"), std::string::npos);
  }
  std::string err = testing::internal::GetCapturedStderr();
  std::regex first(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Error: Bad value 7 in \{set\}\n)");
  EXPECT_TRUE(std::regex_search(err, first)) << err;
  std::string located = "Error: Aborted from valtren::{anonymous}::Probe::fail in valtren-dev/src/common/tests/logging_test:"
                        + std::to_string(line) + "\n";
  EXPECT_NE(err.find(located), std::string::npos) << err;
  EXPECT_NE(err.find("\n[CALL STACK]"), std::string::npos) << err;
}

TEST(FunctionName, DropsReturnTypeAndParameters) {
  struct Case {
    const char* signature;
    const char* name;
  } cases[] = {
      {"valtren::PerfectHash::PerfectHash(const std::vector<long unsigned int>&)", "valtren::PerfectHash::PerfectHash"},
      {"void valtren::io::loadItems(const std::string&)", "valtren::io::loadItems"},
      {"T valtren::Options::get(const char*) const [with T = int]", "valtren::Options::get"},
      {"std::map<int, int> f::g()", "f::g"},
      {"bool valtren::X::operator()(int) const", "valtren::X::operator()"},
      {"unhandledException", "unhandledException"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(functionNameFromSignature(c.signature), c.name) << c.signature;
}

}  // namespace
}  // namespace valtren
