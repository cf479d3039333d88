/*
 * Copies gathered slices as whole blocks instead of element by element. The first function decides
 * whether the shapes permit this and yields the block length; the second relies on that answer and
 * walks the leading dimensions, then the indices along the axis.
 */
#include "tensors/cpu/gather_blocks.h"

#include <cstdint>
#include <cstring>

namespace valtren {
namespace cpu {

// On false, blockLength is left untouched. At a = 3 nothing follows the axis, so the block is a
// single element.
bool gatherBlocksApply(const functional::ConstantShape<4>& out,
                       const functional::ConstantShape<4>& in,
                       const functional::ConstantShape<4>& indices,
                       int a,
                       int& blockLength) {
  int e = 1;
  for(int d = a + 1; d < 4; ++d)
    e *= out.dims[d];
  // The stride along the axis equals the number of elements after it only when they are packed.
  // For trailing dimensions 3 and 4, both strides must be 12.
  if(e != in.strides[a] || e != out.strides[a])
    return false;
  for(int d = a + 1; d < 4; ++d)
    if(indices.dims[d] != 1)
      return false;
  blockLength = e;
  return true;
}

void GatherBlocks(const functional::ConstantShape<4>& outShape,
                  const functional::ConstantShape<4>& inShape,
                  const functional::ConstantShape<4>& indexShape,
                  int a,
                  const GatherBlock& block) {
  float* out = block.out->data<float>();
  const float* in = block.in->data<float>();
  const std::uint32_t* indices = block.indices->data<std::uint32_t>();
  const std::size_t bytes = static_cast<std::size_t>(block.blockLength) * sizeof(float);

  // Leading dimensions of the view that lie before the axis; the others run once.
  int extent[3], outStride[3], inStride[3], indexStride[3];
  // Three loops suffice because the axis is at most 3. With a = 1, only dimension 0 iterates.
  for(int d = 0; d < 3; ++d) {
    const bool leading = d < a;
    extent[d] = leading ? outShape.dims[d] : 1;
    outStride[d] = leading ? outShape.strides[d] : 0;
    inStride[d] = leading ? inShape.strides[d] : 0;
    // Broadcast strides let an index dimension of size 1 serve every output position.
    indexStride[d] = leading ? indexShape.bstrides[d] : 0;
  }

  for(int i0 = 0; i0 < extent[0]; ++i0)
    for(int i1 = 0; i1 < extent[1]; ++i1)
      for(int i2 = 0; i2 < extent[2]; ++i2) {
        const int outOffset = i0 * outStride[0] + i1 * outStride[1] + i2 * outStride[2];
        const int inOffset = i0 * inStride[0] + i1 * inStride[1] + i2 * inStride[2];
        const int indexOffset = i0 * indexStride[0] + i1 * indexStride[1] + i2 * indexStride[2];
        for(int j = 0; j < block.axisLength; ++j) {
          const int g = static_cast<int>(indices[indexOffset + j * block.indexStep]);
          // With blocks of 12, index 2 reads from 24 elements past inOffset.
          std::memcpy(out + outOffset + j * block.outStep, in + inOffset + block.blockLength * g, bytes);
        }
      }
}

}  // namespace cpu
}  // namespace valtren
