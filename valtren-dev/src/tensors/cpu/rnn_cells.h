#pragma once

// Fused time steps of the GRU and LSTM cells. inputs = {state, xW, sU, b[, mask]}: xW and sU hold
// K blocks of cols values per row (GRU: reset, update, candidate; LSTM: forget, input, candidate,
// output), b one such row for all rows, the mask one value per row. A row whose mask is 0 keeps
// its state. Backward outputs = {state, xW, sU, b} gradients, each possibly empty; they are added.

#include "tensors/tensor.h"

#include <vector>

namespace valtren {
namespace cpu {

// final moves the candidate's bias inside the reset gate's product.
void GRUFast(Tensor out, const std::vector<Tensor>& inputs, bool final);
void GRUFastGrad(std::vector<Tensor> outputs, const std::vector<Tensor>& inputs, Tensor adj, bool final);

// The new cell state; four lanes when cols is a multiple of 4.
void LSTMCell(Tensor out, const std::vector<Tensor>& inputs);
void LSTMCellX4(Tensor out, const std::vector<Tensor>& inputs);
void LSTMCellScalar(Tensor out, const std::vector<Tensor>& inputs);
// The new output from the current cell state (no mask).
void LSTMOutput(Tensor out, const std::vector<Tensor>& inputs);
void LSTMOutputX4(Tensor out, const std::vector<Tensor>& inputs);
void LSTMOutputScalar(Tensor out, const std::vector<Tensor>& inputs);

void LSTMCellGrad(std::vector<Tensor> outputs, const std::vector<Tensor>& inputs, Tensor adj);
void LSTMOutputGrad(std::vector<Tensor> outputs, const std::vector<Tensor>& inputs, Tensor adj);

}  // namespace cpu
}  // namespace valtren
