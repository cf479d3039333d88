/*
 * Holds the entries and the stores behind their data pointers, so the bytes live at least as long
 * as this object.
 */
#include "graph/shared_parameters.h"

#include "tensors/tensor_allocator.h"

namespace valtren {

SharedParameters::SharedParameters(std::vector<Entry> entries,
                                   std::vector<std::shared_ptr<TensorAllocator>> stores,
                                   bool reloaded)
    : entries_(std::move(entries)), stores_(std::move(stores)), reloaded_(reloaded) {}

SharedParameters::~SharedParameters() = default;

std::size_t SharedParameters::bytes() const {
  std::size_t total = 0;
  // Adds whole store capacities, not entry sizes.
  for(auto& store : stores_)
    total += store->allocator()->capacity();
  return total;
}

}  // namespace valtren
