/*
 * Checks the attention scores against a plain loop and their gradients against central differences
 * of a weighted sum of those scores. The last test covers the row limit that holds for the
 * gradient but not for the scores, and a zero adjoint. Tensors come from a pool local to each
 * test, or to each case in the score test.
 */
#include "tensors/cpu/attention.h"

#include "tensors/cpu/tests/exact_tensors.h"
#include "tensors/tensor_operators.h"
#include "tensors/tests/abort_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::ExactTensors;
using testing_support::randomFloats;
using testing_support::values;

// The context has S * B rows of C values. The output repeats that block of rows groups times, each
// time with its own B state rows.
struct AttentionCase {
  int S, B, C, groups;
};

TEST(Attention, ScoresMatchPlainLoopOverGroups) {
  std::mt19937 gen(71);
  for(const AttentionCase& c : {AttentionCase{1, 1, 1, 1}, AttentionCase{2, 1, 2, 2}, AttentionCase{3, 2, 5, 1},
                                AttentionCase{4, 3, 8, 3}}) {
    ExactTensors pool;
    const int G = c.S * c.B, rows = G * c.groups;
    std::vector<float> va = randomFloats(c.C, gen), ctx = randomFloats(G * c.C, gen),
                       st = randomFloats(c.groups * c.B * c.C, gen);
    Tensor out = pool.zeros({rows, 1});
    Attention(out, pool.floats({c.C}, va), pool.floats({c.S, c.B, c.C}, ctx), pool.floats({c.groups * c.B, c.C}, st));
    std::vector<float> got = values(out);
    for(int i = 0; i < rows; ++i) {
      // The context starts over with each group while the state moves on by B rows. For S = 4, B =
      // 3, row 17 is in group 1 and pairs context row 5 with state row 1 * 3 + 2 = 5.
      const int cr = i % G, sr = (i / G) * c.B + i % c.B;
      // The comparison below is exact, so the left-to-right sum and the tanh used here are part of
      // the expectation.
      float a = 0.0f;
      for(int k = 0; k < c.C; ++k)
        a += std::tanh(st[sr * c.C + k] + ctx[cr * c.C + k]) * va[k];
      ASSERT_EQ(got[i], a) << "row " << i;
    }
  }
}

TEST(AttentionGrad, MatchesFiniteDifferences) {
  std::mt19937 gen(72);
  const int S = 3, B = 2, C = 5, rows = S * B;
  ExactTensors pool;
  std::vector<float> va = randomFloats(C, gen), ctx = randomFloats(rows * C, gen), st = randomFloats(B * C, gen),
                     w = randomFloats(rows, gen);
  // Weighting the outputs by w makes w the gradient of the loss with respect to them, which is why
  // it is passed as the adjoint below. Summing in double keeps rounding out of the small
  // differences.
  auto loss = [&](const std::vector<float>& v, const std::vector<float>& c, const std::vector<float>& s) {
    Tensor out = pool.zeros({rows, 1});
    Attention(out, pool.floats({C}, v), pool.floats({S, B, C}, c), pool.floats({B, C}, s));
    double l = 0;
    std::vector<float> y = values(out);
    for(int i = 0; i < rows; ++i)
      l += double(w[i]) * y[i];
    return l;
  };
  // Nonzero starting gradients show whether the call adds to them or overwrites them; they are
  // subtracted again before comparing.
  std::vector<float> startVa(C, 1.0f), startCtx(rows * C, -1.0f), startSt(B * C, 0.5f);
  Tensor gradVa = pool.floats({C}, startVa), gradCtx = pool.floats({S, B, C}, startCtx),
         gradSt = pool.floats({B, C}, startSt);
  AttentionGrad(gradVa, gradCtx, gradSt, pool.floats({C}, va), pool.floats({S, B, C}, ctx), pool.floats({B, C}, st),
                pool.floats({rows, 1}, w));

  // operands and grads must list the three tensors in the same order, as they are indexed
  // together.
  std::vector<std::vector<float>*> operands = {&va, &ctx, &st};
  std::vector<std::pair<Tensor, std::vector<float>*>> grads = {{gradVa, &startVa}, {gradCtx, &startCtx}, {gradSt, &startSt}};
  for(int o = 0; o < 3; ++o) {
    std::vector<float> got = values(grads[o].first);
    for(std::size_t i = 0; i < got.size(); ++i) {
      std::vector<float>& v = *operands[o];
      // The error of a central difference shrinks with h squared, about 1e-4 here, which leaves
      // room under the 1e-3 tolerance. The value is restored before the next one is moved.
      const float keep = v[i], h = 1e-2f;
      v[i] = keep + h;
      const double up = loss(va, ctx, st);
      v[i] = keep - h;
      const double down = loss(va, ctx, st);
      v[i] = keep;
      ASSERT_NEAR(got[i] - (*grads[o].second)[i], (up - down) / (2 * h), 1e-3) << "operand " << o << " at " << i;
    }
  }
}

TEST(AttentionGrad, MoreRowsThanTheContextAbort) {
  ExactTensors pool;
  // Two state rows with B = 1 make two groups, so four output rows over a context of two.
  Tensor va = pool.zeros({2}), ctx = pool.zeros({2, 1, 2}), st = pool.zeros({2, 2}), adj = pool.zeros({4, 1});
  EXPECT_EQ(captureAbort([&] { AttentionGrad(va, ctx, st, va, ctx, st, adj); }).message,
            "Attention gradient of 4 rows for a context of 2 rows");
  // A zero adjoint must leave the gradient at its starting 3s.
  Tensor zero = pool.floats({2, 1}, {0, 0}), gv = pool.floats({2}, {3, 3});
  AttentionGrad(gv, ctx, st, va, ctx, st, zero);
  EXPECT_EQ(values(gv), (std::vector<float>{3, 3}));
}

}  // namespace
}  // namespace valtren
