/*
 * Checks the recurrent cell kernels against scalar formulas written out per element. A Step holds
 * random operands as plain vectors; tensors() hands them to the kernels while the reference
 * functions read the same vectors through x, u, bias and m, so both sides see equal inputs. The
 * Cell enum with forward, backward and reference lets one loop drive both GRU variants and both
 * LSTM kernels. Gradients have no formula of their own here: they are compared with central
 * differences of the forward kernels, so they lean on the forward test.
 */
#include "tensors/cpu/rnn_cells.h"

#include "tensors/cpu/tests/exact_tensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace valtren {
namespace {

using testing_support::ExactTensors;
using testing_support::logistic;
using testing_support::randomFloats;
using testing_support::values;

// One step's operands as plain vectors; gates holds K blocks of cols per row.
struct Step {
  int rows, cols, K;
  // An empty mask means that no row is masked. b is a single row shared by the whole batch.
  std::vector<float> state, xW, sU, b, mask;

  // Masking clears the middle row: with three rows, row 1 is masked while rows 0 and 2 stay
  // active.
  Step(int rows_, int cols_, int K_, std::mt19937& gen, bool masked)
      : rows(rows_), cols(cols_), K(K_), state(randomFloats(rows_ * cols_, gen)),
        xW(randomFloats(rows_ * K_ * cols_, gen, -2.0f, 2.0f)), sU(randomFloats(rows_ * K_ * cols_, gen, -2.0f, 2.0f)),
        b(randomFloats(K_ * cols_, gen)) {
    if(masked) {
      mask.assign(rows, 1.0f);
      mask[rows / 2] = 0.0f;
    }
  }

  // The order is the kernels' input order, and the gradient test relies on the first four
  // positions. An empty mask is left out, so unmasked steps pass four tensors.
  std::vector<Tensor> tensors(ExactTensors& pool) const {
    std::vector<Tensor> t = {pool.floats({rows, cols}, state), pool.floats({rows, K * cols}, xW),
                             pool.floats({rows, K * cols}, sU), pool.floats({1, K * cols}, b)};
    if(!mask.empty())
      t.push_back(pool.floats({rows, 1}, mask));
    return t;
  }

