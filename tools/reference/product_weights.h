#pragma once

#include "common/io_item.h"

namespace valtren {
namespace reference {

// The float32 weights the integer products read: names end in "_W" and lower-case letters or
// digits ("_Wq", "_W1").
bool isProductWeight(const io::Item& item);

// The 8-bit form of such a weight as trained models ship it: the columns of the [rows, cols]
// matrix one after the other, then its float32 multiplier 127 / largest magnitude.
io::Item quantised(const io::Item& item);

}  // namespace reference
}  // namespace valtren
