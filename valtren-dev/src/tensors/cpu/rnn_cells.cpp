/*
 * Computes GRU and LSTM time steps and their gradients column by column over raw float rows. Each
 * kernel unpacks its inputs into CellOperands, forms the gates from the summed xW, sU and b blocks
 * and handles one row at a time. The backward kernels keep nothing from the forward pass: they
 * rebuild the gates from the same inputs, which must still hold their forward values, and add
 * through CellGradients. For the LSTM, the first three blocks make the cell state and the fourth
 * makes the output, in separate calls. The LSTM forward steps run with one or four lanes, the rest
 * is scalar.
 */
#include "tensors/cpu/rnn_cells.h"

#include "functional/float32x4.h"
#include "functional/math.h"
#include "tensors/cpu/rows_of.h"

#include <cmath>
#include <type_traits>

namespace valtren {
namespace cpu {

namespace {

// One step's operands as raw rows: the gate blocks of row r start at r * K * cols.
struct CellOperands {
  const float* state;
  const float* xW;
  const float* sU;
  const float* b;
  const float* mask;  // null: every row counts
  int rows;
  int cols;

  // shape is that of out going forward and of adj going backward; the gate blocks are sized from
  // its last axis. The first four inputs must be present, while the mask may be absent or an empty
  // handle.
  CellOperands(const std::vector<Tensor>& inputs, const Shape& shape)
      : state(inputs[0]->data<float>()),
        xW(inputs[1]->data<float>()),
        sU(inputs[2]->data<float>()),
        b(inputs[3]->data<float>()),
        mask(inputs.size() > 4 && inputs[4] ? inputs[4]->data<float>() : nullptr),
        rows(leadingRows(shape)),
        cols(lastDim(shape)) {}

  // 0 only where the mask is exactly 0 (a NaN counts as set).
  float rowMask(int r) const { return mask == nullptr || mask[r] != 0.0f ? 1.0f : 0.0f; }
};

// Gradient targets; an empty handle gives null and is skipped.
struct CellGradients {
  float* state;
  float* xW;
  float* sU;
  float* b;

  explicit CellGradients(const std::vector<Tensor>& outputs)
      : state(at(outputs, 0)), xW(at(outputs, 1)), sU(at(outputs, 2)), b(at(outputs, 3)) {}

