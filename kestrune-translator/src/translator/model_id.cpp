/*
 * Hands out numbers by atomic increment; fetch_add returns the value before it.
 */
#include "model_id.h"

#include <atomic>

namespace valtren {
namespace kestrune {

std::uint64_t nextModelId() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1);
}

}  // namespace kestrune
}  // namespace valtren
