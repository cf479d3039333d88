/*
 * Fills an item's own bytes from separately held integer data, either rearranged by the matrix
 * kernel with the multiplier kept, or expanded to float32. Both routes expect `source` to hold the
 * integers followed directly by one float multiplier, and `item.bytes` to be sized for the result
 * beforehand. The item's shape gives the element count; its type is neither read nor changed here.
 */
#include "common/packed_item.h"

#include "common/aligned.h"
#include "common/logging.h"

#include "kwantmul/cpu_type.h"
#include "kwantmul/prepare.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace valtren {
namespace cpu {
namespace integer {

namespace {

void rearrange(const std::int8_t* in, std::int8_t* out, std::uint32_t rows, std::uint32_t cols) {
  kwantmul::PrepareBQuantizedTransposed8(in, out, rows, cols);
}
void rearrange(const std::int16_t* in, std::int16_t* out, std::uint32_t rows, std::uint32_t cols) {
  kwantmul::PrepareBQuantizedTransposed16(in, out, rows, cols);
}

bool aligned64(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

}  // namespace

// All dimensions but the last fold into rows: shape 2x8x64 gives 1024 elements, 64 columns and 16
// rows. For int16 the multiplier then sits at byte 2048.
template <typename Integer> void prepareQuantizedB(io::Item& item, const char* source) {
  std::size_t elements = static_cast<std::size_t>(item.shape.elements());
  std::uint32_t cols = static_cast<std::uint32_t>(item.shape.dim(-1));
  std::uint32_t rows = static_cast<std::uint32_t>(elements / cols);
  std::size_t matrixBytes = elements * sizeof(Integer);
  char* destination = item.bytes.data();
  // The kernel refuses sizes it cannot lay out (and writes nothing then); say which item it was.
  try {
    // A vector of char promises no 64-byte alignment, so one misaligned end sends both through
    // temporary buffers.
    if(!aligned64(source) || !aligned64(destination)) {
      auto* in = static_cast<Integer*>(genericMalloc(512, matrixBytes));
      auto* out = static_cast<Integer*>(genericMalloc(512, matrixBytes));
      std::memcpy(in, source, matrixBytes);
      try {
        rearrange(in, out, rows, cols);
      } catch(...) {
        // The buffers are raw memory and ABORT may throw, so they are released before the outer
        // handlers run.
        genericFree(in);
        genericFree(out);
        throw;
      }
      std::memcpy(destination, out, matrixBytes);
      genericFree(in);
      genericFree(out);
    } else {
      rearrange(reinterpret_cast<const Integer*>(source), reinterpret_cast<Integer*>(destination), rows, cols);
    }
  } catch(const kwantmul::UnsupportedCPU& e) {
    ABORT("Cannot load packed item '{}': {}", item.name, e.what());
  } catch(const std::invalid_argument& e) {
    ABORT("Cannot load packed item '{}' of {}: {}", item.name, item.shape, e.what());
  }
  std::memcpy(destination + matrixBytes, source + matrixBytes, sizeof(float));
}

template <typename Integer> void dequantizeItem(io::Item& item, const char* source) {
  std::size_t elements = static_cast<std::size_t>(item.shape.elements());
  float multiplier;
  std::memcpy(&multiplier, source + elements * sizeof(Integer), sizeof multiplier);
  // With multiplier 64, a stored 32 becomes 0.5.
  float scale = 1.0f / multiplier;
  char* destination = item.bytes.data();
  // Output elements are wider than input ones, so `source` must not overlap `item.bytes`: early
  // writes would overwrite integers not yet read.
  for(std::size_t i = 0; i < elements; ++i) {
    Integer q;
    std::memcpy(&q, source + i * sizeof(Integer), sizeof q);
    float value = static_cast<float>(q) * scale;
    std::memcpy(destination + i * sizeof(float), &value, sizeof value);
  }
}

// The template bodies are local to this source, so another integer width needs its instantiations
// here and a `rearrange` overload.
template void prepareQuantizedB<std::int8_t>(io::Item&, const char*);
template void prepareQuantizedB<std::int16_t>(io::Item&, const char*);
template void dequantizeItem<std::int8_t>(io::Item&, const char*);
template void dequantizeItem<std::int16_t>(io::Item&, const char*);

}  // namespace integer
}  // namespace cpu
}  // namespace valtren
