#pragma once

// A test fixture that makes float32 tensors from a pool and reads their values back; the
// fixtures built on it add their own random fills.

#include "tensors/tests/tensor_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace valtren {
namespace testing_support {

class FloatPoolFixture : public ::testing::Test {
protected:
  Tensor make(const Shape& shape, const std::vector<float>& values) { return pool_.of<float>(Type::float32, shape, values); }
  static std::vector<float> values(const Tensor& t) {
    std::vector<float> v;
    t->get(v);
    return v;
  }

  TensorPool pool_;
};

}  // namespace testing_support
}  // namespace valtren
