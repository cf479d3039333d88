/*
 * Runs one table of value lists through the NaN and infinity check twice, first as float32 and
 * then converted to float16, expecting the same two flags both times. A last test expects an abort
 * for int32.
 */
#include "tensors/cpu/is_nan.h"

#include "common/float16.h"
#include "tensors/cpu/tests/exact_tensors.h"
#include "tensors/tests/abort_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::ExactTensors;

TEST(IsNaN, ReportsNaNAndInfinitySeparately) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float signalling = std::numeric_limits<float>::signaling_NaN();
  // The finite row sits at the edges of both formats: 65504 is the largest finite float16, so it
  // must not become infinite when converted, and 1e-45f is a float32 denormal that merely rounds
  // to zero there.
  struct Case {
    std::vector<float> values;
    bool nan, inf;
  } cases[] = {
      {{}, false, false},
      {{1, -2, 65504.0f, -0.0f, 1e-45f}, false, false},
      {{1, nan, 2}, true, false},
      {{-nan}, true, false},
      {{signalling}, true, false},
      {{0, -inf}, false, true},
      {{inf, 1, 2, 3, 4, nan, 5}, true, true},
  };
  for(const Case& c : cases) {
    ExactTensors pool;
    bool isNan = !c.nan, isInf = !c.inf;  // both must be written
    cpu::IsNaN(pool.floats({int(c.values.size())}, c.values), nullptr, isNan, isInf);
    EXPECT_EQ(isNan, c.nan) << ::testing::PrintToString(c.values);
    EXPECT_EQ(isInf, c.inf) << ::testing::PrintToString(c.values);

    std::vector<std::uint16_t> half;
    for(float v : c.values)
      half.push_back(float16(v).bits);
    Tensor h = pool.make({int(half.size())}, Type::float16);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if(!half.empty())
      std::memcpy(h->data(), half.data(), half.size() * 2);
    cpu::IsNaN(h, nullptr, isNan, isInf);
    EXPECT_EQ(isNan, c.nan) << "half " << ::testing::PrintToString(c.values);
    EXPECT_EQ(isInf, c.inf) << "half " << ::testing::PrintToString(c.values);
  }
}

TEST(IsNaN, OtherTypesAbort) {
  ExactTensors pool;
  bool isNan, isInf;
  EXPECT_EQ(captureAbort([&] { cpu::IsNaN(pool.make({2}, Type::int32), nullptr, isNan, isInf); }).message,
            "NaN check is not defined for type int32");
}

}  // namespace
}  // namespace valtren
