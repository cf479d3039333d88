// Arbitrary bytes as an in-memory binary model and as a quality model file: the size check must
// stay inside the buffer whatever its lengths claim, and the quality reader must either refuse
// the bytes with a message or accept exactly a four-feature file.

#include "fuzz_support.h"
#include "memory_bundle.h"
#include "quality_estimator.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ThrowOnAbort throwing;
  using namespace valtren::kestrune;
  // An exact-size copy, so that any read past the claimed lengths leaves the allocation.
  AlignedVector buffer(reinterpret_cast<const char*>(data), size, 256);
  bool fits = checkModelMemory(buffer.data(), buffer.size());
  if(fits && size < 16 + 8)
    std::abort();  // even an empty item table needs its header and padding length
  try {
    auto qe = LogisticRegressorQualityEstimator::fromAlignedMemory(buffer);
    if(size != 68)
      std::abort();
    SegmentedText target;
    target.addSentence("", {std::string_view("a"), std::string_view(" b"), std::string_view()});
    qe.scoreSentence({-0.5f, -1.f, -0.1f}, target, 0);
  } catch(const valtren::ValtrenRuntimeException&) {
  }
  return 0;
}
