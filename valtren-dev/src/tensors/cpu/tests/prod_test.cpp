/*
 * Checks dense, batched and row-offset sparse products against a triple loop that sums in double.
 * A value test draws operands from a fixed-seed generator, keeps them in plain vectors, runs the
 * product on tensors holding the same numbers, then applies referenceProduct to the plain copy of
 * C and compares the two with expectClose. Both copies of C have to start equal, because beta
 * carries old content into the result. Where rounding plays no part, or two calls must agree to
 * the bit, results are compared exactly. Refusals run under captureAbort, which hands back the
 * message for comparison.
 */
#include "tensors/cpu/prod.h"

#include "tensors/cpu/tests/exact_tensors.h"

#include "tensors/tests/abort_capture.h"
#include "tensors/tests/tensor_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::ExactTensors;
using testing_support::values;
using testing_support::TensorPool;

// Values stay within -1 and 1, so a sum of k products is at most k in size and expectClose can
// derive its tolerance from k alone. The generator is taken by reference and advances with each
// call, so adding or reordering calls changes the operands of everything drawn later in that test.
std::vector<float> randomValues(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  std::vector<float> v(n);
  for(auto& x : v)
    x = d(rng);
  return v;
}

// The vector starts empty and get sizes it, so the size check in expectClose also covers the
// tensor's element count.
std::vector<float> valuesOf(const Tensor& t) {
  std::vector<float> v;
  t->get(v);
  return v;
}

// Element (i, j) of op(X) for a row-major rows x cols matrix X.
float at(const float* x, std::int64_t cols, bool trans, std::int64_t i, std::int64_t j) {
  // cols is the width of X as stored, not of op(X). For a stored 2 x 3 matrix read transposed,
  // element (2, 1) of the 3 x 2 result is x[1 * 3 + 2], the last of the six values.
  return trans ? x[j * cols + i] : x[i * cols + j];
}

// C = scalar * op(A) op(B) + beta * C, summed in double.
void referenceProduct(std::vector<float>& c, const float* a, const float* b, std::int64_t m, std::int64_t n,
                      std::int64_t k, bool transA, bool transB, float beta, float scalar, std::int64_t cOffset = 0) {
  // Stored widths: op(A) is m x k, so a transposed A lies in memory as k x m with rows of m
  // values; op(B) is k x n, so a transposed B is n x k with rows of k.
  std::int64_t colsA = transA ? m : k;
  std::int64_t colsB = transB ? k : n;
  for(std::int64_t i = 0; i < m; ++i)
    for(std::int64_t j = 0; j < n; ++j) {
      // The product of two floats fits a double exactly, so only the additions round here, far
      // below float precision. The one rounding to float comes when the result is stored.
      double sum = 0;
      for(std::int64_t p = 0; p < k; ++p)
        sum += double(at(a, colsA, transA, i, p)) * at(b, colsB, transB, p, j);
      // cOffset lets a batched test keep all its products in one buffer: product i starts at i * m
      // * n.
      float& out = c[cOffset + i * n + j];
      // Beta 0 needs its own branch because 0 * NaN is NaN: old content must not enter the sum at
      // all. Otherwise the old value of out is read before the assignment replaces it.
      out = float(scalar * sum + (beta == 0.f ? 0.0 : double(beta) * out));
    }
}

// The ASSERT macros return from this helper only, not from the test that called it, so a failing
// case is reported once and the caller goes on to its next case. The size check comes first so
// that the loop cannot index past expected.
void expectClose(const std::vector<float>& actual, const std::vector<float>& expected, std::int64_t k,
                 const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  // An absolute bound that grows with the number of terms: k = 130 allows 1.31e-3, and k = 0 still
  // allows 1e-5.
  double tolerance = 1e-5 * (k + 1);
  for(std::size_t i = 0; i < actual.size(); ++i)
    ASSERT_NEAR(actual[i], expected[i], tolerance) << what << " element " << i;
}

// The order is m, k, n, as the shapes read in a product: {3, 5, 7} is 3 x 5 times 5 x 7.
// referenceProduct takes m, n, k instead, so the fields cannot be passed on in declaration order.
struct Dims {
  int m, k, n;
};

