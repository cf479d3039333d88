/*
 * Builds the graph nodes that take two or more operands and checks their shapes, values,
 * gradients, equality and abort messages. Most tests follow one path: constants or trainable
 * inputs go into a graph, a node is added, forward() fills the values, gradients are zeroed or
 * preset, the node's own backward() runs, and the children's gradients are read. Faults in shape
 * and type show up while a node is being constructed, whereas index contents are looked at when
 * the graph runs. Expected numbers come from hand calculation or from a plain triple-loop product,
 * independent of the kernels under test.
 */
#include "graph/node_operators_binary.h"

#include "graph/expression_graph.h"
#include "tensors/cpu/packed_weights.h"

#include "node_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace valtren {
namespace {

using nodetest::add;
using nodetest::expectAbort;
using nodetest::expectNear;
using nodetest::floats;
using nodetest::grads;
using nodetest::indices;
using nodetest::values;

const float nan = std::numeric_limits<float>::quiet_NaN();

// Row-major product of an m x k and a k x n matrix.
std::vector<float> matmul(const std::vector<float>& a, const std::vector<float>& b, int m, int k, int n) {
  // The loops add into the cells, so they have to start at zero. Terms are added with p rising
  // from 0.
  std::vector<float> c(m * n, 0.f);
  for(int i = 0; i < m; ++i)
    for(int j = 0; j < n; ++j)
      for(int p = 0; p < k; ++p)
        c[i * n + j] += a[i * k + p] * b[p * n + j];
  return c;
}

TEST(MatrixProductNodes, ShapeAndTypeMismatchesAbortWithTheirTexts) {
  auto g = nodetest::training();
  auto a23 = floats(g, {2, 3}, std::vector<float>(6, 1.f));
  auto b45 = floats(g, {4, 5}, std::vector<float>(20, 1.f));
  auto b34 = floats(g, {3, 4}, std::vector<float>(12, 1.f));
  auto c234 = floats(g, {2, 3, 4}, std::vector<float>(24, 1.f));
  auto c254 = floats(g, {2, 5, 4}, std::vector<float>(40, 1.f));
  auto vec4 = floats(g, {4}, std::vector<float>(4, 1.f));
  auto idx3 = indices(g, {3, 4}, std::vector<std::uint32_t>(12, 0));
  auto ones = g->ones({2, 1});

  // The nodes are temporaries that no graph runs, so these aborts come from the constructors. A
  // message shows the shape after transposition, followed directly by the flag: the 2x3 matrix
  // with its flag set reads 3x2 and "true". In the case with the vector, asking for dimension -2
  // fails before any inner dimensions are compared. In the last one the shapes fit and just the
  // type is wrong.
  struct Case {
    std::function<void()> build;
    std::string message;
  } cases[] = {
      {[&] { DotNodeOp(a23, b45, false, false, 1.f); },
       "Matrix product requires inner dimensions to match in shape=2x3 size=6false * shape=4x5 size=20false"},
      {[&] { DotNodeOp(a23, b34, true, false, 1.f); },
       "Matrix product requires inner dimensions to match in shape=3x2 size=6true * shape=3x4 size=12false"},
      {[&] { AffineNodeOp({a23, b45, vec4, ones}, false, true, 1.f); },
       "Matrix product requires inner dimensions to match in shape=2x3 size=6false * shape=5x4 size=20true"},
      {[&] { DotBatchedNodeOp(c234, c254, false, false, 1.f); },
       "Batched matrix product requires inner dimensions to match in shape=2x3x4 size=24false * shape=2x5x4 "
       "size=40false"},
      {[&] { DotBatchedNodeOp(c234, vec4, false, false, 1.f); },
       "Negative index -2 is out of bounds, shape shape=4 size=4 has 1 dimension"},
      {[&] { DotNodeOp(a23, idx3, false, false, 1.f); }, "Child 1 has different type (first: float32 != child: uint32)"},
  };
  for(auto& c : cases)
    expectAbort(c.build, c.message);
}

TEST(MatrixProductNodes, ValuesFollowTheFlagsAndTheFactor) {
  auto g = nodetest::training();
  std::vector<float> a = nodetest::uniform(6, -1.f, 1.f, 1), b = nodetest::uniform(12, -1.f, 1.f, 2);
  std::vector<float> at(6), bt(12);  // the transposed layouts of the same matrices
  for(int i = 0; i < 2; ++i)
    for(int j = 0; j < 3; ++j)
      at[j * 2 + i] = a[i * 3 + j];
  for(int i = 0; i < 3; ++i)
    for(int j = 0; j < 4; ++j)
      bt[j * 3 + i] = b[i * 4 + j];
  std::vector<float> expected = matmul(a, b, 2, 3, 4);

  // Passing a transposed layout together with its flag must give back the original matrix, so all
  // four flag combinations stand for the same 2x4 product; the last also doubles it.
  auto A = floats(g, {2, 3}, a), At = floats(g, {3, 2}, at), B = floats(g, {3, 4}, b), Bt = floats(g, {4, 3}, bt);
  Expr nodes[] = {add(g, new DotNodeOp(A, B, false, false, 1.f)), add(g, new DotNodeOp(At, B, true, false, 1.f)),
                  add(g, new DotNodeOp(A, Bt, false, true, 1.f)), add(g, new DotNodeOp(At, Bt, true, true, 2.f))};
  // A with a leading axis: all rows in one product.
  std::vector<float> a5 = nodetest::uniform(30, -1.f, 1.f, 3);
  // The leading axis is folded into the rows: 5x2x3 is multiplied as 10x3, and the 10x4 result is
  // viewed as 5x2x4.
  auto leading = add(g, new DotNodeOp(floats(g, {5, 2, 3}, a5), B, false, false, 1.f));
  EXPECT_EQ(leading->shape(), Shape({5, 2, 4}));
  g->forward();
  for(int i = 0; i < 3; ++i)
    expectNear(values(nodes[i]), expected, 1e-5f);
  std::vector<float> doubled = expected;
  for(auto& v : doubled)
    v *= 2.f;
  expectNear(values(nodes[3]), doubled, 1e-5f);
  expectNear(values(leading), matmul(a5, b, 10, 3, 4), 1e-5f);
}

TEST(MatrixProductNodes, AffineAddsTheBiasUnscaledToEveryRow) {
  auto g = nodetest::training();
  std::vector<float> a = nodetest::uniform(6, -1.f, 1.f, 4), b = nodetest::uniform(12, -1.f, 1.f, 5);
  std::vector<float> at(6);
  for(int i = 0; i < 2; ++i)
    for(int j = 0; j < 3; ++j)
      at[j * 2 + i] = a[i * 3 + j];
  auto bias = floats(g, {1, 4}, {1, 2, 3, 4});
  auto B = floats(g, {3, 4}, b);
  // The factor 0.5 applies to the product alone. Column j of any row becomes 0.5 * product + (j +
  // 1), with the bias at its full size.
  auto plain = add(g, new AffineNodeOp({floats(g, {2, 3}, a), B, bias, g->ones({2, 1})}, false, false, 0.5f));
  // Transposed A with the ones column its creator makes: one row per row of A (3), while the value
  // has 2 rows. The bias still lands on exactly those 2 rows.
  auto transposed = add(g, new AffineNodeOp({floats(g, {3, 2}, at), B, bias, g->ones({3, 1})}, true, false, 0.5f));
  g->forward();
  std::vector<float> expected = matmul(a, b, 2, 3, 4);
  for(int r = 0; r < 2; ++r)
    for(int j = 0; j < 4; ++j)
      expected[r * 4 + j] = 0.5f * expected[r * 4 + j] + float(j + 1);
  expectNear(values(plain), expected, 1e-5f);
  expectNear(values(transposed), expected, 1e-5f);
}

// An inference graph multiplies few rows by its parameters through their packed copies: the same
// values as a training graph (the same bits for B as stored, whose order of sums is kept), and
// values copied over a parameter after a product has run are what the next product multiplies by.
TEST(MatrixProductNodes, InferenceProductsByParametersFollowTheirValues) {
  // None of the three sizes is a multiple of 4, so a kernel working in blocks of 4, 8 or 16 has
  // leftovers to deal with in every dimension.
  const int m = 3, k = 37, n = 21;
  const std::vector<float> a = nodetest::uniform(m * k, -1.f, 1.f, 11), w = nodetest::uniform(k * n, -1.f, 1.f, 12),
                           e = nodetest::uniform(n * k, -1.f, 1.f, 13), bias = nodetest::uniform(n, -1.f, 1.f, 14),
                           w2 = nodetest::uniform(k * n, -1.f, 1.f, 15);
  std::vector<float> et(k * n);  // E transposed, k x n
  for(int j = 0; j < n; ++j)
    for(int p = 0; p < k; ++p)
      et[p * n + j] = e[j * k + p];
  // The product is taken by value, so the caller's reference stays as it was. Scaling comes before
  // the bias, as in the node.
  auto withBias = [&](std::vector<float> product, float scale) {
    for(int r = 0; r < m; ++r)
      for(int j = 0; j < n; ++j)
        product[r * n + j] = scale * product[r * n + j] + bias[j];
    return product;
  };
  // Indexed by the loop's flag: element 0 holds the training graph's result and element 1 the
  // inference graph's.
  std::vector<float> affineValues[2], dotValues[2];
  for(bool inference : {false, true}) {
    auto g = testing::newGraph(inference);
    // W is multiplied as it is stored, while E is stored transposed and goes in with transB set,
    // so both ways of reading a parameter are covered.
    auto W = g->param("W", {k, n}, inits::fromVector(w));
    auto E = g->param("E", {n, k}, inits::fromVector(e));
    auto affine = add(g, new AffineNodeOp({floats(g, {m, k}, a), W, floats(g, {1, n}, bias), g->ones({m, 1})}, false,
                                          false, 0.5f));
    auto dot = add(g, new DotNodeOp(floats(g, {1, m, k}, a), E, false, true, 1.f));
    g->forward();
    affineValues[inference] = values(affine);
    dotValues[inference] = values(dot);
    expectNear(affineValues[inference], withBias(matmul(a, w, m, k, n), 0.5f), 1e-5f);
    expectNear(dotValues[inference], matmul(a, et, m, k, n), 1e-5f);
    if(inference) {
      // The values are overwritten in place after a product has used them. A packed copy kept from
      // the first run would still give the product by w, and the comparison with w2 below would
      // fail.
      W->val()->set(w2);
      auto again = add(g, new AffineNodeOp({floats(g, {m, k}, a), W, floats(g, {1, n}, bias), g->ones({m, 1})},
                                           false, false, 1.f));
      g->forward();
      expectNear(values(again), withBias(matmul(a, w2, m, k, n), 1.f), 1e-5f);
    }
  }
  // Bit equality is asked of the product by W as stored. The product by the transposed E is held
  // to the tolerance above instead.
  EXPECT_EQ(affineValues[0], affineValues[1]);
}

// Past the rows where the packed kernel serves any B, a small parameter still goes through its
// packed copy (an encoder over a batch): every row keeps the sums it has multiplied alone, where
// the library's blocking of many rows gives other last bits.
TEST(MatrixProductNodes, ManyRowsBySmallParameterKeepEachRowsSums) {
  const int m = 4100, k = 64, n = 40;
  // Whether the packed kernel takes this product depends on the machine's instruction level, so
  // the test is skipped where it does not; the bit equality below relies on that kernel.
  if(!cpu::packedProdServes(m, k, n))
    GTEST_SKIP() << "the packed kernel takes no product of " << m << " rows at this level";
  EXPECT_FALSE(cpu::packedProdServes(m, 512, 2048));  // a large B leaves many rows to the library
  // The parameter has 64 * 40 = 2,560 entries, against 512 * 2048, over a million, for the one
  // refused above.
  const std::vector<float> a = nodetest::uniform(m * k, -1.f, 1.f, 21), w = nodetest::uniform(k * n, -1.f, 1.f, 22),
                           bias = nodetest::uniform(n, -1.f, 1.f, 23);
  auto g = testing::newGraph(true);
  auto W = g->param("W", {k, n}, inits::fromVector(w));
  auto all = add(g, new AffineNodeOp({floats(g, {m, k}, a), W, floats(g, {1, n}, bias), g->ones({m, 1})}, false,
                                     false, 1.f));
  g->forward();
  const std::vector<float> together = values(all);
  std::vector<float> expected = matmul(a, w, m, k, n);
  for(int r = 0; r < m; ++r)
    for(int j = 0; j < n; ++j)
      expected[r * n + j] += bias[j];
  // The reference may round differently from the kernel, so this is an approximate check of
  // correctness. The exact check is the one between the kernel's own results below.
  expectNear(together, expected, 1e-4f);
  // The first, an inner and the last row are multiplied again on their own. Equality here is
  // exact: a row's result must not depend on how many rows were multiplied with it.
  for(int r : {0, 2517, m - 1}) {
    const std::vector<float> row(a.begin() + r * k, a.begin() + (r + 1) * k);
    auto alone = add(g, new AffineNodeOp({floats(g, {1, k}, row), W, floats(g, {1, n}, bias), g->ones({1, 1})}, false,
                                         false, 1.f));
    g->forward();
    EXPECT_EQ(values(alone), std::vector<float>(together.begin() + r * n, together.begin() + (r + 1) * n)) << r;
  }
}

TEST(MatrixProductNodes, AffineBiasGradientIsReplacedByTheColumnSums) {
  for(int onesRows : {2, 3}) {  // fitting ones column; ones counted from a transposed A
    auto g = nodetest::training();
    // A is 3x2 and used transposed, so the product has two rows and two columns whichever number
    // of ones is given.
    auto A = floats(g, {3, 2}, nodetest::uniform(6, -1.f, 1.f, 6), true);
    auto B = floats(g, {3, 2}, nodetest::uniform(6, -1.f, 1.f, 7), true);
    auto bias = floats(g, {1, 2}, {0, 0}, true);
    auto y = add(g, new AffineNodeOp({A, B, bias, g->ones({onesRows, 1})}, true, false, 3.f));
    g->forward();
    for(auto& x : {A, B, bias}) {
      x->setZeroAdjoint();
      // Presetting 5 tells replacing from adding: a gradient that is added to keeps the 5 as part
      // of its sum, one that is replaced loses it.
      x->grad()->set(5.f);
    }
    y->setZeroAdjoint();
    y->grad()->set(std::vector<float>{1, 2, 3, 4});
    y->backward();
    // The columns of the incoming gradient sum to 1 + 3 = 4 and 2 + 4 = 6. Accumulating onto the
    // preset would give 9 and 11, and applying the factor 3 would give 12 and 18. A third row of
    // ones changes nothing.
    EXPECT_EQ(grads(bias), (std::vector<float>{4, 6})) << onesRows;
    // A and B keep what they held and gain their share.
    for(float v : grads(A))
      EXPECT_NE(v, 5.f);
    for(float v : grads(B))
      EXPECT_NE(v, 5.f);
  }
}

TEST(MatrixProductNodes, BatchedProductReusesASingleMatrix) {
  auto g = nodetest::training();
  std::vector<float> a = nodetest::uniform(24, -1.f, 1.f, 8), b = nodetest::uniform(40, -1.f, 1.f, 9);
  auto pairs = add(g, new DotBatchedNodeOp(floats(g, {2, 3, 4}, a), floats(g, {2, 4, 5}, b), false, false, 1.f));
  std::vector<float> b0(b.begin(), b.begin() + 20);
  // B has a batch of one here, so its single 4x5 matrix serves both matrices of A.
  auto shared = add(g, new DotBatchedNodeOp(floats(g, {2, 3, 4}, a), floats(g, {1, 4, 5}, b0), false, false, 1.f));
  g->forward();
  EXPECT_EQ(pairs->shape(), Shape({2, 3, 5}));
  // In the flat vectors a matrix of A takes 12 elements and one of B takes 20, which is where the
  // offsets come from.
  std::vector<float> first = matmul({a.begin(), a.begin() + 12}, b0, 3, 4, 5);
  std::vector<float> second = matmul({a.begin() + 12, a.end()}, {b.begin() + 20, b.end()}, 3, 4, 5);
  std::vector<float> secondShared = matmul({a.begin() + 12, a.end()}, b0, 3, 4, 5);
  first.insert(first.end(), second.begin(), second.end());
  expectNear(values(pairs), first, 1e-5f);
  std::vector<float> both = matmul({a.begin(), a.begin() + 12}, b0, 3, 4, 5);
  both.insert(both.end(), secondShared.begin(), secondShared.end());
  expectNear(values(shared), both, 1e-5f);
}

// The output takes the larger batch whichever operand brings it; an empty batch gives no product.
TEST(MatrixProductNodes, BatchedProductTakesTheLargerBatch) {
  auto g = nodetest::training();
  auto zeros = [&](Shape s) { return floats(g, s, std::vector<float>(s.elements(), 0.f)); };
  // All leading axes count together as the batch: {3, 4} against {2, 2, 4, 3} is one matrix
  // against four, and the output keeps the leading axes 2x2. A batch of 4 over 2 is accepted
  // because 4 is a multiple of 2. A batch of zero wins over a larger one and leaves an empty
  // output.
  struct Case {
    Shape a, b, out;
  } cases[] = {
      {{1, 3, 4}, {5, 4, 2}, {5, 3, 2}},
      {{3, 4}, {2, 2, 4, 3}, {2, 2, 3, 3}},
      {{4, 3, 4}, {2, 4, 5}, {4, 3, 5}},
      {{2, 3, 4}, {4, 4, 5}, {4, 3, 5}},
      {{0, 3, 4}, {2, 4, 5}, {0, 3, 5}},
      {{2, 3, 4}, {0, 4, 5}, {0, 3, 5}},
  };
  for(const auto& c : cases)
    EXPECT_EQ(DotBatchedNodeOp(zeros(c.a), zeros(c.b), false, false, 1.f).shape(), c.out) << c.a << " " << c.b;
  // Three matrices cannot be spread evenly over two, so this pair is refused, unlike the 4 over 2
  // above.
  expectAbort([&] { DotBatchedNodeOp(zeros({3, 2, 3}), zeros({2, 3, 4}), false, false, 1.f); },
              "Batched matrix product cannot broadcast 3 matrices of shape=3x2x3 size=18 over 2 matrices of "
              "shape=2x3x4 size=24");

  // One A against four B matrices: four products, each of the same A.
  std::vector<float> a = nodetest::uniform(12, -1.f, 1.f, 10), b = nodetest::uniform(80, -1.f, 1.f, 11);
  auto y = add(g, new DotBatchedNodeOp(floats(g, {1, 3, 4}, a), floats(g, {4, 4, 5}, b), false, false, 1.f));
  g->forward();
  std::vector<float> expected;
  for(int i = 0; i < 4; ++i) {
    // The slice picks the i-th 4x5 matrix of B, while A is passed whole each time.
    std::vector<float> product = matmul(a, {b.begin() + 20 * i, b.begin() + 20 * (i + 1)}, 3, 4, 5);
    expected.insert(expected.end(), product.begin(), product.end());
  }
  expectNear(values(y), expected, 1e-5f);
}

TEST(MatrixProductNodes, MemoisationSeesFlagsAndFactor) {
  auto g = nodetest::training();
  auto a = floats(g, {2, 2}, {1, 2, 3, 4}), b = floats(g, {2, 2}, {1, 0, 0, 1});
  // The nodes are held directly and not added to the graph, so two equal ones can exist side by
  // side and be compared.
  Expr base(new DotNodeOp(a, b, false, false, 1.f));
  struct Case {
    Expr other;
    bool equal;
  } cases[] = {{Expr(new DotNodeOp(a, b, false, false, 1.f)), true},
               {Expr(new DotNodeOp(a, b, false, false, 2.f)), false},
               {Expr(new DotNodeOp(a, b, false, true, 1.f)), false},
               {Expr(new DotBatchedNodeOp(a, b, false, false, 1.f)), false}};
  for(auto& c : cases) {
    EXPECT_EQ(base->equal(c.other), c.equal);
    // Equal nodes must share a hash or a lookup would miss them. Unequal nodes may collide, so
    // nothing is asked of their hashes.
    if(c.equal) {
      EXPECT_EQ(base->hash(), c.other->hash());
    }
  }
  // The two zeros compare equal but differ in their sign bit. The hash therefore has to treat them
  // alike, which hashing the raw bits would not do.
  Expr zero(new DotNodeOp(a, b, false, false, 0.f)), negativeZero(new DotNodeOp(a, b, false, false, -0.f));
  EXPECT_TRUE(zero->equal(negativeZero));
  EXPECT_EQ(zero->hash(), negativeZero->hash());
  // NaN is unequal to itself, so a node with such a factor does not match even itself.
  Expr nanFactor(new DotNodeOp(a, b, false, false, nan));
  EXPECT_FALSE(nanFactor->equal(nanFactor));
}

TEST(SparseProductNode, MultipliesTheStoredEntriesOnly) {
  auto g = nodetest::training();
  auto D = floats(g, {3, 2}, {1, 2, 3, 4, 5, 6});
  // Offsets {0, 1, 2} give each row of S one entry: row 0 holds 2 in column 1 and row 1 holds 3 in
  // column 0. The result is 2 * (3, 4) = (6, 8) and 3 * (1, 2) = (3, 6).
  auto full = add(g, new CSRDotNodeOp({2, 3}, floats(g, {2}, {2, 3}), indices(g, {2}, {1, 0}),
                                      indices(g, {3}, {0, 1, 2}), D, false, false));
  // Row 1 begins and ends at entry 1, so it stores nothing, and its output row must be written as
  // zeros.
  auto emptyRow = add(g, new CSRDotNodeOp({2, 3}, floats(g, {1}, {2}), indices(g, {1}, {1}),
                                          indices(g, {3}, {0, 1, 1}), D, false, false));
  g->forward();
  EXPECT_EQ(values(full), (std::vector<float>{6, 8, 3, 6}));
  EXPECT_EQ(values(emptyRow), (std::vector<float>{6, 8, 0, 0}));
}

TEST(SparseProductNode, MalformedComponentsAbort) {
  auto g = nodetest::training();
  auto D = floats(g, {3, 2}, std::vector<float>(6, 1.f));
  // These parts fit together, and the cases below spoil them one way at a time. A matrix of two
  // rows needs three offsets, one more than its rows, so a vector of two is refused. Values of
  // shape 1x2 have the right number of elements but are not a vector.
  auto values2 = floats(g, {2}, {2, 3});
  auto idx2 = indices(g, {2}, {1, 0});
  auto off3 = indices(g, {3}, {0, 1, 2});
  struct Case {
    std::function<void()> build;
    std::string message;
  } cases[] = {
      {[&] { CSRDotNodeOp({2, 3}, values2, idx2, indices(g, {2}, {0, 2}), D, false, false); },
       "Sparse matrix offset vector has incorrect size"},
      {[&] { CSRDotNodeOp({2, 3}, floats(g, {4}, {1, 1, 1, 1}), indices(g, {3}, {0, 1, 2}), off3, D, false, false); },
       "Sparse matrix values and indices must have the same shape"},
      {[&] { CSRDotNodeOp({2, 3}, floats(g, {1, 2}, {1, 1}), idx2, off3, D, false, false); },
       "Sparse matrix components must all be vectors"},
      {[&] { CSRDotNodeOp({2, 3, 1}, values2, idx2, off3, D, false, false); }, "Sparse matrix must have rank 2"},
      {[&] { CSRDotNodeOp({2, 3}, values2, idx2, off3, floats(g, {4, 2}, std::vector<float>(8, 1.f)), false, false); },
       "Matrix product requires inner dimensions to match"},
      {[&] { CSRDotNodeOp({2, 3}, values2, floats(g, {2}, {1, 0}), off3, D, false, false); },
       "Requested type (uint32) and underlying type (float32) do not match"},
  };
  for(auto& c : cases)
    expectAbort(c.build, c.message);
}

TEST(SparseProductNode, BadIndicesAndTransposedFormsAbortWhenRun) {
  struct Case {
    std::vector<std::uint32_t> columns, offsets;
    bool transS;
    int rowsOfD;  // columns of S, or its rows when transposed
    std::string message;
  } cases[] = {
      {{1, 3}, {0, 1, 2}, false, 3, "CSR column index 3 of entry 1 is out of range for a dense operand with 3 rows"},
      {{1, 0}, {0, 1, 7}, false, 3, "CSR row 1 ends at entry 7, beyond the 2 stored entries"},
      {{1, 0}, {0, 1, 2}, true, 2, "CSRProd for transS=true, swapOperands=false is not yet implemented for CPU"},
  };
  // The shapes are valid in all three cases, so construction succeeds and the abort comes from
  // forward(). Column 3 is one past the last of three rows of D, and an offset of 7 points beyond
  // the two entries stored.
  for(auto& c : cases) {
    auto g = nodetest::training();
    auto D = floats(g, {c.rowsOfD, 3}, std::vector<float>(c.rowsOfD * 3, 1.f), true);
    auto y = add(g, new CSRDotNodeOp({2, 3}, floats(g, {2}, {2, 3}), indices(g, {2}, c.columns),
                                     indices(g, {3}, c.offsets), D, c.transS, false));
    expectAbort([&] { g->forward(); }, c.message);
  }
  // Backward needs the transposed product, which the CPU lacks.
  auto g = nodetest::training();
  // D is trainable, so backward() has a gradient to compute for it, and that is the product of the
  // transposed S with the incoming gradient.
  auto D = floats(g, {3, 2}, std::vector<float>(6, 1.f), true);
  auto y = add(g, new CSRDotNodeOp({2, 3}, floats(g, {2}, {2, 3}), indices(g, {2}, {1, 0}),
                                   indices(g, {3}, {0, 1, 2}), D, false, false));
  g->forward();
  D->setZeroAdjoint();
  y->setOneAdjoint();
  expectAbort([&] { y->backward(); }, "CSRProd for transS=true, swapOperands=false is not yet implemented for CPU");
}

TEST(ScalarProductNode, SumsTheProductOverTheAxis) {
  auto g = nodetest::training();
  auto a = floats(g, {2, 3}, {1, 2, 3, 4, 5, 6}, true);
  auto b = floats(g, {1, 3}, {1, 0, -1}, true);
  // The single row of b is reused for both rows of a: 1 - 3 = -2 and 4 - 6 = -2. The summed axis
  // stays in the shape with size 1.
  auto rows = add(g, new ScalarProductNodeOp(a, b, -1));
  // Along axis 0 the columns are multiplied by themselves: 1 + 16 = 17, 4 + 25 = 29 and 9 + 36 =
  // 45.
  auto columns = add(g, new ScalarProductNodeOp(a, a, 0));
  g->forward();
  EXPECT_EQ(rows->shape(), Shape({2, 1}));
  EXPECT_EQ(values(rows), (std::vector<float>{-2, -2}));
  EXPECT_EQ(columns->shape(), Shape({1, 3}));
  EXPECT_EQ(values(columns), (std::vector<float>{17, 29, 45}));
  a->setZeroAdjoint();
  b->setZeroAdjoint();
  rows->setOneAdjoint();
  rows->backward();
  // Since b served both rows of a, its gradient is the sum of them: 1 + 4, 2 + 5 and 3 + 6.
  EXPECT_EQ(grads(b), (std::vector<float>{5, 7, 9}));

  // Axis -1 and axis 1 are the same axis of a matrix, so the nodes must match in both equality and
  // hash.
  EXPECT_TRUE(rows->equal(Expr(new ScalarProductNodeOp(a, b, 1))));
  EXPECT_EQ(rows->hash(), Expr(new ScalarProductNodeOp(a, b, 1))->hash());
  expectAbort([&] { ScalarProductNodeOp(a, b, 2); }, "Index 2 is out of bounds, shape shape=2x3 size=6 has 2 dimension");
  // Below -rank is refused too, not wrapped onto another axis.
  expectAbort([&] { ScalarProductNodeOp(a, b, -3); },
              "Negative index -3 is out of bounds, shape shape=2x3 size=6 has 2 dimension");
}

TEST(SelectionNodes, RowsColumnsAndGatherPickAndScatterBack) {
  auto g = nodetest::training();
  auto in = floats(g, {4, 3}, {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32}, true);
  auto rows = add(g, new RowsNodeOp(in, indices(g, {3}, {2, 0, 2})));
  // The index matrix is read as a flat list: 2x2 indices select four rows, and its own shape does
  // not appear in the output.
  auto rowsOfMatrix = add(g, new RowsNodeOp(in, indices(g, {2, 2}, {0, 1, 2, 3})));
  auto wide = floats(g, {2, 5}, {0, 1, 2, 3, 4, 10, 11, 12, 13, 14});
  auto cols = add(g, new ColsNodeOp(wide, indices(g, {2}, {4, 0})));
  auto small = floats(g, {2, 3}, {0, 1, 2, 10, 11, 12}, true);
  // Along axis 1, an index picks a column within its own row: row 0 takes columns 0 and 0, row 1
  // takes columns 2 and 1, giving 0, 0, 12, 11.
  auto gather = add(g, new GatherNodeOp(small, 1, indices(g, {2, 2}, {0, 0, 2, 1})));
  // The indices have one row for two rows of input, so the same columns 2 and 0 are taken from
  // both.
  auto broadcast = add(g, new GatherNodeOp(small, -1, indices(g, {1, 2}, {2, 0})));
  g->forward();
  EXPECT_EQ(values(rows), (std::vector<float>{20, 21, 22, 0, 1, 2, 20, 21, 22}));
  EXPECT_EQ(rowsOfMatrix->shape(), Shape({4, 3}));
  EXPECT_EQ(values(cols), (std::vector<float>{4, 0, 14, 10}));
  EXPECT_EQ(values(gather), (std::vector<float>{0, 0, 12, 11}));
  EXPECT_EQ(values(broadcast), (std::vector<float>{2, 0, 12, 10}));
  EXPECT_TRUE(broadcast->equal(Expr(new GatherNodeOp(small, 1, broadcast->child(1)))));

  in->setZeroAdjoint();
  rows->setZeroAdjoint();
  // Row 2 was selected twice, so its gradient is the sum 1 + 4 = 5. Row 0 receives 2, and the rows
  // that were not selected stay at zero.
  rows->grad()->set(std::vector<float>{1, 1, 1, 2, 2, 2, 4, 4, 4});
  rows->backward();
  EXPECT_EQ(grads(in), (std::vector<float>{2, 2, 2, 0, 0, 0, 5, 5, 5, 0, 0, 0}));
  small->setZeroAdjoint();
  gather->setZeroAdjoint();
  // Both picks of row 0 came from column 0, which collects 1 + 2 = 3. In row 1, column 2 receives
  // 3 and column 1 receives 4.
  gather->grad()->set(std::vector<float>{1, 2, 3, 4});
  gather->backward();
  EXPECT_EQ(grads(small), (std::vector<float>{3, 0, 0, 0, 4, 3}));
}

TEST(SelectionNodes, BadShapesTypesAndIndicesAbort) {
  auto g = nodetest::training();
  auto in23 = floats(g, {2, 3}, std::vector<float>(6, 1.f));
  auto in234 = floats(g, {2, 3, 4}, std::vector<float>(24, 1.f));
  // In the broadcast case the message shows the input as 2x2 although it is 2x3: the size along
  // the gathered axis is taken from the indices, so that just the other axes are compared. There 2
  // meets 3 and neither is 1.
  struct Case {
    std::function<void()> build;
    std::string message;
  } cases[] = {
      {[&] { RowsNodeOp(in234, indices(g, {1}, {0})); }, "rows operator can only be used with 2-dimensional tensors"},
      {[&] { ColsNodeOp(in234, indices(g, {1}, {0})); }, "cols operator can only be used with 2-dimensional tensors"},
      {[&] { GatherNodeOp(in23, 1, indices(g, {2}, {0, 0})); },
       "Mismatching ranks for input (shape=2x3 size=6) and indices (shape=2 size=2)"},
      {[&] { GatherNodeOp(in23, 1, indices(g, {3, 2}, std::vector<std::uint32_t>(6, 0))); },
       "Dimensions must match or broadcast for input (shape=2x2 size=4) and indices (shape=3x2 size=6)"},
      {[&] { GatherNodeOp(in23, -3, indices(g, {2, 2}, {0, 0, 0, 0})); },
       "Negative index -3 is out of bounds, shape shape=2x3 size=6 has 2 dimension"},
      {[&] { RowsNodeOp(in23, floats(g, {1}, {0})); },
       "Requested type (uint32) and underlying type (float32) do not match"},
      {[&] { GatherNodeOp(in23, 0, floats(g, {1, 3}, {0, 0, 0})); },
       "Requested type (uint32) and underlying type (float32) do not match"},
  };
  for(auto& c : cases)
    expectAbort(c.build, c.message);

  // Index values are only known when the node runs; each is checked before anything is written.
  struct RunCase {
    // The builder receives the graph as an argument because every case runs in a graph of its own.
    // Indices count from 0, so 2 is already past a dimension of 2, even when the index before it
    // is valid.
    std::function<Expr(const nodetest::Graph&, Expr)> build;
    std::string message;
  } runs[] = {
      {[](const nodetest::Graph& g, Expr x) { return add(g, new RowsNodeOp(x, indices(g, {2}, {1, 2}))); },
       "Row index 2 is out of range for a dimension of 2"},
      {[](const nodetest::Graph& g, Expr x) { return add(g, new ColsNodeOp(x, indices(g, {2}, {3, 0}))); },
       "Column index 3 is out of range for a dimension of 3"},
      {[](const nodetest::Graph& g, Expr x) { return add(g, new GatherNodeOp(x, 1, indices(g, {1, 1}, {5}))); },
       "Gather index 5 is out of range for a dimension of 3"},
  };
  for(auto& r : runs) {
    // forward() runs what the graph holds, so a bad node left from an earlier case would abort
    // first and hide the one being tested.
    auto run = nodetest::training();
    Expr y = r.build(run, floats(run, {2, 3}, std::vector<float>(6, 1.f)));
    expectAbort([&] { run->forward(); }, r.message);
  }
}

TEST(ElementBinaryNodes, BroadcastValuesAndSummedGradients) {
  auto g = nodetest::training();
  auto a = floats(g, {2, 3}, {1, 2, 3, 4, 5, 6}, true);
  auto b = floats(g, {3}, {10, 20, 30}, true);
  auto one = floats(g, {1}, {2}, true);
  auto square = floats(g, {2, 2}, {1, 2, 3, 4});
  auto sum = add(g, new PlusNodeOp(a, b));
  auto scaled = add(g, new MultNodeOp(one, square));
  g->forward();
  EXPECT_EQ(sum->shape(), Shape({2, 3}));
  EXPECT_EQ(values(sum), (std::vector<float>{11, 22, 33, 14, 25, 36}));
  EXPECT_EQ(values(scaled), (std::vector<float>{2, 4, 6, 8}));
  for(auto& x : {a, b, one})
    x->setZeroAdjoint();
  sum->setOneAdjoint();
  sum->backward();
  EXPECT_EQ(grads(a), std::vector<float>(6, 1.f));
  // b was added to both rows of a, so each of its elements collects a gradient of 1 twice.
  EXPECT_EQ(grads(b), std::vector<float>(3, 2.f));
  scaled->setOneAdjoint();
  scaled->backward();  // the constant child receives nothing (it has no gradient at all)
  // The single scalar multiplied all four elements, so its gradient is their sum, 1 + 2 + 3 + 4.
  EXPECT_EQ(grads(one), std::vector<float>{10});

  // Sizes 2 and 4 differ and neither is 1. Being a multiple is not enough for these nodes, unlike
  // the batches of a matrix product.
  expectAbort([&] { PlusNodeOp(a, floats(g, {4, 3}, std::vector<float>(12, 0.f))); },
              "Shapes shape=2x3 size=6 and shape=4x3 size=12 cannot be broadcasted");
  expectAbort([&] { PlusNodeOp(a, indices(g, {3}, {0, 0, 0})); },
              "Child 1 has different type (first: float32 != child: uint32)");
}

// The path-score form of a sum: one scalar per row, in either operand order, row widths past and
// off the four lanes; the gradient of the scalars sums their row.
TEST(ElementBinaryNodes, PerRowScalarSumInEitherOrder) {
  for(int width : {1, 6, 8}) {
    auto g = nodetest::training();
    std::vector<float> rows(static_cast<std::size_t>(2 * 3 * width));
    // Steps of a quarter and whole hundreds add without rounding in float, which is why the sums
    // below can be compared exactly.
    for(std::size_t i = 0; i < rows.size(); ++i)
      rows[i] = 0.25f * float(i) - 3.f;
    auto x = floats(g, {2, 1, 3, width}, rows, true);
    auto s = floats(g, {2, 1, 3, 1}, {100, 200, 300, 400, 500, 600}, true);
    auto left = add(g, new PlusNodeOp(s, x));
    auto right = add(g, new PlusNodeOp(x, s));
    g->forward();
    // Dividing the flat position by the width gives the row. With width 6, element 7 lies in row 1
    // and gets 200 added.
    std::vector<float> expected(rows.size());
    for(std::size_t i = 0; i < rows.size(); ++i)
      expected[i] = rows[i] + 100.f * float(i / static_cast<std::size_t>(width) + 1);
    EXPECT_EQ(values(left), expected) << width;
    EXPECT_EQ(values(right), expected) << width;
    s->setZeroAdjoint();
    x->setZeroAdjoint();
    left->setOneAdjoint();
    left->backward();
    // The scalar of a row was added to width elements, so its gradient is the width, while the
    // elements themselves get 1.
    EXPECT_EQ(grads(s), std::vector<float>(6, float(width))) << width;
    EXPECT_EQ(grads(x), std::vector<float>(rows.size(), 1.f)) << width;
  }
}

// One forward and backward of a two-child node over single values, with g = 1.
struct Pair {
  float value, gradA, gradB;
};
// T can be any node constructible from two expressions. Both gradients are cleared before
// backward() because a node may add to what is there.
template <class T> Pair runPair(float a, float b) {
  auto g = nodetest::training();
  auto x = floats(g, {1}, {a}, true), y = floats(g, {1}, {b}, true);
  auto n = add(g, new T(x, y));
  g->forward();
  x->setZeroAdjoint();
  y->setZeroAdjoint();
  n->setOneAdjoint();
  n->backward();
  return {values(n)[0], grads(x)[0], grads(y)[0]};
}

TEST(ElementBinaryNodes, PairValuesTiesAndNaN) {
  // Division gives 1 / b = 0.5 and -a / b^2 = -0.25. Equal inputs to logaddexp give log 2 and
  // share the gradient evenly; with 1000 and 0 the result must stay finite although exp(1000)
  // overflows a float. On a tie, maximum and minimum both send the whole gradient to the second
  // child.
  struct Case {
    const char* name;
    Pair actual, expected;
  } cases[] = {
      {"minus", runPair<MinusNodeOp>(5, 3), {2, 1, -1}},
      {"div", runPair<DivNodeOp>(1, 2), {0.5f, 0.5f, -0.25f}},
      {"logaddexp equal", runPair<LogAddExpNodeOp>(0, 0), {0.6931472f, 0.5f, 0.5f}},
      {"logaddexp far apart", runPair<LogAddExpNodeOp>(1000, 0), {1000, 1, 0}},
      {"max tie", runPair<MaximumNodeOp>(2, 2), {2, 0, 1}},
      {"min tie", runPair<MinimumNodeOp>(2, 2), {2, 0, 1}},
      {"max", runPair<MaximumNodeOp>(3, 1), {3, 1, 0}},
      {"min", runPair<MinimumNodeOp>(3, 1), {1, 0, 1}},
      // One lane (last dimension 1): NaN wins the maximum, loses the minimum; no gradient flows.
      {"max NaN", runPair<MaximumNodeOp>(nan, 1), {nan, 0, 0}},
      {"min NaN", runPair<MinimumNodeOp>(nan, 1), {1, 0, 0}},
  };
  for(auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectNear({c.actual.value, c.actual.gradA, c.actual.gradB}, {c.expected.value, c.expected.gradA, c.expected.gradB},
               1e-6f);
  }
}

TEST(ElementBinaryNodes, NaNInMaximumAndMinimumDependsOnThePath) {
  // A last dimension of 4 runs four lanes, where NaN against 1 gives 1 for both.
  for(int lanes : {3, 4}) {
    auto g = nodetest::training();
    // Just the first element is NaN, and the rest are ordinary numbers. A length of 3 stays off
    // the four-lane path and 4 takes it.
    std::vector<float> a(lanes, 0.f), b(lanes, 1.f);
    a[0] = nan;
    auto x = floats(g, {lanes}, a), y = floats(g, {lanes}, b);
    auto mx = add(g, new MaximumNodeOp(x, y)), mn = add(g, new MinimumNodeOp(x, y));
    g->forward();
    if(lanes == 4)
      EXPECT_EQ(values(mx)[0], 1.f);
    else
      EXPECT_TRUE(std::isnan(values(mx)[0]));
    // The minimum gives the number on either path, so it needs no distinction by length.
    EXPECT_EQ(values(mn)[0], 1.f);
  }
}

TEST(ElementBinaryNodes, ComparisonsGiveOnesAndZeros) {
  // The code -1, 0 or 1 stands for less, equal or greater, and negate flips the answer: "less"
  // becomes "ge". NaN counts as equal to 1 here, unlike in ordinary float comparison, and so "ne"
  // gives 0 for it.
  struct Case {
    int comparison;
    bool negate;
    std::string type;
    std::vector<float> a, b, expected;
  } cases[] = {
      {0, false, "eq", {1, 2, 3}, {1}, {1, 0, 0}},      {0, true, "ne", {1, 2, 3}, {1}, {0, 1, 1}},
      {-1, false, "lt", {1, 2, 3}, {2}, {1, 0, 0}},     {-1, true, "ge", {1, 2, 3}, {2}, {0, 1, 1}},
      {1, false, "gt", {1, 2, 3}, {2}, {0, 0, 1}},      {1, true, "le", {1, 2, 3}, {2}, {1, 1, 0}},
      {0, false, "eq", {nan, 1, 2, 3}, {1}, {1, 1, 0, 0}}, {0, true, "ne", {nan, 1, 2, 3}, {1}, {0, 0, 1, 1}},
  };
  for(auto& c : cases) {
    auto g = nodetest::training();
    auto a = floats(g, {int(c.a.size())}, c.a, true), b = floats(g, {1}, c.b, true);
    auto n = add(g, new CmpNodeOp(a, b, c.comparison, c.negate));
    EXPECT_EQ(n->type(), c.type);
    g->forward();
    EXPECT_EQ(values(n), c.expected) << c.type;
    // Both inputs are trainable, yet a comparison offers no backward step, so no gradient passes
    // through it.
    EXPECT_TRUE(n->backwardOps().empty());
  }
  auto g = nodetest::training();
  auto a = floats(g, {1}, {1});
  // An unknown code gets through the constructor and aborts when the node's type is asked for.
  Expr bad(new CmpNodeOp(a, a, 2, false));
  expectAbort([&] { bad->type(); }, "Should not get here??");
  // These two differ in the negate flag alone, and must not be taken for one another.
  Expr eq(new CmpNodeOp(a, a, 0, false)), ne(new CmpNodeOp(a, a, 0, true));
  EXPECT_FALSE(eq->equal(ne));
  EXPECT_TRUE(eq->equal(Expr(new CmpNodeOp(a, a, 0, false))));
}

TEST(CrossEntropyNode, SmoothedLossAndGradient) {
  // Two zero logits give probabilities of 0.5, so the loss is log 2 with or without smoothing. The
  // gradient is probability minus target: without smoothing the target is (1, 0), giving -0.5 and
  // 0.5. With 0.1 spread over two classes it is (0.95, 0.05), giving -0.45 and 0.45.
  struct Case {
    float alpha;
    std::vector<float> gradient;
  } cases[] = {{0.f, {-0.5f, 0.5f}}, {0.1f, {-0.45f, 0.45f}}};
  for(auto& c : cases) {
    auto g = nodetest::training();
    auto logits = floats(g, {1, 2}, {0, 0}, true);
    auto y = add(g, new CrossEntropyNodeOp(logits, indices(g, {1}, {0}), c.alpha));
    g->forward();
    EXPECT_EQ(y->shape(), Shape({1, 1}));
    expectNear(values(y), {0.6931472f}, 1e-6f);
    logits->setZeroAdjoint();
    y->setOneAdjoint();
    y->backward();
    expectNear(grads(logits), c.gradient, 1e-6f);
  }
  auto g = nodetest::training();
  // The last axis holds the classes, so 2x3x5 means six examples of five classes. The loss keeps
  // the leading axes and ends in a 1, and the labels are matched by number: six are needed and
  // five are refused.
  auto logits = floats(g, {2, 3, 5}, std::vector<float>(30, 0.f));
  EXPECT_EQ(Expr(new CrossEntropyNodeOp(logits, indices(g, {2, 3}, std::vector<std::uint32_t>(6, 0)), 0.f))->shape(),
            Shape({2, 3, 1}));
  expectAbort([&] { CrossEntropyNodeOp(logits, indices(g, {5}, std::vector<std::uint32_t>(5, 0)), 0.f); },
              "Number of examples and labels does not match: 6 != 5");
  expectAbort([&] { CrossEntropyNodeOp(logits, floats(g, {6}, std::vector<float>(6, 0.f)), 0.f); },
              "Requested type (uint32) and underlying type (float32) do not match");
  auto run = nodetest::training();
  // The label count is right here, so the node can be built. Label 3 is found to be past the
  // classes 0 to 2 when the graph runs.
  auto y = add(run, new CrossEntropyNodeOp(floats(run, {1, 3}, {0, 0, 0}), indices(run, {1}, {3}), 0.f));
  expectAbort([&] { run->forward(); }, "Label 3 is out of range for rows of 3 classes");
}

TEST(ConcatenateNode, JoinsAlongTheAxisAndSplitsTheGradient) {
  auto g = nodetest::training();
  auto a = floats(g, {2, 3}, {1, 2, 3, 4, 5, 6}, true);
  auto b = floats(g, {2, 1}, {7, 8}, true);
  auto c = floats(g, {1, 3}, {9, 9, 9}, true);
  // Joining on the last axis interleaves the operands in memory: three elements of a, one of b,
  // then the next row.
  auto columns = add(g, new ConcatenateNodeOp({a, b}, -1));
  // Joining on the first axis puts the operands one after the other, so the gradient below splits
  // into its first six elements for a and its last three for c.
  auto rows = add(g, new ConcatenateNodeOp({a, c}, 0));
  auto single = add(g, new ConcatenateNodeOp({b}, 0));
  g->forward();
  EXPECT_EQ(values(columns), (std::vector<float>{1, 2, 3, 7, 4, 5, 6, 8}));
  EXPECT_EQ(values(rows), (std::vector<float>{1, 2, 3, 4, 5, 6, 9, 9, 9}));
  EXPECT_EQ(values(single), (std::vector<float>{7, 8}));
  EXPECT_TRUE(columns->equal(Expr(new ConcatenateNodeOp({a, b}, 1))));
  EXPECT_EQ(columns->hash(), Expr(new ConcatenateNodeOp({a, b}, 1))->hash());

  rows->setZeroAdjoint();
  rows->grad()->set(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9});
  rows->backward();  // makes the children's gradients itself
  EXPECT_EQ(grads(a), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(grads(c), (std::vector<float>{7, 8, 9}));

  // Axes other than the joined one must agree. Along axis 0 the widths 3 and 1 clash, and along
  // the last axis the row counts 2 and 1 do. The message repeats the axis as it was passed, so -1
  // is not turned into 1.
  expectAbort([&] { ConcatenateNodeOp({a, b}, 0); },
              "Child shapes shape=2x3 size=6 and shape=2x1 size=2 cannot be concatenated along axis 0");
  expectAbort([&] { ConcatenateNodeOp({a, c}, -1); },
              "Child shapes shape=2x3 size=6 and shape=1x3 size=3 cannot be concatenated along axis -1");
  expectAbort([&] { ConcatenateNodeOp({}, 0); }, "No child nodes given");
  expectAbort([&] { ConcatenateNodeOp({a, c}, -3); },
              "Negative index -3 is out of bounds, shape shape=2x3 size=6 has 2 dimension");
}

TEST(LayerNormalizationNode, NormalisesRows) {
  auto g = nodetest::training();
  auto x = floats(g, {1, 3}, {1, 2, 3});
  // The row has mean 2 and variance 2/3, dividing by the count of 3 and not by 2, so its ends
  // become -1 / sqrt(2/3) and 1 / sqrt(2/3), about 1.2247. A gain of one element serves the whole
  // row, and the bias may be left out.
  auto single = add(g, new LayerNormalizationOp({x, floats(g, {1}, {1})}, 0.f));
  // A constant row has zero deviation. The epsilon keeps that from becoming 0/0, so the normalised
  // row is zero and the output is the bias alone.
  auto flat = add(g, new LayerNormalizationOp({floats(g, {1, 2}, {5, 5}), floats(g, {2}, {2, 3}),
                                               floats(g, {2}, {0.5f, -1.f})},
                                              1e-6f));
  g->forward();
  expectNear(values(single), {-1.2247449f, 0.f, 1.2247449f}, 1e-6f);
  expectNear(values(flat), {0.5f, -1.f}, 1e-6f);
}

TEST(LayerNormalizationNode, BackwardRunsOnlyForATrainableInputAndToleratesConstantGains) {
  // x constant, gain trainable: the single closure belongs to x and does not run.
  {
    auto g = nodetest::training();
    auto gamma = floats(g, {3}, {1, 2, 3}, true);
    auto y = add(g, new LayerNormalizationOp({floats(g, {1, 3}, {1, 2, 4}), gamma}, 1e-5f));
    g->forward();
    gamma->setZeroAdjoint();
    y->setOneAdjoint();
    y->backward();
    // Still the zeros set above, although the gain is trainable.
    EXPECT_EQ(grads(gamma), std::vector<float>(3, 0.f));
  }
  // x trainable, gain and bias constants without gradients: theirs are made rather than written
  // through an empty handle.
  {
    auto g = nodetest::training();
    auto x = floats(g, {1, 3}, {1, 2, 4}, true);
    auto gamma = floats(g, {3}, {1, 1, 1}), beta = floats(g, {3}, {0, 0, 0});
    auto y = add(g, new LayerNormalizationOp({x, gamma, beta}, 1e-5f));
    g->forward();
    x->setZeroAdjoint();
    y->setZeroAdjoint();
    y->grad()->set(std::vector<float>{1, 0, 0});
    y->backward();
    EXPECT_NE(grads(x)[0], 0.f);
    // The bias is added directly, so its gradient equals the incoming one. It was built as a
    // constant and can be read here because backward() made its gradient.
    EXPECT_EQ(grads(beta), (std::vector<float>{1, 0, 0}));
  }
  // A zero gain turns x-hat (taken from the value) into 0/0.
  {
    auto g = nodetest::training();
    auto x = floats(g, {1, 3}, {1, 2, 4}, true);
    // The middle gain is zero, so the middle output is zero whatever x is, and dividing it by the
    // gain again yields NaN.
    auto gamma = floats(g, {3}, {1, 0, 1}, true), beta = floats(g, {3}, {0, 0, 0}, true);
    auto y = add(g, new LayerNormalizationOp({x, gamma, beta}, 1e-5f));
    g->forward();
    for(auto& e : {x, gamma, beta})
      e->setZeroAdjoint();
    y->setOneAdjoint();
    y->backward();
    // One NaN reaches the whole row, since an input's gradient depends on sums over all of its
    // elements. The bias gradient uses the incoming gradient alone and stays at 1.
    for(float v : grads(x))
      EXPECT_TRUE(std::isnan(v));
    EXPECT_TRUE(std::isnan(grads(gamma)[1]));
    EXPECT_EQ(grads(beta), std::vector<float>(3, 1.f));
  }
}

TEST(HighwayNode, HalfGateAtZero) {
  auto g = nodetest::training();
  // A gate input of 0 gives a sigmoid of 0.5, so the output is the average of a and b: (2 + 0) / 2
  // = 1 and (4 + 8) / 2 = 6.
  auto a = floats(g, {2}, {2, 4}, true), b = floats(g, {2}, {0, 8}, true), t = floats(g, {2}, {0, 0}, true);
  auto y = add(g, new HighwayNodeOp({a, b, t}));
  g->forward();
  EXPECT_EQ(values(y), (std::vector<float>{1, 6}));
  for(auto& e : {a, b, t})
    e->setZeroAdjoint();
  y->setOneAdjoint();
  y->backward();
  EXPECT_EQ(grads(a), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(grads(b), (std::vector<float>{0.5f, 0.5f}));
  // The gate's gradient is (a - b) times the sigmoid's slope, 0.5 * 0.5 = 0.25: (2 - 0) * 0.25 =
  // 0.5 and (4 - 8) * 0.25 = -1.
  EXPECT_EQ(grads(t), (std::vector<float>{0.5f, -1.f}));
}

}  // namespace
}  // namespace valtren
