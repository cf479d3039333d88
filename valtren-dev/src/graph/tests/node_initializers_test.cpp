/*
 * Applies tensor initialisers to freshly allocated CPU tensors and compares what they wrote with
 * values worked out by hand or by formula. The tests share one fixture: a helper allocates the
 * tensor from the fixture's memory, hands the initialiser the allocator and runs it, and the
 * result is read back as a vector. Random draws follow the backend's seed and whatever was drawn
 * before, so tests that compare two sets of draws rebuild the backend before both. Refused input
 * is checked by the text of the abort.
 */
#include "graph/node_initializers.h"

#include "common/logging.h"
#include "tensors/cpu/backend.h"
#include "tensors/tensor_allocator.h"

#include "node_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

namespace valtren {
namespace {

using nodetest::expectAbort;
using nodetest::values;

// Tensors of a seeded backend, and the allocator the converting initialisers take scratch from.
class Initializers : public ::testing::Test {
protected:
  void SetUp() override { setThrowOnAbort(); }

  // Both members are replaced, in this order, because the allocator is built from the backend.
  // Tests that reseed copy earlier results into vectors first, so nothing they compare lives in
  // the replaced memory.
  void reseed(std::size_t seed) {
    backend_ = cpu::makeBackend({0, DeviceType::cpu}, seed);
    memory_ = std::make_shared<TensorAllocator>(backend_);
  }

  Tensor tensor(Shape shape, Type type = Type::float32) {
    Tensor t;
    memory_->allocate(t, shape, type);
    return t;
  }

  // The allocator is set before apply() because an initialiser whose own type differs from the
  // tensor's needs scratch memory at that moment. Setting it when the types agree does no harm.
  Tensor applied(const std::shared_ptr<inits::NodeInitializer>& init, Shape shape, Type type = Type::float32) {
    auto t = tensor(shape, type);
    init->setAllocator(memory_->allocator());
    init->apply(t);
    return t;
  }

  // Declared before memory_, whose default initialiser reads it; members are initialised in order
  // of declaration.
  std::shared_ptr<Backend> backend_ = cpu::makeBackend({0, DeviceType::cpu}, 1234);
  std::shared_ptr<TensorAllocator> memory_ = std::make_shared<TensorAllocator>(backend_);
};

TEST_F(Initializers, ConversionNeedsAnAllocatorOnlyWhenTypesDiffer) {
  auto same = inits::fromVector(std::vector<float>{1.f, 2.f});
  auto t = tensor({2});
  same->apply(t);  // no allocator was ever set
  EXPECT_EQ(values(t), (std::vector<float>{1.f, 2.f}));

  auto other = inits::fromVector(std::vector<float>{1.f, 2.f});
  auto h = tensor({2}, Type::float16);
  expectAbort([&]() { other->apply(h); }, "Allocator in LambdaInitConvert has not been set or expired");

  // With the allocator the values arrive converted, and the scratch block goes back.
  std::size_t before = memory_->allocator()->available();
  other->setAllocator(memory_->allocator());
  other->apply(h);
  std::vector<float16> halves;
  h->get(halves);
  EXPECT_EQ(static_cast<float>(halves[1]), 2.f);
  EXPECT_EQ(memory_->allocator()->available(), before);
}

TEST_F(Initializers, FromValueConvertsToTheTensorType) {
  // Conversion to an integer cuts the fraction off: 3.75 becomes 3, where rounding would give 4.
  auto i = applied(inits::fromValue(3.75f), {3}, Type::int32);
  EXPECT_EQ(i->get<std::int32_t>(2), 3);
  EXPECT_EQ(values(applied(inits::fromValue(0.5f), {2})), std::vector<float>(2, 0.5f));
}

TEST_F(Initializers, Eye) {
  auto t = applied(inits::eye(2.f), {3, 3});
  EXPECT_EQ(values(t), (std::vector<float>{2, 0, 0, 0, 2, 0, 0, 0, 2}));
  // The vector and the rank-3 shape hold nine elements just like a 3x3 matrix, so a check of the
  // element count would let them through. Rank 2 and equal sides are both required.
  for(Shape bad : {Shape{3, 4}, Shape{9}, Shape{1, 3, 3}})
    expectAbort([&]() { applied(inits::eye(2.f), bad); },
                "eye(val) is defined only for quadratic tensors, shape is " + bad.toString());
}

TEST_F(Initializers, Ranges) {
  // The end is exclusive: 0, 0.25, 0.5 and 0.75 are written and 1 is left out. Quarters are exact
  // in binary, so plain equality works.
  EXPECT_EQ(values(applied(inits::range(0.f, 1.f, 0.25f), {4})), (std::vector<float>{0, 0.25f, 0.5f, 0.75f}));
  expectAbort([&]() { applied(inits::range(0.f, 1.f, 0.25f), {5}); }, "range does not match constant shape");
  // A step that never gets there stops as soon as the count is exceeded.
  expectAbort([&]() { applied(inits::range(0.f, 1.f, 0.f), {3}); }, "range does not match constant shape");

  // A step that jumps over the end stops before it: 2, 4, 6, and the next value, 8, is past 7.
  // That makes three elements.
  auto u = applied(inits::range<std::uint32_t>(2, 7, 2), {3}, Type::uint32);
  std::vector<std::uint32_t> got;
  u->get(got);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{2, 4, 6}));
  applied(inits::range<std::uint32_t>(5, 5, 1), {0}, Type::uint32);  // nothing to write