// One-row products take the matrix-vector path.
const std::vector<Dims> awkwardDims = {{1, 1, 1},  {3, 5, 7},  {17, 33, 9}, {64, 1, 13},
                                       {2, 130, 3}, {33, 17, 65}, {1, 37, 19}, {1, 64, 130}};

// Runs sixteen combinations for each shape: four transpositions, two betas and two scalars, with
// fresh operands every time.
TEST(Prod, MatchesAPlainLoopForEveryTransposition) {
  TensorPool pool;
  std::mt19937 rng(11);
  for(const Dims& d : awkwardDims)
    for(int trans = 0; trans < 4; ++trans)
      for(float beta : {0.f, 0.5f})
        for(float scalar : {1.f, -2.f}) {
          // Bit 0 transposes A and bit 1 transposes B, so trans = 2 transposes B alone and 3
          // transposes both.
          bool transA = trans & 1, transB = trans & 2;
          std::vector<float> a = randomValues(rng, d.m * d.k), b = randomValues(rng, d.k * d.n);
          std::vector<float> c = randomValues(rng, d.m * d.n);
          // A transposed operand is stored with its axes swapped, so op(A) is m x k and op(B) is k
          // x n under every flag. C's shape therefore does not depend on trans.
          Tensor A = pool.of(Type::float32, transA ? Shape{d.k, d.m} : Shape{d.m, d.k}, a);
          Tensor B = pool.of(Type::float32, transB ? Shape{d.n, d.k} : Shape{d.k, d.n}, b);
          Tensor C = pool.of(Type::float32, {d.m, d.n}, c);

          cpu::Prod(C, A, B, transA, transB, beta, scalar);
          // Overwrites c in place, so it has to come after C was filled from c: with beta 0.5 both
          // sides need the same starting values.
          referenceProduct(c, a.data(), b.data(), d.m, d.n, d.k, transA, transB, beta, scalar);
          expectClose(valuesOf(C), c, d.k,
                      "m=" + std::to_string(d.m) + " k=" + std::to_string(d.k) + " n=" + std::to_string(d.n) +
                          " trans=" + std::to_string(trans) + " beta=" + std::to_string(beta));
        }
}

TEST(Prod, LeadingAxesFoldIntoRowsAndBetaZeroIgnoresOldContent) {
  TensorPool pool;
  std::mt19937 rng(12);
  // A {2, 3, 4} is a 6 x 4 matrix; B {5, 4} transposed gives N = 5.
  std::vector<float> a = randomValues(rng, 24), b = randomValues(rng, 20);
  // NaN is the strictest old content: if the product read it, even to multiply it by zero, the
  // result would be NaN, and ASSERT_NEAR fails on NaN.
  std::vector<float> c(30, std::numeric_limits<float>::quiet_NaN());
  Tensor A = pool.of(Type::float32, {2, 3, 4}, a);
  Tensor B = pool.of(Type::float32, {5, 4}, b);
  Tensor C = pool.of(Type::float32, {2, 3, 5}, c);
  cpu::Prod(C, A, B, false, true, 0.f, 1.f);
  // The leading axes fold to m = 2 * 3 = 6, with n = 5 from B's rows and k = 4.
  referenceProduct(c, a.data(), b.data(), 6, 5, 4, false, true, 0.f, 1.f);
  expectClose(valuesOf(C), c, 4, "3-D A");

  // The same for one row, for both layouts of B.
  for(bool transB : {false, true}) {
    std::vector<float> row(5, std::numeric_limits<float>::quiet_NaN());
    // Reuses the first row of a, and reads the same twenty values of b as 5 x 4 or 4 x 5, so the
    // two layouts are different matrices with different expected rows.
    Tensor A1 = pool.of(Type::float32, {1, 4}, std::vector<float>(a.begin(), a.begin() + 4));
    Tensor B1 = pool.of(Type::float32, transB ? Shape{5, 4} : Shape{4, 5}, b);
    Tensor C1 = pool.of(Type::float32, {1, 5}, row);
    cpu::Prod(C1, A1, B1, false, transB, 0.f, 1.f);
    referenceProduct(row, a.data(), b.data(), 1, 5, 4, false, transB, 0.f, 1.f);
    expectClose(valuesOf(C1), row, 4, "one row");
  }
}

