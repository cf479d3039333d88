#pragma once

// Conversion loops between element types: destination[i] from source[i] for i < count.
// Narrowing to half precision truncates toward zero; uint32 goes to the nearest float first.

#include "common/float16.h"

#include <cstdint>

namespace valtren {
namespace cpu {

void CopyCastTo(float* out, const float* in, int count);
void CopyCastTo(float16* out, const float* in, int count);
void CopyCastTo(float* out, const float16* in, int count);
void CopyCastTo(float16* out, const float16* in, int count);
void CopyCastTo(float* out, const std::uint32_t* in, int count);
void CopyCastTo(float16* out, const std::uint32_t* in, int count);

}  // namespace cpu
}  // namespace valtren