  auto h = applied(inits::range(float16(0.f), float16(2.f), float16(0.5f)), {4}, Type::float16);
  std::vector<float16> halves;
  h->get(halves);
  EXPECT_EQ(static_cast<float>(halves[3]), 1.5f);
}

TEST_F(Initializers, SinusoidalPositions) {
  auto t = applied(inits::sinusoidalPositionEmbeddings(0), {2, 4});
  auto v = values(t);
  // A row holds its sines first and then its cosines. Width 4 has two timescales, 1 and 1e-4, so
  // row 1 is sin(1), sin(1e-4), cos(1), cos(1e-4), and row 0 is two zeros and two ones.
  std::vector<float> expected = {0, 0, 1, 1, std::sin(1.f), std::sin(1e-4f), std::cos(1.f), std::cos(1e-4f)};
  for(std::size_t i = 0; i < 8; ++i)
    EXPECT_NEAR(v[i], expected[i], 1e-6f) << i;

  // Start 5: the first row is that of position 5.
  auto shifted = values(applied(inits::sinusoidalPositionEmbeddings(5), {1, 4}));
  EXPECT_FLOAT_EQ(shifted[0], std::sin(5.f));
  EXPECT_FLOAT_EQ(shifted[2], std::cos(5.f));

  // Odd width: the sine of the last timescale lands where the first cosine was.
  auto odd = values(applied(inits::sinusoidalPositionEmbeddings(1), {1, 5}));
  // With width 5 the divisor is 5 / 2 - 1 = 1.5, and the timescales are exp(-i * inc) for i = 0,
  // 1, 2. Element 2 would be the cosine for i = 0 but holds the sine for i = 2; elements 3 and 4
  // are the cosines for i = 1 and 2.
  float inc = std::log(10000.f) / 1.5f;
  float v2 = std::exp(2.f * -inc);
  EXPECT_FLOAT_EQ(odd[2], std::sin(v2));
  EXPECT_FLOAT_EQ(odd[3], std::cos(std::exp(-inc)));
  EXPECT_FLOAT_EQ(odd[4], std::cos(v2));
}

// Rows are made once per width and handed out again: any start and count give the rows of one long
// request, widths do not mix, and positions past those kept are made as before.
TEST_F(Initializers, SinusoidalRowsAreTheSameWhereverTheyAreAskedFor) {
  for(int dim : {8, 6, 5}) {
    auto all = values(applied(inits::sinusoidalPositionEmbeddings(0), {40, dim}));
    // The starts are out of order on purpose of the check: a late row is asked for before early
    // ones. Three rows are requested unless fewer remain below 40, so start 39 asks for one.
    for(int start : {39, 0, 7, 20}) {
      auto part = values(applied(inits::sinusoidalPositionEmbeddings(start), {3 > 40 - start ? 40 - start : 3, dim}));
      EXPECT_EQ(part, std::vector<float>(all.begin() + start * dim, all.begin() + start * dim + part.size()))
          << "width " << dim << " start " << start;
    }
  }
  // Row 1 starts at element 4, so elements 6 and 7 are the two cosines of position 3001, for
  // timescales 1 and 1e-4.
  auto far = values(applied(inits::sinusoidalPositionEmbeddings(3000), {2, 4}));
  EXPECT_FLOAT_EQ(far[0], std::sin(3000.f));
  EXPECT_FLOAT_EQ(far[6], std::cos(3001.f));
  EXPECT_FLOAT_EQ(far[7], std::cos(std::exp(-std::log(10000.f)) * 3001.f));
}

