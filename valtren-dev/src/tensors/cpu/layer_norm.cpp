/*
 * Normalises each row of a tensor, applies gain and bias, and accumulates the gradients of all
 * three. Entry points take the row layout from the shapes, return early on empty input and check
 * parameter lengths before raw pointers are used. The forward paths then turn the run-time forms
 * of gain and bias into template arguments of the row kernel. The gradient instead recovers the
 * normalised values from the forward output, so it needs the same gain, bias and eps as that pass.
 */
#include "tensors/cpu/layer_norm.h"

#include "common/logging.h"
#include "tensors/cpu/layer_norm_rows.h"
#include "tensors/cpu/rows_of.h"

#include <algorithm>
#include <cmath>

namespace valtren {
namespace cpu {

namespace {

bool perColumn(Tensor t) { return lastDim(t->shape()) > 1; }

// A per-column parameter (or its gradient) is addressed up to cols - 1, a single one at 0.
void checkParameter(Tensor t, bool columns, int cols, const char* what) {
  // For rows of 512, a per-column gain needs at least 512 values, a single one just 1; longer
  // tensors pass.
  const std::size_t needed = columns ? static_cast<std::size_t>(cols) : 1;
  if(t->size() < needed)
    ABORT("Layer normalisation {} of {} values is too short for rows of {}", what, t->size(), cols);
}

template <GainForm gainForm>
void normalize(float* out, const float* in, const float* gain, Tensor beta, float eps, int rows, int cols) {
  // The empty handle is tested first because perColumn reads the tensor's shape.
  if(!beta)
    LayerNormalizationRows<gainForm, BiasForm::none>(out, in, gain, nullptr, eps, rows, cols);
  else if(perColumn(beta))
    LayerNormalizationRows<gainForm, BiasForm::perColumn>(out, in, gain, beta->data<float>(), eps, rows, cols);
  else
    LayerNormalizationRows<gainForm, BiasForm::single>(out, in, gain, beta->data<float>(), eps, rows, cols);
}

// Gain and bias long enough for rows of cols values.
void checkGainAndBias(Tensor gamma, Tensor beta, int cols) {
  checkParameter(gamma, perColumn(gamma), cols, "gain");
  if(beta)
    checkParameter(beta, perColumn(beta), cols, "bias");
}

// Rows of in (out may be in) normalised into out, in the forms of gamma and beta.
void normalizeRows(float* out, const float* in, Tensor gamma, Tensor beta, float eps, int rows, int cols) {
  const float* g = gamma->data<float>();
  if(perColumn(gamma))
    normalize<GainForm::perColumn>(out, in, g, beta, eps, rows, cols);
  else
    normalize<GainForm::single>(out, in, g, beta, eps, rows, cols);
}

// The gradient reaching the normalised value is adj * gain, so the row sums are taken over that
// product; with one gain value this is the plain (adj sums times gain) form.
template <bool withBias>
void normalizeGrad(float* gradX, float* gradGamma, float* gradBeta, const float* adj, const float* y, const float* x,
                   const float* gamma, const float* beta, bool gammaPerColumn, bool betaPerColumn, float eps, int rows,
                   int cols) {
  const float n = static_cast<float>(cols);
  const float c = 1.0f / n;
  // Undoes bias and gain on the output: y = 7 with bias 1 and gain 3 gives back 2.
  auto normalised = [&](const float* yRow, int j) {
    const float g = gammaPerColumn ? gamma[j] : gamma[0];
    if constexpr(withBias)
      return (yRow[j] - (betaPerColumn ? beta[j] : beta[0])) / g;
    else
      return yRow[j] / g;
  };
  for(int r = 0; r < rows; ++r, gradX += cols, adj += cols, y += cols, x += cols) {
    // sa and sax are totals over the whole row and enter every column's gradient, so this loop has
    // to finish before the next one starts.
    float sx = 0.0f, sa = 0.0f, sax = 0.0f;
    for(int j = 0; j < cols; ++j) {
      const float d = adj[j] * (gammaPerColumn ? gamma[j] : gamma[0]);
      sx += x[j];
      sa += d;
      sax += d * normalised(y, j);
    }
    const float mean = c * sx;
    const float q = detail::squaredDeviations(x, cols, mean);
    // A row of equal values has q = 0, and then eps alone keeps sigma above zero and k finite.
    const float sigma = std::sqrt(c * q + eps);
    const float k = 1.0f / (n * sigma);
    for(int j = 0; j < cols; ++j) {
      const float d = adj[j] * (gammaPerColumn ? gamma[j] : gamma[0]);
      const float h = normalised(y, j);
      // This is (d - sa / n - h * sax / n) / sigma with n factored into k. For x = {1, 3}, eps 0,
      // gain 1 and adj = {1, 0}: h = {-1, 1}, sa = 1, sax = -1, k = 0.5, and both columns get 0,
      // as two distinct values normalise to -1 and 1 whatever they are.
      gradX[j] += (((n * d) - sa) - h * sax) * k;
      // A single gain collects the sum over all columns and rows in element 0.
      gradGamma[gammaPerColumn ? j : 0] += h * adj[j];
      if constexpr(withBias)
        gradBeta[betaPerColumn ? j : 0] += adj[j];
    }
  }
}

}  // namespace

void LayerNormalization(Tensor out, Tensor in, Tensor gamma, Tensor beta, float eps) {
  const int cols = lastDim(in->shape());
  const int rows = leadingRows(in->shape());
  if(cols == 0 || rows == 0)
    return;
  checkGainAndBias(gamma, beta, cols);
  normalizeRows(out->data<float>(), in->data<float>(), gamma, beta, eps, rows, cols);
}

void LayerNormalizationOfSum(Tensor out, Tensor x, Tensor residual, Tensor gamma, Tensor beta, float eps) {
  ABORT_IF(x->shape() != residual->shape() || out->shape() != x->shape(),
           "Normalising a sum needs one shape, not {} plus {} into {}", x->shape(), residual->shape(), out->shape());
  const int cols = lastDim(x->shape());
  const int rows = leadingRows(x->shape());
  // Leaving here also keeps the division by cols below from meeting zero.
  if(cols == 0 || rows == 0)
    return;
  checkGainAndBias(gamma, beta, cols);
  float* o = out->data<float>();
  const float* a = x->data<float>();
  const float* b = residual->data<float>();
  // Rows a few at a time, so that the normalisation reads the sums while they are in the cache.
  const int kRows = std::max(1, 4096 / cols);
  // With 512 columns kRows is 8, so 20 rows go as 8, 8 and 4; rows wider than 4096 go one at a
  // time.
  for(int r0 = 0; r0 < rows; r0 += kRows) {
    const int n = std::min(kRows, rows - r0);
    const std::size_t begin = static_cast<std::size_t>(r0) * cols, end = begin + static_cast<std::size_t>(n) * cols;
    for(std::size_t i = begin; i < end; ++i)
      o[i] = a[i] + b[i];
    // Working in place is fine because the kernel finishes a group's means and squared deviations
    // before it writes any of its rows. Each row is summed in the same order in a group or alone,
    // so the split does not alter the results.
    normalizeRows(o + begin, o + begin, gamma, beta, eps, n, cols);
  }
}

void LayerNormalizationGrad(Tensor gradX, Tensor gradGamma, Tensor gradBeta, Tensor adj, Tensor y, Tensor x,
                            Tensor gamma, Tensor beta, float eps) {
  const int cols = lastDim(y->shape());
  const int rows = leadingRows(y->shape());
  ABORT_IF(beta && !gradBeta, "Layer normalisation with a bias needs a bias gradient");
  if(cols == 0 || rows == 0)
    return;
  const bool gammaPerColumn = perColumn(gamma);
  // beta is tested first, so an empty handle is never dereferenced.
  const bool betaPerColumn = beta && perColumn(beta);
  checkParameter(gamma, gammaPerColumn, cols, "gain");
  // The gradient is written at the same indices as the gain is read, so it is checked by the
  // gain's form, not its own.
  checkParameter(gradGamma, gammaPerColumn, cols, "gain gradient");
  if(beta) {
    checkParameter(beta, betaPerColumn, cols, "bias");
    checkParameter(gradBeta, betaPerColumn, cols, "bias gradient");
  }
  if(beta)
    normalizeGrad<true>(gradX->data<float>(), gradGamma->data<float>(), gradBeta->data<float>(), adj->data<float>(),
                        y->data<float>(), x->data<float>(), gamma->data<float>(), beta->data<float>(), gammaPerColumn,
                        betaPerColumn, eps, rows, cols);
  else
    normalizeGrad<false>(gradX->data<float>(), gradGamma->data<float>(), nullptr, adj->data<float>(), y->data<float>(),
                         x->data<float>(), gamma->data<float>(), nullptr, gammaPerColumn, false, eps, rows, cols);
}

}  // namespace cpu
}  // namespace valtren
