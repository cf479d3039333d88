#pragma once

// Additive attention scores of the recurrent models: out[i] = sum_c tanh(state[sr][c] +
// context[cr][c]) * va[c], context of [..., S, B, C], one score per output row. Output rows beyond
// S * B repeat the context in groups, each group with its own block of B state rows.

#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

void Attention(Tensor out, Tensor va, Tensor context, Tensor state);
// Adds the three gradients; adj (one value per row) may cover one group of context rows only.
void AttentionGrad(Tensor gradVa, Tensor gradContext, Tensor gradState, Tensor va, Tensor context, Tensor state,
                   Tensor adj);

}  // namespace cpu
}  // namespace valtren