TEST_F(Initializers, SparseAndTensorCopies) {
  // Positions that are not listed receive 1e-6 rather than zero.
  auto s = values(applied(inits::fromSparse(std::vector<std::size_t>{1, 3}, std::vector<float>{5.f, -1.f}), {4}));
  EXPECT_EQ(s, (std::vector<float>{1e-6f, 5.f, 1e-6f, -1.f}));

  auto source = applied(inits::fromVector(std::vector<float>{1, 2, 3}), {3});
  EXPECT_EQ(values(applied(inits::fromTensor(source), {3})), (std::vector<float>{1, 2, 3}));
}

TEST_F(Initializers, ItemsCopiedOrMapped) {
  std::vector<float> data = {1.f, 2.f, 3.f, 4.f, 5.f, 6.f};
  io::Item copied;
  copied.name = "w";
  copied.shape = {2, 3};
  copied.bytes.assign(reinterpret_cast<char*>(data.data()), reinterpret_cast<char*>(data.data()) + 24);
  auto c = applied(inits::fromItem(copied), {2, 3});
  EXPECT_EQ(values(c), data);
  EXPECT_NE(c->data(), static_cast<void*>(data.data()));

  io::Item mapped;
  mapped.mapped = true;
  mapped.ptr = reinterpret_cast<const char*>(data.data());
  mapped.shape = {2, 3};
  // A mapped item is not copied: the tensor points into data itself, so data has to outlive it. It
  // does here, being declared first and destroyed last.
  auto m = applied(inits::fromItem(mapped), {2, 3});
  EXPECT_EQ(m->data(), static_cast<void*>(data.data()));

  mapped.type = Type::float16;
  mapped.shape = {2, 3};
  expectAbort([&]() { applied(inits::fromItem(mapped), {2, 3}); },
              "Tensor type (float32) and type for mapping (float16) do not match");
  // The type is put back so that the shape is the sole difference. 2x3 and 3x2 both have six
  // elements, which shows that shapes are compared and not sizes.
  mapped.type = Type::float32;
  expectAbort([&]() { applied(inits::fromItem(mapped), {3, 2}); },
              "Tensor shape (shape=3x2 size=6) and shape of mapped item (shape=2x3 size=6) do not match");
}

TEST_F(Initializers, GlorotBounds) {
  // For a 300x100 matrix the fan-in is 300 and the fan-out 100. One flag gives sqrt(3 / fan), so
  // 0.1 or about 0.173; both flags give sqrt(6 / 400), about 0.122. With neither flag the bound is
  // that of both, here halved by the scaling.
  struct Case {
    bool fanIn, fanOut;
    float scaling;
    float bound;
  } cases[] = {
      {true, false, 1.f, std::sqrt(3.f / 300.f)},
      {false, true, 1.f, std::sqrt(3.f / 100.f)},
      {true, true, 1.f, std::sqrt(6.f / 400.f)},
      {false, false, 0.5f, 0.5f * std::sqrt(6.f / 400.f)},
  };
  for(auto& k : cases) {
    auto v = values(applied(inits::glorotUniform(k.fanIn, k.fanOut, k.scaling), {300, 100}));
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    EXPECT_GE(*lo, -k.bound);
    EXPECT_LE(*hi, k.bound);
    // 30,000 draws come close to both ends.
    EXPECT_LT(*lo, -0.99f * k.bound);
    // The outer hundredth of the bound is 0.5% of the whole interval, so about 150 of the draws
    // should land there at either end.
    EXPECT_GT(*hi, 0.99f * k.bound);
  }

  auto n = values(applied(inits::glorotNormal(), {200, 200}));
  double mean = std::accumulate(n.begin(), n.end(), 0.0) / n.size();
  double sq = 0;
  for(float x : n)
    sq += (x - mean) * (x - mean);
  // The expected deviation is sqrt(2 / 400), about 0.0707. Over 40,000 draws its estimate strays
  // by roughly 0.00025, so the tolerance is about eight times that.
  EXPECT_NEAR(std::sqrt(sq / n.size()), std::sqrt(2.0 / 400.0), 0.002);
}

