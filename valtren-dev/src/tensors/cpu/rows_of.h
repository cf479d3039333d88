#pragma once

// A tensor seen as a matrix over its last axis. The row count is the product of the leading
// dimensions rather than the element count divided by the last dimension, so a last dimension of 0
// gives an empty matrix instead of a division by zero (for any other shape both agree).

#include "common/shape.h"

namespace valtren {
namespace cpu {

inline int leadingRows(const Shape& shape) {
  int rows = 1;
  for(int i = 0; i + 1 < static_cast<int>(shape.size()); ++i)
    rows *= shape.data()[i];
  return rows;
}

inline int lastDim(const Shape& shape) { return shape.size() == 0 ? 1 : shape.data()[shape.size() - 1]; }

}  // namespace cpu
}  // namespace valtren