TEST(Prod, EmptyAxesGiveEmptyOrScaledResults) {
  TensorPool pool;
  // No rows: nothing to write.
  Tensor A = pool.make({0, 4}, Type::float32);
  Tensor B = pool.of(Type::float32, {4, 2}, std::vector<float>(8, 1.f));
  Tensor C = pool.make({0, 2}, Type::float32);
  cpu::Prod(C, A, B, false, false, 0.f, 1.f);
  EXPECT_EQ(valuesOf(C), std::vector<float>{});

  // No inner dimension: C becomes beta * C.
  Tensor A0 = pool.make({3, 0}, Type::float32);
  Tensor B0 = pool.make({0, 2}, Type::float32);
  for(float beta : {0.f, 0.5f}) {
    // Prod scales C in place, so each call gets a new tensor of fours: beta 0 must leave zeros and
    // beta 0.5 twos.
    Tensor C0 = pool.of(Type::float32, {3, 2}, std::vector<float>(6, 4.f));
    cpu::Prod(C0, A0, B0, false, false, beta, 1.f);
    EXPECT_EQ(valuesOf(C0), std::vector<float>(6, 4.f * beta)) << beta;
    Tensor C1 = pool.of(Type::float32, {3, 2}, std::vector<float>(6, 4.f));
    // Transposed, {0, 3} is 3 x 0 and {2, 0} is 0 x 2: the same empty inner dimension as above,
    // but found on the opposite stored axis of each operand.
    cpu::Prod(C1, pool.make({0, 3}, Type::float32), pool.make({2, 0}, Type::float32), true, true, beta, 1.f);
    EXPECT_EQ(valuesOf(C1), std::vector<float>(6, 4.f * beta)) << beta;
  }
}

struct BatchCase {
  Shape a, b;  // as stored, i.e. already transposed where the flag is set
  bool transA, transB;
};

// Shapes in the table fix m, n, k and the batch counts; the loop derives them again independently
// of the product and replays each matrix pair with referenceProduct.
TEST(ProdBatched, MatchesAPlainLoopWithBatchBroadcasting) {
  const std::vector<BatchCase> cases = {
      {{8, 2, 3}, {3, 4}, false, false},       // one B for all eight products
      {{4, 2, 3}, {2, 3, 5}, false, false},    // B reused cyclically: product i takes B i mod 2
      {{1, 3, 2}, {5, 2, 4}, false, false},    // A broadcast
      {{3, 3, 2}, {3, 5, 3}, true, true},      // both transposed
      {{3, 3, 2}, {3, 3, 5}, true, false},
      {{3, 2, 3}, {3, 5, 3}, false, true},
      {{2, 3, 7, 5}, {2, 3, 5, 9}, false, false},  // two batch axes
      {{1, 1, 1}, {1, 1, 1}, false, false},
      {{2, 40, 3}, {1, 700, 3}, false, true},   // many rows against a large B: the library's product
      {{2, 40, 32}, {2, 24, 32}, false, true},  // many rows against a small B (a sentence's keys)
      {{2, 40, 24}, {2, 24, 32}, false, false},
      // One-row products sharing a B: the beam's queries against one sentence's keys and values.
      {{4, 2, 1, 7}, {2, 5, 7}, false, true},
      {{4, 2, 1, 5}, {2, 5, 9}, false, false},
      {{12, 17, 1}, {3, 17, 33}, true, false},  // a one-row A stored as a column
      {{3, 3, 1, 20}, {1, 3, 20, 1}, false, false},
      {{40, 1, 6}, {1, 6, 3}, false, false},    // more rows per B than the few-row product takes
  };
  TensorPool pool;
  std::mt19937 rng(13);
  for(const auto& bc : cases)
    for(float beta : {0.f, 1.f}) {
      const Shape &sa = bc.a, &sb = bc.b;
      // Negative indices count from the last axis. For {12, 17, 1} with transA set, m is 1 and k
      // is 17: a one-row operand stored as a column.
      std::int64_t m = bc.transA ? sa[-1] : sa[-2], k = bc.transA ? sa[-2] : sa[-1];
      std::int64_t n = bc.transB ? sb[-2] : sb[-1];
      // All axes before the last two fold into one batch count: {2, 3, 7, 5} has 210 / 35 = 6
      // matrices. The division requires matrices that are not empty, so zero-sized axes have a
      // test of their own.
      std::int64_t batchA = sa.elements() / (sa[-2] * sa[-1]), batchB = sb.elements() / (sb[-2] * sb[-1]);
      // The larger count is the number of products only because the smaller divides it. A new
      // table entry must keep to that, since counts such as 3 and 2 are refused.
      std::int64_t count = std::max(batchA, batchB);

      std::vector<float> a = randomValues(rng, sa.elements()), b = randomValues(rng, sb.elements());
      std::vector<float> c = randomValues(rng, count * m * n);
      Tensor A = pool.of(Type::float32, sa, a), B = pool.of(Type::float32, sb, b);
      // C has a single batch axis even where A has two, so {4, 2, 1, 7} writes to eight matrices
      // in a row.
      Tensor C = pool.of(Type::float32, {int(count), int(m), int(n)}, c);

      cpu::ProdBatched(C, nullptr, A, B, bc.transA, bc.transB, beta, 0.75f);
      // Product i reads A matrix i mod batchA and B matrix i mod batchB. With eight products over
      // two B matrices, product 5 takes B 1. Each pass touches only its own m * n values of c, so
      // beta is applied once to each.
      for(std::int64_t i = 0; i < count; ++i)
        referenceProduct(c, a.data() + (i % batchA) * m * k, b.data() + (i % batchB) * k * n, m, n, k, bc.transA,
                         bc.transB, beta, 0.75f, i * m * n);
      expectClose(valuesOf(C), c, k, "A " + sa.toString() + " B " + sb.toString());
    }
}

