#pragma once

// Load-time treatment of packed integer weights. Model files store them quantised, column by
// column, followed by their float32 multiplier; the integer kernels want their own layout.

#include "common/io_item.h"

namespace valtren {
namespace cpu {
namespace integer {

// `source` holds the stored block of an item whose name, shape and type are set; the item's
// `bytes` must already hold elements * sizeof(Integer) + 4 bytes. Integer is int8_t or int16_t.
template <typename Integer> void prepareQuantizedB(io::Item& item, const char* source);

// The same block as float32 values (integer / multiplier); the item's `bytes` must hold
// elements * 4 bytes.
template <typename Integer> void dequantizeItem(io::Item& item, const char* source);

}  // namespace integer
}  // namespace cpu
}  // namespace valtren
