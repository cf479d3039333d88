#pragma once

// Fast path of gather: when everything after the axis is one contiguous block in both the input
// and the output and the indices do not vary there, one block of E elements is copied per index.

#include "functional/shape.h"
#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

struct GatherBlock {
  Tensor out;
  Tensor in;
  Tensor indices;
  int blockLength;  // E: elements after the axis
  int axisLength;   // output positions along the axis
  int outStep;      // output stride along the axis
  int indexStep;    // index broadcast stride along the axis
};

// Whether the block copy applies at axis a of the four-dimension views; sets E when it does.
bool gatherBlocksApply(const functional::ConstantShape<4>& out,
                       const functional::ConstantShape<4>& in,
                       const functional::ConstantShape<4>& indices,
                       int a,
                       int& blockLength);

// Index values are the caller's to have checked against the input's length along the axis.
void GatherBlocks(const functional::ConstantShape<4>& outShape,
                  const functional::ConstantShape<4>& inShape,
                  const functional::ConstantShape<4>& indexShape,
                  int a,
                  const GatherBlock& block);

}  // namespace cpu
}  // namespace valtren