// Covers the two ways a batch can have nothing to sum, no matrices at all and matrices without an
// inner dimension, then an operand with too few axes to be a matrix.
TEST(ProdBatched, EmptyBatchesLeaveBetaTimesCAndFlatOperandsAbort) {
  TensorPool pool;
  // No A matrix: no product, C becomes beta * C.
  Tensor A = pool.make({0, 2, 3}, Type::float32);
  Tensor B = pool.of(Type::float32, {3, 4}, std::vector<float>(12, 1.f));
  for(float beta : {0.f, 1.f}) {
    Tensor C = pool.of(Type::float32, {1, 2, 4}, std::vector<float>(8, 5.f));
    cpu::ProdBatched(C, nullptr, A, B, false, false, beta, 1.f);
    EXPECT_EQ(valuesOf(C), std::vector<float>(8, 5.f * beta));
  }

  // Empty matrices inside a batch: K = 0 gives beta * C for every product.
  Tensor C = pool.of(Type::float32, {2, 2, 2}, std::vector<float>(8, 5.f));
  Tensor A0 = pool.make({2, 2, 0}, Type::float32);
  Tensor B0 = pool.make({2, 0, 2}, Type::float32);
  cpu::ProdBatched(C, nullptr, A0, B0, false, false, 0.f, 1.f);
  EXPECT_EQ(valuesOf(C), std::vector<float>(8, 0.f));

  Tensor flat = pool.of(Type::float32, {3}, std::vector<float>(3, 1.f));
  // A single axis cannot give both rows and columns. Only a fragment of the message is matched,
  // unlike the refusals checked in full further down.
  auto failure = captureAbort([&] { cpu::ProdBatched(C, nullptr, flat, B, false, false, 0.f, 1.f); });
  EXPECT_NE(failure.message.find("out of bounds"), std::string::npos) << failure.message;
}