  // Adds v into block q at column k of the three gate gradients.
  void addGate(std::size_t rowBase, int q, int cols, int k, float v) const {
    // b has no row offset because all rows share it, so its gradient sums over the rows. With cols
    // 8, q 1 and k 3, j is 11: v goes to rowBase + 11 in xW and sU but to 11 in b.
    const std::size_t j = std::size_t(q) * cols + k;
    if(xW)
      xW[rowBase + j] += v;
    if(sU)
      sU[rowBase + j] += v;
    if(b)
      b[j] += v;
  }

private:
  // A list shorter than four entries is treated like one padded with empty handles.
  static float* at(const std::vector<Tensor>& outputs, std::size_t i) {
    return i < outputs.size() && outputs[i] ? outputs[i]->data<float>() : nullptr;
  }
};

// These overloads let one template body compile for a single float or for four lanes.
inline float logistic(float x) { return functional::sigmoid(x); }
inline float32x4 logistic(const float32x4& x) { return functional::sigmoidFloat32x4(x); }
inline float hyperbolicTangent(float x) { return std::tanh(x); }
inline float32x4 hyperbolicTangent(const float32x4& x) { return functional::tanhFloat32x4(x); }

template <typename T> inline T load(const float* p) {
  if constexpr(std::is_same<T, float>::value)
    return *p;
  else
    return float32x4::load(p);
}
inline void store(float* p, float v) { *p = v; }
inline void store(float* p, const float32x4& v) { v.store(p); }

// The forget, input and candidate gates of one LSTM column (or four), shared by forward and backward.
template <typename T> struct LstmGates {
  // The pointers passed in already stand at column k of block 0, so blocks 1 and 2 lie cols and 2
  // * cols further on.
  T f, i, g;
  LstmGates(const float* x, const float* u, const float* b, int cols)
      : f(logistic((load<T>(x) + load<T>(u)) + load<T>(b))),
        i(logistic((load<T>(u + cols) + load<T>(x + cols)) + load<T>(b + cols))),
        g(hyperbolicTangent((load<T>(u + 2 * cols) + load<T>(x + 2 * cols)) + load<T>(b + 2 * cols))) {}
};

// The output gate; x, u and b point at the fourth block.
template <typename T> inline T lstmOutputGate(const float* x, const float* u, const float* b) {
  return logistic((load<T>(u) + load<T>(x)) + load<T>(b));
}

// Reset gate, update gate and candidate state of one GRU column, shared by forward and backward.
struct GruGates {
  // h uses r in its initialiser and members are initialised in declaration order, so r must stay
  // declared before h.
  float r, z, h;
  GruGates(const float* x, const float* u, const float* b, int cols, bool final)
      : r(logistic((x[0] + u[0]) + b[0])),
        z(logistic((u[cols] + x[cols]) + b[cols])),
        h(std::tanh(final ? ((u[2 * cols] + b[2 * cols]) * r) + x[2 * cols]
                          : ((u[2 * cols] * r) + x[2 * cols]) + b[2 * cols])) {}
};

template <typename T> void lstmCell(Tensor out, const std::vector<Tensor>& inputs) {
  // With four lanes cols must be a multiple of 4: at cols 6 the second step would cover columns 4
  // to 7 and run into the next row.
  constexpr int step = std::is_same<T, float>::value ? 1 : 4;
  const CellOperands in(inputs, out->shape());
  const int cols = in.cols;
  float* y = out->data<float>();
  const T one(1.0f);
  for(int r = 0; r < in.rows; ++r) {
    const T m(in.rowMask(r));
    // The cast comes first so the product is formed in size_t rather than int. Rows are four
    // blocks apart although only three are read here.
    const std::size_t base = std::size_t(r) * 4 * cols;
    for(int k = 0; k < cols; k += step) {
      const float* x = in.xW + base + k;
      const float* u = in.sU + base + k;
      const LstmGates<T> gate(x, u, in.b + k, cols);
      const T c0 = load<T>(in.state + std::size_t(r) * cols + k);
      // m is 0 or 1 and so picks between the new value and c0. With g 0.5, i 0.5, c0 2 and f 0.25,
      // a live row gets 0.25 + 0.5 = 0.75 and a masked one stays at 2.
      store(y + std::size_t(r) * cols + k, ((gate.g * gate.i) + (c0 * gate.f)) * m + (one - m) * c0);
    }
  }
}

template <typename T> void lstmOutput(Tensor out, const std::vector<Tensor>& inputs) {
  constexpr int step = std::is_same<T, float>::value ? 1 : 4;
  const CellOperands in(inputs, out->shape());
  const int cols = in.cols;
  float* y = out->data<float>();
  for(int r = 0; r < in.rows; ++r) {
    const std::size_t base = std::size_t(r) * 4 * cols;
    for(int k = 0; k < cols; k += step) {
      // Skips the three blocks that the cell step uses.
      const float* x = in.xW + base + 3 * cols + k;
      const float* u = in.sU + base + 3 * cols + k;
      const T o = lstmOutputGate<T>(x, u, in.b + 3 * cols + k);
      const T c = load<T>(in.state + std::size_t(r) * cols + k);
      store(y + std::size_t(r) * cols + k, hyperbolicTangent(c) * o);
    }
  }
}

}  // namespace

void GRUFast(Tensor out, const std::vector<Tensor>& inputs, bool final) {
  const CellOperands in(inputs, out->shape());
  const int cols = in.cols;
  float* y = out->data<float>();
  for(int r = 0; r < in.rows; ++r) {
    const float m = in.rowMask(r);
    const std::size_t base = std::size_t(r) * 3 * cols;
    for(int k = 0; k < cols; ++k) {
      const float* x = in.xW + base + k;
      const float* u = in.sU + base + k;
      const GruGates gate(x, u, in.b + k, cols, final);
      const float h0 = in.state[std::size_t(r) * cols + k];
      // z is the share of the old state that stays: with h0 2, h 0 and z 0.75 a live row gets 1.5,
      // a masked one 2.
      y[std::size_t(r) * cols + k] = ((1.0f - m) * h0) + ((gate.h * (1.0f - gate.z)) + (h0 * gate.z)) * m;
    }
  }
}

void GRUFastGrad(std::vector<Tensor> outputs, const std::vector<Tensor>& inputs, Tensor adj, bool final) {
  const CellOperands in(inputs, adj->shape());
  const CellGradients grad(outputs);
  const int cols = in.cols;
  const float* d = adj->data<float>();
  for(int r = 0; r < in.rows; ++r) {
    const float m = in.rowMask(r);
    const std::size_t base = std::size_t(r) * 3 * cols;
    for(int k = 0; k < cols; ++k) {
      const float* x = in.xW + base + k;
      const float* u = in.sU + base + k;
      const float* b = in.b + k;
      const GruGates gate(x, u, b, cols, final);
      const float rg = gate.r, z = gate.z, h = gate.h;
      const std::size_t at = std::size_t(r) * cols + k;
      const float h0 = in.state[at];
      const float dk = d[at];

      // Covers only the direct path from h0 to the output; sU is an input of its own and receives
      // the gate paths. The factor is z for m 1 and 1 for m 0, so a masked row passes its gradient
      // on unchanged.
      if(grad.state)
        grad.state[at] += (((z * m) - m) + 1.0f) * dk;
      // The slope of the unmasked output by the tanh argument: 1 - h * h from the tanh, 1 - z from
      // the mix with h0.
      const float e = (1.0f - h * h) * (1.0f - z);
      // What r multiplies inside the tanh, hence the reset gate's factor in the chain rule.
      const float w = final ? u[2 * cols] + b[2 * cols] : u[2 * cols];
      grad.addGate(base, 0, cols, k, ((((rg * m) * (1.0f - rg)) * e) * dk) * w);
      // Raising z trades h for h0, which gives h0 - h times the sigmoid slope z * (1 - z): with h0
      // 1, h 0, z 0.5 and m 1 the factor on dk is 0.25.
      grad.addGate(base, 1, cols, k, ((((1.0f - z) * m) * z) * (h0 - h)) * dk);
      // addGate does not fit the candidate block, as its three inputs get different amounts: xW
      // enters the tanh directly, sU scaled by r, and b scaled by r only with final.
      const float c = (e * m) * dk;
      const std::size_t j = std::size_t(2) * cols + k;
      if(grad.xW)
        grad.xW[base + j] += c;
      if(grad.sU)
        grad.sU[base + j] += rg * c;
      if(grad.b)
        grad.b[j] += final ? rg * c : c;
    }
  }
}

void LSTMCellX4(Tensor out, const std::vector<Tensor>& inputs) { lstmCell<float32x4>(out, inputs); }
void LSTMCellScalar(Tensor out, const std::vector<Tensor>& inputs) { lstmCell<float>(out, inputs); }
void LSTMOutputX4(Tensor out, const std::vector<Tensor>& inputs) { lstmOutput<float32x4>(out, inputs); }
void LSTMOutputScalar(Tensor out, const std::vector<Tensor>& inputs) { lstmOutput<float>(out, inputs); }

void LSTMCell(Tensor out, const std::vector<Tensor>& inputs) {
  if(lastDim(out->shape()) % 4 == 0)
    LSTMCellX4(out, inputs);
  else
    LSTMCellScalar(out, inputs);
}

void LSTMOutput(Tensor out, const std::vector<Tensor>& inputs) {
  if(lastDim(out->shape()) % 4 == 0)
    LSTMOutputX4(out, inputs);
  else
    LSTMOutputScalar(out, inputs);
}

// Leaves the fourth block of the gate gradients untouched, since the cell state does not depend on
// the output gate; LSTMOutputGrad adds that block.
void LSTMCellGrad(std::vector<Tensor> outputs, const std::vector<Tensor>& inputs, Tensor adj) {
  const CellOperands in(inputs, adj->shape());
  const CellGradients grad(outputs);
  const int cols = in.cols;
  const float* d = adj->data<float>();
  for(int r = 0; r < in.rows; ++r) {
    const float m = in.rowMask(r);
    const std::size_t base = std::size_t(r) * 4 * cols;
    for(int k = 0; k < cols; ++k) {
      const float* x = in.xW + base + k;
      const float* u = in.sU + base + k;
      const LstmGates<float> gate(x, u, in.b + k, cols);
      const float f = gate.f, i = gate.i, g = gate.g;
      const std::size_t at = std::size_t(r) * cols + k;
      const float c0 = in.state[at];
      const float dk = d[at];

      if(grad.state)
        grad.state[at] += (((f * m) - m) + 1.0f) * dk;
      // Each gate term carries m, so a masked row adds zero here while its state gradient passes
      // through whole.
      grad.addGate(base, 0, cols, k, ((((m * c0) * f) * (1.0f - f)) * dk));
      grad.addGate(base, 1, cols, k, ((((g * m) * i) * (1.0f - i)) * dk));
      // The candidate is a tanh, so its slope is 1 - g * g where the two sigmoid gates have the
      // form s * (1 - s).
      grad.addGate(base, 2, cols, k, (((i * m) * (1.0f - g * g)) * dk));
    }
  }
}

void LSTMOutputGrad(std::vector<Tensor> outputs, const std::vector<Tensor>& inputs, Tensor adj) {
  const CellOperands in(inputs, adj->shape());
  const CellGradients grad(outputs);
  const int cols = in.cols;
  const float* d = adj->data<float>();
  for(int r = 0; r < in.rows; ++r) {
    const std::size_t base = std::size_t(r) * 4 * cols;
    for(int k = 0; k < cols; ++k) {
      const float* x = in.xW + base + 3 * cols + k;
      const float* u = in.sU + base + 3 * cols + k;
      const float o = lstmOutputGate<float>(x, u, in.b + 3 * cols + k);
      const std::size_t at = std::size_t(r) * cols + k;
      const float t = std::tanh(in.state[at]);
      const float dk = d[at];

      if(grad.state)
        grad.state[at] += (((1.0f - t * t) * o) * dk);
      // The slope of t * o by the gate's summed input: with t 0.5 and o 0.5 it is 0.125.
      grad.addGate(base, 3, cols, k, (((t * o) * (1.0f - o)) * dk));
    }
  }
}

}  // namespace cpu
}  // namespace valtren
