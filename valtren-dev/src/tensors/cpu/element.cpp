#include "tensors/cpu/element.h"

#include "common/logging.h"

#include <algorithm>

namespace valtren {
namespace cpu {
namespace detail {

void unsupportedElementType(Type type) {
  abortAt("valtren::cpu::Element", __FILE__, __LINE__, "Unsupported type for element-wise operation: {}", type);
}

// Without this an input larger than the output along some axis would be read past its end.
void checkBroadcastsOnto(const Shape& out, const Shape& in) {
  int outRank = static_cast<int>(out.size()), inRank = static_cast<int>(in.size());
  if(outRank == inRank) {
    const int *o = out.data(), *i = in.data();
    int k = 0;
    while(k < outRank && (i[k] == o[k] || i[k] == 1))
      ++k;
    if(k == outRank)
      return;
  }
  for(int k = 1; k <= std::max(outRank, inRank); ++k) {
    int o = k <= outRank ? out.dim(-k) : 1;
    int i = k <= inRank ? in.dim(-k) : 1;
    if(i != o && i != 1)
      abortAt("valtren::cpu::elementFloat32", __FILE__, __LINE__, "Shapes {} and {} cannot be broadcasted", out, in);
  }
}

}  // namespace detail
}  // namespace cpu
}  // namespace valtren