// B's matrices picked by index give, to the bit, what the same product gives on a copy of those
// matrices laid out in order: the beam's shared-B rows, one-row products without a group, a few
// rows, the library's rows and transposed operands. An index past B is refused.
TEST(ProdBatched, PickedMatricesOfBAreThoseMatricesCopiedOut) {
  // Entry i mod picked.size() names the B matrix for product i. In the first case twelve queries
  // run over {4, 0, 2}, so product 4 takes entry 1, which is B matrix 0.
  struct Case {
    Shape a, b;
    std::vector<std::int64_t> picked;
    bool transA, transB;
  } cases[] = {{{4, 3, 1, 7}, {5, 9, 7}, {4, 0, 2}, false, true},          // a beam of 4 over 3 picked
               {{3, 1, 7}, {5, 9, 7}, {4, 0, 2}, false, true},             // one query each
               {{6, 2, 1, 9}, {4, 9, 5}, {3, 1, 1}, false, false},         // one picked twice
               {{3, 5, 6}, {4, 6, 3}, {2, 3, 0}, false, false},            // a few rows
               {{2, 40, 3}, {3, 700, 3}, {2, 0}, false, true},             // the library's rows
               {{3, 6, 2}, {4, 4, 6}, {1, 2, 3}, true, true}};
  ExactTensors exact;
  std::mt19937 rng(17);
  for(const auto& bc : cases) {
    const std::int64_t rowsB = bc.b[-2], colsB = bc.b[-1];
    std::vector<float> a = randomValues(rng, bc.a.elements()), b = randomValues(rng, bc.b.elements());
    // Builds the B that the picks stand for. A matrix picked twice is copied twice: {3, 1, 1}
    // gives three matrices, the last two equal.
    std::vector<float> copied;
    for(std::int64_t j : bc.picked)
      copied.insert(copied.end(), b.begin() + j * rowsB * colsB, b.begin() + (j + 1) * rowsB * colsB);
    const std::int64_t m = bc.transA ? bc.a[-1] : bc.a[-2], n = bc.transB ? rowsB : colsB;
    // The batch size of B is the number of picks, not of stored matrices: three A matrices with
    // three picks out of five make three products. The explicit template argument is needed
    // because the two counts have different integer types.
    const std::int64_t count = std::max<std::int64_t>(bc.a.elements() / (bc.a[-2] * bc.a[-1]), bc.picked.size());
    Tensor picked = exact.zeros({int(count), int(m), int(n)}), plain = exact.zeros({int(count), int(m), int(n)});
    cpu::ProdBatched(picked, nullptr, exact.floats(bc.a, a), exact.floats(bc.b, b), bc.transA, bc.transB, 0.f, 0.5f,
                     &bc.picked);
    cpu::ProdBatched(plain, nullptr, exact.floats(bc.a, a),
                     exact.floats({int(bc.picked.size()), int(rowsB), int(colsB)}, copied), bc.transA, bc.transB, 0.f,
                     0.5f);
    // No tolerance, so even a change in summation order between the picked and the copied call can
    // show up here.
    EXPECT_EQ(values(picked), values(plain)) << "A " << bc.a.toString() << " B " << bc.b.toString();
  }

  // Index 0 is valid and 5 is the first one past matrices 0 to 4, so this tests the exact bound
  // and that entries after the first are checked too.
  const std::vector<std::int64_t> past = {0, 5};
  auto failure = captureAbort([&] {
    cpu::ProdBatched(exact.zeros({2, 1, 7}), nullptr, exact.zeros({2, 1, 3}), exact.zeros({5, 3, 7}), false, false,
                     0.f, 1.f, &past);
  });
  EXPECT_EQ(failure.message, "B matrix 5 is not among the 5 of shape=5x3x7 size=105");
}

// The gradient of a broadcast operand: C has fewer matrices than there are products, and matrix j
// receives beta * C_j plus every product i with i mod batchC = j.
TEST(ProdBatched, FewerOutputMatricesSumTheProductsTheyStandFor) {
  // batchC divides the number of products. In the second case six products go to three matrices,
  // so C 0 receives products 0 and 3.
  struct Case {
    Shape a, b;
    int batchC;
  } cases[] = {{{4, 3, 5}, {4, 5, 2}, 1}, {{6, 2, 3}, {3, 3, 4}, 3}, {{6, 3, 3}, {1, 3, 5}, 2},
               {{4, 40, 3}, {1, 3, 700}, 2}};  // the last with rows and a B large enough for the library's
  ExactTensors exact;
  std::mt19937 rng(15);
  for(const auto& bc : cases)
    for(float beta : {0.f, 0.5f, 1.f}) {
      std::int64_t m = bc.a[-2], k = bc.a[-1], n = bc.b[-1];
      std::int64_t batchA = bc.a[0], batchB = bc.b[0], count = std::max(batchA, batchB);
      std::vector<float> a = randomValues(rng, bc.a.elements()), b = randomValues(rng, bc.b.elements());
      std::vector<float> c = randomValues(rng, bc.batchC * m * n);
      Tensor C = exact.floats({bc.batchC, int(m), int(n)}, c);
      cpu::ProdBatched(C, nullptr, exact.floats(bc.a, a), exact.floats(bc.b, b), false, false, beta, 1.5f);

      // Beta is applied to each C matrix once, before any product is added. Scaling again with
      // every product would be wrong: four products into one matrix at beta 0.5 would leave only
      // 0.0625 of the old content and shrink the earlier products as well.
      std::vector<float> sum(c.size(), 0.f), one(m * n);
      for(std::size_t j = 0; j < c.size(); ++j)
        sum[j] = beta * c[j];
      for(std::int64_t i = 0; i < count; ++i) {
        // Beta 0 makes each pass replace what the previous product left in one, so the buffer can
        // be reused.
        referenceProduct(one, a.data() + (i % batchA) * m * k, b.data() + (i % batchB) * k * n, m, n, k, false,
                         false, 0.f, 1.5f);
        for(std::int64_t e = 0; e < m * n; ++e)
          sum[(i % bc.batchC) * m * n + e] += one[e];
      }
      // Each output value gathers several products, so the tolerance counts their terms together:
      // k = 5 with four products allows 2.1e-4.
      expectClose(values(C), sum, k * count, "A " + bc.a.toString() + " beta " + std::to_string(beta));
    }
}

