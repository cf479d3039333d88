// The fixed-rank shape record, the four-lane view and their refusals.

#include "functional/shape.h"
#include "functional/tensor.h"

#include "common/logging.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace valtren {
namespace functional {
namespace {

class FunctionalShape : public ::testing::Test {
protected:
  // Runs once before the first test of the suite. abortMessage depends on it, since it can read a
  // refusal only when that arrives as an exception.
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

// Returns the refusal's text, or a fixed marker if f finishes normally, so a missing refusal shows
// up as a plain string mismatch.
template <class F> std::string abortMessage(F&& f) {
  try {
    f();
  } catch(const ValtrenRuntimeException& e) {
    return e.what();
  }
  return "(no abort)";
}

TEST_F(FunctionalShape, RightAlignedRecord) {
  struct Case {
    Shape shape;
    std::array<int, 4> dims, strides, bstrides;
    long elements;
  };
  // Strides multiply up from the right: {2, 1, 4} gives 1, 4, 4, 8. The bstrides match them except
  // on axes of size 1, where 0 makes every index reach the same element, as broadcasting needs.
  const Case cases[] = {
      {{3}, {1, 1, 1, 3}, {3, 3, 3, 1}, {0, 0, 0, 1}, 3},
      {{2, 1, 4}, {1, 2, 1, 4}, {8, 4, 4, 1}, {0, 4, 0, 1}, 8},
      {{2, 3, 4, 5}, {2, 3, 4, 5}, {60, 20, 5, 1}, {60, 20, 5, 1}, 120},
      {{1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}, 1},
      {{2, 0, 3}, {1, 2, 0, 3}, {0, 0, 3, 1}, {0, 0, 3, 1}, 0},
  };
  for(const Case& c : cases) {
    ConstantShape<4> s(c.shape);
    for(int k = 0; k < 4; ++k) {
      EXPECT_EQ(s.dims[k], c.dims[k]) << c.shape << " dim " << k;
      EXPECT_EQ(s.strides[k], c.strides[k]) << c.shape << " stride " << k;
      EXPECT_EQ(s.bstrides[k], c.bstrides[k]) << c.shape << " bstride " << k;
    }
    EXPECT_EQ(s.elements, c.elements) << c.shape;
    EXPECT_EQ(s.offset, 0);
  }
}

TEST_F(FunctionalShape, RefusesMoreThanFourDimensions) {
  EXPECT_EQ(abortMessage([] { ConstantShape<4> s(Shape{2, 2, 2, 2, 2}); }), "Recompile with CONST_SHAPE_DIMS >= 5");
}

// Beside an empty axis the later axes may multiply past the int range: refused, not wrapped.
TEST_F(FunctionalShape, RefusesStridesBeyondTheIntRange) {
  EXPECT_EQ(abortMessage([] { ConstantShape<4> s(Shape{0, 65536, 65537}); }),
            "Stride 4295032832 does not fit in 32 bits");
  // 32768 * 65535 = 2147450880 still fits in an int, so this shape is accepted just under the
  // limit.
  ConstantShape<4> largest(Shape{0, 32768, 65535});
  EXPECT_EQ(largest.strides[1], 32768 * 65535);
  EXPECT_EQ(largest.elements, 0);
}

TEST_F(FunctionalShape, AdaptDividesTheLastDimension) {
  EXPECT_EQ(adapt(Shape{2, 8}), (Shape{2, 2}));
  EXPECT_EQ(adapt(Shape{3, 1, 4}), (Shape{3, 1, 1}));
  // Zero is a multiple of 4, so an empty last axis is accepted and stays empty.
  EXPECT_EQ(adapt(Shape{0}), (Shape{0}));
  EXPECT_EQ(abortMessage([] { adapt(Shape{6}); }),
            "Last dim (6) is not a multiple of 4 while converting to Tensor<float32x4>");
  EXPECT_EQ(abortMessage([] { adapt(Shape{4, 3}); }),
            "Last dim (3) is not a multiple of 4 while converting to Tensor<float32x4>");
  EXPECT_EQ(abortMessage([] { Tensor<float32x4>(nullptr, Shape{2, 5}); }),
            "Last dim (5) is not a multiple of 4 while converting to Tensor<float32x4>");
}

TEST_F(FunctionalShape, FourLaneViewCountsGroupsAtAnyOffset) {
  std::vector<float> data(40);
  for(std::size_t i = 0; i < data.size(); ++i)
    data[i] = float(i);
  // Starting one float in, the groups are not 16-byte aligned; loads and stores still work.
  Tensor<float32x4> view(data.data() + 1, Shape{3, 8});
  EXPECT_EQ(view.shape.dims[3], 2);
  EXPECT_EQ(view.shape.strides[2], 2);
  // The index counts groups of four, not floats: group 3 begins 12 floats into the view, which is
  // data[13] because of the starting offset.
  float32x4 g = view.load(3);
  for(int lane = 0; lane < 4; ++lane)
    EXPECT_EQ(g[lane], float(1 + 12 + lane));
  view.store(0, float32x4(-1.0f));
  // The floats on both sides of the stored group, data[0] and data[5], must keep their values,
  // which shows that the store writes exactly four.
  EXPECT_EQ(data[0], 0.0f);
  for(int i = 1; i <= 4; ++i)
    EXPECT_EQ(data[i], -1.0f);
  EXPECT_EQ(data[5], 5.0f);

  // With float elements the last dimension is not divided, and load counts single floats. Index 9
  // lies beyond the four overwritten above.
  Tensor<float> scalar(data.data(), Shape{5, 8});
  EXPECT_EQ(scalar.shape.dims[3], 8);
  EXPECT_EQ(scalar.load(9), 9.0f);
}

}  // namespace
}  // namespace functional
}  // namespace valtren
