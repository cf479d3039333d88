// The fused recurrent nodes against plain loops written here: values on random data at widths
// that take the scalar and the four-lane kernels, masks, gradients against central finite
// differences, memoisation, and operands whose sizes do not fit.

#include "rnn/fused_nodes.h"

#include "graph/expression_operators.h"
#include "layers/tests/layer_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;
using nodetest::floats;
using nodetest::uniform;

// Computes each fused node's result twice, once through the graph and once with loops in double
// precision. Step and SsruStep hold the raw operands of one step and supply both sides, as leaves
// for the node and as vectors for the loop. The value tests run on graphs made with
// newGraph(true). The gradient tests use newGraph(false) and share one checker, which runs a node
// backward and then nudges its leaves one element at a time. Further tests cover operands that
// must be refused and nodes that must not be merged.
double sig(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// One step's operands: state rows x n, gates rows x K*n, bias K*n, mask per row.
struct Step {
  // blocks is 3 for a GRU (reset, update, candidate) and 4 for an LSTM (forget, input, candidate,
  // output).
  int rows, n, blocks;
  std::vector<float> s, x, u, b, mask;

  // Consecutive seeds keep the operands different from one another. Five rows give the mask 1, 0,
  // 0.5, NaN, 0, so four rows already reach every kind of entry.
  Step(int rows_, int n_, int blocks_, unsigned seed) : rows(rows_), n(n_), blocks(blocks_) {
    s = uniform(rows * n, -1.f, 1.f, seed);
    x = uniform(rows * blocks * n, -2.f, 2.f, seed + 1);
    u = uniform(rows * blocks * n, -2.f, 2.f, seed + 2);
    b = uniform(blocks * n, -1.f, 1.f, seed + 3);
    // Exactly 0 keeps the row; 0.5 and NaN count as set.
    for(int r = 0; r < rows; ++r)
      mask.push_back(r % 3 == 1 ? 0.f : r % 3 == 2 ? 0.5f : (r == 3 ? std::numeric_limits<float>::quiet_NaN() : 1.f));
  }
  // Sum of projected input, projected state and bias ahead of the activation. For n = 3, blocks =
  // 3, r = 1, block = 2, k = 1, j is 7 and the row offset 9, so x[16], u[16] and b[7] are added.
  double q(int r, int block, int k) const {
    const int j = block * n + k;
    return double(x[r * blocks * n + j]) + u[r * blocks * n + j] + b[j];
  }
  // A comparison with NaN is false, so a NaN row is not kept and gets stepped.
  bool kept(int r) const { return mask[r] == 0.f; }

  // The nodes take their operands by position, so this order is fixed, with the optional mask
  // last. The mask is never trainable here, because it only selects rows.
  std::vector<Expr> leaves(const Graph& g, bool withMask, bool trainable = false) const {
    std::vector<Expr> e = {floats(g, {rows, n}, s, trainable), floats(g, {rows, blocks * n}, x, trainable),
                           floats(g, {rows, blocks * n}, u, trainable), floats(g, {1, blocks * n}, b, trainable)};
    if(withMask)
      e.push_back(floats(g, {rows, 1}, mask));
    return e;
  }
};

// The third bias block belongs to the candidate; final puts it inside the product with the reset
// gate. A kept row returns its state exactly, without passing through the gates.
std::vector<float> gruLoop(const Step& t, bool final, bool masked) {
  std::vector<float> out(t.rows * t.n);
  for(int r = 0; r < t.rows; ++r)
    for(int k = 0; k < t.n; ++k) {
      const int at = r * t.n + k, gate = r * 3 * t.n;
      const double rg = sig(t.q(r, 0, k)), z = sig(t.q(r, 1, k));
      // The candidate parts are read separately and not through q(), since the reset gate must
      // scale the state part but not the input part.
      const double xh = t.x[gate + 2 * t.n + k], uh = t.u[gate + 2 * t.n + k], bh = t.b[2 * t.n + k];
      const double h = std::tanh(final ? xh + rg * (uh + bh) : xh + rg * uh + bh);
      out[at] = masked && t.kept(r) ? t.s[at] : float((1 - z) * h + z * t.s[at]);
    }
  return out;
}

// Here s is the old cell. Only the first three blocks are used; the fourth belongs to the output
// node.
std::vector<float> lstmCellLoop(const Step& t, bool masked) {
  std::vector<float> out(t.rows * t.n);
  for(int r = 0; r < t.rows; ++r)
    for(int k = 0; k < t.n; ++k) {
      const int at = r * t.n + k;
      const double c = sig(t.q(r, 0, k)) * t.s[at] + sig(t.q(r, 1, k)) * std::tanh(t.q(r, 2, k));
      out[at] = masked && t.kept(r) ? t.s[at] : float(c);
    }
  return out;
}

// Here s is the cell whose output is wanted. There is no mask: masking happens in the cell node,
// and the output follows from its result.
std::vector<float> lstmOutputLoop(const Step& t) {
  std::vector<float> out(t.rows * t.n);
  for(int r = 0; r < t.rows; ++r)
    for(int k = 0; k < t.n; ++k)
      out[r * t.n + k] = float(sig(t.q(r, 3, k)) * std::tanh(double(t.s[r * t.n + k])));
  return out;
}

// Width 1, an odd width, 6 (scalar kernels) and 8 (four lanes for the LSTM nodes).
const int kWidths[] = {1, 3, 6, 8};

TEST(FusedNodes, GruMatchesLoop) {
  for(int n : kWidths)
    for(bool final : {false, true})
      for(bool masked : {false, true}) {
        SCOPED_TRACE("width " + std::to_string(n) + (final ? " final" : "") + (masked ? " masked" : ""));
        Graph g = newGraph(true);
        // Five rows reach all mask entries, and the seed depends on the width so that each width
        // has its own data.
        Step t(5, n, 3, 10 + n);
        Expr y = rnn::fusedGRU(t.leaves(g, masked), final);
        g->forward();
        EXPECT_EQ(y->shape(), Shape({5, n}));
        expectNear(values(y), gruLoop(t, final, masked), 1e-5f);
      }
}

TEST(FusedNodes, LstmMatchesLoop) {
  for(int n : kWidths)
    for(bool masked : {false, true}) {
      SCOPED_TRACE("width " + std::to_string(n) + (masked ? " masked" : ""));
      Graph g = newGraph(true);
      Step t(5, n, 4, 30 + n);
      auto in = t.leaves(g, masked);
      Expr c = rnn::fusedLSTMCell(in);
      // The output node takes four operands and no mask. It is fed the old cell, not c, so an
      // error in one node cannot hide or cause a failure in the other.
      Expr h = rnn::fusedLSTMOutput({in[0], in[1], in[2], in[3]});
      g->forward();
      // The four-lane kernels use their own exponential, hence the looser bound.
      expectNear(values(c), lstmCellLoop(t, masked), 2e-5f);
      expectNear(values(h), lstmOutputLoop(t), 2e-5f);
    }
}

// va {E, 1}, context {S, B, E}, state {beam, 1, B, E}.
std::vector<float> attentionLoop(const std::vector<float>& va, const std::vector<float>& ctx,
                                 const std::vector<float>& st, int beam, int S, int B, int E) {
  // One score per beam entry, source position and sentence. The context is shared by the beam
  // entries and the state by the source positions, so each index leaves one of these out.
  std::vector<float> out(beam * S * B);
  for(int b = 0; b < beam; ++b)
    for(int t = 0; t < S; ++t)
      for(int n = 0; n < B; ++n) {
        double sum = 0;
        for(int j = 0; j < E; ++j)
          sum += va[j] * std::tanh(double(ctx[(t * B + n) * E + j]) + st[(b * B + n) * E + j]);
        // Matches the node's {beam, 1, S, B} layout: with S = 5 and B = 2, b = 2, t = 4, n = 1
        // lands on (10 + 4) * 2 + 1 = 29, the last of 30.
        out[(b * S + t) * B + n] = float(sum);
      }
  return out;
}

TEST(FusedNodes, AttentionMatchesLoop) {
  // fourAxes tells whether the state carries a beam axis; without it the beam has to be 1.
  struct Case { int beam, S, B, E; bool fourAxes; };
  // A single element, an odd width without a beam axis, and a width of 8 with a beam of 3.
  for(const Case& c : {Case{1, 1, 1, 1, false}, Case{1, 4, 3, 5, false}, Case{3, 5, 2, 8, true}}) {
    // Packs the four sizes into one number: the last case shows as 3528.
    SCOPED_TRACE(c.beam * 1000 + c.S * 100 + c.B * 10 + c.E);
    Graph g = newGraph(true);
    auto va = uniform(c.E, -1.f, 1.f, 1), ctx = uniform(c.S * c.B * c.E, -1.f, 1.f, 2),
         st = uniform(c.beam * c.B * c.E, -1.f, 1.f, 3);
    Shape stateShape = c.fourAxes ? Shape({c.beam, 1, c.B, c.E}) : Shape({1, c.B, c.E});
    Expr y = rnn::fusedAttention(floats(g, {c.E, 1}, va), floats(g, {c.S, c.B, c.E}, ctx), floats(g, stateShape, st));
    g->forward();
    EXPECT_EQ(y->shape(), Shape({c.beam, 1, c.S, c.B}));
    expectNear(values(y), attentionLoop(va, ctx, st, c.beam, c.S, c.B, c.E), 1e-5f);
  }
}

TEST(FusedNodes, AttentionRefusesScoreVectorOfWrongShape) {
  Graph g = newGraph(true);
  Expr ctx = floats(g, {4, 2, 5}, uniform(40, -1.f, 1.f, 1));
  Expr st = floats(g, {1, 2, 5}, uniform(10, -1.f, 1.f, 2));
  // Five rows fit the width E = 5, but there are two columns. The next call has one column and
  // only four rows.
  expectAbort([&] { rnn::fusedAttention(floats(g, {5, 2}, uniform(10, -1.f, 1.f, 3)), ctx, st); }, "Wrong size");
  expectAbort([&] { rnn::fusedAttention(floats(g, {4, 1}, uniform(4, -1.f, 1.f, 3)), ctx, st); }, "Wrong size");
}

// Operands whose sizes do not fit the state would send the kernels past their ends.
TEST(FusedNodes, GateSizesThatDoNotFitTheStateAbort) {
  Graph g = newGraph(true);
  // Two rows of width 4 with four blocks, so gates and bias are 16 wide.
  Step t(2, 4, 4, 1);
  auto in = t.leaves(g, true);
  // Also requires the message to name the operand at fault, so a call refused for some other
  // reason does not pass.
  auto expectRefused = [](const std::function<void()>& f, const std::string& part) {
    // Turns an abort into an exception; without it the first refusal would end the whole test
    // program.
    setThrowOnAbort();
    try {
      f();
      ADD_FAILURE() << "no abort for " << part;
    } catch(const ValtrenRuntimeException& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  };
  // LSTM-sized gates given to the GRU node.
  expectRefused([&] { rnn::fusedGRU(in); }, "projected input");
  // A bias of 12 covers three blocks of width 4, where the cell node needs 16.
  expectRefused([&] { rnn::fusedLSTMCell({in[0], in[1], in[2], floats(g, {1, 12}, std::vector<float>(12))}); },
                "bias");
  // Three mask rows against two state rows.
  expectRefused([&] { rnn::fusedLSTMCell({in[0], in[1], in[2], in[3], floats(g, {3, 1}, {1, 1, 1})}); }, "mask");
  // The projected state has the right width but only one row, and it is not broadcast over the two
  // state rows.
  expectRefused([&] { rnn::fusedLSTMOutput({in[0], in[1], floats(g, {1, 16}, std::vector<float>(16)), in[3]}); },
                "projected state");
  // The list still holds the mask, a fifth operand the output node does not take.
  expectRefused([&] { rnn::fusedLSTMOutput(in); }, "operands");
}

TEST(FusedNodes, GruFinalFlagKeepsNodesApart) {
  Graph g = newGraph(true);
  Step t(2, 3, 3, 5);
  auto in = t.leaves(g, false);
  // Both variants get the same children, so only the flag can separate them. If hash and equality
  // ignored it, the graph would reuse the first node and the second variant would silently compute
  // the wrong formula.
  Expr plain = rnn::fusedGRU(in, false);
  Expr final = rnn::fusedGRU(in, true);
  Expr again = rnn::fusedGRU(in, true);
  EXPECT_NE(plain.get(), final.get());
  EXPECT_NE(plain->hash(), final->hash());
  EXPECT_FALSE(plain->equal(final));
  // Two nodes with the same flag and children must still count as equal, or memoisation would be
  // lost.
  EXPECT_TRUE(final->equal(again));
  EXPECT_EQ(final->hash(), again->hash());
  g->forward();
  expectNear(values(plain), gruLoop(t, false, false), 1e-5f);
  expectNear(values(final), gruLoop(t, true, false), 1e-5f);
}

// One SSRU step's operands: state, input and forget gate rows x n, a mask per row.
struct SsruStep {
  // Unlike Step, x and f arrive already projected and with any bias included, each as wide as the
  // state.
  int rows, n;
  std::vector<float> c, x, f, mask;

  // The wide range for f takes the gate from about 0.0025 to 0.9975, close to both ends.
  SsruStep(int rows_, int n_, unsigned seed) : rows(rows_), n(n_) {
    c = uniform(rows * n, -2.f, 2.f, seed);
    x = uniform(rows * n, -2.f, 2.f, seed + 1);
    f = uniform(rows * n, -6.f, 6.f, seed + 2);
    // Kept off the rectifier's kink, where central differences would straddle it.
    for(int i = 0; i < rows * n; ++i) {
      const double s = sig(f[i]);
      // The two weights sum to 1, so adding 0.2 to both c and x lifts the mix by 0.2: -0.04
      // becomes 0.16. Anything within 0.05 of zero ends up between 0.15 and 0.25.
      if(std::fabs(s * c[i] + (1 - s) * x[i]) < 0.05) {
        c[i] += 0.2f;
        x[i] += 0.2f;
      }
    }
    // This mask is a factor, not a switch: 0.5 halves the row. NaN is left out because it would
    // turn the whole row into NaN.
    for(int r = 0; r < rows; ++r)
      mask.push_back(r % 3 == 1 ? 0.f : r % 3 == 2 ? 0.5f : 1.f);
  }
  // The mask is trainable along with the rest, since this node also passes a gradient to it.
  std::vector<Expr> leaves(const Graph& g, bool withMask, bool trainable = false) const {
    std::vector<Expr> e = {floats(g, {rows, n}, c, trainable), floats(g, {rows, n}, x, trainable),
                           floats(g, {rows, n}, f, trainable)};
    if(withMask)
      e.push_back(floats(g, {rows, 1}, mask, trainable));
    return e;
  }
  // {cell, output}
  std::pair<std::vector<float>, std::vector<float>> loop(bool masked) const {
    std::vector<float> cell(rows * n), out(rows * n);
    for(int r = 0; r < rows; ++r)
      for(int k = 0; k < n; ++k) {
        const int i = r * n + k;
        // v is the mix before masking. With s = 0.5, c = 1, x = -2 and m = 0.5, v is -0.5, the
        // cell -0.25 and the output 0.
        const double s = sig(f[i]), v = s * c[i] + (1 - s) * x[i], m = masked ? mask[r] : 1.0;
        cell[i] = float(v * m);
        out[i] = float(std::max(v, 0.0) * m);
      }
    return {cell, out};
  }
};

// Widths that take the one-lane kernel (1, 7, 17, 33) and the wide ones (8, 36).
TEST(FusedNodes, SsruMatchesLoop) {
  for(int n : {1, 7, 8, 17, 33, 36})
    for(bool masked : {false, true}) {
      SCOPED_TRACE("width " + std::to_string(n) + (masked ? " masked" : ""));
      Graph g = newGraph(true);
      SsruStep t(5, n, 80 + n);
      auto in = t.leaves(g, masked);
      // Asked first, because fusedSSRU is meant for operands this check accepts.
      ASSERT_TRUE(rnn::fusesSSRU(in[0], in[1], in[2], masked ? in[3] : nullptr));
      auto cellAndOutput = rnn::fusedSSRU(in[0], in[1], in[2], masked ? in[3] : nullptr);
      g->forward();
      EXPECT_EQ(cellAndOutput.first->shape(), Shape({5, n}));
      EXPECT_EQ(cellAndOutput.second->shape(), Shape({5, n}));
      auto want = t.loop(masked);
      expectNear(values(cellAndOutput.first), want.first, 2e-6f);
      expectNear(values(cellAndOutput.second), want.second, 2e-6f);
    }
}

// Operands the kernel cannot walk row by row are not fused: the cell then broadcasts them.
TEST(FusedNodes, SsruTakesOnlyOperandsThatLineUp) {
  Graph g = newGraph(true);
  // Three axes, so that a mask or state can fit the trailing axes and still lack the first one.
  auto c = floats(g, {2, 3, 4}, uniform(24, -1.f, 1.f, 1));
  auto rowMask = floats(g, {3, 1}, {1.f, 0.f, 1.f});
  auto wholeMask = floats(g, {2, 3, 1}, uniform(6, 0.f, 1.f, 2));
  EXPECT_TRUE(rnn::fusesSSRU(c, c, c, nullptr));
  EXPECT_TRUE(rnn::fusesSSRU(c, c, c, wholeMask));
  EXPECT_FALSE(rnn::fusesSSRU(c, c, c, rowMask));  // would be repeated over the first axis
  // The state has a first axis of 1 and would have to be repeated to meet the input.
  EXPECT_FALSE(rnn::fusesSSRU(floats(g, {1, 3, 4}, uniform(12, -1.f, 1.f, 3)), c, c, nullptr));
  // The mask must hold one value per row; this one has a value per element.
  EXPECT_FALSE(rnn::fusesSSRU(c, c, c, floats(g, {2, 3, 4}, uniform(24, 0.f, 1.f, 4))));
  setThrowOnAbort();
  // Builds the node directly, bypassing fusesSSRU: the node has to refuse unfit operands itself.
  // The gate here is 5 wide instead of 4.
  EXPECT_THROW(Expression<rnn::SSRUNodeOp>(std::vector<Expr>{c, c, floats(g, {2, 3, 5}, uniform(30, -1.f, 1.f, 5))}),
               ValtrenRuntimeException);
  EXPECT_THROW(Expression<rnn::SSRUNodeOp>(std::vector<Expr>{c, c, c, rowMask}), ValtrenRuntimeException);
}

// ---- gradients ------------------------------------------------------------------------------

double weightedSum(const Expr& y, const std::vector<float>& w) {
  // Recomputes y alone from the current contents of its leaves, so a value changed by the caller
  // takes effect.
  y->forward();
  auto v = values(y);
  double s = 0;
  for(std::size_t i = 0; i < v.size(); ++i)
    s += double(w[i]) * v[i];
  return s;
}

// Backward of y into the trainable leaves x against central differences of sum(w * y).
void expectGradientsMatch(const Graph& g, const Expr& y, const std::vector<Expr>& x) {
  // Gives the node and its leaves their values before anything is differentiated.
  g->forward();
  // Backward adds to the gradients it finds. Leaves are shared between calls in the LSTM test, so
  // what an earlier call left must be cleared.
  for(auto& e : x)
    if(e->trainable()) {
      e->setZeroAdjoint();
      e->grad()->set(0.f);
    }
  // Random weights turn y into the scalar sum(w * y). Seeding y's gradient with w makes backward
  // produce that sum's derivative, and errors in different outputs are unlikely to cancel.
  const auto w = uniform(y->shape().elements(), -1.f, 1.f, 99);
  y->setZeroAdjoint();
  y->grad()->set(w);
  y->backward();
  for(std::size_t k = 0; k < x.size(); ++k) {
    if(!x[k]->trainable())
      continue;
    // Taken before the leaves are changed, so it belongs to the original values.
    auto analytic = nodetest::grads(x[k]);
    float* data = x[k]->val()->data<float>();
    for(std::size_t j = 0; j < analytic.size(); ++j) {
      const float x0 = data[j], h = 1e-2f;
      data[j] = x0 + h;
      const double up = weightedSum(y, w);
      data[j] = x0 - h;
      const double down = weightedSum(y, w);
      // Restored before the next element, so that one input is off its original value at a time.
      data[j] = x0;
      // Divides by the distance actually taken: x0 + h and x0 - h are rounded to float, so it may
      // differ slightly from 2 * h.
      const double numeric = (up - down) / (double(x0 + h) - double(x0 - h));
      // The bound is absolute for small derivatives and relative above 1: a derivative of 5 may be
      // off by 0.01.
      EXPECT_NEAR(analytic[j], numeric, 2e-3 * std::max(1.0, std::fabs(numeric))) << "child " << k << " at " << j;
    }
  }
}

TEST(FusedNodes, GruGradientsMatchFiniteDifferences) {
  for(bool final : {false, true})
    for(bool masked : {false, true}) {
      SCOPED_TRACE(std::string(final ? "final" : "plain") + (masked ? " masked" : ""));
      // A translating graph lets go of a node's children once it has run, and backward still needs
      // them, hence newGraph(false) in the gradient tests.
      Graph g = newGraph(false);
      // Four rows give the mask 1, 0, 0.5, NaN. In the kept row the output equals the state, so
      // the state's derivative is 1 and the gates' is 0.
      Step t(4, 3, 3, 50);
      auto in = t.leaves(g, masked, true);
      expectGradientsMatch(g, rnn::fusedGRU(in, final), in);
    }
}

TEST(FusedNodes, LstmGradientsMatchFiniteDifferences) {
  for(int n : {3, 4}) {
    SCOPED_TRACE(n);
    Graph g = newGraph(false);
    Step t(4, n, 4, 60);
    auto in = t.leaves(g, true, true);
    expectGradientsMatch(g, rnn::fusedLSTMCell(in), in);
    // Drops the mask, which the output node does not take. The remaining leaves are the ones just
    // used for the cell node.
    std::vector<Expr> outIn(in.begin(), in.begin() + 4);
    expectGradientsMatch(g, rnn::fusedLSTMOutput(outIn), outIn);
  }
}

TEST(FusedNodes, AttentionGradientsMatchFiniteDifferences) {
  Graph g = newGraph(false);
  const int S = 3, B = 2, E = 5;
  // The state has no source axis, so each of its gradients collects the contributions of all S = 3
  // positions.
  std::vector<Expr> in = {floats(g, {E, 1}, uniform(E, -1.f, 1.f, 1), true),
                          floats(g, {S, B, E}, uniform(S * B * E, -1.f, 1.f, 2), true),
                          floats(g, {1, B, E}, uniform(B * E, -1.f, 1.f, 3), true)};
  expectGradientsMatch(g, rnn::fusedAttention(in[0], in[1], in[2]), in);
}

// Gradients of both halves (cell and output) into state, input, gate and mask, on the one-lane
// and the wide forward kernels.
TEST(FusedNodes, SsruGradientsMatchFiniteDifferences) {
  for(int n : {3, 8})
    for(bool masked : {false, true}) {
      SCOPED_TRACE("width " + std::to_string(n) + (masked ? " masked" : ""));
      Graph g = newGraph(false);
      SsruStep t(4, n, 90 + n);
      auto in = t.leaves(g, masked, true);
      // The node is built directly because fusedSSRU returns the halves as a pair. The weights
      // then span cell and output together, and one check covers both.
      expectGradientsMatch(g, Expression<rnn::SSRUNodeOp>(in), in);
    }
}

// Children without gradients (constants) are passed over, and the others still come out right.
TEST(FusedNodes, BackwardSkipsChildrenWithoutGradients) {
  Graph g = newGraph(false);
  Step t(3, 4, 3, 70);
  auto in = t.leaves(g, true, true);
  // Input and bias stop being trainable before the node is built. The checker skips them, and the
  // state and the projected state must still match.
  in[1]->setTrainable(false);
  in[3]->setTrainable(false);
  expectGradientsMatch(g, rnn::fusedGRU(in, true), in);

  Graph g2 = newGraph(false);
  // Only the score vector is left without a gradient here; context and state are checked.
  std::vector<Expr> att = {floats(g2, {4, 1}, uniform(4, -1.f, 1.f, 1)),
                           floats(g2, {2, 1, 4}, uniform(8, -1.f, 1.f, 2), true),
                           floats(g2, {1, 1, 4}, uniform(4, -1.f, 1.f, 3), true)};
  expectGradientsMatch(g2, rnn::fusedAttention(att[0], att[1], att[2]), att);
}

}  // namespace
}  // namespace valtren
