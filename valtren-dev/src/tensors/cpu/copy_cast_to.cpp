/*
 * Holds one conversion loop or plain copy per pair of element types, with overload resolution
 * choosing among them. A count of zero or less writes nothing.
 */
#include "tensors/cpu/copy_cast_to.h"

#include <cstring>

namespace valtren {
namespace cpu {

void CopyCastTo(float* out, const float* in, int count) {
  // A negative count cast to size_t would become a huge length, hence the test before the copy.
  if(count > 0)
    std::memcpy(out, in, static_cast<std::size_t>(count) * sizeof(float));
}

void CopyCastTo(float16* out, const float* in, int count) {
  for(int i = 0; i < count; ++i)
    out[i] = float16::fromFloat(in[i]);
}

void CopyCastTo(float* out, const float16* in, int count) {
  for(int i = 0; i < count; ++i)
    out[i] = float16::toFloat(in[i]);
}

void CopyCastTo(float16* out, const float16* in, int count) {
  if(count > 0)
    std::memcpy(out, in, static_cast<std::size_t>(count) * sizeof(float16));
}

void CopyCastTo(float* out, const std::uint32_t* in, int count) {
  // Float has 24 significant bits, so larger integers may round: 16777217 becomes 16777216.
  for(int i = 0; i < count; ++i)
    out[i] = static_cast<float>(in[i]);
}

void CopyCastTo(float16* out, const std::uint32_t* in, int count) {
  for(int i = 0; i < count; ++i)
    out[i] = float16::fromFloat(static_cast<float>(in[i]));
}

}  // namespace cpu
}  // namespace valtren
