#pragma once

// One operand of a batch of same-shaped products: matrix j starts at data + j * stride, j < count;
// with picked, matrix j is the stored matrix picked[j] instead.

#include <cstdint>

namespace valtren {
namespace cpu {

struct BatchOperand {
  const float* data;
  std::int64_t ld;
  std::int64_t stride;
  std::int64_t count;
  const std::int64_t* picked = nullptr;

  const float* matrix(std::int64_t j) const { return data + (picked ? picked[j] : j) * stride; }
};

}  // namespace cpu
}  // namespace valtren