  // Comparing with zero makes a NaN mask count as 1, since NaN != 0 is true.
  float m(int r) const { return mask.empty() || mask[r] != 0.0f ? 1.0f : 0.0f; }
  // With K 3 and cols 4, row 1, gate 2, column 3 lies at (1 * 3 + 2) * 4 + 3 = 23.
  float x(int r, int q, int k) const { return xW[(r * K + q) * cols + k]; }
  float u(int r, int q, int k) const { return sU[(r * K + q) * cols + k]; }
  float bias(int q, int k) const { return b[q * cols + k]; }
};

// The grouping of the sums is part of the expected value: results are compared for exact equality,
// and float addition is not associative, so a regrouping that is equal on paper can change the
// last bit.
float gruReference(const Step& s, int r, int k, bool final) {
  const float rg = logistic((s.x(r, 0, k) + s.u(r, 0, k)) + s.bias(0, k));
  const float z = logistic((s.u(r, 1, k) + s.x(r, 1, k)) + s.bias(1, k));
  // The final form adds the bias before scaling by rg, the other one after. With u 1, bias 1, rg
  // 0.5 and x 0 that gives 1 against 1.5.
  const float a = final ? ((s.u(r, 2, k) + s.bias(2, k)) * rg) + s.x(r, 2, k)
                        : ((s.u(r, 2, k) * rg) + s.x(r, 2, k)) + s.bias(2, k);
  const float h = std::tanh(a), h0 = s.state[r * s.cols + k], m = s.m(r);
  // z is the share of the old state that is kept; m 0 cancels the new value and leaves h0.
  return ((1.0f - m) * h0) + ((h * (1.0f - z)) + (h0 * z)) * m;
}

float lstmCellReference(const Step& s, int r, int k) {
  const float f = logistic((s.x(r, 0, k) + s.u(r, 0, k)) + s.bias(0, k));
  const float i = logistic((s.u(r, 1, k) + s.x(r, 1, k)) + s.bias(1, k));
  const float g = std::tanh((s.u(r, 2, k) + s.x(r, 2, k)) + s.bias(2, k));
  const float c0 = s.state[r * s.cols + k], m = s.m(r);
  return ((g * i) + (c0 * f)) * m + (1.0f - m) * c0;
}

float lstmOutputReference(const Step& s, int r, int k) {
  const float o = logistic((s.u(r, 3, k) + s.x(r, 3, k)) + s.bias(3, k));
  return std::tanh(s.state[r * s.cols + k]) * o;
}

enum class Cell { gru, gruFinal, lstmCell, lstmOutput };

void forward(Cell cell, Tensor out, const std::vector<Tensor>& in) {
  switch(cell) {
    case Cell::gru: cpu::GRUFast(out, in, false); break;
    case Cell::gruFinal: cpu::GRUFast(out, in, true); break;
    case Cell::lstmCell: cpu::LSTMCell(out, in); break;
    case Cell::lstmOutput: cpu::LSTMOutput(out, in); break;
  }
}

void backward(Cell cell, const std::vector<Tensor>& grads, const std::vector<Tensor>& in, Tensor adj) {
  switch(cell) {
    case Cell::gru: cpu::GRUFastGrad(grads, in, adj, false); break;
    case Cell::gruFinal: cpu::GRUFastGrad(grads, in, adj, true); break;
    case Cell::lstmCell: cpu::LSTMCellGrad(grads, in, adj); break;
    case Cell::lstmOutput: cpu::LSTMOutputGrad(grads, in, adj); break;
  }
}

float reference(Cell cell, const Step& s, int r, int k) {
  switch(cell) {
    case Cell::gru: return gruReference(s, r, k, false);
    case Cell::gruFinal: return gruReference(s, r, k, true);
    case Cell::lstmCell: return lstmCellReference(s, r, k);
    default: return lstmOutputReference(s, r, k);
  }
}

// Both LSTM kernels get all four blocks, although the cell formula uses blocks 0 to 2 and the
// output formula block 3.
int gatesOf(Cell cell) { return cell == Cell::gru || cell == Cell::gruFinal ? 3 : 4; }

TEST(RecurrentCells, ForwardStepsMatchPlainLoops) {
  std::mt19937 gen(91);
  for(Cell cell : {Cell::gru, Cell::gruFinal, Cell::lstmCell, Cell::lstmOutput})
    for(int cols : {1, 3, 4, 6, 8, 13, 16})
      for(bool masked : {false, true}) {
        ExactTensors pool;
        // The output formula takes no mask, so lstmOutput runs unmasked in both passes, on fresh
        // random operands.
        const Step s(3, cols, gatesOf(cell), gen, masked && cell != Cell::lstmOutput);
        Tensor out = pool.zeros({s.rows, cols});
        forward(cell, out, s.tensors(pool));
        std::vector<float> got = values(out);
        // GRU and the one-lane LSTM use the C library's functions in the reference's order; the
        // four-lane LSTM kernels differ from it in the last bits of exp and tanh.
        const bool fourLanes = (cell == Cell::lstmCell || cell == Cell::lstmOutput) && cols % 4 == 0;
        for(int r = 0; r < s.rows; ++r)
          for(int k = 0; k < cols; ++k) {
            const float expected = reference(cell, s, r, k);
            if(fourLanes)
              ASSERT_NEAR(got[r * cols + k], expected, 2e-6f) << int(cell) << " cols " << cols << " row " << r;
            else
              ASSERT_EQ(got[r * cols + k], expected) << int(cell) << " cols " << cols << " row " << r;
          }
      }
}

// Padding rows of a batch carry their state through the step untouched, whatever the gates say.
TEST(RecurrentCells, MaskedRowsKeepTheirState) {
  std::mt19937 gen(92);
  for(Cell cell : {Cell::gru, Cell::gruFinal, Cell::lstmCell})
    for(int cols : {5, 8}) {
      ExactTensors pool;
      Step s(4, cols, gatesOf(cell), gen, true);
      // Replaces the constructor's mask: rows 0 and 2 are masked, row 1 holds NaN and row 3 is
      // active.
      s.mask = {0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f};
      Tensor out = pool.zeros({s.rows, cols});
      forward(cell, out, s.tensors(pool));
      std::vector<float> got = values(out);
      for(int k = 0; k < cols; ++k) {
        EXPECT_EQ(got[k], s.state[k]) << int(cell);
        EXPECT_EQ(got[2 * cols + k], s.state[2 * cols + k]) << int(cell);
        // NaN counts as an unmasked row.
        EXPECT_NE(got[cols + k], s.state[cols + k]) << int(cell);
      }
    }
}

TEST(RecurrentCells, NeutralGates) {
  ExactTensors pool;
  const int cols = 4;
  // With zero gates each logistic is 0.5 and the tanh candidate is 0, so the GRU gives 0 * 0.5 +
  // state * 0.5: 2 becomes 1.
  std::vector<Tensor> gru = {pool.floats({1, cols}, {2, -2, 1, 0}), pool.zeros({1, 3 * cols}), pool.zeros({1, 3 * cols}),
                             pool.zeros({1, 3 * cols})};
  Tensor out = pool.zeros({1, cols});
  cpu::GRUFast(out, gru, false);
  EXPECT_EQ(values(out), (std::vector<float>{1, -1, 0.5f, 0}));
  std::vector<Tensor> lstm = {pool.floats({1, cols}, std::vector<float>(cols, 1.0f)), pool.zeros({1, 4 * cols}),
                              pool.zeros({1, 4 * cols}), pool.zeros({1, 4 * cols})};
  cpu::LSTMCellX4(out, lstm);
  EXPECT_EQ(values(out), std::vector<float>(cols, 0.5f));
}

TEST(RecurrentCells, GradientsMatchFiniteDifferences) {
  std::mt19937 gen(93);
  for(Cell cell : {Cell::gru, Cell::gruFinal, Cell::lstmCell, Cell::lstmOutput})
    for(int cols : {3, 4}) {
      ExactTensors pool;
      Step s(3, cols, gatesOf(cell), gen, cell != Cell::lstmOutput);
      // The loss is the sum of w times the output, so its derivative by the output is w itself,
      // which is why w serves as the adjoint in backward.
      const std::vector<float> w = randomFloats(s.rows * cols, gen);
      auto loss = [&](const Step& at) {
        Tensor out = pool.zeros({at.rows, cols});
        forward(cell, out, at.tensors(pool));
        double l = 0;
        std::vector<float> y = values(out);
        for(std::size_t i = 0; i < y.size(); ++i)
          l += double(w[i]) * y[i];
        return l;
      };

      // Gradients start at 1: the kernels add.
      std::vector<Tensor> grads = {pool.floats({s.rows, cols}, std::vector<float>(s.state.size(), 1.0f)),
                                   pool.floats({s.rows, s.K * cols}, std::vector<float>(s.xW.size(), 1.0f)),
                                   pool.floats({s.rows, s.K * cols}, std::vector<float>(s.sU.size(), 1.0f)),
                                   pool.floats({1, s.K * cols}, std::vector<float>(s.b.size(), 1.0f))};
      backward(cell, grads, s.tensors(pool), pool.floats({s.rows, cols}, w));

      // Same order as grads, so operand o perturbs the vector whose gradient is grads[o].
      std::vector<float> Step::*operands[] = {&Step::state, &Step::xW, &Step::sU, &Step::b};
      for(int o = 0; o < 4; ++o) {
        std::vector<float> got = values(grads[o]);
        for(std::size_t i = 0; i < got.size(); ++i) {
          // A fresh copy per element keeps one value perturbed at a time; both shifts start from
          // the value in s, not from the probe's changed one.
          Step probe = s;
          const float h = 1e-2f;
          (probe.*operands[o])[i] = (s.*operands[o])[i] + h;
          const double up = loss(probe);
          (probe.*operands[o])[i] = (s.*operands[o])[i] - h;
          const double down = loss(probe);
          ASSERT_NEAR(got[i] - 1.0f, (up - down) / (2 * h), 2e-3)
              << int(cell) << " cols " << cols << " operand " << o << " at " << i;
        }
      }
    }
}

TEST(RecurrentCells, EmptyGradientsAreSkipped) {
  std::mt19937 gen(94);
  ExactTensors pool;
  const Step s(2, 4, 4, gen, false);
  Tensor adj = pool.floats({2, 4}, std::vector<float>(8, 1.0f));
  Tensor gradB = pool.zeros({1, 16});
  cpu::LSTMCellGrad({Tensor(), Tensor(), Tensor(), gradB}, s.tensors(pool), adj);
  cpu::LSTMOutputGrad({}, s.tensors(pool), adj);
  cpu::GRUFastGrad({Tensor(), Tensor(), Tensor(), Tensor()}, Step(2, 4, 3, gen, false).tensors(pool), adj, false);
  std::vector<float> b = values(gradB);
  // With four columns, entries 0 to 11 belong to the three blocks the cell formula uses. Entries
  // 12 to 15 are the output gate's, which the cell does not depend on, so they stay zero.
  for(int k = 0; k < 12; ++k)
    EXPECT_NE(b[k], 0.0f) << k;
  for(int k = 12; k < 16; ++k)
    EXPECT_EQ(b[k], 0.0f) << k;
}

}  // namespace
}  // namespace valtren
