// A binary model image loaded into an inference graph, as a model file would be.
#include "common/fuzz/fuzz_support.h"
#include "graph/expression_graph.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  valtren::fuzz::quietEngine();
  try {
    auto graph = std::make_shared<valtren::ExpressionGraph>(/*inference=*/true);
    graph->setDevice({0, valtren::DeviceType::cpu});
    graph->mmap(data, size);
  } catch(const valtren::ValtrenRuntimeException&) {
  }
  return 0;
}