// Operands the products cannot read or outputs they would overrun are refused before any write.
TEST(Prod, MismatchedOperandsAndOutputsAbort) {
  ExactTensors exact;
  auto f32 = [&](Shape s) { return exact.floats(s, std::vector<float>(s.elements(), 1.f)); };
  Tensor u32 = exact.indices({2, 3}, std::vector<std::uint32_t>(6, 1));
  // The call is stored as a function so that building the operands and the abort both happen
  // inside captureAbort, one case at a time. The lambdas hold f32 and u32 by reference and must
  // not outlive this test. An output that is too large is refused just like one that is too small:
  // 1 x 4 values do not fit 4 x 4.
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { cpu::Prod(f32({2, 4}), f32({2, 3}), f32({4, 4}), false, false); },
       "Matrix product requires inner dimensions to match in shape=2x3 size=6false * shape=4x4 size=16false"},
      {[&] { cpu::Prod(f32({4, 4}), f32({1, 4}), f32({4, 4}), false, false); },
       "Matrix product of 1 x 4 values does not fit output shape=4x4 size=16"},
      {[&] { cpu::Prod(f32({2, 2}), f32({1, 4}), f32({4, 4}), false, false); },
       "Matrix product of 1 x 4 values does not fit output shape=2x2 size=4"},
      {[&] { cpu::Prod(f32({2, 2}), u32, f32({3, 2}), false, false); },
       "Matrix product operand A must be float32, not uint32"},
      {[&] { cpu::Prod(f32({2, 3}), f32({2, 3}), u32, false, true); },
       "Matrix product operand B must be float32, not uint32"},
      {[&] { cpu::Prod(u32, f32({2, 3}), f32({3, 3}), false, false); },
       "Matrix product output must be float32, not uint32"},
      {[&] { cpu::ProdBatched(f32({2, 4, 4}), nullptr, f32({1, 4, 4}), f32({3, 4, 4}), false, false); },
       "Batched matrix product of 3 matrices cannot be written to output shape=2x4x4 size=32"},
      {[&] { cpu::ProdBatched(f32({3, 4, 5}), nullptr, f32({3, 4, 4}), f32({3, 4, 4}), false, false); },
       "Batched matrix product of 4 x 4 matrices does not fit output shape=3x4x5 size=60"},
      {[&] { cpu::ProdBatched(f32({6, 2, 2}), nullptr, f32({3, 2, 4}), f32({2, 4, 2}), false, false); },
       "Batched matrix product cannot broadcast shape=3x2x4 size=24 over shape=2x4x2 size=16"},
      {[&] { cpu::ProdBatched(f32({2, 2, 2}), nullptr, f32({2, 2, 4}), f32({2, 2, 4}), false, false); },
       "Batched matrix product requires inner dimensions to match in shape=2x2x4 size=16false * shape=2x2x4 "
       "size=16false"},
      {[&] { cpu::ProdBatched(f32({1, 2, 2}), nullptr, f32({1, 2, 3}), u32, false, true); },
       "Matrix product operand B must be float32, not uint32"},
  };
  for(const auto& c : cases) {
    auto failure = captureAbort(c.call);
    // The whole message is compared, so a change of wording or of how a shape prints has to be
    // made here as well.
    EXPECT_EQ(failure.message, c.message);
  }
}

