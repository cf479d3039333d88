/*
 * Copies a tensor into another while converting the element type, in two dispatch steps. CopyCast
 * picks the source type, CopyCastFrom checks the destination and picks its type, and the
 * CopyCastTo overload for that pair does the work.
 */
#include "tensors/cpu/copy_cast.h"

#include "common/logging.h"
#include "tensors/cpu/copy_cast_to.h"

namespace valtren {
namespace cpu {

template <typename T> void CopyCastFrom(Tensor out, const T* in, int length) {
  Type type = out->type();
  if(type != Type::float32 && type != Type::float16)
    abortAt("valtren::cpu::CopyCastFrom", __FILE__, __LINE__, "CopyCastTo to type {} not implemented", type);
  // Never write past the destination, whatever the caller handed in.
  if(length > 0 && static_cast<std::size_t>(length) > out->size())
    abortAt("valtren::cpu::CopyCastFrom", __FILE__, __LINE__, "Cannot copy {} values into a tensor of {} elements",
            length, out->size());
  // Only two types get past the check above, so the else branch is always float16.
  if(type == Type::float32)
    CopyCastTo(out->data<float>(), in, length);
  else
    CopyCastTo(out->data<float16>(), in, length);
}

// The template body is visible only here, so each source type needs its instantiation. A further
// one also needs CopyCastTo overloads for both destinations and a case in CopyCast.
template void CopyCastFrom<float>(Tensor, const float*, int);
template void CopyCastFrom<float16>(Tensor, const float16*, int);
template void CopyCastFrom<std::uint32_t>(Tensor, const std::uint32_t*, int);

void CopyCast(Tensor out, const Tensor in) {
  int length = static_cast<int>(in->size());
  switch(in->type()) {
    case Type::float32: CopyCastFrom(out, in->data<float>(), length); break;
    case Type::float16: CopyCastFrom(out, in->data<float16>(), length); break;
    case Type::uint32: CopyCastFrom(out, in->data<std::uint32_t>(), length); break;
    default:
      abortAt("valtren::cpu::CopyCast", __FILE__, __LINE__, "CopyCastFrom from type {} not implemented", in->type());
  }
}

}  // namespace cpu
}  // namespace valtren
