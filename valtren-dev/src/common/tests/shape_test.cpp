/*
 * Pins how Shape indexes, counts, resizes, broadcasts and prints itself. Refusals run through
 * abortMessage, which turns the abort into a string and keeps its log out of the output. Those
 * messages embed the shape's own text form, so changing that form changes expectations throughout
 * these tests. The fixture makes aborts throw once for the whole suite, and the tests share no
 * other state.
 */
#include "common/shape.h"

#include "common/logging.h"
#include "common/tests/test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace valtren {
namespace {

using namespace test;

class ShapeTest : public testing::Test {
protected:
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

TEST_F(ShapeTest, DefaultAndTextForm) {
  Shape s;
  // The default shape has one axis of size 1. A shape built from an empty vector has no axes at
  // all, as a later test shows.
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.toString(), "shape=1 size=1");
  std::ostringstream out;
  out << Shape{2, 3};
  EXPECT_EQ(out.str(), "shape=2x3 size=6");
  EXPECT_EQ(fmt::format("{}", Shape{2, 3, 4}), "shape=2x3x4 size=24");
}

TEST_F(ShapeTest, IndexingStridesAndCount) {
  Shape s{2, 3, 4};
  EXPECT_EQ(s.dim(-1), 4);
  EXPECT_EQ(s.dim(-3), 2);
  EXPECT_EQ(s[1], 3);
  EXPECT_EQ(s.elements(), 24);
  // A stride is the product of the dimensions after the axis: 3 * 4 = 12 for axis 0, and 1 for the
  // last axis, which has none after it.
  EXPECT_EQ(s.stride(0), 12);
  EXPECT_EQ(s.stride(1), 4);
  EXPECT_EQ(s.stride(-1), 1);
  // Negative axes count from the end: 3 - 1 = 2.
  EXPECT_EQ(s.axis(-1), 2);
  EXPECT_EQ(s.axis(1), 1);
  s.set(-2, 5);
  // The non-const dim returns a reference, so it can be assigned to.
  s.dim(0) = 7;
  EXPECT_EQ(s, (Shape{7, 5, 4}));
  EXPECT_EQ((Shape{1, 1}).elements(), 1);
  EXPECT_EQ((Shape{3, 0}).elements(), 0);
}

TEST_F(ShapeTest, OutOfRangeIndicesAbort) {
  Shape s{2, 3, 4};
  const Shape& cs = s;
  // -4 + 3 is still below zero. The message quotes the index as the caller gave it, not the
  // shifted one.
  EXPECT_EQ(abortMessage([&] { s.dim(-4); }),
            "Negative index -4 is out of bounds, shape shape=2x3x4 size=24 has 3 dimension");
  // The call through the const reference covers the read-only overload, which must check its range
  // too.
  EXPECT_EQ(abortMessage([&] { cs.dim(3); }), "Index 3 is out of bounds, shape shape=2x3x4 size=24 has 3 dimension");
  EXPECT_EQ(abortMessage([&] { s.set(5, 1); }), "Index 5 is out of bounds, shape shape=2x3x4 size=24 has 3 dimension");
}

// Counts that leave the int range (65536 x 65537 once wrapped to 65536) and negative dimensions
// are refused; the largest count that fits and empty shapes with large axes are not.
TEST_F(ShapeTest, CountsThatDoNotFitAreRefused) {
  EXPECT_EQ((Shape{65535, 32768}).elements(), 2147450880);
  EXPECT_EQ((Shape{2147483647}).elements(), 2147483647);
  // The first two axes alone exceed int, but the zero makes the whole count 0, so it is accepted.
  EXPECT_EQ((Shape{65536, 65537, 0}).elements(), 0);
  EXPECT_EQ((Shape{65536, 32767, 1}).stride(0), 32767);
  // Only the axes after the given one count: 65536 * 32767 = 2147418112 fits, although the whole
  // shape holds twice as many elements.
  EXPECT_EQ((Shape{2, 65536, 32767}).stride(0), 2147418112);

  // 65536 * 32768 is one above the limit, and four times 2^20 gives 2^80, which overflows 64 bits
  // as well. {-1, -1} multiplies to 1, so signs must be checked for each axis and not on the
  // product.
  const Shape refused[] = {{65536, 65537}, {65536, 32768}, {1 << 20, 1 << 20, 1 << 20, 1 << 20}, {2, -1}, {-1, -1}};
  for(const Shape& shape : refused)
    EXPECT_NE(abortMessage([&] { shape.elements(); }).find("has a negative dimension or more than 2147483647 elements"),
              std::string::npos)
        << shape;
  EXPECT_EQ(abortMessage([] { (Shape{65536, 65537}).elements(); }),
            "Shape shape=65536x65537 size=4295032832 has a negative dimension or more than 2147483647 elements");
  // The shape is empty, yet the stride of axis 0 leaves out the zero and is 65536 * 65537, which
  // does not fit.
  EXPECT_EQ(abortMessage([] { (Shape{0, 65536, 65537}).stride(-3); }),
            "Shape shape=0x65536x65537 size=0 has a negative dimension or more than 2147483647 elements");
  // Printing must not abort on a negative dimension, since the abort message itself prints the
  // shape.
  EXPECT_EQ((Shape{2, -1}).toString(), "shape=2x-1 size=?");
}

TEST_F(ShapeTest, ResizeKeepsLeadingDimensions) {
  Shape s{2, 3};
  s.resize(4);
  // Growing adds axes of size 1 at the end, and shrinking drops axes from the end.
  EXPECT_EQ(s, (Shape{2, 3, 1, 1}));
  s.resize(1);
  EXPECT_EQ(s, (Shape{2}));
}

// Shapes of many axes (a model file may declare them) keep every dimension, also when resized
// across the rank the shape holds in place, copied, compared and counted.
TEST_F(ShapeTest, ManyAxesSurviveResizeCopyAndCompare) {
  std::vector<int> dims = {2, 3, 1, 2, 1, 1, 2, 1, 3, 2, 1};  // 11 axes
  Shape wide(dims);
  EXPECT_EQ(wide.size(), dims.size());
  EXPECT_EQ(wide.dims(), dims);
  EXPECT_EQ(wide.elements(), 144);
  EXPECT_EQ(wide.stride(0), 72);
  EXPECT_EQ(wide[-2], 2);
  Shape copy = wide;
  EXPECT_EQ(copy, wide);
  // Writing to the copy must leave the original alone, so the two may not share storage for their
  // axes.
  copy.set(9, 5);
  EXPECT_NE(copy, wide);
  EXPECT_EQ(wide[9], 2);

  Shape grown{4, 5};
  grown.resize(12);
  std::vector<int> expected(12, 1);
  expected[0] = 4;
  expected[1] = 5;
  EXPECT_EQ(grown.dims(), expected);
  grown.set(11, 7);
  grown.resize(3);
  EXPECT_EQ(grown, (Shape{4, 5, 1}));
  grown.resize(9);
  EXPECT_EQ(grown.dims(), std::vector<int>({4, 5, 1, 1, 1, 1, 1, 1, 1}));  // the 7 is gone
  EXPECT_EQ(Shape(std::vector<int>()).size(), 0u);
  // Axes are aligned at the right: 2x1 against 1x4 gives 2x4, and the nine leading axes are taken
  // from wide.
  EXPECT_EQ(Shape::broadcast({wide, Shape{1, 4}}).dims(), (std::vector<int>{2, 3, 1, 2, 1, 1, 2, 1, 3, 2, 4}));
}

TEST_F(ShapeTest, Coordinates) {
  // Starts with an old value to show that the call replaces the vector's contents. For strides 12,
  // 4 and 1, 17 = 1 * 12 + 1 * 4 + 1 and 23 = 1 * 12 + 2 * 4 + 3.
  std::vector<int> out{9};
  (Shape{2, 3, 4}).coordinates(17, out);
  EXPECT_EQ(out, (std::vector<int>{1, 1, 1}));
  (Shape{2, 3, 4}).coordinates(23, out);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
}

TEST_F(ShapeTest, Broadcast) {
  struct Case {
    std::vector<Shape> shapes;
    Shape result;
  } cases[] = {
      {{{3, 1, 5}, {4, 5}}, {3, 4, 5}},
      {{{2, 3}, {3}}, {2, 3}},
      {{{1}, {0}}, {1}},  // the larger value wins
      {{{1, 4}, {3, 1}, {3, 4}}, {3, 4}},
  };
  for(const auto& c : cases)
    EXPECT_EQ(Shape::broadcast(c.shapes), c.result) << c.result;
  // Sizes that differ only go together if one of them is 1; 2 against 4 is refused.
  EXPECT_EQ(abortMessage([] { Shape::broadcast({Shape{2, 3}, Shape{4, 3}}); }),
            "Shapes shape=2x3 size=6 and shape=4x3 size=12 cannot be broadcasted");
  // The first shape shows what was built before the conflict.
  EXPECT_EQ(abortMessage([] { Shape::broadcast({Shape{2, 1}, Shape{1, 3}, Shape{5, 3}}); }),
            "Shapes shape=2x3 size=6 and shape=5x3 size=15 cannot be broadcasted");
}

TEST_F(ShapeTest, BroadcastThroughHandles) {
  struct Owner {
    Shape s;
    const Shape& shape() const { return s; }
  };
  std::vector<std::shared_ptr<Owner>> owners{std::make_shared<Owner>(Owner{{2, 1, 3}}),
                                             std::make_shared<Owner>(Owner{{4, 1}})};
  // broadcast also takes pointers to objects with a shape() method. 4x1 is aligned right against
  // 2x1x3, which gives 2x4x3.
  EXPECT_EQ(Shape::broadcast(owners), (Shape{2, 4, 3}));
}

TEST_F(ShapeTest, NormalizeSlice) {
  Shape s{10};
  // With 10 elements, -2 becomes 10 - 2 = 8 and END becomes 10; the step is left as it is.
  EXPECT_EQ(s.normalizeSlice(Slice(-2, Slice::END, 1), 0), Slice(8, 10, 1));
  EXPECT_EQ(s.normalizeSlice(Slice(0, -1, 2), -1), Slice(0, 9, 2));
  EXPECT_EQ(s.normalizeSlice(Slice(3, 5, 1), 0), Slice(3, 5, 1));
  EXPECT_EQ(abortMessage([&] { s.normalizeSlice(Slice(), 1); }),
            "Index 1 is out of bounds, shape shape=10 size=10 has 1 dimension");
}

TEST_F(ShapeTest, Equality) {
  EXPECT_EQ((Shape{2, 3}), (Shape{2, 3}));
  EXPECT_NE((Shape{2, 3}), (Shape{3, 2}));
  // A trailing axis of size 1 counts, though both shapes hold 6 elements.
  EXPECT_NE((Shape{2, 3}), (Shape{2, 3, 1}));
}

}  // namespace
}  // namespace valtren