// A sparse matrix in row-offset form with its dense copy.
struct Csr {
  // values and indices run in parallel, one pair per stored entry. Row r owns the entries from
  // offsets[r] up to but not including offsets[r + 1], so offsets has one element more than there
  // are rows.
  std::vector<float> values;
  std::vector<std::uint32_t> indices, offsets;
  std::vector<float> dense;
};

// Updates the sparse and dense forms side by side, so that dense is what the entries add up to.
// Needs at least three rows for both special rows to occur.
Csr randomCsr(std::mt19937& rng, int rows, int cols) {
  Csr s;
  s.dense.assign(rows * cols, 0.f);
  std::uniform_real_distribution<float> value(-2.f, 2.f);
  std::bernoulli_distribution present(0.3);
  s.offsets.push_back(0);
  for(int r = 0; r < rows; ++r) {
    for(int c = 0; c < cols; ++c)
      if(present(rng)) {
        float v = value(rng);
        s.values.push_back(v);
        s.indices.push_back(c);
        s.dense[r * cols + c] += v;
      }
    // If column 0 was already drawn with 0.5, row 1 now stores 0.5 and 1 for it and dense holds
    // 1.5. The extra entry comes last, so column indices within a row are not in ascending order.
    if(r == 1) {  // a repeated column adds up
      s.values.push_back(1.f);
      s.indices.push_back(0);
      s.dense[r * cols] += 1.f;
    }
    // The end of this row is not pushed yet, so offsets.back() is still its start, and popping
    // down to it removes exactly this row's entries. The dense cell is cleared first because its
    // column is known only from the index about to be popped.
    if(r == 2)  // and one row stays empty
      while(s.offsets.back() < s.values.size()) {
        s.dense[r * cols + s.indices.back()] = 0.f;
        s.values.pop_back();
        s.indices.pop_back();
      }
    // Pushed after the special rows have changed the entry count. For the emptied row it repeats
    // the previous offset.
    s.offsets.push_back(s.values.size());
  }
  return s;
}

TEST(CSRProd, MatchesTheDenseProduct) {
  TensorPool pool;
  std::mt19937 rng(14);
  for(Dims d : std::vector<Dims>{{3, 4, 1}, {5, 7, 3}, {9, 16, 17}})
    for(float beta : {0.f, 1.f}) {
      Csr s = randomCsr(rng, d.m, d.k);
      std::vector<float> dense = randomValues(rng, d.k * d.n);
      std::vector<float> c = randomValues(rng, d.m * d.n);
      // This local name hides the values helper brought in at the top, so C is read back through
      // valuesOf.
      Tensor values = pool.of(Type::float32, {int(s.values.size())}, s.values);
      Tensor indices = pool.of(Type::uint32, {int(s.indices.size())}, s.indices);
      Tensor offsets = pool.of(Type::uint32, {int(s.offsets.size())}, s.offsets);
      Tensor D = pool.of(Type::float32, {d.k, d.n}, dense);
      Tensor C = pool.of(Type::float32, {d.m, d.n}, c);

      cpu::CSRProd(C, nullptr, values, indices, offsets, D, false, false, beta);
      // CSRProd has no scalar argument, hence the 1 here; s.dense stands in for the sparse
      // operand.
      referenceProduct(c, s.dense.data(), dense.data(), d.m, d.n, d.k, false, false, beta, 1.f);
      expectClose(valuesOf(C), c, d.k, "m=" + std::to_string(d.m) + " beta=" + std::to_string(beta));
    }
}