TEST_F(Initializers, SeededDrawsRepeat) {
  reseed(77);
  auto first = values(applied(inits::glorotUniform(), {16, 16}));
  // The first draw moved the generator on, so the same seed has to be set again to replay it.
  reseed(77);
  EXPECT_EQ(values(applied(inits::glorotUniform(), {16, 16})), first);
  reseed(78);
  EXPECT_NE(values(applied(inits::glorotUniform(), {16, 16})), first);
}

TEST_F(Initializers, MasksAndNoise) {
  // Kept elements are scaled by 1 / (1 - 0.1), which leaves the mean of the mask at 1.
  auto drop = values(applied(inits::dropout(0.1f), {50, 40}));
  std::size_t zeros = 0;
  for(float x : drop) {
    EXPECT_TRUE(x == 0.f || x == 1.f / 0.9f) << x;
    zeros += x == 0.f;
  }
  EXPECT_NEAR(zeros / 2000.0, 0.1, 0.03);

  // The draw of 0 or 1 is multiplied by 2 and shifted by -1, giving -1 or 1.
  for(float x : values(applied(inits::bernoulli(0.5f, 2.f, -1.f), {20, 20})))
    EXPECT_TRUE(x == 1.f || x == -1.f) << x;

  for(float x : values(applied(inits::gumbel(1e-5f), {64, 64})))
    EXPECT_TRUE(std::isfinite(x)) << x;

  // A float16 mask goes through a float32 scratch tensor.
  auto halfMask = applied(inits::dropout(0.5f), {4, 4}, Type::float16);
  std::vector<float16> halves;
  halfMask->get(halves);
  for(auto h : halves)
    EXPECT_TRUE(static_cast<float>(h) == 0.f || static_cast<float>(h) == 2.f);
}

TEST_F(Initializers, FourLaneAndOneLaneMasksAgree) {
  // The same draws in memory order: a last dimension of 8 runs four lanes, 6 one lane.
  reseed(5);
  // 3x8 and 4x6 both take 24 draws, so the flat vectors can be compared element by element.
  auto fourLanes = values(applied(inits::dropout(0.3f), {3, 8}));
  reseed(5);
  auto oneLane = values(applied(inits::dropout(0.3f), {4, 6}));
  EXPECT_EQ(fourLanes, oneLane);

  // Gumbel noise may differ in the last bits between the two logarithms.
  reseed(6);
  auto g4 = values(applied(inits::gumbel(), {2, 8}));
  reseed(6);
  auto g1 = values(applied(inits::gumbel(), {8, 2}));
  for(std::size_t i = 0; i < g4.size(); ++i)
    EXPECT_NEAR(g4[i], g1[i], 1e-5f * (1.f + std::fabs(g1[i])));
}

TEST_F(Initializers, RandomRotationIsOrthonormalAndSeeded) {
  auto a = values(applied(inits::randomRotation(42), {4, 6}));
  // The seed belongs to the initialiser: the rotation repeats without reseeding the backend in
  // between.
  EXPECT_EQ(values(applied(inits::randomRotation(42), {4, 6})), a);
  EXPECT_NE(values(applied(inits::randomRotation(43), {4, 6})), a);
  // Rows of a rotation into fewer dimensions are orthonormal.
  for(int i = 0; i < 4; ++i)
    for(int j = 0; j < 4; ++j) {
      double dot = 0;
      for(int k = 0; k < 6; ++k)
        dot += a[i * 6 + k] * a[j * 6 + k];
      EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-5) << i << "," << j;
    }
}

}  // namespace
}  // namespace valtren