TEST(CSRProd, RowsWithoutEntriesAreZeroedOrKept) {
  TensorPool pool;
  // Row 0 empty, row 1 empty through a falling offset pair, row 2 = 2 x D row 1.
  Tensor values = pool.of(Type::float32, {1}, std::vector<float>{2.f});
  Tensor indices = pool.of(Type::uint32, {1}, std::vector<std::uint32_t>{1});
  Tensor offsets = pool.of(Type::uint32, {4}, std::vector<std::uint32_t>{0, 1, 0, 1});
  Tensor D = pool.of(Type::float32, {2, 2}, std::vector<float>{1.f, 2.f, 3.f, 4.f});

  Tensor C = pool.of(Type::float32, {3, 2}, std::vector<float>(6, 9.f));
  // Rows 0 and 1 start and end at entry 0 and own nothing, so beta 0 must clear their nines. Row 2
  // owns the single entry, 2 at column 1, and gives 2 * {3, 4} = {6, 8}.
  offsets->set(std::vector<std::uint32_t>{0, 0, 0, 1});
  cpu::CSRProd(C, nullptr, values, indices, offsets, D, false, false, 0.f);
  EXPECT_EQ(valuesOf(C), (std::vector<float>{0.f, 0.f, 0.f, 0.f, 6.f, 8.f}));

  Tensor C1 = pool.of(Type::float32, {3, 2}, std::vector<float>(6, 9.f));
  // Row 1 starts at 1 and ends at 0, which counts as empty, so it keeps its nines under beta 1.
  // Rows 0 and 2 both cover entry 0 and become 9 + 6 = 15 and 9 + 8 = 17.
  offsets->set(std::vector<std::uint32_t>{0, 1, 0, 1});  // row 0 takes the entry, row 1 falls back
  cpu::CSRProd(C1, nullptr, values, indices, offsets, D, false, false, 1.f);
  EXPECT_EQ(valuesOf(C1), (std::vector<float>{15.f, 17.f, 9.f, 9.f, 15.f, 17.f}));
}

TEST(CSRProd, RejectsMalformedOperandsBeforeWriting) {
  TensorPool pool;
  auto u32 = [&](std::vector<std::uint32_t> v) { return pool.of(Type::uint32, {int(v.size())}, v); };
  auto f32 = [&](Shape s, float x) { return pool.of(Type::float32, s, std::vector<float>(s.elements(), x)); };
  Tensor values = f32({2}, 1.f);
  Tensor D = f32({3, 2}, 1.f);

  // Offsets of n + 1 elements describe n rows, and these must equal C's rows: {0, 2} describes one
  // row and is refused for a C with two.
  struct Case {
    Tensor C, values, indices, offsets, D;
    bool transS, swap;
    float beta;
    std::string message;
  };
  const std::vector<Case> cases = {
      {f32({2, 3}, 0.f), values, u32({0, 1}), u32({0, 1, 2}), D, false, false, 0.f,
       "Inconsistent outer dimensions in CSR product"},
      {f32({2, 2}, 0.f), values, u32({0, 1}), u32({0, 2}), D, false, false, 0.f,
       "Unexpected number of rows in CSR argument"},
      {f32({2, 2}, 0.f), values, u32({0, 1, 2}), u32({0, 1, 2}), D, false, false, 0.f,
       "CSR values and indices must have the same size"},
      {f32({3, 2}, 0.f), values, u32({0, 1}), u32({0, 1, 2, 2}), D, true, false, 0.f,
       "CSRProd for transS=true, swapOperands=false is not yet implemented for CPU"},
      {f32({2, 2}, 0.f), values, u32({0, 1}), u32({0, 1, 2}), D, false, false, 0.5f,
       "cpu::CSRProd only supports beta = 0 or 1"},
      {f32({2, 2}, 0.f), values, u32({0, 3}), u32({0, 1, 2}), D, false, false, 0.f,
       "CSR column index 3 of entry 1 is out of range for a dense operand with 3 rows"},
      {f32({2, 2}, 0.f), values, u32({0, 1}), u32({0, 1, 5}), D, false, false, 0.f,
       "CSR row 1 ends at entry 5, beyond the 2 stored entries"},
  };
  for(const auto& c : cases) {
    std::vector<float> before = valuesOf(c.C);
    auto failure = captureAbort(
        [&] { cpu::CSRProd(c.C, nullptr, c.values, c.indices, c.offsets, c.D, c.transS, c.swap, c.beta); });
    EXPECT_EQ(failure.message, c.message);
    // The last two cases have a sound row 0, which would give {1, 1} over C's zeros. A product
    // that validated each row only on reaching it would have written that before aborting, so all
    // entries must be checked first.
    EXPECT_EQ(valuesOf(c.C), before) << c.message;
  }
}

}  // namespace
}  // namespace valtren
